// Trimming white space from both ends of a text, with the set of white-space
// characters that user-facing name checks accept around a name: ASCII
// "\t\n\v\f\r ", U+0085, U+00A0 and the Unicode space separators.
#pragma once

#include <string_view>

namespace platform {

std::string_view TrimSpace(std::string_view s);

}  // namespace platform
