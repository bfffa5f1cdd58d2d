/*
 * Opens the plug-in's embedded page directory, turning an empty one into an error instead of an
 * empty optional, and makes a new plug-in object on each BuiltinPlugins call.
 */
#include "core/webapistartexecutorplugin/start_executor_plugin.h"

namespace core::webapistartexecutorplugin {

platform::Result<std::optional<platform::EmbeddedDir>> startExecutorPlugin::SPAFS() const {
  auto dir = platform::EmbeddedDir::Open("core/webapistartexecutorplugin/spa");
  if (dir.empty()) return platform::Errorf("嵌入 SPA 文件系统失败：{}", "spa 目录为空");
  return std::optional<platform::EmbeddedDir>(dir);
}

std::vector<std::shared_ptr<plugincontract::Plugin>> BuiltinPlugins() {
  return {std::make_shared<startExecutorPlugin>()};
}

}  // namespace core::webapistartexecutorplugin
