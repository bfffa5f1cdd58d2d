// ASCII-only text helpers for words of a fixed vocabulary (SQL operators,
// connectors, keywords), where a Unicode case mapping would be wrong.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `s` with a-z made A-Z; every other byte as it is.
inline std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace platform
