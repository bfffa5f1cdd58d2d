// Sample input for step runs: an input schema (see input_schema.h) filled
// with random values of the right shape, which the designer edits and sends
// as a step run's input. The samples come from the pseudo-random source.
#pragma once

#include <string>
#include <string_view>

#include "platform/value.h"

namespace flowchart::flowchart {

// A map with the schema's top-level keys, each holding the sample of its
// schema value.
platform::MapPtr GenerateTemplateJSON(const platform::Map& schema);

// A sample of one schema value: maps and lists element by element; "bool" a
// random boolean; "time" or "datetime" a random time text; a numeric type
// name (any letter case) an integer from 1 to 100; any other text, or any
// other value, a "value_" text.
platform::Value _genDefaultValue(const platform::Value& schema);

// Whether the type name (any letter case) is a numeric one.
bool _isNumericType(std::string_view typeName);
// "value_" and five random characters of a-z and 0-9.
std::string _randString();
// A random "YYYY-MM-DDTHH:MM:SSZ" in the years 2020 to 2025 (days 1 to 28).
std::string _randTime();

}  // namespace flowchart::flowchart
