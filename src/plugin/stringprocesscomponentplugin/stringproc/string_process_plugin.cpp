/*
 * Writes the string-function catalogue as JSON, one object per function, from the list the plug-in
 * inherits through its component base class, and creates the package's single plug-in.
 */
#include "plugin/stringprocesscomponentplugin/stringproc/string_process_plugin.h"

namespace plugin::stringprocesscomponentplugin::stringproc {

// Emits bare objects with no enclosing array, so the caller must have an array open in the writer
// before this runs.
void stringProcessPlugin::writeFuncs(platform::JsonWriter& w) const {
  for (const auto& f : Funcs()) {
    w.BeginObject();
    w.Key("name").String(f.Name);
    w.Key("params").BeginArray();
    for (const auto& p : f.Params) {
      w.BeginObject();
      w.Key("name").String(p.Name);
      w.Key("type").String(datacontract::String(p.Type));
      w.Key("typeLabel").String(plugincontract::FieldTypeLabel(p.Type));
      w.Key("variadic").Bool(p.Variadic);
      w.Key("desc").String(p.Desc);
      w.EndObject();
    }
    w.EndArray();
    w.Key("output").String(datacontract::String(f.Output));
    w.Key("outputLabel").String(plugincontract::FieldTypeLabel(f.Output));
    w.Key("desc").String(f.Desc);
    w.EndObject();
  }
}

std::vector<std::shared_ptr<plugincontract::Plugin>> NewPlugins() { return {std::make_shared<stringProcessPlugin>()}; }

}  // namespace plugin::stringprocesscomponentplugin::stringproc
