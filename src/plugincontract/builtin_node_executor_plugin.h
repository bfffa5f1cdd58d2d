// The common frame of the built-in node-executor plug-ins (start, end,
// internal call): each is its own executor factory by forwarding to the
// factory of its executor, and each is recognised by the core as built in.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "flowchart/flowchartcontract/executor.h"
#include "plugincontract/builtin_executor.h"
#include "plugincontract/plugin.h"

namespace plugincontract {

template <class Factory>
class BuiltinNodeExecutorPlugin : public NodeExecutorPlugin, public BuiltinExecutor {
 public:
  // --- Plugin ---
  std::string IconPath() const override { return ""; }
  plugincontract::PluginKind PluginKind() const override { return NodeExecutor; }
  std::string Version() const override { return "1.0.0"; }
  plugincontract::DisplayMode DisplayMode() const override { return Sidebar; }

  // --- ExecutorFactory, forwarded to the executor's own factory ---
  std::string Category() const override { return factory_->Category(); }
  platform::Result<std::shared_ptr<flowchart::flowchartcontract::Executor>> Create(
      const platform::MapPtr& config, std::shared_ptr<flowchart::flowchartcontract::NodeBackend> backend) override {
    return factory_->Create(config, std::move(backend));
  }
  std::string DisplayName() const override { return factory_->DisplayName(); }
  platform::Result<std::shared_ptr<flowchart::flowchartcontract::Executor>> NewDefault(
      std::shared_ptr<flowchart::flowchartcontract::NodeBackend> backend) override {
    return factory_->NewDefault(std::move(backend));
  }
  flowchart::flowchartcontract::NodeKind NodeKind() const override { return factory_->NodeKind(); }

  // --- BuiltinExecutor: built-in factories serve internal flows of every kind ---
  bool IsBuiltin() const override { return true; }
  std::vector<AppKind> SupportedInternalAppKinds() const override { return {AppKindAll.begin(), AppKindAll.end()}; }

  const std::shared_ptr<Factory>& factory() const { return factory_; }

 protected:
  std::shared_ptr<Factory> factory_ = std::make_shared<Factory>();
};

}  // namespace plugincontract
