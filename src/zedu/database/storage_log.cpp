#include "zedu/database/storage_log.h"

#include "platform/log.h"

namespace zedu::database {

void LogLine(std::string_view line) { platform::LogLine(line); }

// Debug lines wait for the program's debug switch; until it is wired in they
// are not written.
void DebugLine(std::string_view) {}

}  // namespace zedu::database
