// The node back-ends the chart hands to an executor when it is made, so that
// the executor can reach its node: the data contract, the node's ID and the
// chart's version, plus the branch IDs of a condition node and the calls of
// an internal-call node.
//
// A back-end holds the chart weakly and the node's ID, not the node: every
// call looks the node up again, so a back-end kept after its node was
// deleted (or its chart dropped) fails cleanly instead of reaching a removed
// node, and executors holding back-ends never keep their chart alive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchartcontract/node_backend.h"

namespace flowchart::flowchart {

template <class Base>
class chartBackendT : public Base {
 public:
  chartBackendT(const std::shared_ptr<FlowChart>& chart, std::string nodeID)
      : chart_(chart), nodeID_(std::move(nodeID)), version_(chart ? chart->Version : 0) {}

  std::shared_ptr<datacontract::DataContract> DataContract() const override {
    auto chart = chart_.lock();
    return chart ? chart->DataContract() : nullptr;
  }
  std::string NodeID() const override { return nodeID_; }
  int64_t Version() const override { return version_; }

 protected:
  // The node that the chart holds under the ID now, or nullptr.
  std::shared_ptr<flowNode> lookupNode() const {
    auto chart = chart_.lock();
    return chart ? chart->GetNode(nodeID_) : nullptr;
  }
  std::shared_ptr<FlowChart> chart() const { return chart_.lock(); }

 private:
  std::weak_ptr<FlowChart> chart_;
  std::string nodeID_;
  int64_t version_;
};

// The back-end of start, end and process nodes.
using chartBackend = chartBackendT<fcc::NodeBackend>;

class conditionChartBackend final : public chartBackendT<fcc::ConditionNodeBackend> {
 public:
  using chartBackendT::chartBackendT;

  // Forward to the node; "节点 %q 不是条件节点" when the node is gone or of
  // another kind.
  platform::Status RegisterConditionID(std::string_view id) override;
  platform::Status UnregisterConditionID(std::string_view id) override;
  std::vector<std::string> ConditionIDs() const override;
};

class internalCallChartBackend final : public chartBackendT<fcc::InternalCallNodeBackend> {
 public:
  using chartBackendT::chartBackendT;

  // The node's calls; empty when the node is gone or of another kind.
  std::vector<fcc::CalledFlow> GetCalledFlows() const override;
  // The chart's handler ID.
  std::string HandlerID() const override;
  // "节点 %q 不是内部调用节点" when the node is gone or of another kind.
  platform::Status SetCalledFlows(std::vector<fcc::CalledFlow> flows) override;
};

}  // namespace flowchart::flowchart
