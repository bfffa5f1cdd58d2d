#include "zedu/datacontractexecutors/stored_form.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/gofmt.h"
#include "platform/json.h"
#include "platform/parse_int.h"
#include "platform/time.h"

namespace zedu::datacontractexecutors {

using datacontract::FieldType;
using platform::Errorf;
using platform::Result;
using platform::Value;

namespace {

// 2^63 and 2^64: every double from 2^53 on is whole, so a double below 2^63
// (and from -2^63) is an int64 exactly, one below 2^64 a uint64.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

bool whole(double d) { return std::isfinite(d) && d == std::trunc(d); }

std::unexpected<platform::Error> wrongKind(const Value& v, FieldType t, std::string_view column,
                                           std::string_view wanted) {
  return Errorf("字段 {} 类型为 {}，值 {} 应为{}", column, datacontract::String(t), platform::GoV(v), wanted);
}

std::unexpected<platform::Error> outOfRange(const Value& v, std::string_view column) {
  return Errorf("字段 '{}' 的值 {} 超出 64 位整数范围，整数列不能保存它", column, platform::GoV(v));
}

// A number past 64 bits for a text column: it came as a double, rounded, and
// another number's digits must not stand for the ones sent.
std::unexpected<platform::Error> noDigits(const Value& v, std::string_view column) {
  return Errorf("字段 '{}' 的值 {} 超出 64 位整数范围，无法按发送的数字保存为文本，请以字符串发送", column,
                platform::GoV(v));
}

// ±Inf and NaN: no column keeps them as sent, and no reply can carry them.
std::unexpected<platform::Error> notFinite(const Value& v, std::string_view column) {
  return Errorf("字段 '{}' 的值 {} 不是有限数字，不能保存", column, platform::GoV(v));
}

std::unexpected<platform::Error> notScalar(std::string_view column) {
  return Errorf("字段 {} 的值是列表或对象，一列只能保存单个值", column);
}

bool isCompound(const Value& v) { return v.is_list() || v.is_map() || v.is_rows(); }

// The number a text reads as (an integer when it is one), or nullopt. An
// integer text past 64 bits reads as its double, which the range checks
// then refuse.
std::optional<Value> numberOfText(std::string_view s) {
  if (auto i = platform::ParseDecimalInt64(s)) return Value(*i);
  double d = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return Value(d);
}

Result<Value> asText(const Value& v, FieldType t, std::string_view column) {
  switch (v.kind()) {
    case Value::Kind::kString: return v;
    case Value::Kind::kInt: return Value(std::to_string(v.as_int()));
    case Value::Kind::kUint: return Value(std::to_string(v.as_uint()));
    case Value::Kind::kDouble: {
      const double d = v.as_double();
      if (!whole(d)) {
        std::string text;
        platform::AppendJsonNumber(text, d);
        return Value(std::move(text));
      }
      // -2^63 itself is also what an integer literal below 64 bits reads as:
      // its digits are not certain, and a key must not take another's.
      if (d > -kTwo63 && d < kTwo63) return Value(std::to_string(static_cast<int64_t>(d)));
      if (d >= 0 && d < kTwo64) return Value(std::to_string(static_cast<uint64_t>(d)));
      return noDigits(v, column);
    }
    case Value::Kind::kTime: return Value(platform::FormatTimeText(v.as_time()));
    default: return wrongKind(v, t, column, "字符串");
  }
}

Result<Value> asInteger(const Value& v, FieldType t, std::string_view column) {
  switch (v.kind()) {
    case Value::Kind::kInt: return v;
    case Value::Kind::kUint:
      if (v.as_uint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return outOfRange(v, column);
      return Value(static_cast<int64_t>(v.as_uint()));
    case Value::Kind::kDouble: {
      // -2^63 itself is also what an integer literal below 64 bits reads as
      // (rounded): its digits are not certain, as for a text column.
      const double d = v.as_double();
      if (d <= -kTwo63 || d >= kTwo63) return outOfRange(v, column);
      if (whole(d)) return Value(static_cast<int64_t>(d));
      return v;  // a fraction: kept, as the column's affinity keeps it
    }
    case Value::Kind::kString:
      if (auto n = numberOfText(v.as_string())) {
        auto out = asInteger(*n, t, column);
        if (!out) return outOfRange(v, column);
        return out;
      }
      return wrongKind(v, t, column, "数字");
    default: return wrongKind(v, t, column, "数字");
  }
}

Result<Value> asFloat(const Value& v, FieldType t, std::string_view column) {
  switch (v.kind()) {
    // A REAL column reads -0.0 back as 0.0.
    case Value::Kind::kDouble: return v.as_double() == 0 ? Value(0.0) : v;
    case Value::Kind::kInt: return Value(static_cast<double>(v.as_int()));
    case Value::Kind::kUint: return Value(static_cast<double>(v.as_uint()));
    case Value::Kind::kString:
      if (auto n = numberOfText(v.as_string())) return Value(n->ToDouble());
      return wrongKind(v, t, column, "数字");
    default: return wrongKind(v, t, column, "数字");
  }
}

Result<Value> asBool(const Value& v, FieldType t, std::string_view column) {
  if (v.is_bool()) return Value(int64_t{v.as_bool() ? 1 : 0});
  if (v.is_number()) {
    const double d = v.ToDouble();
    if (d == 0 || d == 1) return Value(static_cast<int64_t>(d));
  }
  return wrongKind(v, t, column, "布尔");
}

// Whether time text names its offset ("Z", "+08:00"), which only follows the
// seconds of the RFC 3339 layout. Past the date no other sign or "Z" occurs;
// the seconds' place is not fixed (the hour may have one digit).
bool namesOffset(std::string_view text) {
  constexpr size_t kDate = 10;  // "YYYY-MM-DD"
  return text.size() > kDate && text.find_first_of("Zz+-", kDate) != std::string_view::npos;
}

// Time text as stored: a year of four digits. An offset can move a time
// written in 0000 or 9999 out of those years, where the text would neither
// sort with the others nor read back.
Result<Value> storedTime(std::string text, const Value& v, std::string_view column) {
  constexpr size_t kStoredSize = 19;  // "YYYY-MM-DD HH:MM:SS"
  if (text.size() != kStoredSize || text[0] < '0' || text[0] > '9')
    return Errorf("字段 '{}' 的时间 {} 在本地时间为 {}，超出 0000-9999 年，不能保存", column, platform::GoV(v), text);
  return Value(std::move(text));
}

Result<Value> asTime(const Value& v, FieldType t, std::string_view column) {
  if (v.is_time()) return storedTime(platform::FormatTimeText(v.as_time()), v, column);
  if (const std::string* s = v.if_string()) {
    if (auto parsed = platform::ParseTimeText(*s))
      return storedTime(namesOffset(*s) ? platform::FormatTimeText(*parsed) : platform::FormatWallClock(*parsed), v,
                        column);
  }
  return wrongKind(v, t, column, "时间");
}

}  // namespace

Result<Value> StoredForm(const Value& v, FieldType t, std::string_view column) {
  if (v.is_null()) return v;
  if (const double* d = v.if_double(); d && !std::isfinite(*d)) return notFinite(v, column);
  Result<Value> (*convert)(const Value&, FieldType, std::string_view) = nullptr;
  switch (t) {
    case datacontract::FieldType_ID:
    case datacontract::FieldType_String: convert = asText; break;
    case datacontract::FieldType_Int:
    case datacontract::FieldType_Long: convert = asInteger; break;
    case datacontract::FieldType_Float: convert = asFloat; break;
    case datacontract::FieldType_Bool: convert = asBool; break;
    case datacontract::FieldType_Time: convert = asTime; break;
    default:
      if (v.is_time()) return Value(platform::FormatTimeText(v.as_time()));
      return v;
  }
  if (isCompound(v)) return notScalar(column);
  return convert(v, t, column);
}

platform::Status toStoredForm(Value& v, FieldType t, std::string_view column) {
  TRY_ASSIGN(Value stored, StoredForm(v, t, column));
  v = std::move(stored);
  return platform::Ok();
}

FieldType columnType(const TableColumnTypes* types, std::string_view table, std::string_view column) {
  if (!types) return datacontract::FieldType_Unknown;
  auto t = types->find(table);
  if (t == types->end()) return datacontract::FieldType_Unknown;
  auto c = t->second.find(column);
  return c == t->second.end() ? datacontract::FieldType_Unknown : c->second;
}

}  // namespace zedu::datacontractexecutors
