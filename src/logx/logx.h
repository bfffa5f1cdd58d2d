// The one debug-log switch of the program. Debug lines are written only when
// start-up was given -i or -info; otherwise nothing is formatted at all.
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace logx {

// False at start; start-up sets it for -i / -info before any request is
// served, and nothing else writes it.
inline std::atomic<bool> Info{false};

// Writes one line through the process logger.
void debugLine(std::string line);

// When Info is set, formats the values and writes one line through the
// process logger (standard error, date and time prefix, a line feed added
// when the text lacks one). When it is not set, does nothing.
template <class... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (!Info.load(std::memory_order_relaxed)) return;
  debugLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace logx
