// Writing JSON: the escaping of strings, the shortest form of numbers and
// the streaming JsonWriter every reply and stored form goes through. The
// contract is in json.h.
#include "platform/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/gofmt.h"
#include "platform/time.h"
#include "platform/utf8.h"

namespace platform {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// What each byte needs inside a JSON string: 0 nothing, 1 an escape of its
// own, 2 a look at the UTF-8 sequence it starts.
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int b = 0x80; b < 0x100; ++b) t[b] = 2;
  return t;
}();

// Appends at most `max` bytes, written by `fill(char* at)`, which returns the
// end of what it wrote. The string grows geometrically, and the bytes are
// written through a pointer: no per-byte calls into the string.
template <class Fill>
inline void AppendWith(std::string& out, size_t max, Fill&& fill) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + max, [&](char* p, size_t) { return static_cast<size_t>(fill(p + old) - p); });
}

inline char* Put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

char* PutEscape(char* p, unsigned char b) {
  switch (b) {
    case '"': return Put(p, "\\\"");
    case '\\': return Put(p, "\\\\");
    case '\n': return Put(p, "\\n");
    case '\r': return Put(p, "\\r");
    case '\t': return Put(p, "\\t");
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      return Put(p, std::string_view(esc, sizeof esc));
    }
  }
}

// Whether any of the eight bytes in `x` needs a look: a control character,
// '"', '\\', '<', '>', '&' or a byte of a multi-byte sequence.
inline bool AnyNeedsLook(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  auto any_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
  return ((x & kHigh) | below_space | any_zero(x ^ (kOnes * '"')) | any_zero(x ^ (kOnes * '\\')) |
          any_zero(x ^ (kOnes * '<')) | any_zero(x ^ (kOnes * '>')) | any_zero(x ^ (kOnes * '&'))) != 0;
}

// Whether a valid two- or three-byte UTF-8 sequence that is written as it is
// starts at data[i]: C2-DF with one continuation byte, or E1-EC / EE-EF with
// two (E0 and ED need the full check against overlong forms and surrogates),
// but not U+2028 / U+2029 (E2 80 A8 / A9), which are escaped.
inline bool IsPlainTwoOrThreeByteRune(const char* data, size_t i, size_t n) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  const unsigned char b = at(i);
  if (b >= 0xC2 && b <= 0xDF) return i + 1 < n && (at(i + 1) & 0xC0) == 0x80;
  if (b < 0xE1 || b > 0xEF || b == 0xED) return false;
  if (i + 2 >= n || (at(i + 1) & 0xC0) != 0x80 || (at(i + 2) & 0xC0) != 0x80) return false;
  return !(b == 0xE2 && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9));
}

// Writes the escaped bytes of `s` (no quotes) at `p`: at most 6 bytes for
// each byte of `s` (an invalid byte becomes "\\ufffd").
char* PutEscaped(char* p, std::string_view s) {
  const char* const data = s.data();
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t x;
      std::memcpy(&x, data + i, 8);
      if (!AnyNeedsLook(x)) {
        std::memcpy(p, &x, 8);
        p += 8;
        i += 8;
        continue;
      }
    }
    const unsigned char b = static_cast<unsigned char>(data[i]);
    const uint8_t cls = kByteClass[b];
    if (cls == 0) {
      *p++ = static_cast<char>(b);
      ++i;
    } else if (cls == 1) {
      p = PutEscape(p, b);
      ++i;
    } else if (IsPlainTwoOrThreeByteRune(data, i, n)) {
      // Most text outside ASCII: copied without a full decode.
      const size_t len = b < 0xE0 ? 2 : 3;
      p = Put(p, std::string_view(data + i, len));
      i += len;
    } else {
      const DecodedRune r = DecodeRune(s, i);
      if (r.rune == kRuneError && r.size == 1) {
        p = Put(p, "\\ufffd");
        ++i;
      } else if (r.rune == 0x2028 || r.rune == 0x2029) {
        p = Put(p, "\\u202");
        *p++ = kHex[r.rune & 0xF];
        i += r.size;
      } else {
        p = Put(p, std::string_view(data + i, r.size));
        i += r.size;
      }
    }
  }
  return p;
}

// Input bytes escaped per step, so that a long text never needs room for six
// times its size at once. A step ends before a UTF-8 continuation byte.
constexpr size_t kEscapeStep = 16 * 1024;

