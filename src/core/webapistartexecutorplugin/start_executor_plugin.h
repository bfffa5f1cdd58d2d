// The built-in plug-in of start nodes: the factory of the start executor
// (which answers published endpoints) and a static page explaining the start
// node. It has no design API.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flowchart/flowchartexecutors/startexecutor/start_executor.h"
#include "plugincontract/builtin_node_executor_plugin.h"
#include "plugincontract/plugin.h"

namespace core::webapistartexecutorplugin {

namespace fcc = ::flowchart::flowchartcontract;

inline constexpr std::string_view kPluginName = "webapistartexecutorplugin";

class startExecutorPlugin final
    : public plugincontract::BuiltinNodeExecutorPlugin<flowchart::flowchartexecutors::startexecutor::StartExecutorFactory> {
 public:
  // --- Plugin ---
  platform::Handler APIHandler() override { return {}; }
  std::string Name() const override { return std::string(kPluginName); }
  // The "spa" directory of the plug-in's page files.
  platform::Result<std::optional<platform::EmbeddedDir>> SPAFS() const override;
  std::vector<plugincontract::AppKind> SupportedAppKinds() const override { return {plugincontract::AppKindAPI}; }
};

// The plug-ins of this package: one start plug-in.
std::vector<std::shared_ptr<plugincontract::Plugin>> BuiltinPlugins();

}  // namespace core::webapistartexecutorplugin
