// Unicode character properties for text functions that work on characters
// rather than bytes: the White_Space property and simple (one character to
// one character) case mapping, both from ICU's character database.
//
// Texts are UTF-8; a stray byte of invalid UTF-8 is one character that is
// neither white space nor changed by case mapping.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// True when the code point has the Unicode White_Space property (tab, line
// feed, U+0085, U+00A0, U+3000, U+2028 ...).
bool IsUnicodeSpace(char32_t r);

// The text without leading and trailing White_Space characters; a view into
// `s`.
std::string_view TrimUnicodeSpace(std::string_view s);

// Every character mapped by its simple upper- or lower-case mapping: no
// locale, the number of characters unchanged. Each stray byte of invalid
// UTF-8 becomes U+FFFD.
std::string ToUpperSimple(std::string_view s);
std::string ToLowerSimple(std::string_view s);

// The number of characters (code points); each stray byte counts as one.
size_t CountRunes(std::string_view s);

}  // namespace platform
