/*
 * Converts node kinds to their text names and back through one shared table.
 */
#include "flowchart/flowchartcontract/node_kind.h"

#include <array>

namespace flowchart::flowchartcontract {

namespace {

// Indexed by the enum's value, so the order must follow NodeKind: Condition = 2 finds the third
// name.
constexpr std::array<std::string_view, 5> _nodeKindNames{"Start", "End", "Condition", "Process", "InternalCall"};

}  // namespace

std::string String(NodeKind k) {
  if (k < 0 || static_cast<size_t>(k) >= _nodeKindNames.size()) return "Unknown";
  return std::string(_nodeKindNames[static_cast<size_t>(k)]);
}

NodeKind NodeKindFromString(std::string_view s) {
  for (size_t i = 0; i < _nodeKindNames.size(); ++i) {
    if (_nodeKindNames[i] == s) return static_cast<NodeKind>(i);
  }
  // String turns this -1 into "Unknown".
  return static_cast<NodeKind>(-1);
}

}  // namespace flowchart::flowchartcontract
