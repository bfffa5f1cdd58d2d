// Core services that plug-in design APIs obtain from the ComponentBackend in
// DesInit (with dynamic_cast): a node's executor by handler and node ID, and
// what the internal-call plug-in needs of flows and data contracts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "flowchart/flowchartcontract/executor.h"
#include "flowchart/flowchartcontract/node_backend.h"
#include "platform/error.h"
#include "platform/value.h"
#include "plugincontract/internal_flow_info.h"

namespace plugincontract {

class ExecutorBackend {
 public:
  virtual ~ExecutorBackend() = default;

  // The condition back-end of a node. Nothing calls it.
  virtual platform::Result<std::shared_ptr<flowchart::flowchartcontract::ConditionNodeBackend>>
  GetConditionNodeBackend(const std::string& handlerID, const std::string& nodeID) = 0;
  // The executor attached to a node.
  virtual platform::Result<std::shared_ptr<flowchart::flowchartcontract::Executor>> GetExecutor(
      const std::string& handlerID, const std::string& nodeID) = 0;
};

class SubFlowBackend {
 public:
  virtual ~SubFlowBackend() = default;

  // Removes the contract registrations made under the executor and holder key.
  virtual platform::Status DeleteDCByHolder(const std::string& handlerID, const std::string& executorID,
                                            const std::string& dcfieldholderKey) = 0;
  // Creates contract containers and fields under `parentPath` from the schema
  // tree in `specJSON`; returns the created path.
  virtual platform::Result<std::string> GenerateDCFromSpec(const std::string& handlerID,
                                                           const std::string& parentPath, const std::string& name,
                                                           const std::string& specJSON,
                                                           const std::string& executorID,
                                                           const std::string& dcfieldholderKey) = 0;
  // The handler's data contract in its JSON node form, as a map.
  virtual platform::Result<platform::MapPtr> GetDataContractSchema(const std::string& handlerID) = 0;
  // The flow's required-input schema (a schema tree).
  virtual platform::Result<platform::MapPtr> GetFlowInputSchema(const std::string& handlerID) = 0;
  // The schema of the fields available at a node (a schema tree).
  virtual platform::Result<platform::MapPtr> GetNodeAvailableSchema(const std::string& handlerID,
                                                                    const std::string& nodeID) = 0;
  // The internal flows of the application that owns the handler.
  virtual platform::Result<std::vector<InternalFlowInfo>> ListInternalFlows(const std::string& handlerID) = 0;
};

}  // namespace plugincontract
