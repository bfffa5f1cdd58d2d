/*
 * Opens the console's embedded page tree and reports an empty one as an error, so a successful
 * result holds a non-empty directory.
 */
#include "plugin/frameplugin/frame/frame_plugin.h"

namespace plugin::frameplugin::frame {

platform::Result<std::optional<platform::EmbeddedDir>> framePlugin::SPAFS() const {
  platform::EmbeddedDir dir = platform::EmbeddedDir::Open("plugin/frameplugin/frame/spa");
  if (dir.empty()) return platform::Errorf("嵌入 SPA 文件系统失败：{}", "open spa: file does not exist");
  return std::optional<platform::EmbeddedDir>(dir);
}

}  // namespace plugin::frameplugin::frame
