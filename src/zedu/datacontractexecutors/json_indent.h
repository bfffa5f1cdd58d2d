// Indented JSON for the configuration views of the data operations.
#pragma once

#include <string>
#include <string_view>

namespace zedu::datacontractexecutors {

// Re-writes compact JSON text with each member and element on its own line,
// indented by two spaces per level, and ": " after each key; empty objects
// and lists stay "{}" and "[]". The text must be valid JSON.
std::string IndentJson(std::string_view compact);

}  // namespace zedu::datacontractexecutors
