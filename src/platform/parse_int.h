// Reading a base-10 signed 64-bit integer written in full: an optional sign
// and one or more ASCII digits, nothing else (no blanks, no underscores).
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// The integer, or nullopt for any other text and for values outside the
// signed 64-bit range.
inline std::optional<int64_t> ParseDecimalInt64(std::string_view s) {
  size_t digits = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) digits = 1;
  if (digits == s.size()) return std::nullopt;
  for (size_t i = digits; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  // from_chars takes a leading '-' but no '+'.
  if (s[0] == '+') s.remove_prefix(1);
  int64_t out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

}  // namespace platform
