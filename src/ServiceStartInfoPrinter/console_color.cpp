/*
 * Wraps text in SGR colour sequences when one process-wide atomic flag is on, and returns it
 * unchanged otherwise.
 */
#include "ServiceStartInfoPrinter/console_color.h"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

namespace ServiceStartInfoPrinter {
namespace {

// The terminal check runs once, on first use; SetColorEnabled then overwrites its result.
std::atomic<bool>& colorFlag() {
  static std::atomic<bool> enabled{isatty(STDOUT_FILENO) == 1};
  return enabled;
}

// The closing sequence resets every attribute, so colouring text that already holds coloured parts
// ends the outer colour early.
std::string wrap(int sgr, std::string_view text) {
  if (!ColorEnabled()) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", sgr, text);
}

}  // namespace

bool ColorEnabled() { return colorFlag().load(std::memory_order_relaxed); }
void SetColorEnabled(bool enabled) { colorFlag().store(enabled, std::memory_order_relaxed); }

std::string yellow(std::string_view text) { return wrap(33, text); }
std::string green(std::string_view text) { return wrap(32, text); }
std::string cyan(std::string_view text) { return wrap(96, text); }

}  // namespace ServiceStartInfoPrinter
