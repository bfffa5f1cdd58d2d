#include "platform/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "platform/gofmt.h"
#include "platform/json_dom.h"
#include "platform/json_scan.h"
#include "platform/time.h"
#include "platform/utf8.h"

namespace platform {
namespace {

// Builds the Value of a document simdjson has read. Numbers become doubles,
// a later duplicate key replaces the earlier one.
Value ToValue(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::ARRAY: {
      const simdjson::dom::array a = e.get_array().value_unsafe();
      auto list = std::make_shared<List>();
      list->reserve(a.size());
      for (simdjson::dom::element item : a) list->push_back(ToValue(item));
      return Value(std::move(list));
    }
    case element_type::OBJECT: {
      auto map = std::make_shared<Map>();
      const simdjson::dom::object o = e.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair field : o) {
        // Keys often come sorted: the hint makes each insertion constant time then.
        map->insert_or_assign(map->end(), std::string(field.key), ToValue(field.value));
      }
      return Value(std::move(map));
    }
    case element_type::STRING: return Value(std::string(e.get_string().value_unsafe()));
    case element_type::INT64: return Value(static_cast<double>(e.get_int64().value_unsafe()));
    case element_type::UINT64: return Value(static_cast<double>(e.get_uint64().value_unsafe()));
    case element_type::DOUBLE: return Value(e.get_double().value_unsafe());
    case element_type::BOOL: return Value(e.get_bool().value_unsafe());
    case element_type::NULL_VALUE: return Value();
  }
  return Value();
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

Result<Value> ParseJson(std::string_view text) {
  json_internal::DomDocument doc;
  simdjson::dom::element root;
  // simdjson would skip a byte-order mark; ours is refused like any other
  // stray character.
  if (!text.starts_with("\xEF\xBB\xBF") && doc.Parse(text, root) == simdjson::SUCCESS) return ToValue(root);
  std::string message = json_internal::ScanSyntax(text, json_internal::ScanMode::kWholeText);
  // Only a number beyond the double range ("1e400") passes the syntax check
  // and still fails.
  if (message.empty()) message = "json: cannot unmarshal number into Go value of type float64";
  return std::unexpected(Error(std::move(message)));
}

namespace {

// What each byte needs inside a JSON string: 0 nothing, 1 an escape of its
// own, 2 a look at the UTF-8 sequence it starts.
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int b = 0x80; b < 0x100; ++b) t[b] = 2;
  return t;
}();

void AppendEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

// Writes the integer-valued double d (|d| < 2^53) as its integer.
void AppendIntegral(std::string& out, double d) {
  char buf[24];
  if (d == 0 && std::signbit(d)) {
    out += "-0";
    return;
  }
  out.append(buf, std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d)).ptr);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* const data = s.data();
  const size_t n = s.size();
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < n) {
    const unsigned char b = static_cast<unsigned char>(data[i]);
    const uint8_t cls = kByteClass[b];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      const DecodedRune r = DecodeRune(s, i);
      if (r.rune == kRuneError && r.size == 1) {
        out.append(data + run, i - run);
        out += "\\ufffd";
        run = ++i;
      } else if (r.rune == 0x2028 || r.rune == 0x2029) {
        out.append(data + run, i - run);
        out += "\\u202";
        out.push_back(kHex[r.rune & 0xF]);
        i += r.size;
        run = i;
      } else {
        i += r.size;
      }
      continue;
    }
    out.append(data + run, i - run);
    AppendEscape(out, b);
    run = ++i;
  }
  out.append(data + run, n - run);
  out.push_back('"');
}

void AppendJsonNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  const double a = std::fabs(d);
  constexpr double kExact = 9007199254740992.0;  // 2^53: every integer below is exact
  if (a < kExact && d == std::trunc(d)) {
    AppendIntegral(out, d);
    return;
  }
  char buf[64];
  if (a >= 1e-6 && a < kExact) {
    // Below 2^53 the shortest positional form is the shortest digits that
    // read back, placed without an exponent.
    out.append(buf, std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed).ptr);
    return;
  }
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Exponent form, with a one-digit negative exponent written as "e-7".
    const size_t len = sci.size();
    if (len >= 4 && sci[len - 4] == 'e' && sci[len - 3] == '-' && sci[len - 2] == '0') {
      out.append(sci.substr(0, len - 2));
      out.push_back(sci[len - 1]);
    } else {
      out.append(sci);
    }
    return;
  }
  out += GoFloatPositional(d);
}

void JsonWriter::Separate() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t i) {
  Separate();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t u) {
  Separate();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, u).ptr);
  return *this;
}

JsonWriter& JsonWriter::Double(double d) {
  if (!std::isfinite(d)) {
    if (!error_) {
      error_ = std::make_shared<const Error>(
          fmt::format("json: unsupported value: {}", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
    }
    return Null();
  }
  Separate();
  AppendJsonNumber(out_, d);
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  Separate();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Time(const platform::Time& t) {
  Separate();
  out_.push_back('"');
  out_ += FormatRFC3339Nano(t);
  out_.push_back('"');
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  Separate();
  out_.append(json);
  return *this;
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(out_, key);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Write(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return Null();
    case Value::Kind::kBool: return Bool(v.as_bool());
    case Value::Kind::kInt: return Int(v.as_int());
    case Value::Kind::kUint: return Uint(v.as_uint());
    case Value::Kind::kDouble: return Double(v.as_double());
    case Value::Kind::kString: return String(v.as_string());
    case Value::Kind::kTime: return Time(v.as_time());
    case Value::Kind::kList:
    case Value::Kind::kMap:
    case Value::Kind::kRows: WriteNested(v); return *this;
  }
  return *this;
}

void JsonWriter::WriteNested(const Value& v) {
  if (depth_ >= kMaxWriteDepth) {
    if (!error_) {
      error_ = std::make_shared<const Error>(
          fmt::format("json: unsupported value: containers nested deeper than {} levels", kMaxWriteDepth));
    }
    Null();
    return;
  }
  ++depth_;
  if (const List* list = v.if_list()) {
    BeginArray();
    for (const Value& item : *list) Write(item);
    EndArray();
  } else if (const Map* map = v.if_map()) {
    WriteMap(*map);
  } else if (const Rows* rows = v.if_rows()) {
    BeginArray();
    for (const MapPtr& row : *rows) {
      if (row) {
        WriteNested(Value(row));
      } else {
        Null();
      }
    }
    EndArray();
  }
  --depth_;
}

void JsonWriter::WriteMap(const Map& m) {
  BeginObject();
  for (const auto& [key, value] : m) {
    Key(key);
    Write(value);
  }
  EndObject();
}

std::string ToJson(const Value& v) {
  JsonWriter w;
  w.Write(v);
  return w.Take();
}

Result<std::string> MarshalJson(const Value& v) {
  JsonWriter w;
  w.Write(v);
  if (w.error() != nullptr) return std::unexpected(*w.error());
  return w.Take();
}

}  // namespace platform
