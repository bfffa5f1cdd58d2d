// Chart validation: a graph from the start node to the end node in which
// every node is reachable from the start and can reach the end, every
// registered branch is connected, and every node carries an executor that
// accepts its own settings. Loops are allowed. Validation changes nothing.
#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "flowchart/flowchart/condition_id_provider.h"
#include "flowchart/flowchart/flow_chart.h"
#include "platform/gofmt.h"

namespace flowchart::flowchart {

using platform::Errorf;
using platform::Quote;
using platform::Status;
using platform::Wrapf;

namespace {

// IDs of every node reachable from `from` (itself included), breadth first.
std::unordered_set<std::string> reachableFrom(const FlowChart& chart, const std::shared_ptr<flowNode>& from) {
  std::unordered_set<std::string> seen{from->ID()};
  std::deque<std::shared_ptr<flowNode>> queue{from};
  while (!queue.empty()) {
    auto node = std::move(queue.front());
    queue.pop_front();
    for (auto& next : chart.GetSuccessors(*node)) {
      if (seen.insert(next->ID()).second) queue.push_back(std::move(next));
    }
  }
  return seen;
}

// IDs of every node from which some path leads to the end node, found by one
// walk backwards from the end node over every link of the chart.
std::unordered_set<std::string> reachingEnd(const FlowChart& chart) {
  std::unordered_map<std::string, std::vector<std::string>> predecessors;
  auto collect = [&](const flowNode& node) {
    for (const auto& next : chart.GetSuccessors(node)) predecessors[next->ID()].push_back(node.ID());
  };
  collect(*chart.Start());
  for (const auto& [_, node] : chart.nodes()) collect(*node);

  const std::string& endID = chart.End()->ID();
  std::unordered_set<std::string> seen{endID};
  std::deque<std::string> queue{endID};
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    for (const auto& prev : predecessors[id]) {
      if (seen.insert(prev).second) queue.push_back(prev);
    }
  }
  return seen;
}

}  // namespace

Status FlowChart::validateConnectivity(bool refusalCounts) const {
  if (err_ && (refusalCounts || !errIsRefusal_)) return std::unexpected(*err_);
  if (!startNode_ || !endNode_) return Errorf("流程图缺少 Start 或 End 节点");

  const auto reached = reachableFrom(*this, startNode_);
  if (!reached.contains(endNode_->ID())) return Errorf("Start 节点无法到达 End 节点");

  const auto reaching = reachingEnd(*this);
  for (const auto& [id, node] : nodes_) {
    if (!reaching.contains(id)) return Errorf("从节点 {} 出发无法到达 End 节点", Quote(node->Label()));
  }
  for (const auto& [id, node] : nodes_) {
    if (!reached.contains(id)) return Errorf("节点 {} 无法从 Start 节点到达", Quote(node->Label()));
  }
  for (const auto& [_, node] : nodes_) {
    const auto* cond = dynamic_cast<const ConditionNode*>(node.get());
    if (!cond) continue;
    bool defaultConnected = false;
    for (const auto& entry : cond->NextNodes()) {
      const bool connected = !entry.Node.expired();
      if (entry.ConditionID.empty()) {
        defaultConnected = defaultConnected || connected;
      } else if (!connected) {
        return Errorf("条件节点 {} 的条件 {} 已注册但未连接路径", Quote(node->Label()), Quote(entry.ConditionID));
      }
    }
    if (!defaultConnected) return Errorf("条件节点 {} 的默认分支未连接", Quote(node->Label()));
  }
  return platform::Ok();
}

// The designer's check also asks every condition node whether each of its
// branches compares something: a branch without a condition is never taken
// (registered on the chart alone) or always taken (an empty group).
Status FlowChart::ValidateFlow() const {
  TRY(validateConnectivity(true));
  for (const auto& [_, node] : nodes_) {
    const auto* cond = dynamic_cast<const ConditionNode*>(node.get());
    if (!cond) continue;
    auto executor = cond->GetExecutor();
    const auto* provider = dynamic_cast<const conditionIDProvider*>(executor.get());
    if (!provider) continue;
    const auto labels = provider->ConditionIDs();
    const auto bare = provider->UnconditionedIDs();
    for (const auto& entry : cond->NextNodes()) {
      if (entry.ConditionID.empty()) continue;
      const bool known = std::find(labels.begin(), labels.end(), entry.ConditionID) != labels.end();
      const bool empty = std::find(bare.begin(), bare.end(), entry.ConditionID) != bare.end();
      if (!known || empty) {
        return Errorf("条件节点 {} 的分支 {} 尚未设置条件", Quote(node->Label()), Quote(entry.ConditionID));
      }
    }
  }
  return platform::Ok();
}

Status FlowChart::Validate() const {
  TRY(validateConnectivity(false));
  for (const auto& [_, node] : nodes_) {
    auto executor = node->GetExecutor();
    if (!executor) return Errorf("节点 {} 未设置执行器", Quote(node->Label()));
    if (auto st = executor->Validate(); !st) {
      return Wrapf(st.error(), "节点 {} 校验失败：{}", Quote(node->Label()), st.error());
    }
  }
  if (!startNode_->GetExecutor()) return Errorf("Start 节点未设置执行器");
  auto endExecutor = endNode_->GetExecutor();
  if (!endExecutor) return Errorf("End 节点未设置执行器");
  if (auto st = endExecutor->Validate(); !st) return Wrapf(st.error(), "End 节点校验失败：{}", st.error());
  return platform::Ok();
}

}  // namespace flowchart::flowchart
