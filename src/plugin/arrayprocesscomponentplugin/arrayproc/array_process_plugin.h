// The plug-in "arrayprocesscomponent": component 5, the array-reducer
// component. The plug-in derives from arrayprocesscomponent::Processor, so
// the component registered under ID 5 is used directly:
//   std::dynamic_pointer_cast<arrayprocesscomponent::Processor>(registry.Get(5))
//
// API (under the plug-in's API base, any method, body ignored):
//   /Funcs   {"funcs": [{"name", "element", "elementLabel", "extra":
//             [{"name", "type", "typeLabel", "optional"}], "output",
//             "outputLabel", "desc"}, ...]} in list order; items of any kind
//             are labelled "任意"
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "flowchart/flowchartexecutors/arrayprocesscomponent/processor.h"
#include "plugincontract/catalogue_component_plugin.h"

namespace plugin::arrayprocesscomponentplugin::arrayproc {

class arrayProcessPlugin final
    : public plugincontract::CatalogueComponentPlugin<flowchart::flowchartexecutors::arrayprocesscomponent::Processor> {
 public:
  std::string Name() const override { return "arrayprocesscomponent"; }
  int ComponentID() const override { return plugincontract::WellKnownArrayProcess; }

 protected:
  std::string_view spaDir() const override { return "plugin/arrayprocesscomponentplugin/arrayproc/spa"; }
  void writeFuncs(platform::JsonWriter& w) const override;
};

// The plug-ins of this package: one array-reducer plug-in.
std::vector<std::shared_ptr<plugincontract::Plugin>> NewPlugins();

}  // namespace plugin::arrayprocesscomponentplugin::arrayproc
