#include "zedu/database/sql_text.h"

#include <array>
#include <cctype>

#include "platform/gofmt.h"
#include "zedu/database/struct_tag.h"

namespace zedu::database {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 0x or 0X and at most 16 hexadecimal digits (more do not fit the 64-bit
// integer SQLite reads them as), optionally signed.
bool IsHexNumber(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X') || s.size() > 18) return false;
  for (char c : s.substr(2))
    if (!IsHexDigit(c)) return false;
  return true;
}

// X'...' or x'...' around an even number of hexadecimal digits.
bool IsBlobLiteral(std::string_view s) {
  if (s.size() < 3 || (s[0] != 'x' && s[0] != 'X') || s[1] != '\'' || s.back() != '\'') return false;
  std::string_view digits = s.substr(2, s.size() - 3);
  if (digits.size() % 2 != 0) return false;
  for (char c : digits)
    if (!IsHexDigit(c)) return false;
  return true;
}

bool IsQuotedText(std::string_view s) {
  if (s.size() < 2 || s.front() != '\'' || s.back() != '\'') return false;
  std::string_view inner = s.substr(1, s.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\'') continue;
    if (i + 1 < inner.size() && inner[i + 1] == '\'') {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

constexpr std::array<std::string_view, 6> kKeywords = {"NULL", "TRUE", "FALSE", "CURRENT_TIMESTAMP", "CURRENT_DATE",
                                                       "CURRENT_TIME"};

// The white space SQLite's tokenizer skips between tokens; any other
// character around a literal, a Unicode space included, is a token of its
// own that the statement cannot parse.
bool IsSQLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view TrimSQLSpace(std::string_view s) {
  while (!s.empty() && IsSQLSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSQLSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string _quoteIdent(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

bool IsSQLLiteral(std::string_view text) {
  // The text as it goes into the statement, around which only the spaces
  // SQLite itself skips may stand.
  std::string_view s = TrimSQLSpace(text);
  if (IsNumber(s) || IsHexNumber(s) || IsQuotedText(s) || IsBlobLiteral(s)) return true;
  for (auto kw : kKeywords)
    if (EqualsFold(s, kw)) return true;
  return false;
}

platform::Status CheckDefaultLiteral(std::string_view text) {
  // SQLite reads statement text only up to a NUL character.
  if (text.find('\0') != std::string_view::npos) return platform::Errorf("默认值不能含 NUL 字符");
  if (text.empty() || IsSQLLiteral(text)) return platform::Ok();
  return platform::Errorf(
      "默认值 {} 不是单个 SQL 字面量（可用数字、十六进制数、单引号文本、X'' 二进制串、NULL、TRUE、FALSE、"
      "CURRENT_TIMESTAMP、CURRENT_DATE 或 CURRENT_TIME）",
      platform::Quote(text));
}

}  // namespace zedu::database
