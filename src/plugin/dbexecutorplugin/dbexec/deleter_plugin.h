// The node-executor plug-in "zedu.deleter": the factory of deleter nodes'
// executors, the design API through which the deleter configuration page
// edits a node's deleter tree, and that page.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flowchart/flowchartexecutors/dbexecutors/deleter_executor.h"
#include "plugincontract/executor_backend.h"
#include "plugincontract/plugin.h"

namespace plugin::dbexecutorplugin::dbexec {

namespace fcc = ::flowchart::flowchartcontract;

class zeduDeleterPlugin final : public plugincontract::NodeExecutorPlugin,
                                public plugincontract::DesignInitAware,
                                public plugincontract::RuntimeInitAware {
 public:
  // --- Plugin ---
  // The design API; it reads the plug-in's back-end at each request and must
  // not outlive the plug-in.
  platform::Handler APIHandler() override;
  std::string IconPath() const override { return ""; }
  std::string Name() const override { return std::string(flowchart::flowchartexecutors::dbexecutors::kDeleterExecutorName); }
  plugincontract::PluginKind PluginKind() const override { return plugincontract::NodeExecutor; }
  platform::Result<std::optional<platform::EmbeddedDir>> SPAFS() const override;
  std::vector<plugincontract::AppKind> SupportedAppKinds() const override {
    return {plugincontract::AppKindAll.begin(), plugincontract::AppKindAll.end()};
  }
  std::string Version() const override { return "1.0.0"; }
  plugincontract::DisplayMode DisplayMode() const override { return plugincontract::Sidebar; }

  // --- ExecutorFactory ---
  std::string Category() const override { return "数据库处理/写操作/删除"; }
  // A new executor with the stored configuration loaded; its error, and no
  // executor, when the configuration cannot be restored.
  platform::Result<std::shared_ptr<fcc::Executor>> Create(const platform::MapPtr& config,
                                                          std::shared_ptr<fcc::NodeBackend> backend) override;
  std::string DisplayName() const override { return "数据库删除"; }
  platform::Result<std::shared_ptr<fcc::Executor>> NewDefault(std::shared_ptr<fcc::NodeBackend> backend) override;
  fcc::NodeKind NodeKind() const override { return fcc::Process; }

  // --- Initialisation ---
  // Keeps the back-end when it also finds executors; never fails.
  platform::Status DesInit(std::shared_ptr<fcc::ComponentBackend> backend) override;
  platform::Status RunInit(std::shared_ptr<fcc::ComponentBackend>) override { return platform::Ok(); }

  // The deleter executor of a node: the core's lookup errors, or
  // "节点未使用删除执行器".
  platform::Result<std::shared_ptr<flowchart::flowchartexecutors::dbexecutors::DeleterExecutor>> lookupExecutor(
      const std::string& handlerID, const std::string& nodeID) const;

 private:
  std::shared_ptr<plugincontract::ExecutorBackend> eb_;
};

}  // namespace plugin::dbexecutorplugin::dbexec
