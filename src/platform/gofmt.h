// Texts formatted as the messages of this server expect them: quoted
// strings, type names and the default text of dynamic values.
#pragma once

#include <string>
#include <string_view>

#include "platform/value.h"

namespace platform {

// A double-quoted string literal with backslash escapes; printable
// non-ASCII characters are kept, invalid UTF-8 bytes written as \x.. escapes.
std::string Quote(std::string_view s);

// The type name of a dynamic value: "<nil>", "bool", "int64", "uint64",
// "float64", "string", "time.Time", "[]interface {}",
// "map[string]interface {}", "[]map[string]interface {}".
std::string TypeName(const Value& v);

// The default text of a dynamic value: "<nil>", "true", "1e+06", "abc",
// "[a b]", "map[k:v]" (keys sorted), times as "2006-01-02 15:04:05 +0000 UTC".
std::string GoV(const Value& v);

// The shortest %v text of a double ("1e+06", "0.1", "1e-05", "+Inf", "NaN").
std::string GoFloat(double d);

}  // namespace platform
