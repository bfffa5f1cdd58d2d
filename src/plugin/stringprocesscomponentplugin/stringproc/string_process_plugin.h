// The plug-in "stringprocesscomponent": component 4, the string-function
// component. The plug-in derives from stringprocesscomponent::Processor, so
// the component registered under ID 4 is used directly:
//   std::dynamic_pointer_cast<stringprocesscomponent::Processor>(registry.Get(4))
//
// API (under the plug-in's API base, any method, body ignored):
//   /Funcs   {"funcs": [{"name", "params": [{"name", "type", "typeLabel",
//             "variadic", "desc"}], "output", "outputLabel", "desc"}, ...]}
//             in catalogue order
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "flowchart/flowchartexecutors/stringprocesscomponent/processor.h"
#include "plugincontract/catalogue_component_plugin.h"

namespace plugin::stringprocesscomponentplugin::stringproc {

class stringProcessPlugin final
    : public plugincontract::CatalogueComponentPlugin<flowchart::flowchartexecutors::stringprocesscomponent::Processor> {
 public:
  std::string Name() const override { return "stringprocesscomponent"; }
  int ComponentID() const override { return plugincontract::WellKnownStringProcess; }

 protected:
  std::string_view spaDir() const override { return "plugin/stringprocesscomponentplugin/stringproc/spa"; }
  void writeFuncs(platform::JsonWriter& w) const override;
};

// The plug-ins of this package: one string-function plug-in.
std::vector<std::shared_ptr<plugincontract::Plugin>> NewPlugins();

}  // namespace plugin::stringprocesscomponentplugin::stringproc
