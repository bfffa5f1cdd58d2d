// The small records passed between internal-call nodes, the core and the
// engine: one internal call, what an internal flow offers its callers, and
// the run function of one flow.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace flowchart::flowchartcontract {

// One internal call of an internal-call node.
struct CalledFlow {
  std::string CallID;           // "callId"
  std::string TargetHandlerID;  // "targetHandlerId"

  friend bool operator==(const CalledFlow&, const CalledFlow&) = default;
};

// What an internal flow offers its callers (built by the core).
struct FlowSignature {
  std::string HandlerID;                // "handlerId"
  std::string ApplicationID;            // "applicationId"
  std::string OutputPath;               // "outputPath"
  std::string OutputSchema;             // "outputSchema": data-contract JSON of the output subtree
  std::vector<std::string> InputFields;  // "inputFields": required contract paths
};

// Runs one flow: takes the request body (the run frees it once read),
// returns the output JSON text.
using ExecuteChart = std::function<platform::Result<std::string>(std::string body)>;

// {"callId", "targetHandlerId"}, both always written.
void WriteJSON(platform::JsonWriter& w, const CalledFlow& f);
// {"handlerId", "applicationId", "outputPath", "outputSchema", "inputFields"};
// "inputFields" is a list, empty when there are none.
void WriteJSON(platform::JsonWriter& w, const FlowSignature& s);

}  // namespace flowchart::flowchartcontract
