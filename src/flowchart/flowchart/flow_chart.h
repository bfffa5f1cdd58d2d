// FlowChart: the program of one handler. A directed graph with exactly one
// start node and one end node and any number of process, condition and
// internal-call nodes, plus the handler's data contract. Each node may carry
// an executor, made through the shared executor registry; components are
// injected from the shared component registry.
//
// Editing keeps a sticky first error: editing steps store their failure in
// the chart instead of returning it (only the first one is kept), and do
// nothing while an error is stored. Callers clear it before an edit and read
// it afterwards; validation and execution report it first.
//
// The chart has no lock. Designer edits, step runs and endpoint runs reach
// the same chart; the application core serialises edits against runs (runs
// only read the chart, its nodes, their executors and the data contract).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datacontract/data_contract.h"
#include "flowchart/flowchart/chart_export.h"
#include "flowchart/flowchart/flow_node.h"
#include "flowchart/flowchartcontract/component_registry.h"
#include "flowchart/flowchartcontract/executor_registry.h"
#include "platform/error.h"
#include "platform/value.h"

namespace flowchart::flowchart {

class FlowChart : public std::enable_shared_from_this<FlowChart> {
  struct Private {};

 public:
  FlowChart(Private, std::string name, std::shared_ptr<fcc::ExecutorRegistry> executorRegistry,
            std::shared_ptr<fcc::ComponentRegistry> componentRegistry);
  FlowChart(const FlowChart&) = delete;
  FlowChart& operator=(const FlowChart&) = delete;

  friend std::shared_ptr<FlowChart> NewFlowChart(std::string name,
                                                 std::shared_ptr<fcc::ExecutorRegistry> executorRegistry,
                                                 std::shared_ptr<fcc::ComponentRegistry> componentRegistry);

  // Display name; replaced by the stored name when the chart is restored.
  std::string Name;
  std::string Description;
  // The version of the application that owns the handler (0 for a chart
  // made while the server runs); copied into every node back-end when the
  // back-end is made.
  int64_t Version = 0;

  void SetHandlerID(std::string handlerID) { handlerID_ = std::move(handlerID); }
  const std::string& HandlerID() const { return handlerID_; }

  // The start and end nodes; nullptr only after a failed restore.
  const std::shared_ptr<StartNode>& Start() const { return startNode_; }
  const std::shared_ptr<EndNode>& End() const { return endNode_; }
  const std::shared_ptr<datacontract::DataContract>& DataContract() const { return dataContract_; }
  const std::shared_ptr<fcc::ExecutorRegistry>& Registry() const { return executorRegistry_; }
  const std::shared_ptr<fcc::ComponentRegistry>& ComponentRegistry() const { return componentRegistry_; }

  // The start node when `id` is its ID, else the end node when it is its ID,
  // else the node map's node, else nullptr.
  std::shared_ptr<flowNode> GetNode(std::string_view id) const;
  // Whether `node` is the chart's node under its ID (GetNode(node.ID()) ==
  // &node, without taking a share of it).
  bool HoldsNode(const flowNode& node) const;
  // The node map's IDs (neither start nor end).
  std::vector<std::string> NodeIDs() const;
  // The start node's ID, then the node map's IDs (not the end node's).
  std::vector<std::string> AllNodeIDs() const;
  // The calls of every internal-call node, in node-map order.
  std::vector<fcc::CalledFlow> CalledFlows() const;
  // The successors of a node: the one successor of a start, process or
  // internal-call node when set; the target of each connected branch of a
  // condition node, in branch order (a node two branches lead to is listed
  // twice); nothing for the end node.
  std::vector<std::shared_ptr<flowNode>> GetSuccessors(const flowNode& node) const;
  // Every process, condition and internal-call node, by ID.
  const std::map<std::string, std::shared_ptr<flowNode>, std::less<>>& nodes() const { return nodes_; }

  // The stored first error.
  const std::optional<platform::Error>& Error() const { return err_; }
  void ClearError() {
    err_.reset();
    errIsRefusal_ = false;
  }
  bool hasError() const { return err_.has_value(); }
  // Stores `err` unless an error is stored already.
  void setError(platform::Error err);
  // Marks the stored error as the refusal of one designer edit that left the
  // chart as it was (the graph edits check everything before they change
  // anything). The designer still sees it (ValidateFlow), while Validate,
  // which gates runs, publishing and starting, looks past it: a refused edit
  // must not take down the flow it did not change. ClearError ends the mark.
  void MarkErrorAsRefusal() { errIsRefusal_ = err_.has_value(); }

