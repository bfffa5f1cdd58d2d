/*
 * Converts application kinds to and from their text names. String holds the names and parsing
 * compares against its results, so a new kind needs both a case there and an entry in AppKindAll.
 * JSON input passes from UnmarshalJSON through AppKindFromValue to ParseAppKind.
 */
#include "plugincontract/app_kind.h"

#include "platform/gofmt.h"

namespace plugincontract {

using platform::Errorf;
using platform::Result;
using platform::Status;

std::string String(AppKind k) {
  switch (k) {
    case AppKindAPI: return "api";
    case AppKindService: return "service";
    case AppKindApp: return "app";
    case AppKindIoT: return "iot";
    default: return "unknown";
  }
}

Result<AppKind> ParseAppKind(std::string_view s) {
  // Only ASCII letters can match one of the names, so ASCII lower-casing is
  // enough.
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // AppKindAll leaves out AppKindUnknown, so "unknown" is refused, while "IoT" is lowered to "iot"
  // and gives AppKindIoT.
  for (AppKind k : AppKindAll) {
    if (lower == String(k)) return k;
  }
  return Errorf("未知应用类型 {}", platform::Quote(s));
}

std::string MarshalJSON(AppKind k) {
  platform::JsonWriter w;
  WriteJSON(w, k);
  return w.Take();
}

void WriteJSON(platform::JsonWriter& w, AppKind k) { w.String(String(k)); }

Status AppKindFromValue(AppKind& k, const platform::Value& v) {
  // null reads as the empty text, which no kind has.
  static const std::string empty;
  const std::string* s = v.is_null() ? &empty : v.if_string();
  if (!s) {
    // Null and strings were handled above, so what fails these three tests is reported as a
    // number.
    const char* kind = v.is_bool()   ? "bool"
                       : v.is_list() ? "array"
                       : v.is_map()  ? "object"
                                     : "number";
    return Errorf("json: cannot unmarshal {} into value of type string", kind);
  }
  // Parsed into a local first, so a failure returns before `k` is touched.
  TRY_ASSIGN(AppKind parsed, ParseAppKind(*s));
  k = parsed;
  return platform::Ok();
}

Status UnmarshalJSON(AppKind& k, std::string_view json) {
  TRY_ASSIGN(platform::Value v, platform::ParseJson(json));
  return AppKindFromValue(k, v);
}

}  // namespace plugincontract
