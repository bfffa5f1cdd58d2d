/*
 * Builds, queries and edits the node graph of one handler. NewFlowChart makes the chart with its
 * two fixed nodes; the other nodes enter the ID-keyed map through registerNode and leave it
 * through removeNode, while _reconnectParents can first redirect the links that lead into a node.
 * Executors come from newExecutor, which has the registry make them and offers them their
 * components before a node gets them. Failures of these steps land in one error slot, and
 * registerNode, newExecutor and removeNode do nothing while it is filled.
 */
#include "flowchart/flowchart/flow_chart.h"

#include "flowchart/flowchartcontract/flowchart_component.h"
#include "platform/gofmt.h"

namespace flowchart::flowchart {

using platform::Errorf;
using platform::Quote;

FlowChart::FlowChart(Private, std::string name, std::shared_ptr<fcc::ExecutorRegistry> executorRegistry,
                     std::shared_ptr<fcc::ComponentRegistry> componentRegistry)
    : Name(std::move(name)),
      executorRegistry_(std::move(executorRegistry)),
      dataContract_(datacontract::NewDataContract()),
      componentRegistry_(std::move(componentRegistry)) {}

std::shared_ptr<FlowChart> NewFlowChart(std::string name, std::shared_ptr<fcc::ExecutorRegistry> executorRegistry,
                                        std::shared_ptr<fcc::ComponentRegistry> componentRegistry) {
  // Read before the pointer is moved into the chart below; a test after the move would find null
  // for every caller.
  const bool hasRegistry = executorRegistry != nullptr;
  auto chart = std::make_shared<FlowChart>(FlowChart::Private{}, std::move(name), std::move(executorRegistry),
                                           std::move(componentRegistry));
  if (!hasRegistry) {
    chart->setError(platform::Error("Registry 不能为 nil"));
    return chart;
  }
  // The two nodes are set here and not in the constructor because setStartNode and setEndNode call
  // shared_from_this, which throws until a shared_ptr owns the chart.
  chart->setStartNode(std::make_shared<StartNode>(std::string(kStartNodeID), std::string(kStartNodeLabel)));
  chart->setEndNode(std::make_shared<EndNode>(std::string(kEndNodeID), std::string(kEndNodeLabel)));
  return chart;
}

void FlowChart::setError(platform::Error err) {
  if (!err_) err_ = std::move(err);
}

void FlowChart::setStartNode(std::shared_ptr<StartNode> node) {
  if (startNode_) {
    setError(platform::Error("Start 节点已存在"));
    return;
  }
  node->setChart(shared_from_this());
  startNode_ = std::move(node);
}

void FlowChart::setEndNode(std::shared_ptr<EndNode> node) {
  if (endNode_) {
    setError(platform::Error("End 节点已存在"));
    return;
  }
  node->setChart(shared_from_this());
  endNode_ = std::move(node);
}

std::shared_ptr<flowNode> FlowChart::GetNode(std::string_view id) const {
  if (startNode_ && id == startNode_->ID()) return startNode_;
  if (endNode_ && id == endNode_->ID()) return endNode_;
  if (auto it = nodes_.find(id); it != nodes_.end()) return it->second;
  return nullptr;
}

// Compares addresses, not just IDs: a node that was removed while a caller still held it yields
// false, even after a new node was registered under the same ID.
bool FlowChart::HoldsNode(const flowNode& node) const {
  const std::string& id = node.ID();
  if (startNode_ && id == startNode_->ID()) return startNode_.get() == &node;
  if (endNode_ && id == endNode_->ID()) return endNode_.get() == &node;
  auto it = nodes_.find(id);
  return it != nodes_.end() && it->second.get() == &node;
}

std::vector<std::string> FlowChart::NodeIDs() const {
  std::vector<std::string> ids;
  ids.reserve(nodes_.size());
  for (const auto& [id, _] : nodes_) ids.push_back(id);
  return ids;
}

std::vector<std::string> FlowChart::AllNodeIDs() const {
  std::vector<std::string> ids;
  ids.reserve(nodes_.size() + 1);
  if (startNode_) ids.push_back(startNode_->ID());
  for (const auto& [id, _] : nodes_) ids.push_back(id);
  return ids;
}

std::vector<fcc::CalledFlow> FlowChart::CalledFlows() const {
  std::vector<fcc::CalledFlow> flows;
  for (const auto& [_, node] : nodes_) {
    if (const auto* call = dynamic_cast<const InternalCallNode*>(node.get())) {
      const auto& own = call->GetCalledFlows();
      flows.insert(flows.end(), own.begin(), own.end());
    }
  }
  return flows;
}

std::vector<std::shared_ptr<flowNode>> FlowChart::GetSuccessors(const flowNode& node) const {
  std::vector<std::shared_ptr<flowNode>> out;
  if (const auto* linear = dynamic_cast<const linearNode*>(&node)) {
    if (auto next = linear->Next()) out.push_back(std::move(next));
  } else if (const auto* cond = dynamic_cast<const ConditionNode*>(&node)) {
    for (const auto& entry : cond->NextNodes()) {
      if (auto target = entry.Node.lock()) out.push_back(std::move(target));
    }
  }
  return out;
}

void FlowChart::SetNodeMetaData(std::string_view id, const platform::Map& m) {
  if (auto node = GetNode(id)) node->mergeMeta(m);
}

platform::MapPtr FlowChart::GetNodeMetaData(std::string_view id, const std::vector<std::string>& keys) const {
  auto node = GetNode(id);
  if (!node) return nullptr;
  // A node without metadata answers nullptr even when keys are given; getMetaKeys alone would turn
  // that case into an empty map.
  if (keys.empty() || !node->getMeta()) return node->getMeta();
  return node->getMetaKeys(keys);
}

void FlowChart::ClearAll() {
  // Raised before the first Clear, so a reader of Cleared() can learn of the end while executors
  // are still being emptied.
  cleared_.store(true, std::memory_order_release);
  if (startNode_) {
    if (auto e = startNode_->GetExecutor()) e->Clear();
  }
  if (endNode_) {
    if (auto e = endNode_->GetExecutor()) e->Clear();
  }
  // Clearing a condition executor edits its node's branches, never the map.
  for (const auto& [_, node] : nodes_) {
    if (auto e = node->GetExecutor()) e->Clear();
  }
}

void FlowChart::registerNode(const std::shared_ptr<flowNode>& node) {
  if (hasError()) return;
  if (nodes_.contains(node->ID())) {
    setError(platform::Error(fmt::format("节点 ID {} 重复", Quote(node->ID()))));
    return;
  }
  node->setChart(shared_from_this());
  nodes_.emplace(node->ID(), node);
}

void injectComponents(fcc::Executor& executor, const fcc::ComponentRegistry* registry) {
  auto* aware = dynamic_cast<fcc::ComponentAwareExecutor*>(&executor);
  // Inject is not called at all without a registry or without requested IDs, so an executor can't
  // count on the callback having run.
  if (!aware || !registry) return;
  fcc::ComponentRequest request = aware->GetComponents();
  if (request.IDs.empty() || !request.Inject) return;
  std::vector<std::shared_ptr<fcc::FlowchartComponent>> components;
  components.reserve(request.IDs.size());
  for (int id : request.IDs) components.push_back(registry->Get(id));
  request.Inject(components);
}

std::shared_ptr<fcc::Executor> FlowChart::newExecutor(std::string_view pluginName,
                                                      std::shared_ptr<fcc::NodeBackend> backend) {
  if (hasError()) return nullptr;
  if (!executorRegistry_) {
    setError(platform::Error("FlowChart 未设置 Registry"));
    return nullptr;
  }
  auto made = executorRegistry_->NewDefault(pluginName, std::move(backend));
  if (!made) {
    setError(platform::Error(fmt::format("创建执行器 {} 失败：{}", Quote(pluginName), made.error()), made.error()));
    return nullptr;
  }
  // The registry call can succeed and still carry a null executor; without this check the
  // dereference for injectComponents would hit a null pointer.
  if (!*made) {
    setError(platform::Error(fmt::format("创建执行器 {} 失败：插件未返回执行器", Quote(pluginName))));
    return nullptr;
  }
  injectComponents(**made, componentRegistry_.get());
  return std::move(*made);
}

void FlowChart::_reconnectParents(std::string_view id, const std::shared_ptr<flowNode>& downstream) {
  auto reconnect = [&](flowNode& node) {
    // relinkTargets passes only targets that are still alive, so the ID can be read without a null
    // check. With A linked to B and B to C, id B and downstream C leave A linked to C; with A
    // linked to B and B back to A, downstream is A itself and A is left without a successor.
    node.relinkTargets([&](const std::shared_ptr<flowNode>& target) -> std::shared_ptr<flowNode> {
      if (target->ID() != id) return target;
      // A link that would lead a node to itself gets no target.
      return downstream.get() == &node ? nullptr : downstream;
    });
  };
  if (startNode_) reconnect(*startNode_);
  for (const auto& [_, node] : nodes_) reconnect(*node);
}

void FlowChart::removeNode(std::string_view id) {
  if (hasError()) return;
  auto it = nodes_.find(id);
  // Only the map is searched, so the start and end nodes are not removed here; an unknown ID
  // changes nothing and stores no error.
  if (it == nodes_.end()) return;
  // This share keeps the node alive past the erase, which drops the map's own, so that its chart
  // can still be unset at the end. Links are cut by comparing with it; a condition branch keeps
  // its entry and condition ID and loses only the target.
  const std::shared_ptr<flowNode> removed = it->second;
  auto unlink = [&](const std::shared_ptr<flowNode>& target) { return target == removed ? nullptr : target; };
  if (startNode_) startNode_->relinkTargets(unlink);
  for (const auto& [_, node] : nodes_) node->relinkTargets(unlink);
  nodes_.erase(it);
  // A run or step session may still hold the node; without its chart it can
  // no longer edit or make executors.
  removed->setChart(nullptr);
}

}  // namespace flowchart::flowchart
