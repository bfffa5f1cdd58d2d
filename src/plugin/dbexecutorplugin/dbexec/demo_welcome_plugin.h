// The demonstration component "demo.welcome" (component 1): no behaviour,
// no state (stored as "null"), and a static welcome page.
#pragma once

#include <string>
#include <vector>

#include "flowchart/flowchartcontract/flowchart_component.h"
#include "plugincontract/plugin.h"

namespace plugin::dbexecutorplugin::dbexec {

// Plug-in and flowchart component in one object: the same instance describes itself to the core
// and stands for the component's stored state.
class demoWelcomePlugin : public plugincontract::ComponentPlugin,
                          public flowchart::flowchartcontract::FlowchartComponent {
 public:
  // An empty handler: this component has no API of its own to call.
  platform::Handler APIHandler() override { return {}; }
  std::string IconPath() const override { return "icon.svg"; }
  std::string Name() const override { return "demo.welcome"; }
  plugincontract::PluginKind PluginKind() const override { return plugincontract::Component; }
  platform::Result<std::optional<platform::EmbeddedDir>> SPAFS() const override;
  std::vector<plugincontract::AppKind> SupportedAppKinds() const override {
    return {plugincontract::AppKindAll.begin(), plugincontract::AppKindAll.end()};
  }
  std::string Version() const override { return "1.0.0"; }
  int ComponentID() const override { return 1; }
  plugincontract::DisplayMode DisplayMode() const override { return plugincontract::Modal; }

  // A fixed JSON null, since there are no fields to write.
  platform::Result<std::string> MarshalJSON() const override { return std::string("null"); }
  // Accepts whatever text was stored without parsing it, so loading cannot fail and a round trip
  // gives "null" again.
  platform::Status UnmarshalJSON(std::string_view) override { return platform::Ok(); }
};

}  // namespace plugin::dbexecutorplugin::dbexec
