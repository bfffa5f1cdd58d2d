/*
 * Writes an internal flow as a flat JSON object whose four keys appear even when their texts are
 * empty.
 */
#include "plugincontract/internal_flow_info.h"

namespace plugincontract {

void WriteJSON(platform::JsonWriter& w, const InternalFlowInfo& info) {
  w.BeginObject();
  w.Key("id").String(info.ID);
  w.Key("nameCN").String(info.NameCN);
  w.Key("nameEN").String(info.NameEN);
  w.Key("description").String(info.Description);
  w.EndObject();
}

}  // namespace plugincontract
