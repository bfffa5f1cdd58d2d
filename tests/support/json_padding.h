// Making a JSON text large without changing what it says: white space after
// a container's opening bracket, so that the readers of large texts (which
// keep large containers as text until they are reached) can be checked
// against what they read from the small text.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace test_support {

// The text with `bytes` of white space after each '[' and '{' outside
// strings for which `pad` says so, or "" when more than `max_padded` would
// be.
inline std::string PadContainers(std::string_view text, size_t bytes, const std::function<bool()>& pad,
                                 int max_padded = 1 << 20) {
  int padded = 0;
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out.push_back(c);
    if (in_string) {
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if ((c == '[' || c == '{') && pad()) {
      if (++padded > max_padded) return "";
      out.append(bytes, i % 2 ? ' ' : '\n');
    }
  }
  return out;
}

}  // namespace test_support
