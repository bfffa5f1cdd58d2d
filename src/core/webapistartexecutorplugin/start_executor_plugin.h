// The built-in plug-in of start nodes: the factory of the start executor
// (which answers published endpoints) and a static page explaining the start
// node. It has no design API.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flowchart/flowchartexecutors/startexecutor/start_executor.h"
#include "plugincontract/builtin_executor.h"
#include "plugincontract/plugin.h"

namespace core::webapistartexecutorplugin {

namespace fcc = ::flowchart::flowchartcontract;

inline constexpr std::string_view kPluginName = "webapistartexecutorplugin";

class startExecutorPlugin final : public plugincontract::NodeExecutorPlugin, public plugincontract::BuiltinExecutor {
 public:
  // --- Plugin ---
  platform::Handler APIHandler() override { return {}; }
  std::string IconPath() const override { return ""; }
  std::string Name() const override { return std::string(kPluginName); }
  plugincontract::PluginKind PluginKind() const override { return plugincontract::NodeExecutor; }
  // The "spa" directory of the plug-in's page files.
  platform::Result<std::optional<platform::EmbeddedDir>> SPAFS() const override;
  std::vector<plugincontract::AppKind> SupportedAppKinds() const override { return {plugincontract::AppKindAPI}; }
  std::string Version() const override { return "1.0.0"; }
  plugincontract::DisplayMode DisplayMode() const override { return plugincontract::Sidebar; }

  // --- ExecutorFactory, forwarded to the start executor's factory ---
  std::string Category() const override { return factory_.Category(); }
  platform::Result<std::shared_ptr<fcc::Executor>> Create(const platform::MapPtr& config,
                                                          std::shared_ptr<fcc::NodeBackend> backend) override {
    return factory_.Create(config, std::move(backend));
  }
  std::string DisplayName() const override { return factory_.DisplayName(); }
  platform::Result<std::shared_ptr<fcc::Executor>> NewDefault(std::shared_ptr<fcc::NodeBackend> backend) override {
    return factory_.NewDefault(std::move(backend));
  }
  fcc::NodeKind NodeKind() const override { return factory_.NodeKind(); }

  // --- BuiltinExecutor ---
  bool IsBuiltin() const override { return true; }
  std::vector<plugincontract::AppKind> SupportedInternalAppKinds() const override {
    return {plugincontract::AppKindAll.begin(), plugincontract::AppKindAll.end()};
  }

 private:
  flowchart::flowchartexecutors::startexecutor::StartExecutorFactory factory_;
};

// The plug-ins of this package: one start plug-in.
std::vector<std::shared_ptr<plugincontract::Plugin>> BuiltinPlugins();

}  // namespace core::webapistartexecutorplugin
