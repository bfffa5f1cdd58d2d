// The nodes of a flowchart: the start and end nodes every chart has, and the
// process, condition and internal-call nodes the designer adds.
//
// Ownership: the chart owns its nodes (shared, so a run or a step session
// keeps the node it stands on alive after a designer deletes it). A node
// knows its chart and its successors only weakly: links never keep a node
// alive, so loops in the graph cannot leak, and a link to a node that is gone
// reads as no link. Each node owns its executor.
//
// Nodes are not synchronised; the chart's owner guards them (see FlowChart).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "flowchart/flowchartcontract/executor.h"
#include "flowchart/flowchartcontract/flow_signature.h"
#include "flowchart/flowchartcontract/node_backend.h"
#include "flowchart/flowchartcontract/node_kind.h"
#include "platform/error.h"
#include "platform/value.h"

namespace flowchart::flowchart {

namespace fcc = ::flowchart::flowchartcontract;

class FlowChart;
class ProcessNode;
class ConditionNode;
class InternalCallNode;

// Every flowchart's start node has this ID and label, its end node these.
inline constexpr std::string_view kStartNodeID = "__start__";
inline constexpr std::string_view kStartNodeLabel = "开始";
inline constexpr std::string_view kEndNodeID = "__end__";
inline constexpr std::string_view kEndNodeLabel = "结束";

// The fields and operations every node kind has.
class flowNode : public std::enable_shared_from_this<flowNode> {
 public:
  flowNode(const flowNode&) = delete;
  flowNode& operator=(const flowNode&) = delete;
  virtual ~flowNode() = default;

  const std::string& ID() const { return id_; }
  const std::string& Label() const { return label_; }
  fcc::NodeKind NodeKind() const { return nodeKind_; }
  // The executor (nullptr when there is none); shared, so a caller may keep
  // using it after the node's executor is replaced.
  std::shared_ptr<fcc::Executor> GetExecutor() const { return executor_; }
  // The executor without a share of it, for a run: the chart is not edited
  // while a run holds the App's lock.
  fcc::Executor* RunExecutor() const { return executor_.get(); }
  // The plug-in that made the executor; empty when there is none.
  const std::string& GetPluginName() const { return pluginName_; }
  // Replaces the label; there is no check.
  void SetLabel(std::string label) { label_ = std::move(label); }

  // Makes a new default executor of the plug-in for this node, replacing
  // (and first clearing) the previous one. Fails with the chart's stored
  // error, or with the kind error when the plug-in serves another node kind
  // (then the previous executor stays and the chart's error is not set).
  platform::Status CreateExecutor(std::string_view pluginName);
  // Clears and removes the executor. A condition node refuses while a
  // conditioned branch leads to a node other than the end node.
  virtual platform::Status ClearExecutor();
  // A new back-end of the node's kind, holding the chart, the node's ID and
  // the chart's current Version.
  virtual std::shared_ptr<fcc::NodeBackend> NewBackend() const;

  // The owning chart, or nullptr when the node belongs to none (any more).
  std::shared_ptr<FlowChart> getChart() const { return chart_.lock(); }
  void setChart(const std::shared_ptr<FlowChart>& chart) { chart_ = chart; }
  // Attaches an executor as it is (no Clear of the old one, no kind check).
  void setExecutor(std::shared_ptr<fcc::Executor> executor, std::string pluginName);

  // The metadata map itself, shared, not a copy: nullptr until the first
  // merge. Values put in by reference stay shared.
  const platform::MapPtr& getMeta() const { return meta_; }
  // A new map with those of `keys` that the metadata holds.
  platform::MapPtr getMetaKeys(const std::vector<std::string>& keys) const;
  // Writes every entry of `m`, replacing values of the same key; makes the
  // map when there is none.
  void mergeMeta(const platform::Map& m);
  // Replaces the metadata map (a restored chart's "meta").
  void setMeta(platform::MapPtr meta) { meta_ = std::move(meta); }

  // Replaces the target of every connected link of the node by what
  // `relink` gives for it (nullptr: no target).
  using Relink = std::function<std::shared_ptr<flowNode>(const std::shared_ptr<flowNode>& target)>;
  virtual void relinkTargets(const Relink&) {}

 protected:
  flowNode(std::string id, std::string label, fcc::NodeKind kind);

 private:
  std::string id_;
  std::string label_;
  const fcc::NodeKind nodeKind_;
  std::shared_ptr<fcc::Executor> executor_;
  std::string pluginName_;
  std::weak_ptr<FlowChart> chart_;
  platform::MapPtr meta_;
};

// A node with at most one successor: the start, process and internal-call
// nodes. Its editing operations insert a new node after it, or link it to an
// existing one.
class linearNode : public flowNode {
 public:
  // The successor, or nullptr.
  std::shared_ptr<flowNode> Next() const { return next_.lock(); }
  // The successor without a share of it, for a run: the chart is not edited
  // while a run holds the App's lock.
  const flowNode* RunNext() const { return next_.expired() ? nullptr : nextNow_; }
  void setNext(const std::shared_ptr<flowNode>& next) {
    next_ = next;
    nextNow_ = next.get();
  }

