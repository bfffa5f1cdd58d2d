/*
 * Supplies the save-node plug-in's page files and its executors, and finds a node's live executor
 * again for the design routes. Create and NewDefault both build a SaverExecutor on the given
 * backend, but only Create loads a stored configuration. DesInit must have kept an ExecutorBackend
 * before lookupExecutor can succeed.
 */
#include "plugin/dbexecutorplugin/dbexec/saver_plugin.h"

namespace plugin::dbexecutorplugin::dbexec {

using flowchart::flowchartexecutors::dbexecutors::SaverExecutor;
using platform::Errorf;

platform::Result<std::optional<platform::EmbeddedDir>> zeduSaverPlugin::SPAFS() const {
  auto dir = platform::EmbeddedDir::Open("plugin/dbexecutorplugin/dbexec/spa_saver");
  if (dir.empty()) return Errorf("嵌入 SPA 文件系统失败：{}", "open spa_saver: file does not exist");
  return std::optional<platform::EmbeddedDir>(dir);
}

platform::Result<std::shared_ptr<fcc::Executor>> zeduSaverPlugin::Create(const platform::MapPtr& config,
                                                                           std::shared_ptr<fcc::NodeBackend> backend) {
  auto e = std::make_shared<SaverExecutor>(std::move(backend));
  // A configuration that fails to load ends the call here, so no half-configured executor reaches
  // the caller.
  TRY(e->LoadConfig(config));
  return std::shared_ptr<fcc::Executor>(std::move(e));
}

platform::Result<std::shared_ptr<fcc::Executor>> zeduSaverPlugin::NewDefault(std::shared_ptr<fcc::NodeBackend> backend) {
  return std::shared_ptr<fcc::Executor>(std::make_shared<SaverExecutor>(std::move(backend)));
}

platform::Status zeduSaverPlugin::DesInit(std::shared_ptr<fcc::ComponentBackend> backend) {
  // A backend of another type leaves eb_ unchanged and still returns Ok; the lack of one shows
  // only in lookupExecutor's error.
  if (auto eb = std::dynamic_pointer_cast<plugincontract::ExecutorBackend>(backend)) eb_ = std::move(eb);
  return platform::Ok();
}

platform::Result<std::shared_ptr<SaverExecutor>> zeduSaverPlugin::lookupExecutor(const std::string& handlerID,
                                                                                     const std::string& nodeID) const {
  if (!eb_) return Errorf("插件未初始化 ExecutorBackend");
  TRY_ASSIGN(auto executor, eb_->GetExecutor(handlerID, nodeID));
  // The IDs may name a node run by another kind of executor; the cast then gives null.
  auto q = std::dynamic_pointer_cast<SaverExecutor>(executor);
  if (!q) return Errorf("节点未使用保存执行器");
  return q;
}

}  // namespace plugin::dbexecutorplugin::dbexec
