// The built-in plug-in of internal-call nodes: the factory of the
// internal-call executor, the design API its configuration page uses, and
// the page files.
//
// Design API (mounted under the plug-in's API base, prefix stripped; any
// method; a JSON body):
//   /subflow/nodecalls      {handlerID, nodeId}          the node's calls
//   /subflow/setnodecalls   {handlerID, nodeId, calls}   replace them (X-Persist)
//   /subflow/list           {handlerID}                  internal flows of the caller's application
//   /subflow/signature      {handlerID}                  a flow's signature
//   /subflow/available      {handlerID, nodeId}          {"schema"}: data available at the node
//   /subflow/input-schema   {handlerID}                  {"schema"}: a flow's required input
//   /subflow/dc-schema      {handlerID}                  {"schema"}: the whole contract
//   /dc/gen-from-spec       {handlerID, parentPath, name, spec, executorID, dcfieldholderKey}
//                           make an output container (X-Persist)
//   /dc/del-from-holder     {handlerID, executorID, dcfieldholderKey}
//                           remove containers by holder (X-Persist)
// Refusals are 400 {"error": message} and change nothing the chart keeps.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flowchart/flowchartexecutors/callsubflowexecutor/call_sub_flow_executor.h"
#include "plugincontract/builtin_node_executor_plugin.h"
#include "plugincontract/executor_backend.h"
#include "plugincontract/plugin.h"

namespace core::callsubflowexecutorplugin {

namespace fcc = ::flowchart::flowchartcontract;
namespace csf = ::flowchart::flowchartexecutors::callsubflowexecutor;

class callSubFlowPlugin final : public plugincontract::BuiltinNodeExecutorPlugin<csf::CallSubFlowFactory>,
                          public plugincontract::DesignInitAware,
                          public plugincontract::DesignReadsAware {
 public:
  // --- Plugin ---
  // The design API. It reads the plug-in's back-ends at each request; it
  // must not outlive the plug-in.
  platform::Handler APIHandler() override;
  // The API's reads: /subflow/nodecalls, /subflow/list, /subflow/signature, /subflow/available, /subflow/input-schema, /subflow/dc-schema.
  bool IsDesignRead(std::string_view path) const override;
  std::string Name() const override { return std::string(csf::kCallSubFlowName); }
  platform::Result<std::optional<platform::EmbeddedDir>> SPAFS() const override;
  std::vector<plugincontract::AppKind> SupportedAppKinds() const override {
    return {plugincontract::AppKindAll.begin(), plugincontract::AppKindAll.end()};
  }

  // --- DesignInitAware: keeps the back-end for the factory and for each
  // service it also offers. Never fails.
  platform::Status DesInit(std::shared_ptr<fcc::ComponentBackend> backend) override;

 private:
  // The internal-call executor of a node, for the two node routes.
  platform::Result<std::shared_ptr<csf::CallSubFlowExecutor>> _getExecutor(const std::string& handlerID,
                                                                           const std::string& nodeID) const;

  std::shared_ptr<plugincontract::ExecutorBackend> eb_;
  std::shared_ptr<plugincontract::SubFlowBackend> subBackend_;
};

// The plug-ins of this package: one internal-call plug-in.
std::vector<std::shared_ptr<plugincontract::Plugin>> BuiltinPlugins();

}  // namespace core::callsubflowexecutorplugin
