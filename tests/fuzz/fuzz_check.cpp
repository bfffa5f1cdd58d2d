/*
 * Replaces the platform log's output with a function that discards each message.
 */
#include "fuzz_check.h"

#include "platform/log.h"

namespace fuzz {

void MuteLog() {
  if (!getenv("FUZZ_LOG")) platform::SetLogOutput([](std::string_view) {});
}

}  // namespace fuzz
