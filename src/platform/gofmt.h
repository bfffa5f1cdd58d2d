// Texts formatted as the messages of this server expect them: quoted
// strings, type names and the default text of dynamic values.
#pragma once

#include <string>
#include <string_view>

#include "platform/value.h"

namespace platform {

// A double-quoted string literal with backslash escapes (%q): \" \\ \n \t
// and the like, other control characters as \x.., printable non-ASCII
// characters kept, other ones as \u.... or \U........, invalid UTF-8 bytes as
// \x.. escapes. Non-breaking and ideographic spaces are not printable here.
// Printability follows Unicode categories, approximated for unassigned code
// points inside the assigned planes (they count as printable).
std::string Quote(std::string_view s);

// The type name of a dynamic value: "<nil>", "bool", "int64", "uint64",
// "float64", "string", "time.Time", "[]interface {}",
// "map[string]interface {}", "[]map[string]interface {}".
std::string TypeName(const Value& v);

// The default text of a dynamic value: "<nil>", "true", "1e+06", "abc",
// "[a b]", "map[k:v]" (keys sorted), times as "2006-01-02 15:04:05 +0000 UTC".
std::string GoV(const Value& v);

// The shortest %v text of a double ("1e+06", "0.1", "1e-05", "+Inf", "NaN"):
// the shortest digits that read back, with an exponent when it is below -4
// or at least 6.
std::string GoFloat(double d);

// The shortest digits that read back, always positional: 100 is "100", 1e21
// a 1 with 21 zeros, 1e-7 "0.0000001", -0 "-0" ("NaN", "+Inf", "-Inf").
std::string GoFloatPositional(double d);

}  // namespace platform
