// The syntax check behind the JSON readers' error texts.
//
// The readers parse with simdjson (json_dom.h); when it refuses a text, this
// scanner walks the text once more to describe the first fault the way the
// reference decoder of our wire format does ("invalid character 'x' looking
// for beginning of value", "unexpected end of JSON input", ...). It is only
// run on failure, so it never costs anything on good input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::json_internal {

// Nesting deeper than this many arrays and objects is refused by every reader.
inline constexpr size_t kMaxDepth = 1000;

enum class ScanMode {
  kWholeText,   // the text must be one value with only white space around it
  kFirstValue,  // only the first value is read; whatever follows is ignored
};

// The message for the first fault of `text`, or "" when the scanner finds
// none. In kFirstValue mode an empty text gives "EOF" and a cut-off value
// "unexpected EOF" (a stream reader's texts); in kWholeText mode both give
// "unexpected end of JSON input". A NUL byte is a byte like any other: outside
// a string it is a fault. In kFirstValue mode a text without fault sets
// `*value_end` (when given) to the end of its first value.
//
// A whole text of up to 1 MiB is checked by the fast reader first, so that
// checking good JSON costs about as much as reading it; a larger one by the
// scanner alone, which needs no memory beyond the text.
std::string SyntaxError(std::string_view text, ScanMode mode, size_t* value_end = nullptr);

// The scanner alone, for a text the fast reader has already refused.
std::string ScanSyntax(std::string_view text, ScanMode mode, size_t* value_end = nullptr);

}  // namespace platform::json_internal