  // Insert a new node between this node and its successor; the new node, or
  // nullptr when the chart holds an error afterwards.
  std::shared_ptr<ProcessNode> AddNext(std::string id, std::string label);
  std::shared_ptr<ConditionNode> AddCondition(std::string id, std::string label);
  std::shared_ptr<InternalCallNode> AddInternalCall(std::string id, std::string label);

  // Makes the existing node `targetID` the successor (refusals are stored as
  // the chart's error).
  void ConnectTo(std::string_view targetID);
  // Removes the successor link.
  void Disconnect();

  void relinkTargets(const Relink& relink) override {
    if (auto next = Next()) setNext(relink(next));
  }

 protected:
  using flowNode::flowNode;

 private:
  void linkDownstream(const std::shared_ptr<flowNode>& node);

  std::weak_ptr<flowNode> next_;
  flowNode* nextNow_ = nullptr;  // next_'s target while it lives
};

class StartNode final : public linearNode {
 public:
  StartNode(std::string id, std::string label) : linearNode(std::move(id), std::move(label), fcc::Start) {}
};

class EndNode final : public flowNode {
 public:
  EndNode(std::string id, std::string label) : flowNode(std::move(id), std::move(label), fcc::End) {}
};

class ProcessNode final : public linearNode {
 public:
  ProcessNode(std::string id, std::string label) : linearNode(std::move(id), std::move(label), fcc::Process) {}

  // Clears the executor, links every parent to the successor and removes the
  // node from the chart.
  void Delete();
};

class InternalCallNode final : public linearNode {
 public:
  InternalCallNode(std::string id, std::string label)
      : linearNode(std::move(id), std::move(label), fcc::InternalCall) {}

  const std::vector<fcc::CalledFlow>& GetCalledFlows() const { return calledFlows_; }
  void SetCalledFlows(std::vector<fcc::CalledFlow> flows) { calledFlows_ = std::move(flows); }

  std::shared_ptr<fcc::NodeBackend> NewBackend() const override;
  // As ProcessNode::Delete.
  void Delete();

 private:
  std::vector<fcc::CalledFlow> calledFlows_;
};

// One branch of a condition node: its target (possibly none) and its
// condition ID, empty for the default branch.
struct NextNode {
  std::weak_ptr<flowNode> Node;
  std::string ConditionID;
};

class ConditionNode final : public flowNode {
 public:
  // A node without any branch entry (a restored node gets its entries from
  // the chart JSON; the editing operations add one default entry).
  ConditionNode(std::string id, std::string label) : flowNode(std::move(id), std::move(label), fcc::Condition) {}

  // The branch entries in the order they were added.
  const std::vector<NextNode>& NextNodes() const { return nextNodes_; }
  void setNextNodes(std::vector<NextNode> entries) { nextNodes_ = std::move(entries); }

  // Insert a new node on the branch of a registered, non-empty condition ID.
  std::shared_ptr<ProcessNode> AddBranch(std::string id, std::string label, std::string_view conditionID);
  std::shared_ptr<ConditionNode> AddConditionBranch(std::string id, std::string label, std::string_view conditionID);
  std::shared_ptr<InternalCallNode> AddInternalCallBranch(std::string id, std::string label,
                                                          std::string_view conditionID);
  // Insert a new node on the default branch (made when there is none).
  std::shared_ptr<ProcessNode> AddDefault(std::string id, std::string label);
  std::shared_ptr<ConditionNode> AddConditionDefault(std::string id, std::string label);
  std::shared_ptr<InternalCallNode> AddInternalCallDefault(std::string id, std::string label);

  void ConnectBranchTo(std::string_view conditionID, std::string_view targetID);
  void ConnectDefaultTo(std::string_view targetID);
  void DisconnectBranch(std::string_view conditionID);
  void DisconnectDefault();

  // Adds a branch entry without target; refuses an ID already present.
  platform::Status RegisterConditionID(std::string_view id);
  // Removes the entry of the ID; refuses while an entry of the ID has a
  // target. An unknown ID is no error.
  platform::Status UnregisterConditionID(std::string_view id);

  // Removes the node when at most one of its branches leads to a node other
  // than the end node, linking the parents to that node.
  void Delete();

  platform::Status ClearExecutor() override;
  std::shared_ptr<fcc::NodeBackend> NewBackend() const override;
  void relinkTargets(const Relink& relink) override {
    for (auto& entry : nextNodes_) {
      if (auto target = entry.Node.lock()) entry.Node = relink(target);
    }
  }

 private:
  // Links a new node into the entry at `index` (its old target handed down).
  void linkInto(size_t index, const std::shared_ptr<flowNode>& node);
  template <class N>
  std::shared_ptr<N> linkBranch(std::shared_ptr<N> node, std::string_view conditionID, std::string_view operation);
  template <class N>
  std::shared_ptr<N> linkDefault(std::shared_ptr<N> node);

  std::vector<NextNode> nextNodes_;
};

// A condition node as the editing operations make it: one default entry
// without target.
std::shared_ptr<ConditionNode> newConditionNode(std::string id, std::string label);

}  // namespace flowchart::flowchart
