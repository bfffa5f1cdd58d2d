/*
 * Opens the welcome page's embedded folder and returns an error when it is empty, so a missing
 * page is reported rather than served blank.
 */
#include "plugin/dbexecutorplugin/dbexec/demo_welcome_plugin.h"

namespace plugin::dbexecutorplugin::dbexec {

platform::Result<std::optional<platform::EmbeddedDir>> demoWelcomePlugin::SPAFS() const {
  auto dir = platform::EmbeddedDir::Open("plugin/dbexecutorplugin/dbexec/spa_demo_welcome");
  if (dir.empty()) return platform::Errorf("嵌入 SPA 文件系统失败：{}", "open spa_demo_welcome: file does not exist");
  return std::optional<platform::EmbeddedDir>(dir);
}

}  // namespace plugin::dbexecutorplugin::dbexec
