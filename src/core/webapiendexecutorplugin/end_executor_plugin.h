// The built-in plug-in of end nodes: the factory of the end executor, a
// small design API through which its page reads and sets the output path,
// and that page.
//
// Design API (mounted under the plug-in's API base, prefix stripped; POST
// with a JSON body, other methods get 405):
//   /end/info       {handlerID, nodeId}        -> {"outputPath": path}
//   /end/setoutput  {handlerID, nodeId, path}  -> {"status": "ok"}, X-Persist
// Refusals are 400 {"error": message}; nothing changes then.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flowchart/flowchartexecutors/endexecutor/end_executor.h"
#include "plugincontract/builtin_node_executor_plugin.h"
#include "plugincontract/executor_backend.h"
#include "plugincontract/plugin.h"

namespace core::webapiendexecutorplugin {

namespace fcc = ::flowchart::flowchartcontract;

class endExecutorPlugin final
    : public plugincontract::BuiltinNodeExecutorPlugin<flowchart::flowchartexecutors::endexecutor::EndExecutorFactory>,
      public plugincontract::DesignInitAware,
      public plugincontract::DesignReadsAware {
 public:
  // --- Plugin ---
  // The design API. It reads the plug-in's back-end at each request; it must
  // not outlive the plug-in.
  platform::Handler APIHandler() override;
  // The API's reads: /end/info.
  bool IsDesignRead(std::string_view path) const override;
  std::string Name() const override { return std::string(flowchart::flowchartexecutors::endexecutor::kEndExecutorName); }
  platform::Result<std::optional<platform::EmbeddedDir>> SPAFS() const override;
  std::vector<plugincontract::AppKind> SupportedAppKinds() const override { return {plugincontract::AppKindAPI}; }

  // --- DesignInitAware: keeps the back-end when it also finds executors. ---
  platform::Status DesInit(std::shared_ptr<fcc::ComponentBackend> backend) override;

  // The end executor of a node ("插件未初始化 ExecutorBackend" before
  // DesInit, the back-end's errors, "节点未使用结果输出执行器").
  platform::Result<std::shared_ptr<flowchart::flowchartexecutors::endexecutor::EndExecutor>> lookupEndExecutor(
      const std::string& handlerID, const std::string& nodeID) const;

 private:
  std::shared_ptr<plugincontract::ExecutorBackend> eb_;
};

// The plug-ins of this package: one end plug-in.
std::vector<std::shared_ptr<plugincontract::Plugin>> BuiltinPlugins();

}  // namespace core::webapiendexecutorplugin
