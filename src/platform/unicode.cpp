#include "platform/unicode.h"

#include <unicode/uchar.h>

#include "platform/utf8.h"

namespace platform {

namespace {

template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const DecodedRune r = DecodeRune(s, i);
    if (r.rune < 0x80) {
      // ICU agrees with the ASCII mapping; skip the call for the common case.
      char c = static_cast<char>(map(static_cast<UChar32>(r.rune)));
      out.push_back(c);
    } else {
      AppendRune(out, static_cast<char32_t>(map(static_cast<UChar32>(r.rune))));
    }
    i += r.size;
  }
  return out;
}

}  // namespace

bool IsUnicodeSpace(char32_t r) { return u_isUWhiteSpace(static_cast<UChar32>(r)) != 0; }

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const DecodedRune r = DecodeRune(s, begin);
    if (r.size == 1 && r.rune == kRuneError) break;
    if (!IsUnicodeSpace(r.rune)) break;
    begin += r.size;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character: at most three
    // continuation bytes, and only if they decode as one character ending
    // exactly at `end`.
    size_t start = end - 1;
    DecodedRune last{kRuneError, 1};
    for (size_t back = 1; back <= 4 && back <= end - begin; ++back) {
      const DecodedRune r = DecodeRune(s, end - back);
      if (r.size == back && !(r.size == 1 && r.rune == kRuneError)) {
        start = end - back;
        last = r;
        break;
      }
    }
    if (last.size == 1 && last.rune == kRuneError) break;
    if (!IsUnicodeSpace(last.rune)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ToUpperSimple(std::string_view s) { return mapRunes(s, [](UChar32 c) { return u_toupper(c); }); }

std::string ToLowerSimple(std::string_view s) { return mapRunes(s, [](UChar32 c) { return u_tolower(c); }); }

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).size) ++n;
  return n;
}

}  // namespace platform
