// The frame plug-in: the admin console. It holds the console's page files
// and nothing else; the designer API belongs to the core.
#pragma once

#include <string>
#include <vector>

#include "plugincontract/plugin.h"

namespace plugin::frameplugin::frame {

class framePlugin : public plugincontract::Plugin {
 public:
  platform::Handler APIHandler() override { return {}; }
  std::string IconPath() const override { return "icon.svg"; }
  std::string Name() const override { return "frame"; }
  plugincontract::PluginKind PluginKind() const override { return plugincontract::Frame; }
  // The console's files: the embedded "spa" tree of this directory.
  platform::Result<std::optional<platform::EmbeddedDir>> SPAFS() const override;
  std::vector<plugincontract::AppKind> SupportedAppKinds() const override {
    return {plugincontract::AppKindAll.begin(), plugincontract::AppKindAll.end()};
  }
  std::string Version() const override { return "1.0.0"; }
};

}  // namespace plugin::frameplugin::frame
