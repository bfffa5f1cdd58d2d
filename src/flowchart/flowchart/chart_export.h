// The chart JSON: the one document by which a flowchart is stored, sent to
// the designer and restored.
//
//   {"name", "description", "dataContract"?, "nodes": [NodeExport...]}
//   NodeExport: {"id", "label", "execName", "nodeKind", "pluginName"?,
//                "pluginDisplayMode"?, "execConfig"?, "nextNode"?, "nextNodes"?,
//                "calledFlows"?, "meta"?}
//   NextNodeExport: {"targetNodeId", "conditionId"?}
//
// Members marked "?" are left out when empty. The start node comes first,
// the end node second, then the other nodes; readers find nodes by "id".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flowchart/flowchartcontract/flow_signature.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/request_record.h"
#include "platform/value.h"

namespace flowchart::flowchart {

struct NextNodeExport {
  std::string TargetNodeID;  // "targetNodeId": empty for a branch without target
  std::string ConditionID;   // "conditionId": empty for the default branch

  platform::Fields JsonFields() { return {{"targetNodeId", &TargetNodeID}, {"conditionId", &ConditionID}}; }
};

struct NodeExport {
  std::string ID;
  std::string Label;
  std::string ExecName;
  std::string NodeKind;
  std::string PluginName;
  std::string PluginDisplayMode;
  platform::MapPtr ExecConfig;  // nullptr when absent
  std::optional<NextNodeExport> NextNode;
  std::vector<NextNodeExport> NextNodes;
  std::vector<flowchartcontract::CalledFlow> CalledFlows;
  platform::MapPtr Meta;  // nullptr when absent
};

struct ChartExport {
  std::string Name;
  std::string Description;
  std::string DataContract;  // the contract's JSON text, embedded unchanged; empty when none
  std::vector<NodeExport> Nodes;
};

// Writes the document, keys in the order above, free maps with sorted keys.
void WriteJSON(platform::JsonWriter& w, const ChartExport& doc);
void WriteJSON(platform::JsonWriter& w, const NodeExport& node);

// The document as compact JSON; fails only when a configuration or metadata
// value cannot be written (nested too deeply).
platform::Result<std::string> MarshalJSON(const ChartExport& doc);

// Reads chart JSON. The whole text must be one JSON value; unknown keys are
// ignored; a member of the wrong JSON type fails with the reader's text.
platform::Result<ChartExport> ParseChartExport(std::string_view text);

}  // namespace flowchart::flowchart
