// One internal flow offered to the internal-call plug-in (built by the core).
#pragma once

#include <string>

#include "platform/json.h"

namespace plugincontract {

struct InternalFlowInfo {
  std::string ID;           // "id"
  std::string NameCN;       // "nameCN"
  std::string NameEN;       // "nameEN"
  std::string Description;  // "description"
};

void WriteJSON(platform::JsonWriter& w, const InternalFlowInfo& info);

}  // namespace plugincontract
