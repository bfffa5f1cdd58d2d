// The settings of an internal-call node: one mapping per call, keyed by the
// call's ID, saying where the call's input comes from and how it is shaped,
// and which container of the caller's contract receives the result.
//
// Stored as the node's "execConfig":
//   {"mappings": [{"callId",
//                  "input": {"mode", "sourcePath", "fieldMap": [{"from","to"}] | null},
//                  "output": {"containerPath", "merged"?}}]}
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/request_record.h"
#include "platform/value.h"

namespace flowchart::flowchartexecutors::callsubflowexecutor {

// One projected field: `From` relative to the source node, `To` relative to
// the called flow's contract root (both without "data").
struct FieldMap {
  std::string From;
  std::string To;

  platform::Fields JsonFields() { return {{"from", &From}, {"to", &To}}; }
};

struct InputSpec {
  // "whole" (the source passed unchanged) or "map" (built by projection);
  // any other text reads as "map" when FieldMap has entries, else "whole".
  std::string Mode;
  // Full path of an object or array node of the caller ("data", "data.a.b").
  std::string SourcePath;
  // Written as null when absent.
  std::optional<std::vector<callsubflowexecutor::FieldMap>> FieldMap;

  platform::Fields JsonFields() { return {{"mode", &Mode}, {"sourcePath", &SourcePath}, {"fieldMap", &FieldMap}}; }
};

struct OutputSpec {
  // Full path of the caller's object or array node that receives the result.
  std::string ContainerPath;
  // Set by the designer page when the container is the chosen mount node
  // itself; kept and returned, not used when running.
  bool Merged = false;

  platform::Fields JsonFields() { return {{"containerPath", &ContainerPath}, {"merged", &Merged}}; }
};

struct CallMapping {
  std::string CallID;
  InputSpec Input;
  OutputSpec Output;

  platform::Fields JsonFields() { return {{"callId", &CallID}, {"input", &Input}, {"output", &Output}}; }
};

struct CallConfig {
  std::vector<CallMapping> Mappings;

  platform::Fields JsonFields() { return {{"mappings", &Mappings}}; }
};

// The design API's form of one call: a call of the node joined with the
// mapping of the same call ID.
struct NodeCall {
  std::string CallID;
  std::string TargetHandlerID;
  InputSpec Input;
  OutputSpec Output;

  platform::Fields JsonFields() {
    return {{"callId", &CallID}, {"targetHandlerId", &TargetHandlerID}, {"input", &Input}, {"output", &Output}};
  }
};

void WriteJSON(platform::JsonWriter& w, const InputSpec& in);
void WriteJSON(platform::JsonWriter& w, const OutputSpec& out);
void WriteJSON(platform::JsonWriter& w, const NodeCall& call);

// The settings as a map ready for the chart JSON.
platform::MapPtr ToConfigMap(const std::vector<CallMapping>& mappings);

}  // namespace flowchart::flowchartexecutors::callsubflowexecutor
