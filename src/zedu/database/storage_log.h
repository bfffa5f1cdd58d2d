// The storage layer's two log outlets: lines every operator sees, and debug
// lines shown only when start-up debug logging is switched on.
#pragma once

#include <string_view>

namespace zedu::database {

// Writes one line through the program's standard logger.
void LogLine(std::string_view line);

// Writes one line only while debug logging is on.
void DebugLine(std::string_view line);

}  // namespace zedu::database
