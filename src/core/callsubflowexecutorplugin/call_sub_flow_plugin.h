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
#include "plugincontract/builtin_executor.h"
#include "plugincontract/executor_backend.h"
#include "plugincontract/plugin.h"

namespace core::callsubflowexecutorplugin {

namespace fcc = ::flowchart::flowchartcontract;
namespace csf = ::flowchart::flowchartexecutors::callsubflowexecutor;

class callSubFlowPlugin final : public plugincontract::NodeExecutorPlugin,
                                public plugincontract::BuiltinExecutor,
                                public plugincontract::DesignInitAware {
 public:
  // --- Plugin ---
  // The design API. It reads the plug-in's back-ends at each request; it
  // must not outlive the plug-in.
  platform::Handler APIHandler() override;
  std::string IconPath() const override { return ""; }
  std::string Name() const override { return std::string(csf::kCallSubFlowName); }
  plugincontract::PluginKind PluginKind() const override { return plugincontract::NodeExecutor; }
  platform::Result<std::optional<platform::EmbeddedDir>> SPAFS() const override;
  std::vector<plugincontract::AppKind> SupportedAppKinds() const override {
    return {plugincontract::AppKindAll.begin(), plugincontract::AppKindAll.end()};
  }
  std::string Version() const override { return "1.0.0"; }
  plugincontract::DisplayMode DisplayMode() const override { return plugincontract::Sidebar; }

  // --- ExecutorFactory, forwarded to the internal-call factory ---
  std::string Category() const override { return factory_->Category(); }
  platform::Result<std::shared_ptr<fcc::Executor>> Create(const platform::MapPtr& config,
                                                          std::shared_ptr<fcc::NodeBackend> backend) override {
    return factory_->Create(config, std::move(backend));
  }
  std::string DisplayName() const override { return factory_->DisplayName(); }
  platform::Result<std::shared_ptr<fcc::Executor>> NewDefault(std::shared_ptr<fcc::NodeBackend> backend) override {
    return factory_->NewDefault(std::move(backend));
  }
  fcc::NodeKind NodeKind() const override { return factory_->NodeKind(); }

  // --- BuiltinExecutor ---
  bool IsBuiltin() const override { return true; }
  std::vector<plugincontract::AppKind> SupportedInternalAppKinds() const override {
    return {plugincontract::AppKindAll.begin(), plugincontract::AppKindAll.end()};
  }

  // --- DesignInitAware: keeps the back-end for the factory and for each
  // service it also offers. Never fails.
  platform::Status DesInit(std::shared_ptr<fcc::ComponentBackend> backend) override;

  const std::shared_ptr<csf::CallSubFlowFactory>& factory() const { return factory_; }

 private:
  // The internal-call executor of a node, for the two node routes.
  platform::Result<std::shared_ptr<csf::CallSubFlowExecutor>> _getExecutor(const std::string& handlerID,
                                                                           const std::string& nodeID) const;

  std::shared_ptr<csf::CallSubFlowFactory> factory_ = std::make_shared<csf::CallSubFlowFactory>();
  std::shared_ptr<plugincontract::ExecutorBackend> eb_;
  std::shared_ptr<plugincontract::SubFlowBackend> subBackend_;
};

// The plug-ins of this package: one internal-call plug-in.
std::vector<std::shared_ptr<plugincontract::Plugin>> BuiltinPlugins();

}  // namespace core::callsubflowexecutorplugin
