// What the fuzz targets share: how a broken rule is reported (a message on
// stderr, then abort, so that the fuzzer and the replay both stop on it) and
// the debug switch (FUZZ_DEBUG=1 prints what each step of a target did).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace fuzz {

[[noreturn]] inline void Fail(std::string_view target, std::string_view what, std::string_view detail) {
  fprintf(stderr, "%.*s: %.*s\n  %.*s\n", static_cast<int>(target.size()), target.data(),
          static_cast<int>(what.size()), what.data(), static_cast<int>(detail.size()), detail.data());
  abort();
}

inline bool Debug() {
  static const bool on = getenv("FUZZ_DEBUG") != nullptr;
  return on;
}

// Splits "<first>\0<second>": a target's main input, optionally followed by
// a NUL byte and a request body (`fallback` when there is none).
inline std::pair<std::string_view, std::string_view> SplitAtNul(std::string_view in, std::string_view fallback) {
  if (auto nul = in.find('\0'); nul != std::string_view::npos) return {in.substr(0, nul), in.substr(nul + 1)};
  return {in, fallback};
}

// Mutes the server's log unless FUZZ_LOG is set: refusals are logged, and
// the fuzzer's own output stays readable.
void MuteLog();

}  // namespace fuzz
