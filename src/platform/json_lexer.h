// The tokens of JSON text, read straight from the text by the readers that
// build their values as they go (large texts into Values, request records):
// white space, literals, strings with their escapes, numbers as our rules
// read them, and skipping a value already known to be valid.
//
// Internal to the JSON code of src/platform.
#pragma once

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace platform::json_internal {

class Lexer {
 public:
  explicit Lexer(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  const char* position() const { return p_; }
  bool at_end() const { return p_ == end_; }
  char peek() const { return *p_; }

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Steps over `c` at p_, or fails.
  bool Consume(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Reads a string whose opening quote is behind p_. `out` is the text
  // itself when it holds no escape, else (escaped()) it lies in a buffer
  // until the next string is read. UTF-8 is the caller's to check.
  bool ReadString(std::string_view& out);
  bool escaped() const { return escaped_; }

  // Reads the number at p_ as a double: integers of up to 15 digits exactly,
  // others as the nearest double, "-0" as a negative zero, magnitudes below
  // the double range as zero. Fails on bad syntax and beyond the range.
  bool ReadNumber(double& out);

  // Steps over the value at p_, which is known to be valid JSON.
  void SkipValid();

 protected:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // The first '"', '\\' or control character from p on, or end_.
  const char* FindSpecial(const char* p) const {
    constexpr uint64_t kOnes = 0x0101010101010101;
    constexpr uint64_t kHigh = 0x8080808080808080;
    while (end_ - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      const auto zero_bytes = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
      const uint64_t hits =
          zero_bytes(x ^ (kOnes * '"')) | zero_bytes(x ^ (kOnes * '\\')) | ((x - kOnes * 0x20) & ~x & kHigh);
      // The lowest marked byte is the first hit (a borrow only marks bytes
      // after one).
      if (hits != 0) return p + std::countr_zero(hits) / 8;
      p += 8;
    }
    while (p < end_ && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
    return p;
  }

  const char* p_;
  const char* const end_;

 private:
  bool Hex4(const char* p, char32_t& out) const;
  // Whether the valid unsigned number [p, end), which is not zero, lies
  // below 1 in magnitude: its first significant digit's place plus its
  // exponent.
  static bool TooSmall(const char* p, const char* end);

  std::string buffer_;
  bool escaped_ = false;
};

inline bool Lexer::ReadString(std::string_view& out) {
  const char* const start = p_;
  const char* p = FindSpecial(p_);
  if (p == end_ || static_cast<unsigned char>(*p) < 0x20) return false;
  if (*p == '"') {
    out = std::string_view(start, static_cast<size_t>(p - start));
    escaped_ = false;
    p_ = p + 1;
    return true;
  }
  escaped_ = true;
  buffer_.assign(start, p);
  for (;;) {
    // *p is a backslash.
    if (++p == end_) return false;
    switch (*p++) {
      case '"': buffer_ += '"'; break;
      case '\\': buffer_ += '\\'; break;
      case '/': buffer_ += '/'; break;
      case 'b': buffer_ += '\b'; break;
      case 'f': buffer_ += '\f'; break;
      case 'n': buffer_ += '\n'; break;
      case 'r': buffer_ += '\r'; break;
      case 't': buffer_ += '\t'; break;
      case 'u': {
        char32_t rune;
        if (!Hex4(p, rune)) return false;
        p += 4;
        if (rune >= 0xDC00 && rune <= 0xDFFF) return false;
        if (rune >= 0xD800 && rune <= 0xDBFF) {
          char32_t low;
          if (end_ - p < 6 || p[0] != '\\' || p[1] != 'u' || !Hex4(p + 2, low) || low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          p += 6;
          rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendRune(buffer_, rune);
        break;
      }
      default: return false;
    }
    const char* const run = p;
    p = FindSpecial(p);
    if (p == end_ || static_cast<unsigned char>(*p) < 0x20) return false;
    buffer_.append(run, p);
    if (*p == '"') break;
  }
  p_ = p + 1;
  out = buffer_;
  return true;
}

inline bool Lexer::Hex4(const char* p, char32_t& out) const {
  if (end_ - p < 4) return false;
  char32_t r = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    int digit;
    if (IsDigit(c)) {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    r = r << 4 | static_cast<char32_t>(digit);
  }
  out = r;
  return true;
}

inline bool Lexer::ReadNumber(double& out) {
  const char* const start = p_;
  const char* p = p_;
  const bool negative = p < end_ && *p == '-';
  if (negative) ++p;
  if (p == end_ || !IsDigit(*p)) return false;
  uint64_t mantissa = 0;
  const char* const digits = p;
  if (*p == '0') {
    ++p;
  } else {
    while (p < end_ && IsDigit(*p)) mantissa = mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
  }
  const size_t int_digits = static_cast<size_t>(p - digits);
  bool plain = true;
  if (p < end_ && *p == '.') {
    plain = false;
    const char* const fraction = ++p;
    while (p < end_ && IsDigit(*p)) ++p;
    if (p == fraction) return false;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    plain = false;
    if (++p < end_ && (*p == '+' || *p == '-')) ++p;
    const char* const exponent = p;
    while (p < end_ && IsDigit(*p)) ++p;
    if (p == exponent) return false;
  }
  p_ = p;
  if (plain && int_digits <= 15) {  // exact as a double
    const double d = static_cast<double>(mantissa);
    out = negative ? -d : d;
    return true;
  }
  double d;
  const auto [end, ec] = std::from_chars(start, p, d);
  if (ec == std::errc::result_out_of_range) {
    // Too small for a double reads as zero; too large is refused.
    if (!TooSmall(negative ? start + 1 : start, p)) return false;
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != p) {
    return false;
  }
  out = d;
  return true;
}

inline bool Lexer::TooSmall(const char* p, const char* end) {
  int64_t place = -1;
  const char* q = p;
  while (q < end && IsDigit(*q)) ++q;
  const char* first = p;
  while (first < q && *first == '0') ++first;
  if (first < q) {
    place = q - first - 1;
  } else if (q < end && *q == '.') {
    for (++q; q < end && *q == '0'; ++q) --place;
  }
  while (q < end && *q != 'e' && *q != 'E') ++q;
  int64_t exponent = 0;
  if (q < end) {
    ++q;
    const bool negative = *q == '-';
    if (*q == '+' || *q == '-') ++q;
    for (; q < end; ++q) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*q - '0');
    }
    if (negative) exponent = -exponent;
  }
  return place + exponent < 0;
}

inline void Lexer::SkipValid() {
  // After a string's opening quote: the byte after its closing one.
  const auto after_string = [this](const char* p) {
    for (;;) {
      p = FindSpecial(p);
      if (*p == '"') return p + 1;
      p += *p == '\\' ? 2 : 1;  // an escape, or a byte FindSpecial stops at but a valid string has not
    }
  };
  switch (*p_) {
    case '"': p_ = after_string(p_ + 1); return;
    case '[':
    case '{': break;
    default:  // a number or a literal
      while (p_ < end_ && *p_ != ',' && *p_ != ']' && *p_ != '}' && *p_ != ' ' && *p_ != '\n' && *p_ != '\r' &&
             *p_ != '\t') {
        ++p_;
      }
      return;
  }
  const char* p = p_;
  size_t depth = 0;
  for (;;) {
    const char c = *p++;
    if (c == '"') {
      p = after_string(p);
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      break;
    }
  }
  p_ = p;
}

}  // namespace platform::json_internal