  // Merges `m` into the metadata of the node with that ID (nothing when no
  // node has it).
  void SetNodeMetaData(std::string_view id, const platform::Map& m);
  // nullptr when no node has the ID. Without keys, or when the node has no
  // metadata, the node's own map itself (shared); otherwise a new map with
  // the listed keys the node has.
  platform::MapPtr GetNodeMetaData(std::string_view id, const std::vector<std::string>& keys = {}) const;

  // Calls Clear on every executor of the chart; the executors stay attached.
  // The chart is then cleared for good (its handler is gone): a run that
  // still stands on it, a step run say, ends at its next step.
  void ClearAll();
  bool Cleared() const { return cleared_.load(std::memory_order_acquire); }

  // --- JSON form (chart_json.cpp). ---
  // The export record. With metaKeys, each node's metadata holds only those
  // keys. Never fails.
  ChartExport ToExport(const std::vector<std::string>& metaKeys = {}) const;
  // The export without key list, as compact JSON.
  platform::Result<std::string> MarshalJSON() const;
  // Rebuilds this chart in place from chart JSON, re-creating executors
  // through the registry. The chart's registries, contract and Version are
  // kept. See chart_json.cpp for what a failure leaves behind.
  platform::Status UnmarshalJSON(std::string_view text);

  // --- Validation (validation.cpp). ---
  // The graph checks, then every executor's own check; a stored error that
  // is not a refusal (see MarkErrorAsRefusal) comes first.
  platform::Status Validate() const;
  // The graph checks only; any stored error comes first.
  platform::Status ValidateFlow() const;

  // --- Used by the nodes' operations. ---
  // Adds a node to the node map; a taken ID stores "节点 ID %q 重复".
  void registerNode(const std::shared_ptr<flowNode>& node);
  void setStartNode(std::shared_ptr<StartNode> node);
  void setEndNode(std::shared_ptr<EndNode> node);
  // A new default executor of the plug-in with components injected; nullptr
  // (and the chart's error set) on failure.
  std::shared_ptr<fcc::Executor> newExecutor(std::string_view pluginName, std::shared_ptr<fcc::NodeBackend> backend);
  // Redirects every link into node `id` to `downstream` (or to nothing).
  void _reconnectParents(std::string_view id, const std::shared_ptr<flowNode>& downstream);
  // Unlinks node `id` and removes it from the node map.
  void removeNode(std::string_view id);

 private:
  // With `refusalCounts` false, an error marked as a refusal is passed over.
  platform::Status validateConnectivity(bool refusalCounts) const;

  std::string handlerID_;
  std::shared_ptr<StartNode> startNode_;
  std::shared_ptr<EndNode> endNode_;
  std::map<std::string, std::shared_ptr<flowNode>, std::less<>> nodes_;
  std::shared_ptr<fcc::ExecutorRegistry> executorRegistry_;
  std::shared_ptr<datacontract::DataContract> dataContract_;
  std::shared_ptr<fcc::ComponentRegistry> componentRegistry_;
  std::optional<platform::Error> err_;
  bool errIsRefusal_ = false;
  std::atomic<bool> cleared_ = false;
};

// An empty chart with its start node ("__start__", "开始") and end node
// ("__end__", "结束"), no executors, and a new data contract. Without an
// executor registry no start or end node is made and the chart's error is
// "Registry 不能为 nil".
std::shared_ptr<FlowChart> NewFlowChart(std::string name, std::shared_ptr<fcc::ExecutorRegistry> executorRegistry,
                                        std::shared_ptr<fcc::ComponentRegistry> componentRegistry);

// Hands the components an executor asks for (when it is a
// ComponentAwareExecutor asking for any) to its inject callback: one entry
// per requested ID, in order, nullptr for an ID that is not registered.
void injectComponents(fcc::Executor& executor, const fcc::ComponentRegistry* registry);

}  // namespace flowchart::flowchart
