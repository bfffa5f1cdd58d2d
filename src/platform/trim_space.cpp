#include "platform/trim_space.h"

#include <cstdint>

namespace platform {

namespace {

bool IsSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The code point of the well-formed UTF-8 sequence at s[i..] and its length;
// length 0 when the bytes there form none (such bytes are never space).
std::pair<uint32_t, size_t> DecodeAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {0, 0};
  uint32_t r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (b(k) & 0x3F);
  }
  return {r, n};
}

// The start of the UTF-8 sequence that ends at s[end-1], when it is one.
size_t StartOfLast(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [r, n] = DecodeAt(s, begin);
    if (n == 0 || !IsSpaceRune(r)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = StartOfLast(s, end);
    auto [r, n] = DecodeAt(s, start);
    if (start < begin || n == 0 || start + n != end || !IsSpaceRune(r)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace platform
