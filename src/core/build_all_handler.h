// Assembling the server from the platform database and the compiled-in
// plug-ins: registries, the one App, the plug-ins' design and run-side
// initialisation, the stored applications and their runtimes, the router.
#pragma once

#include <memory>
#include <tuple>
#include <vector>

#include "core/app.h"
#include "flowchart/flowchartcontract/executor_registry.h"
#include "platform/http.h"
#include "plugincontract/plugin.h"
#include "zedu/database/db.h"

namespace core {

using PluginList = std::vector<std::shared_ptr<plugincontract::Plugin>>;

struct BuiltServer {
  platform::Handler handler;  // the root HTTP handler
  std::shared_ptr<App> app;
};

// Builds everything; fails only when a component cannot be registered
// ("组件注册失败：..."). A crash while the router is set up is caught: the
// root handler then answers every request with the start-failure page.
platform::Result<BuiltServer> BuildAllHandler(std::shared_ptr<zedu::database::DB> db, PluginList plugins);

// Appends the built-in start, end and internal-call plug-ins, in that order,
// each only when no plug-in of its name is in the list.
PluginList injectBuiltinPlugins(PluginList plugins);

struct CategorizedPlugins {
  PluginList frames;
  std::vector<std::shared_ptr<plugincontract::ComponentPlugin>> components;
  std::vector<std::shared_ptr<plugincontract::NodeExecutorPlugin>> nodeExecutors;
};
CategorizedPlugins CategorizePlugins(const PluginList& plugins);

// Registers every node-executor plug-in as the factory under its name; a
// refusal is logged and the others are registered.
void RegisterExecutorFactories(const std::vector<std::shared_ptr<plugincontract::NodeExecutorPlugin>>& nodeExecutors,
                               flowchart::flowchartcontract::ExecutorRegistry& registry);

// Design-side initialisation: DesInit of every plug-in with a component
// back-end, then the components' stored state.
struct Designer {
  std::shared_ptr<App> app;
  PluginList plugins;
  platform::Status Init();
};
Designer NewDesigner(std::shared_ptr<App> app, PluginList plugins);

// Run-side initialisation: component state (once more if it failed), RunInit
// of every plug-in, the stored applications and their runtimes.
struct Runner {
  std::shared_ptr<App> app;
  PluginList plugins;
  platform::Status Init();
};
Runner NewRunner(std::shared_ptr<App> app, PluginList plugins);

}  // namespace core
