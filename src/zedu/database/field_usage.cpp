/*
 * Builds the usage records for common kinds of column write and carries them to and from JSON.
 * Writer and reader share one convention: a flag left out means false, so a record survives the
 * round trip.
 */
#include "zedu/database/field_usage.h"

#include <cmath>

#include "platform/gofmt.h"

namespace zedu::database {

using platform::Errorf;
using platform::Value;

FieldUsage UsageInserted() { return FieldUsage{Src_DC, false, false}; }
FieldUsage UsageReturning() { return FieldUsage{Src_None, false, true}; }
FieldUsage UsageParentPassed() { return FieldUsage{Src_Parent, false, false}; }
FieldUsage UsageDefaultOnly() { return FieldUsage{Src_Constant, false, false}; }

void WriteJson(platform::JsonWriter& w, const FieldUsage& u) {
  w.BeginObject();
  w.Key("source").Int(static_cast<int>(u.Source));
  if (u.HasDefault) w.Key("hasDefault").Bool(true);
  if (u.IsReturning) w.Key("isReturning").Bool(true);
  w.EndObject();
}

platform::Result<FieldUsage> FieldUsageFromValue(const Value& v) {
  FieldUsage u;
  // A null value reads as the default usage: Src_None with both flags false.
  if (v.is_null()) return u;
  const platform::Map* m = v.if_map();
  if (!m) return Errorf("字段用法应为对象，得到 {}", platform::TypeName(v));
  if (auto it = m->find("source"); it != m->end() && !it->second.is_null()) {
    const double* d = it->second.if_double();
    const int64_t* i = it->second.if_int();
    if (!d && !i) return Errorf("字段用法的 \"source\" 应为整数");
    // Checked before the cast, since converting an out-of-range double to int is undefined: 2.0
    // passes, while 2.5, 3e9 and NaN (unequal to itself) are refused.
    if (d && (std::trunc(*d) != *d || std::fabs(*d) > 2147483647.0)) return Errorf("字段用法的 \"source\" 应为整数");
    u.Source = static_cast<SourceKind>(d ? static_cast<int>(*d) : static_cast<int>(*i));
  }
  // Each key is paired with the address of its member in u, so both flags share the same checks.
  for (auto [key, member] : {std::pair{"hasDefault", &u.HasDefault}, std::pair{"isReturning", &u.IsReturning}}) {
    auto it = m->find(key);
    if (it == m->end() || it->second.is_null()) continue;
    const bool* b = it->second.if_bool();
    if (!b) return Errorf("字段用法的 \"{}\" 应为布尔值", key);
    *member = *b;
  }
  return u;
}

}  // namespace zedu::database
