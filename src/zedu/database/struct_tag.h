// Reading field tags: the key:"value" pairs of a tag text, and the
// ";"-separated options of a zedu value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/trim_space.h"

namespace zedu::database {

// The value under `key` in a tag text of space-separated key:"value" pairs
// (the value a double-quoted string with backslash escapes). nullopt when the
// key is absent or the text is malformed before it is reached.
std::optional<std::string> LookupTag(std::string_view tag, std::string_view key);

// One option of a zedu value: the text before the first ":" and, when there
// is a ":", the text after it, both trimmed.
struct TagOption {
  std::string key;
  std::string value;
  bool has_value = false;
};

// The options of a zedu value, split at ";", trimmed, empty ones skipped.
std::vector<TagOption> ParseTagOptions(std::string_view value);

// A list value such as "(A, B)": "(" and ")" removed from both ends, split at
// ",", each element trimmed. "()" gives one empty name.
std::vector<std::string> ParseTagList(std::string_view value);

// The text without white space at either end (shared with the whole server).
using platform::TrimSpace;

}  // namespace zedu::database
