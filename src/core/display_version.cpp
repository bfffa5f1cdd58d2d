/*
 * Reads a free-text label into three integers, and compares or raises labels by those integers
 * rather than by their text, so "v1.10.0" ranks above "v1.9.0" and "1.2" equals "v1.2.0".
 * Comparison and increment both start from the parser, so they agree on how odd input counts.
 */
#include "core/display_version.h"
#include "platform/trim_space.h"

#include <charconv>

#include <fmt/format.h>

namespace core {
namespace {

// A decimal integer with an optional sign; 0 when the text is anything else
// or does not fit.
int64_t atoiOrZero(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // std::from_chars reads a minus but no plus, so the plus is dropped by hand; without this test
    // "+-5" would then read as -5.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return 0;
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The test of `end` refuses trailing text: "3-beta" stops after the 3 and counts 0, not 3.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

DisplayVersionParts _parseDisplayVersion(std::string_view s) {
  s = platform::TrimSpace(s);
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  int64_t nums[3] = {0, 0, 0};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    nums[i] = atoiOrZero(platform::TrimSpace(part));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {nums[0], nums[1], nums[2]};
}

int _compareDisplayVersion(std::string_view a, std::string_view b) {
  const DisplayVersionParts x = _parseDisplayVersion(a);
  const DisplayVersionParts y = _parseDisplayVersion(b);
  auto sign = [](int64_t l, int64_t r) { return l < r ? -1 : (l > r ? 1 : 0); };
  if (x.major != y.major) return sign(x.major, y.major);
  if (x.minor != y.minor) return sign(x.minor, y.minor);
  return sign(x.patch, y.patch);
}

// "1.2" becomes "v1.2.1", and a label without any number becomes "v0.0.1".
std::string _incrementDisplayVersion(std::string_view s) {
  const DisplayVersionParts p = _parseDisplayVersion(s);
  // Wraps like the machine integer rather than overflowing.
  const auto patch = static_cast<int64_t>(static_cast<uint64_t>(p.patch) + 1);
  return fmt::format("v{}.{}.{}", p.major, p.minor, patch);
}

}  // namespace core
