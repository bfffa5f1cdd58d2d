// Display versions of applications: labels "v" + major "." minor "." patch,
// chosen at publish and raised by one patch when an application goes back to
// design. Parsing is lenient, since the label is free text typed by a user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core {

struct DisplayVersionParts {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};

// Trims white space, drops one leading lower-case "v", splits at "." and
// reads the first three parts as integers; a part that is missing or does not
// read as an integer counts 0 (an upper-case "V" spoils the major number).
DisplayVersionParts _parseDisplayVersion(std::string_view s);

// Negative, zero or positive as a is below, equal to or above b, comparing
// major, then minor, then patch.
int _compareDisplayVersion(std::string_view a, std::string_view b);

// The label with its patch number raised by one, always in normal form.
std::string _incrementDisplayVersion(std::string_view s);

}  // namespace core
