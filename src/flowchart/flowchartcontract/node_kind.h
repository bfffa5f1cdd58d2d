// The kinds of flowchart node.
#pragma once

#include <string>
#include <string_view>

namespace flowchart::flowchartcontract {

enum NodeKind : int {
  Start = 0,
  End = 1,
  Condition = 2,
  Process = 3,
  InternalCall = 4,
};

// "Start", "End", "Condition", "Process", "InternalCall"; "Unknown" for any
// other value.
std::string String(NodeKind k);

// The kind whose text form equals `s` exactly (no trimming, case matters);
// -1 for any other text, "Unknown" included. Callers decide what -1 means.
NodeKind NodeKindFromString(std::string_view s);

}  // namespace flowchart::flowchartcontract
