// The kind of an application, stored by the core and written by name in JSON.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json.h"

namespace plugincontract {

enum AppKind : int {
  AppKindUnknown = 0,
  AppKindAPI = 1,
  AppKindService = 2,
  AppKindApp = 3,
  AppKindIoT = 4,
};

inline constexpr std::array<AppKind, 4> AppKindAll{AppKindAPI, AppKindService, AppKindApp, AppKindIoT};

// "api", "service", "app", "iot"; "unknown" for every other value.
std::string String(AppKind k);

// The kind named by `s`, compared after lower-casing (no trimming); fails
// with "未知应用类型 %q" (the text as given) and AppKindUnknown otherwise.
platform::Result<AppKind> ParseAppKind(std::string_view s);

// The JSON string of the kind's text ("unknown", which cannot be read back,
// for values outside 1..4).
std::string MarshalJSON(AppKind k);
void WriteJSON(platform::JsonWriter& w, AppKind k);

// Reads a JSON string and parses it with ParseAppKind. A JSON value that is
// no string, or a string that is no kind, fails and leaves `k` unchanged.
platform::Status UnmarshalJSON(AppKind& k, std::string_view json);
// The same for an already parsed value.
platform::Status AppKindFromValue(AppKind& k, const platform::Value& v);

}  // namespace plugincontract
