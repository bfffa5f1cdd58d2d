/*
 * Turns dynamic values, strings and doubles into the text forms Go's formatting gives them. GoV
 * walks a value recursively and appends to one output string, handing doubles to GoFloat and times
 * to FormatGoTime. Both float functions take the shortest scientific digits from std::to_chars;
 * GoFloat keeps that form for exponents outside -4 to 5, and Positional otherwise moves the
 * decimal point within the text. Quote works apart from these, decoding UTF-8 and escaping what
 * IsPrint refuses.
 */
#include "platform/gofmt.h"

#include <charconv>
#include <cmath>

#include "platform/utf8.h"

namespace platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Range {
  char32_t lo, hi;
};

// Code points above U+00FF that are not printable: format characters,
// separators, private use, non-characters and the unassigned planes. The
// printable set is letters, marks, numbers, punctuation and symbols; this
// table leaves the scattered unassigned code points of the assigned planes
// printable.
constexpr Range kNotPrintable[] = {
    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x40000, 0xDFFFF}, {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

bool IsPrint(char32_t r) {
  if (r < 0x100) return (r >= 0x20 && r < 0x7F) || (r >= 0xA1 && r != 0xAD);
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& range : kNotPrintable) {
    // The ranges ascend without overlap, so the first one starting past r ends the search: U+4E00
    // passes U+3000 and stops at U+D800. A new range must go in at its sorted place.
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

void AppendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

void AppendGoV(std::string& out, const Value& v);

// Entries follow the map's own iteration order, as nothing is sorted here, and a null map prints
// like an empty one, "map[]".
void AppendMapGoV(std::string& out, const Map* m) {
  out += "map[";
  bool first = true;
  if (m != nullptr) {
    for (const auto& [key, value] : *m) {
      if (!first) out.push_back(' ');
      first = false;
      out += key;
      out.push_back(':');
      AppendGoV(out, value);
    }
  }
  out.push_back(']');
}

void AppendGoV(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: out += "<nil>"; return;
    case Value::Kind::kBool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::kInt: out += std::to_string(v.as_int()); return;
    case Value::Kind::kUint: out += std::to_string(v.as_uint()); return;
    case Value::Kind::kDouble: out += GoFloat(v.as_double()); return;
    // Strings go in unquoted, so a list holding "a b" and one holding "a" and "b" both print as [a
    // b].
    case Value::Kind::kString: out += v.as_string(); return;
    case Value::Kind::kTime: out += FormatGoTime(v.as_time()); return;
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : *v.as_list()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendGoV(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kMap: AppendMapGoV(out, v.as_map().get()); return;
    case Value::Kind::kRows: {
      out.push_back('[');
      bool first = true;
      for (const MapPtr& row : *v.as_rows()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendMapGoV(out, row.get());
      }
      out.push_back(']');
      return;
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    // A real U+FFFD in the text takes three bytes, so size 1 marks a byte that is not valid UTF-8.
    // It is escaped alone and decoding resumes at the next byte.
    if (d.rune == kRuneError && d.size == 1) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    const char32_t r = d.rune;
    i += d.size;
    // Both characters are printable, so this test must come before IsPrint, or they would go out
    // unescaped and break the literal.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      AppendRune(out, r);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            AppendHexEscape(out, 'x', r, 2);
          } else if (r < 0x10000) {
            AppendHexEscape(out, 'u', r, 4);
          } else {
            AppendHexEscape(out, 'U', r, 8);
          }
      }
    }
  }
  out.push_back('"');
  return out;
}

std::string TypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "<nil>";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kInt: return "int64";
    case Value::Kind::kUint: return "uint64";
    case Value::Kind::kDouble: return "float64";
    case Value::Kind::kString: return "string";
    case Value::Kind::kTime: return "time.Time";
    case Value::Kind::kList: return "[]interface {}";
    case Value::Kind::kMap: return "map[string]interface {}";
    case Value::Kind::kRows: return "[]map[string]interface {}";
  }
  return "<nil>";
}

std::string GoV(const Value& v) {
  std::string out;
  AppendGoV(out, v);
  return out;
}

namespace {

// The decimal exponent of the shortest scientific form in `sci`.
int SciExponent(std::string_view sci) {
  const size_t e_pos = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a '+' is skipped: "1.5e+06" is read from "06",
  // "1e-05" from "-05".
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  return exp;
}

// Places the digits of the scientific form `sci` positionally.
std::string Positional(std::string_view sci) {
  const size_t e_pos = sci.find('e');
  const int exp = SciExponent(sci);
  std::string digits;
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  for (; i < e_pos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  const int nd = static_cast<int>(digits.size());
  // 1.25e+01 has the digits 125 and dp 2, giving 12.5; 1e+21 has dp 22, so 21 zeros pad its one
  // digit.
  const int dp = exp + 1;  // digits before the decimal point
  if (dp > 0) {
    for (int k = 0; k < dp; ++k) out.push_back(k < nd ? digits[k] : '0');
  } else {
    out.push_back('0');
  }
  if (nd > dp) {
    out.push_back('.');
    // When dp is negative, k starts below zero and each such step writes a zero: 1e-07 has dp -6,
    // so six zeros precede the 1.
    for (int k = dp; k < nd; ++k) out.push_back(k >= 0 ? digits[k] : '0');
  }
  return out;
}

}  // namespace

std::string GoFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest scientific text of a double has at most 24 characters, so it fits in buf and the
  // error code needs no test.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // The shortest %g form: an exponent below -4 or from 6 on is written as
  // such ("1e+06", "1e-05"), everything else positionally.
  const int exp = SciExponent(sci);
  if (d != 0 && (exp < -4 || exp >= 6)) return std::string(sci);
  return Positional(sci);
}

// No exponent is written, so the text grows with the magnitude: 1e300 takes 301 characters.
std::string GoFloatPositional(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  return Positional(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

}  // namespace platform
