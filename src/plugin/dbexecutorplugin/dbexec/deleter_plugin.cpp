/*
 * Makes deleter executors for nodes, opens the embedded configuration page and finds a node's
 * executor for the design API. DesInit has to run with a back-end that can find executors before
 * lookupExecutor can succeed; until then each lookup returns an error. Create and NewDefault do
 * not use that stored back-end: each passes its own node back-end to the new executor.
 */
#include "plugin/dbexecutorplugin/dbexec/deleter_plugin.h"

namespace plugin::dbexecutorplugin::dbexec {

using flowchart::flowchartexecutors::dbexecutors::DeleterExecutor;
using platform::Errorf;

platform::Result<std::optional<platform::EmbeddedDir>> zeduDeleterPlugin::SPAFS() const {
  auto dir = platform::EmbeddedDir::Open("plugin/dbexecutorplugin/dbexec/spa_deleter");
  if (dir.empty()) return Errorf("嵌入 SPA 文件系统失败：{}", "open spa_deleter: file does not exist");
  return std::optional<platform::EmbeddedDir>(dir);
}

platform::Result<std::shared_ptr<fcc::Executor>> zeduDeleterPlugin::Create(const platform::MapPtr& config,
                                                                           std::shared_ptr<fcc::NodeBackend> backend) {
  auto e = std::make_shared<DeleterExecutor>(std::move(backend));
  TRY(e->LoadConfig(config));
  return std::shared_ptr<fcc::Executor>(std::move(e));
}

platform::Result<std::shared_ptr<fcc::Executor>> zeduDeleterPlugin::NewDefault(std::shared_ptr<fcc::NodeBackend> backend) {
  // Unlike Create, no configuration is loaded, so the executor keeps its constructed state.
  return std::shared_ptr<fcc::Executor>(std::make_shared<DeleterExecutor>(std::move(backend)));
}

platform::Status zeduDeleterPlugin::DesInit(std::shared_ptr<fcc::ComponentBackend> backend) {
  // A back-end of another kind leaves eb_ as it was.
  if (auto eb = std::dynamic_pointer_cast<plugincontract::ExecutorBackend>(backend)) eb_ = std::move(eb);
  return platform::Ok();
}

platform::Result<std::shared_ptr<DeleterExecutor>> zeduDeleterPlugin::lookupExecutor(const std::string& handlerID,
                                                                                     const std::string& nodeID) const {
  if (!eb_) return Errorf("插件未初始化 ExecutorBackend");
  TRY_ASSIGN(auto executor, eb_->GetExecutor(handlerID, nodeID));
  auto d = std::dynamic_pointer_cast<DeleterExecutor>(executor);
  if (!d) return Errorf("节点未使用删除执行器");
  return d;
}

}  // namespace plugin::dbexecutorplugin::dbexec
