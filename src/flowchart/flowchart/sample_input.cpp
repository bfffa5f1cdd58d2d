/*
 * Turns an input schema into sample data by walking it recursively: maps and lists keep their
 * shape, and a type name at a leaf becomes a random value. GenerateTemplateJSON takes the
 * top-level map and hands each value to _genDefaultValue, which calls itself for nested maps and
 * lists and picks a generator at a leaf. No state is kept here between calls.
 */
#include "flowchart/flowchart/sample_input.h"

#include <array>

#include <fmt/format.h>

#include "platform/ids.h"

namespace flowchart::flowchart {

using platform::Value;

bool _isNumericType(std::string_view typeName) {
  // "long" is what the contract calls a 64-bit integer field.
  static constexpr std::array<std::string_view, 16> kNumeric{"int",    "int8",    "int16",   "int32",
                                                             "int64",  "long",    "uint",    "uint8",
                                                             "uint16", "uint32",  "uint64",  "byte",
                                                             "float",  "float32", "float64", "number"};
  std::string lower(typeName);
  // Only ASCII letters are folded, so the result does not depend on the locale: "Int64" becomes
  // "int64" and matches.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view name : kNumeric) {
    if (lower == name) return true;
  }
  return false;
}

std::string _randString() {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out = "value_";
  for (int i = 0; i < 5; ++i) {
    out.push_back(kChars[static_cast<size_t>(platform::RandIntN(static_cast<int64_t>(kChars.size())))]);
  }
  return out;
}

std::string _randTime() {
  const int64_t year = 2020 + platform::RandIntN(6);
  const int64_t month = 1 + platform::RandIntN(12);
  // Stopping at day 28 keeps the date valid in every month, February included.
  const int64_t day = 1 + platform::RandIntN(28);
  const int64_t hour = platform::RandIntN(24);
  const int64_t minute = platform::RandIntN(60);
  const int64_t second = platform::RandIntN(60);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", year, month, day, hour, minute, second);
}

Value _genDefaultValue(const Value& schema) {
  if (const platform::Map* m = schema.if_map()) {
    auto out = platform::MakeRef<platform::Map>();
    for (const auto& [key, value] : *m) (*out)[key] = _genDefaultValue(value);
    return Value(out);
  }
  if (const platform::List* l = schema.if_list()) {
    auto out = platform::MakeRef<platform::List>();
    out->reserve(l->size());
    // An array's schema list holds one element map, so its sample is a list with one element.
    for (const auto& value : *l) out->push_back(_genDefaultValue(value));
    return Value(out);
  }
  if (const std::string* s = schema.if_string()) {
    if (*s == "bool") return Value(platform::RandBool());
    if (*s == "time" || *s == "datetime") return Value(_randTime());
    if (*s == "string") return Value(_randString());
    // Float type names get a whole number too. A name such as "unknown" matches nothing here and
    // falls through to the text below.
    if (_isNumericType(*s)) return Value(1 + platform::RandIntN(100));
  }
  return Value(_randString());
}

platform::MapPtr GenerateTemplateJSON(const platform::Map& schema) {
  auto out = platform::MakeRef<platform::Map>();
  for (const auto& [key, value] : schema) (*out)[key] = _genDefaultValue(value);
  return out;
}

}  // namespace flowchart::flowchart
