#include "platform/json.h"

#include <charconv>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/gofmt.h"
#include "platform/json_scan.h"
#include "platform/time.h"
#include "platform/utf8.h"

namespace platform {
namespace {

using json_internal::kMaxDepth;

// Builds a Value from nlohmann's SAX events. Containers are linked into their
// parent as soon as they open, so the builder only keeps raw pointers to the
// open ones.
class ValueBuilder {
 public:
  bool null() { return Put(Value()); }
  bool boolean(bool b) { return Put(Value(b)); }
  bool number_integer(int64_t i) { return Put(Value(static_cast<double>(i))); }
  bool number_unsigned(uint64_t u) { return Put(Value(static_cast<double>(u))); }
  bool number_float(double d, const std::string&) { return Put(Value(d)); }
  bool string(std::string& s) { return Put(Value(std::move(s))); }
  bool binary(nlohmann::json::binary_t&) { return false; }

  bool start_object(size_t) {
    if (stack_.size() >= kMaxDepth) return false;
    Value m = Value::NewMap();
    Map* map = m.if_map();
    Put(std::move(m));
    stack_.push_back(Frame{map, nullptr, {}});
    return true;
  }
  bool key(std::string& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(size_t) {
    if (stack_.size() >= kMaxDepth) return false;
    Value l = Value::NewList();
    List* list = l.if_list();
    Put(std::move(l));
    stack_.push_back(Frame{nullptr, list, {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::json::exception& e) {
    error_id_ = e.id;
    error_text_ = e.what();
    return false;
  }

  Value Take() { return std::move(root_); }
  int error_id() const { return error_id_; }
  const std::string& error_text() const { return error_text_; }

 private:
  struct Frame {
    Map* map;
    List* list;
    std::string key;
  };

  bool Put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (Frame& top = stack_.back(); top.list != nullptr) {
      top.list->push_back(std::move(v));
    } else {
      top.map->insert_or_assign(std::move(top.key), std::move(v));
    }
    return true;
  }

  Value root_;
  std::vector<Frame> stack_;
  int error_id_ = 0;
  std::string error_text_;
};

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

Result<Value> ParseJson(std::string_view text) {
  // nlohmann's reader skips a byte-order mark; ours refuses it like any other
  // stray character.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(Error(json_internal::SyntaxError(text, json_internal::ScanMode::kWholeText)));
  }
  ValueBuilder builder;
  if (nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                /*strict=*/true, /*ignore_comments=*/false)) {
    return builder.Take();
  }
  std::string message = json_internal::SyntaxError(text, json_internal::ScanMode::kWholeText);
  if (message.empty()) {
    // Only number overflow ("1e400") passes the syntax check and still fails.
    message = builder.error_id() == 406 ? "json: cannot unmarshal number into Go value of type float64"
                                        : builder.error_text();
  }
  return std::unexpected(Error(std::move(message)));
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  const auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s, i);
    if (r.rune == kRuneError && r.size == 1) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      flush();
      out += "\\u202";
      out.push_back(kHex[r.rune & 0xF]);
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  flush();
  out.push_back('"');
}

void AppendJsonNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Exponent form, with a one-digit negative exponent written as "e-7".
    const size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out.push_back(sci[n - 1]);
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
