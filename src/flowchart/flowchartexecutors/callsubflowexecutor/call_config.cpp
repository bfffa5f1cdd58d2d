/*
 * Turns internal-call settings into JSON in two ways. The WriteJSON overloads stream the design
 * API's form, the one for NodeCall calling those for its input and output, while ToConfigMap
 * builds a value tree for storage in the chart. Both must use the key names that the structs'
 * JsonFields read, or saved settings would not load again.
 */
#include "flowchart/flowchartexecutors/callsubflowexecutor/call_config.h"

namespace flowchart::flowchartexecutors::callsubflowexecutor {

using platform::Value;

void WriteJSON(platform::JsonWriter& w, const InputSpec& in) {
  w.BeginObject();
  w.Key("mode").String(in.Mode);
  w.Key("sourcePath").String(in.SourcePath);
  w.Key("fieldMap");
  // An absent field map is written as null and an empty one as [], so the two stay distinct.
  if (!in.FieldMap) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& f : *in.FieldMap) {
      w.BeginObject();
      w.Key("from").String(f.From);
      w.Key("to").String(f.To);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(platform::JsonWriter& w, const OutputSpec& out) {
  w.BeginObject();
  w.Key("containerPath").String(out.ContainerPath);
  if (out.Merged) w.Key("merged").Bool(true);
  w.EndObject();
}

void WriteJSON(platform::JsonWriter& w, const NodeCall& call) {
  w.BeginObject();
  w.Key("callId").String(call.CallID);
  w.Key("targetHandlerId").String(call.TargetHandlerID);
  w.Key("input");
  WriteJSON(w, call.Input);
  w.Key("output");
  WriteJSON(w, call.Output);
  w.EndObject();
}

platform::MapPtr ToConfigMap(const std::vector<CallMapping>& mappings) {
  auto list = platform::MakeRef<platform::List>();
  list->reserve(mappings.size());
  for (const auto& m : mappings) {
    // Left unset when there is no field map, so absence is not stored as an empty list.
    Value fieldMap;
    if (m.Input.FieldMap) {
      auto entries = platform::MakeRef<platform::List>();
      for (const auto& f : *m.Input.FieldMap) entries->push_back(Value(platform::MakeMap({{"from", f.From}, {"to", f.To}})));
      fieldMap = Value(entries);
    }
    auto output = platform::MakeMap({{"containerPath", m.Output.ContainerPath}});
    // Added only when true, as in WriteJSON; a missing key leaves the struct's default of false.
    if (m.Output.Merged) (*output)["merged"] = Value(true);
    list->push_back(Value(platform::MakeMap(
        {{"callId", m.CallID},
         {"input", Value(platform::MakeMap({{"mode", m.Input.Mode}, {"sourcePath", m.Input.SourcePath}, {"fieldMap", fieldMap}}))},
         {"output", Value(output)}})));
  }
  return platform::MakeMap({{"mappings", Value(list)}});
}

}  // namespace flowchart::flowchartexecutors::callsubflowexecutor
