/*
 * Lists the array reducers as JSON objects, giving each type twice: as its contract name and as a
 * label for display. The objects are written bare, so the caller must already have opened the
 * array around them in the writer.
 */
#include "plugin/arrayprocesscomponentplugin/arrayproc/array_process_plugin.h"

namespace plugin::arrayprocesscomponentplugin::arrayproc {

namespace {

// Reducer items of any kind (type 0) are shown as "任意".
std::string label(datacontract::FieldType ft) { return plugincontract::FieldTypeLabel(ft, "任意"); }

}  // namespace

void arrayProcessPlugin::writeFuncs(platform::JsonWriter& w) const {
  for (const auto& f : Funcs()) {
    w.BeginObject();
    w.Key("name").String(f.Name);
    w.Key("element").String(datacontract::String(f.Element));
    w.Key("elementLabel").String(label(f.Element));
    // Written even when the reducer takes no extra parameters: the page then gets [] rather than a
    // missing key.
    w.Key("extra").BeginArray();
    for (const auto& e : f.Extra) {
      w.BeginObject();
      w.Key("name").String(e.Name);
      w.Key("type").String(datacontract::String(e.Type));
      w.Key("typeLabel").String(label(e.Type));
      w.Key("optional").Bool(e.Optional);
      w.EndObject();
    }
    w.EndArray();
    w.Key("output").String(datacontract::String(f.Output));
    w.Key("outputLabel").String(label(f.Output));
    w.Key("desc").String(f.Desc);
    w.EndObject();
  }
}

std::vector<std::shared_ptr<plugincontract::Plugin>> NewPlugins() { return {std::make_shared<arrayProcessPlugin>()}; }

}  // namespace plugin::arrayprocesscomponentplugin::arrayproc
