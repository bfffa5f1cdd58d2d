/*
 * Holds what the node kinds share, executor handling and metadata, plus the parts where condition
 * and internal-call nodes differ. CreateExecutor asks the virtual NewBackend for a back-end, lets
 * the owning chart make the executor with it, and attaches the result once the node kind fits, so
 * a node needs a live chart before it can get an executor this way.
 */
#include "flowchart/flowchart/flow_node.h"

#include "flowchart/flowchart/chart_backend.h"
#include "flowchart/flowchart/flow_chart.h"
#include "platform/gofmt.h"

namespace flowchart::flowchart {

using platform::Errorf;
using platform::Quote;
using platform::Status;

flowNode::flowNode(std::string id, std::string label, fcc::NodeKind kind)
    : id_(std::move(id)), label_(std::move(label)), nodeKind_(kind) {}

void flowNode::setExecutor(std::shared_ptr<fcc::Executor> executor, std::string pluginName) {
  executor_ = std::move(executor);
  pluginName_ = std::move(pluginName);
}

platform::MapPtr flowNode::getMetaKeys(const std::vector<std::string>& keys) const {
  auto out = platform::MakeRef<platform::Map>();
  if (!meta_) return out;
  for (const auto& key : keys) {
    if (auto it = meta_->find(key); it != meta_->end()) (*out)[key] = it->second;
  }
  return out;
}

// Merging an empty map still creates the metadata map, so getMeta no longer gives nullptr
// afterwards.
void flowNode::mergeMeta(const platform::Map& m) {
  if (!meta_) meta_ = platform::MakeRef<platform::Map>();
  for (const auto& [key, value] : m) (*meta_)[key] = value;
}

std::shared_ptr<fcc::NodeBackend> flowNode::NewBackend() const {
  return std::make_shared<chartBackend>(getChart(), id_);
}

Status flowNode::CreateExecutor(std::string_view pluginName) {
  auto chart = getChart();
  if (!chart) return Errorf("节点 {} 不属于任何流程图", Quote(id_));
  auto executor = chart->newExecutor(pluginName, NewBackend());
  // newExecutor leaves an error stored on each path that returns nullptr, so the executor is
  // non-null past this line. An error stored before the call also ends here.
  if (const auto& err = chart->Error()) return std::unexpected(*err);
  if (executor->NodeKind() != nodeKind_) {
    return Errorf("CreateExecutor 需要 {} 类型的执行器，{} 是 {}", fcc::String(nodeKind_), Quote(pluginName),
                  fcc::String(executor->NodeKind()));
  }
  // The old executor's Clear may call back into this node (a condition
  // executor unregisters its branches), so it runs on a copy of the handle.
  if (auto old = executor_) old->Clear();
  setExecutor(std::move(executor), std::string(pluginName));
  return platform::Ok();
}

Status flowNode::ClearExecutor() {
  if (auto old = executor_) {
    old->Clear();
    setExecutor(nullptr, "");
  }
  return platform::Ok();
}

std::shared_ptr<fcc::NodeBackend> InternalCallNode::NewBackend() const {
  return std::make_shared<internalCallChartBackend>(getChart(), ID());
}

std::shared_ptr<fcc::NodeBackend> ConditionNode::NewBackend() const {
  return std::make_shared<conditionChartBackend>(getChart(), ID());
}

// The branches are checked before anything is cleared, so a refusal leaves the executor attached.
// A branch "a" leading to a process node refuses; the same branch leading to the end node, or a
// default branch leading to the process node, does not.
Status ConditionNode::ClearExecutor() {
  for (const auto& entry : nextNodes_) {
    if (entry.ConditionID.empty()) continue;
    auto target = entry.Node.lock();
    if (target && target->NodeKind() != fcc::End) {
      return Errorf("条件节点 {} 有条件分支关联了非 End 的下级节点，不能清除执行器", Quote(ID()));
    }
  }
  return flowNode::ClearExecutor();
}

std::shared_ptr<ConditionNode> newConditionNode(std::string id, std::string label) {
  auto node = std::make_shared<ConditionNode>(std::move(id), std::move(label));
  node->setNextNodes({NextNode{}});
  return node;
}

}  // namespace flowchart::flowchart
