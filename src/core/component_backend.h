// The component back-end: the one object through which plug-ins reach the
// core's knowledge (which application an executor belongs to, a node's
// executor, internal flows, schemas of data contracts). It keeps no state of
// its own and reads the App at every call; callers hold the App's lock as
// their route requires (plug-in design routes exclusively, runs shared),
// but for a run without it (run_plan.h), whose call of an internal flow
// takes the lock itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "flowchart/flowchartcontract/component_backend.h"
#include "plugincontract/executor_backend.h"

namespace core {

class App;

class componentBackend : public flowchart::flowchartcontract::ComponentBackend,
                         public flowchart::flowchartcontract::PublishedNodes,
                         public flowchart::flowchartcontract::FlowExecutorBackend,
                         public plugincontract::ExecutorBackend,
                         public plugincontract::SubFlowBackend {
 public:
  explicit componentBackend(App* app) : app_(app) {}

  // ComponentBackend
  std::optional<flowchart::flowchartcontract::ExecutorOwner> LookupExecutor(
      const std::string& executorID) const override;

  // PublishedNodes
  std::vector<flowchart::flowchartcontract::PublishedNode> ListPublishedNodes() const override;

  // FlowExecutorBackend
  platform::Result<flowchart::flowchartcontract::FlowSignature> GetFlowSignature(
      const std::string& handlerID) const override;
  platform::Result<flowchart::flowchartcontract::ExecuteChart> ResolveFlowExecute(
      const std::string& handlerID) const override;

  // ExecutorBackend
  platform::Result<std::shared_ptr<flowchart::flowchartcontract::ConditionNodeBackend>> GetConditionNodeBackend(
      const std::string& handlerID, const std::string& nodeID) override;
  platform::Result<std::shared_ptr<flowchart::flowchartcontract::Executor>> GetExecutor(
      const std::string& handlerID, const std::string& nodeID) override;

  // SubFlowBackend
  platform::Status DeleteDCByHolder(const std::string& handlerID, const std::string& executorID,
                                    const std::string& dcfieldholderKey) override;
  platform::Result<std::string> GenerateDCFromSpec(const std::string& handlerID, const std::string& parentPath,
                                                   const std::string& name, const std::string& specJSON,
                                                   const std::string& executorID,
                                                   const std::string& dcfieldholderKey) override;
  platform::Result<platform::MapPtr> GetDataContractSchema(const std::string& handlerID) override;
  platform::Result<platform::MapPtr> GetFlowInputSchema(const std::string& handlerID) override;
  platform::Result<platform::MapPtr> GetNodeAvailableSchema(const std::string& handlerID,
                                                            const std::string& nodeID) override;
  platform::Result<std::vector<plugincontract::InternalFlowInfo>> ListInternalFlows(
      const std::string& handlerID) override;

 private:
  App* app_;
};

}  // namespace core