// Appends "s" with `before` (0 for none) ahead of the opening quote and
// `after` (0 for none) behind the closing one.
void AppendQuoted(std::string& out, std::string_view s, char before, char after) {
  if (s.size() <= kEscapeStep) {
    AppendWith(out, 6 * s.size() + 4, [&](char* p) {
      if (before) *p++ = before;
      *p++ = '"';
      p = PutEscaped(p, s);
      *p++ = '"';
      if (after) *p++ = after;
      return p;
    });
    return;
  }
  AppendWith(out, 2, [&](char* p) {
    if (before) *p++ = before;
    *p++ = '"';
    return p;
  });
  while (!s.empty()) {
    size_t n = std::min(s.size(), kEscapeStep);
    while (n < s.size() && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    if (n == 0) n = std::min(s.size(), kEscapeStep);  // no rune start in sight: invalid bytes anyway
    AppendWith(out, 6 * n, [&](char* p) { return PutEscaped(p, s.substr(0, n)); });
    s.remove_prefix(n);
  }
  AppendWith(out, 2, [&](char* p) {
    *p++ = '"';
    if (after) *p++ = after;
    return p;
  });
}

// Writes the integer-valued double d (|d| < 2^53) as its integer.
char* PutIntegral(char* p, double d) {
  if (d == 0 && std::signbit(d)) return Put(p, "-0");
  return std::to_chars(p, p + 24, static_cast<int64_t>(d)).ptr;
}

// Room for any number AppendJsonNumber writes.
constexpr size_t kMaxNumberBytes = 40;

constexpr double kExact = 9007199254740992.0;  // 2^53: every integer below is exact

// Whether `d` takes one of the two common forms PutCommonNumber writes: an
// integer below 2^53, or the shortest positional digits from 1e-6 to 2^53.
inline bool IsCommonNumber(double d) {
  const double a = std::fabs(d);
  return a < kExact && (d == std::trunc(d) || a >= 1e-6);
}

// Writes a number IsCommonNumber accepts (at most kMaxNumberBytes bytes).
inline char* PutCommonNumber(char* p, double d) {
  if (d == std::trunc(d)) return PutIntegral(p, d);
  return std::to_chars(p, p + kMaxNumberBytes, d, std::chars_format::fixed).ptr;
}

// Writes "key": at p.
inline char* PutKey(char* p, std::string_view key) {
  *p++ = '"';
  p = PutEscaped(p, key);
  *p++ = '"';
  *p++ = ':';
  return p;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) { AppendQuoted(out, s, 0, 0); }

void AppendJsonNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  const double a = std::fabs(d);
  if (IsCommonNumber(d)) {
    // Below 2^53 the shortest positional form is the shortest digits that
    // read back, placed without an exponent.
    AppendWith(out, kMaxNumberBytes, [d](char* p) { return PutCommonNumber(p, d); });
    return;
  }
  char buf[64];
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

namespace {

inline void PutChar(std::string& out, char c) {
  AppendWith(out, 1, [c](char* p) {
    *p = c;
    return p + 1;
  });
}

}  // namespace

void JsonWriter::Separate() {
  if (need_comma_) PutChar(out_, ',');
  need_comma_ = true;
}

// Appends `text` after the separator the position needs.
void JsonWriter::Token(std::string_view text) {
  const bool comma = need_comma_;
  AppendWith(out_, text.size() + 1, [&](char* p) {
    if (comma) *p++ = ',';
    return Put(p, text);
  });
  need_comma_ = true;
}

JsonWriter& JsonWriter::Null() {
  Token("null");
  return *this;
}

JsonWriter& JsonWriter::Bool(bool b) {
  Token(b ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t i) {
  char buf[24];
  Token(std::string_view(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, i).ptr - buf)));
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t u) {
  char buf[24];
  Token(std::string_view(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, u).ptr - buf)));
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
  AppendQuoted(out_, s, need_comma_ ? ',' : 0, 0);
  need_comma_ = true;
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
  Token("{");
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  AppendQuoted(out_, key, need_comma_ ? ',' : 0, ':');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  PutChar(out_, '}');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Token("[");
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  PutChar(out_, ']');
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
        ++depth_;
        WriteMap(*row);
        --depth_;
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
    // A member whose value is a text or a common number is written in one
    // step, key and value together.
    const char comma = need_comma_ ? ',' : 0;
    if (const std::string* text = value.if_string(); text && key.size() + text->size() <= kEscapeStep) {
      AppendWith(out_, 6 * (key.size() + text->size()) + 6, [&](char* p) {
        if (comma) *p++ = comma;
        p = PutKey(p, key);
        *p++ = '"';
        p = PutEscaped(p, *text);
        *p++ = '"';
        return p;
      });
    } else if (const double* d = value.if_double(); d && key.size() <= kEscapeStep && IsCommonNumber(*d)) {
      AppendWith(out_, 6 * key.size() + 4 + kMaxNumberBytes, [&](char* p) {
        if (comma) *p++ = comma;
        return PutCommonNumber(PutKey(p, key), *d);
      });
    } else {
      Key(key);
      Write(value);
      continue;
    }
    need_comma_ = true;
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
