// The plug-in "typeconvertcomponent": component 3, the type-conversion
// component. The plug-in derives from typeconvertcomponent::Converter, so the
// component registered under ID 3 converts directly:
//   std::dynamic_pointer_cast<typeconvertcomponent::Converter>(registry.Get(3))
//
// API (under the plug-in's API base, any method, body ignored):
//   /Funcs   {"funcs": [{"name", "input", "inputLabel", "output",
//             "outputLabel", "desc"}, ...]} in catalogue order
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "flowchart/flowchartexecutors/typeconvertcomponent/converter.h"
#include "plugincontract/catalogue_component_plugin.h"

namespace plugin::typeconvertcomponentplugin::typeconvcomp {

class typeConvertPlugin final
    : public plugincontract::CatalogueComponentPlugin<flowchart::flowchartexecutors::typeconvertcomponent::Converter> {
 public:
  std::string Name() const override { return "typeconvertcomponent"; }
  int ComponentID() const override { return plugincontract::WellKnownTypeConvert; }

 protected:
  std::string_view spaDir() const override { return "plugin/typeconvertcomponentplugin/typeconvcomp/spa"; }
  void writeFuncs(platform::JsonWriter& w) const override;
};

// The plug-ins of this package: one type-conversion plug-in.
std::vector<std::shared_ptr<plugincontract::Plugin>> NewPlugins();

}  // namespace plugin::typeconvertcomponentplugin::typeconvcomp
