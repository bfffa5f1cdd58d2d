// The designer's graph edits: inserting nodes after a node or on a branch,
// linking to existing nodes, unlinking, registering branch IDs and deleting
// nodes with their parents reconnected. Failures are stored as the chart's
// first error (only the branch-ID operations return theirs), and every edit
// except those does nothing while an error is stored.
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchart/flow_node.h"
#include "platform/gofmt.h"

namespace flowchart::flowchart {

using platform::Errorf;
using platform::Quote;
using platform::Status;

namespace {

platform::Error editError(std::string message) { return platform::Error(std::move(message)); }

// The chart a node edits, or nullptr when it belongs to none or the chart
// holds an error (edits then do nothing).
std::shared_ptr<FlowChart> editableChart(const flowNode& node) {
  auto chart = node.getChart();
  if (!chart || chart->hasError()) return nullptr;
  return chart;
}

// Hands a new node the successor of the place it was inserted at: a process
// or internal-call node takes it as its successor, a condition node as the
// target of its default branch (made when it has none).
void _setNewNodeDownstream(const std::shared_ptr<flowNode>& node, const std::shared_ptr<flowNode>& downstream) {
  if (auto* linear = dynamic_cast<linearNode*>(node.get())) {
    linear->setNext(downstream);
    return;
  }
  if (auto* cond = dynamic_cast<ConditionNode*>(node.get())) {
    // The list is edited as a local copy and stored back whole, so the other branches keep their
    // IDs, targets and order.
    auto entries = cond->NextNodes();
    for (auto& entry : entries) {
      if (entry.ConditionID.empty()) {
        entry.Node = downstream;
        cond->setNextNodes(std::move(entries));
        return;
      }
    }
    entries.push_back(NextNode{downstream, ""});
    cond->setNextNodes(std::move(entries));
  }
}

// The link helper returns nothing, so success is read from the chart: an error there, from this
// edit or an earlier one, means the node was not linked, and the caller gets nullptr.
template <class N>
std::shared_ptr<N> resultOf(const flowNode& source, std::shared_ptr<N> node) {
  auto chart = source.getChart();
  return chart && !chart->hasError() ? node : nullptr;
}

bool isEnd(const std::shared_ptr<flowNode>& node) { return node && node->NodeKind() == fcc::End; }

// The existing node a link from `from` may lead to; nullptr (and the
// chart's error stored) for a missing node, the start node or `from` itself.
std::shared_ptr<flowNode> linkTarget(FlowChart& chart, const flowNode& from, std::string_view targetID) {
  auto target = chart.GetNode(targetID);
  if (!target) {
    chart.setError(editError(fmt::format("目标节点 {} 不存在", Quote(targetID))));
  } else if (target == chart.Start()) {
    chart.setError(editError("不能连接到 Start 节点"));
  } else if (target.get() == &from) {
    chart.setError(editError("不能连接到自身"));
  } else {
    return target;
  }
  return nullptr;
}

// Deletion shared by process and internal-call nodes.
void deleteLinear(linearNode& node) {
  auto chart = editableChart(node);
  // The pointer comparison stops a second deletion, and also one through a node whose ID now
  // belongs to another node.
  if (!chart || chart->GetNode(node.ID()).get() != &node) return;
  // Order matters: the executor clears while its back-end can still look the node up by ID, and
  // the parents are given the successor before the node leaves the chart.
  if (auto executor = node.GetExecutor()) executor->Clear();
  chart->_reconnectParents(node.ID(), node.Next());
  chart->removeNode(node.ID());
}

}  // namespace

// --- start, process and internal-call nodes ---

void linearNode::linkDownstream(const std::shared_ptr<flowNode>& node) {
  auto chart = editableChart(*this);
  if (!chart) return;
  // Registration comes before any link changes, so a refusal, seen as a stored error, leaves the
  // existing links as they were.
  chart->registerNode(node);
  if (chart->hasError()) return;
  // The old successor is read before setNext replaces it: with A leading to B, adding X gives A to
  // X to B. If X is a condition node, B becomes its default target.
  if (auto downstream = Next()) _setNewNodeDownstream(node, downstream);
  setNext(node);
}

std::shared_ptr<ProcessNode> linearNode::AddNext(std::string id, std::string label) {
  auto node = std::make_shared<ProcessNode>(std::move(id), std::move(label));
  linkDownstream(node);
  return resultOf(*this, std::move(node));
}

std::shared_ptr<ConditionNode> linearNode::AddCondition(std::string id, std::string label) {
  auto node = newConditionNode(std::move(id), std::move(label));
  linkDownstream(node);
  return resultOf(*this, std::move(node));
}

std::shared_ptr<InternalCallNode> linearNode::AddInternalCall(std::string id, std::string label) {
  auto node = std::make_shared<InternalCallNode>(std::move(id), std::move(label));
  linkDownstream(node);
  return resultOf(*this, std::move(node));
}

void linearNode::ConnectTo(std::string_view targetID) {
  auto chart = editableChart(*this);
  if (!chart) return;
  // Linking overwrites the successor, so only an absent one or the end node may be replaced; with
  // another successor the caller must Disconnect first.
  if (auto next = Next(); next && !isEnd(next)) {
    chart->setError(editError(fmt::format("节点 {} 已有非 End 下级，不能 ConnectTo", Quote(ID()))));
    return;
  }
  if (auto target = linkTarget(*chart, *this, targetID)) setNext(target);
}

void linearNode::Disconnect() {
  // Unlike the edits that go through editableChart, this also works on a node that belongs to no
  // chart.
  if (auto chart = getChart(); chart && chart->hasError()) return;
  setNext(nullptr);
}

void ProcessNode::Delete() { deleteLinear(*this); }

void InternalCallNode::Delete() { deleteLinear(*this); }

// --- condition nodes ---

void ConditionNode::linkInto(size_t index, const std::shared_ptr<flowNode>& node) {
  // Needs index below nextNodes_.size(). The old target moves under the new node before the entry
  // is overwritten: "a" to B becomes "a" to X to B.
  if (auto old = nextNodes_[index].Node.lock()) _setNewNodeDownstream(node, old);
  nextNodes_[index].Node = node;
}

template <class N>
std::shared_ptr<N> ConditionNode::linkBranch(std::shared_ptr<N> node, std::string_view conditionID,
                                             std::string_view operation) {
  auto chart = editableChart(*this);
  if (!chart) return nullptr;
  if (conditionID.empty()) {
    chart->setError(
        editError(fmt::format("条件节点 {} {} 的 conditionID 不能为空", Quote(ID()), operation)));
    return nullptr;
  }
  // The branch must already be registered. It is looked up before the node is, so an unknown ID
  // does not leave an unlinked node in the chart.
  size_t index = 0;
  while (index < nextNodes_.size() && nextNodes_[index].ConditionID != conditionID) ++index;
  if (index == nextNodes_.size()) {
    chart->setError(
        editError(fmt::format("条件节点 {} 未注册 conditionID {}", Quote(ID()), Quote(conditionID))));
    return nullptr;
  }
  chart->registerNode(node);
  if (chart->hasError()) return nullptr;
  linkInto(index, node);
  return node;
}

template <class N>
std::shared_ptr<N> ConditionNode::linkDefault(std::shared_ptr<N> node) {
  auto chart = editableChart(*this);
  if (!chart) return nullptr;
  size_t index = 0;
  while (index < nextNodes_.size() && !nextNodes_[index].ConditionID.empty()) ++index;
  chart->registerNode(node);
  if (chart->hasError()) return nullptr;
  // A missing default entry is appended, and there is no old target to hand on. An existing one
  // keeps its place in the list, and its target goes below the new node.
  if (index == nextNodes_.size()) {
    nextNodes_.push_back(NextNode{node, ""});
  } else {
    linkInto(index, node);
  }
  return node;
}

std::shared_ptr<ProcessNode> ConditionNode::AddBranch(std::string id, std::string label,
                                                      std::string_view conditionID) {
  return linkBranch(std::make_shared<ProcessNode>(std::move(id), std::move(label)), conditionID, "AddBranch");
}

std::shared_ptr<ConditionNode> ConditionNode::AddConditionBranch(std::string id, std::string label,
                                                                 std::string_view conditionID) {
  return linkBranch(newConditionNode(std::move(id), std::move(label)), conditionID, "AddConditionBranch");
}

std::shared_ptr<InternalCallNode> ConditionNode::AddInternalCallBranch(std::string id, std::string label,
                                                                       std::string_view conditionID) {
  return linkBranch(std::make_shared<InternalCallNode>(std::move(id), std::move(label)), conditionID,
                    "AddInternalCallBranch");
}

std::shared_ptr<ProcessNode> ConditionNode::AddDefault(std::string id, std::string label) {
  return linkDefault(std::make_shared<ProcessNode>(std::move(id), std::move(label)));
}

std::shared_ptr<ConditionNode> ConditionNode::AddConditionDefault(std::string id, std::string label) {
  return linkDefault(newConditionNode(std::move(id), std::move(label)));
}

std::shared_ptr<InternalCallNode> ConditionNode::AddInternalCallDefault(std::string id, std::string label) {
  return linkDefault(std::make_shared<InternalCallNode>(std::move(id), std::move(label)));
}

void ConditionNode::ConnectBranchTo(std::string_view conditionID, std::string_view targetID) {
  auto chart = editableChart(*this);
  if (!chart) return;
  // The target is checked before the branch, so when both are wrong the target's error is the one
  // stored.
  auto target = linkTarget(*chart, *this, targetID);
  if (!target) return;
  for (auto& entry : nextNodes_) {
    if (entry.ConditionID != conditionID) continue;
    if (auto current = entry.Node.lock(); current && !isEnd(current)) {
      chart->setError(editError(fmt::format("分支 {} 已有非 End 下级，不能 ConnectBranchTo", Quote(conditionID))));
      return;
    }
    entry.Node = target;
    return;
  }
  chart->setError(editError(fmt::format("未找到 conditionID {}", Quote(conditionID))));
}

// The default is the entry with the empty ID. Unlike AddDefault, this makes no entry when the node
// has none: the chart then gets the not-found error.
void ConditionNode::ConnectDefaultTo(std::string_view targetID) { ConnectBranchTo("", targetID); }

void ConditionNode::DisconnectBranch(std::string_view conditionID) {
  if (auto chart = getChart(); chart && chart->hasError()) return;
  for (auto& entry : nextNodes_) {
    if (entry.ConditionID == conditionID) {
      // Only the target is dropped. The entry stays, so the ID remains registered and can be
      // linked again.
      entry.Node.reset();
      return;
    }
  }
}

void ConditionNode::DisconnectDefault() { DisconnectBranch(""); }

// Works without a chart and while one holds an error, since the outcome goes back as the Status.
// The new branch has no target until an add or connect call links it.
Status ConditionNode::RegisterConditionID(std::string_view id) {
  for (const auto& entry : nextNodes_) {
    if (entry.ConditionID == id) return Errorf("条件 ID {} 重复", Quote(id));
  }
  nextNodes_.push_back(NextNode{{}, std::string(id)});
  return platform::Ok();
}

Status ConditionNode::UnregisterConditionID(std::string_view id) {
  // A link to the end node counts too, so a linked branch must be disconnected first; a target
  // that no longer exists does not block. Checking before the erase means a refusal changes
  // nothing.
  for (const auto& entry : nextNodes_) {
    if (entry.ConditionID == id && entry.Node.lock()) return Errorf("条件 {} 被分支引用，不能删除", Quote(id));
  }
  // An ID that is not registered also ends in Ok, so unregistering twice succeeds.
  for (auto it = nextNodes_.begin(); it != nextNodes_.end(); ++it) {
    if (it->ConditionID == id) {
      nextNodes_.erase(it);
      break;
    }
  }
  return platform::Ok();
}

void ConditionNode::Delete() {
  auto chart = editableChart(*this);
  if (!chart || chart->GetNode(ID()).get() != this) return;
  std::vector<std::shared_ptr<flowNode>> children;
  // Links are counted, not distinct nodes: two branches to B give 2 and refuse the deletion, while
  // one branch to B and a default to the end node give 1.
  for (const auto& entry : nextNodes_) {
    if (auto target = entry.Node.lock(); target && !isEnd(target)) children.push_back(std::move(target));
  }
  if (children.size() > 1) {
    chart->setError(editError(fmt::format("条件节点 {} 有 {} 个下级节点，无法删除", Quote(ID()), children.size())));
    return;
  }
  // Clearing waits until the count has passed, so a refused deletion leaves the executor as it
  // was. The parents get the single child, or nullptr when there is none besides the end node.
  if (auto executor = GetExecutor()) executor->Clear();
  chart->_reconnectParents(ID(), children.empty() ? nullptr : children.front());
  chart->removeNode(ID());
}

}  // namespace flowchart::flowchart
