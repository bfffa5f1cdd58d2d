/*
 * Measures how deep a JSON text nests and refuses settings that would pass the readers' limit once
 * stored inside the chart.
 */
#include "flowchart/flowchartcontract/stored_depth.h"

#include <algorithm>

#include "platform/json_scan.h"

namespace flowchart::flowchartcontract {

// Counts brackets in one pass without checking the syntax; those inside strings are skipped.
// {"a":[{"b":"]"}]} gives 3.
size_t JsonNestingDepth(std::string_view json) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      if (c == '\\') ++i;  // the escaped character cannot end the string
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

platform::Status CheckStoredDepth(std::string_view json, size_t depthAbove) {
  const size_t stored = depthAbove + JsonNestingDepth(json);
  // Reaching the limit exactly is allowed. Under 4 containers, {"a":[1]} counts as 4 + 2 = 6.
  if (stored <= platform::json_internal::kMaxDepth) return platform::Ok();
  return platform::Errorf("嵌套层数过深：保存后将达到 {} 层（最多 {} 层），请减少嵌套", stored,
                          platform::json_internal::kMaxDepth);
}

}  // namespace flowchart::flowchartcontract
