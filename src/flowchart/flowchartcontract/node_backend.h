// What the flowchart tells an executor about its node. The flowchart makes
// one back-end per node; a back-end holds the node's ID, not the node, so one
// kept after its node was deleted fails cleanly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datacontract/data_contract.h"
#include "flowchart/flowchartcontract/flow_signature.h"
#include "platform/error.h"

namespace flowchart::flowchartcontract {

class NodeBackend {
 public:
  virtual ~NodeBackend() = default;

  // The chart's data contract at the time of the call (may be nullptr).
  virtual std::shared_ptr<datacontract::DataContract> DataContract() const = 0;
  virtual std::string NodeID() const = 0;
  // The chart's version when the back-end was made.
  virtual int64_t Version() const = 0;
};

// The back-end of a condition node; a condition executor's factory requires
// it (found with dynamic_cast on the NodeBackend it is given).
class ConditionNodeBackend : public NodeBackend {
 public:
  // Makes a branch with this condition ID known to the node; fails when the
  // node is no (longer a) condition node or refuses the ID.
  virtual platform::Status RegisterConditionID(std::string_view id) = 0;
  virtual platform::Status UnregisterConditionID(std::string_view id) = 0;
  // The node's condition IDs in order, the default branch's left out; empty
  // when the node is no (longer a) condition node.
  virtual std::vector<std::string> ConditionIDs() const { return {}; }
};

// The back-end of an internal-call node; the internal-call factory requires it.
class InternalCallNodeBackend : public NodeBackend {
 public:
  // The node's calls; empty when the node is no (longer an) internal-call node.
  virtual std::vector<CalledFlow> GetCalledFlows() const = 0;
  // The ID of the handler that owns the chart.
  virtual std::string HandlerID() const = 0;
  // Replaces the node's calls; fails when the node is no internal-call node.
  virtual platform::Status SetCalledFlows(std::vector<CalledFlow> flows) = 0;
};

}  // namespace flowchart::flowchartcontract
