/*
 * Carries the requests of condition and internal-call executors to their node. The methods that
 * need the node look it up by ID at the time of the call and cast it to the kind they serve, so a
 * dropped chart, a deleted node and a node of another kind all end in the same null. Calls that
 * change the node then return an error, and those that read it an empty list.
 */
#include "flowchart/flowchart/chart_backend.h"

#include "platform/gofmt.h"

namespace flowchart::flowchart {

using platform::Errorf;
using platform::Quote;
using platform::Status;

Status conditionChartBackend::RegisterConditionID(std::string_view id) {
  auto node = std::dynamic_pointer_cast<ConditionNode>(lookupNode());
  if (!node) return Errorf("节点 {} 不是条件节点", Quote(NodeID()));
  return node->RegisterConditionID(id);
}

Status conditionChartBackend::UnregisterConditionID(std::string_view id) {
  auto node = std::dynamic_pointer_cast<ConditionNode>(lookupNode());
  if (!node) return Errorf("节点 {} 不是条件节点", Quote(NodeID()));
  return node->UnregisterConditionID(id);
}

std::vector<std::string> conditionChartBackend::ConditionIDs() const {
  auto node = std::dynamic_pointer_cast<ConditionNode>(lookupNode());
  std::vector<std::string> ids;
  if (!node) return ids;
  // The default branch has an empty ID and is left out: entries "a", "", "b" give a, b.
  for (const auto& entry : node->NextNodes())
    if (!entry.ConditionID.empty()) ids.push_back(entry.ConditionID);
  return ids;
}

std::vector<fcc::CalledFlow> internalCallChartBackend::GetCalledFlows() const {
  auto node = std::dynamic_pointer_cast<InternalCallNode>(lookupNode());
  if (!node) return {};
  return node->GetCalledFlows();
}

std::string internalCallChartBackend::HandlerID() const {
  auto c = chart();
  return c ? c->HandlerID() : std::string();
}

Status internalCallChartBackend::SetCalledFlows(std::vector<fcc::CalledFlow> flows) {
  auto node = std::dynamic_pointer_cast<InternalCallNode>(lookupNode());
  if (!node) return Errorf("节点 {} 不是内部调用节点", Quote(NodeID()));
  node->SetCalledFlows(std::move(flows));
  return platform::Ok();
}

}  // namespace flowchart::flowchart
