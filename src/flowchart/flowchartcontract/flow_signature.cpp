/*
 * Writes the internal-call records as JSON objects with fixed keys, leaving no field out when it
 * is empty.
 */
#include "flowchart/flowchartcontract/flow_signature.h"

namespace flowchart::flowchartcontract {

void WriteJSON(platform::JsonWriter& w, const CalledFlow& f) {
  w.BeginObject();
  w.Key("callId").String(f.CallID);
  w.Key("targetHandlerId").String(f.TargetHandlerID);
  w.EndObject();
}

void WriteJSON(platform::JsonWriter& w, const FlowSignature& s) {
  w.BeginObject();
  w.Key("handlerId").String(s.HandlerID);
  w.Key("applicationId").String(s.ApplicationID);
  w.Key("outputPath").String(s.OutputPath);
  // The schema is itself JSON text but goes out as a string value, so a reader has to parse it
  // separately.
  w.Key("outputSchema").String(s.OutputSchema);
  w.Key("inputFields").BeginArray();
  for (const auto& f : s.InputFields) w.String(f);
  w.EndArray();
  w.EndObject();
}

}  // namespace flowchart::flowchartcontract
