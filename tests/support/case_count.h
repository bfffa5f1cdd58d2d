// Generated-case tests run a smaller sample by default, so that the suite
// stays quick on a small or busy machine; DADARED_FULL_CASES=1 runs the
// full count (before a release, or when changing the code they cover).
#pragma once

#include <cstdlib>
#include <string_view>

namespace test_support {

// `full` when DADARED_FULL_CASES is set to anything but "" or "0", else
// `quick`.
inline int CaseCount(int quick, int full) {
  const char* v = std::getenv("DADARED_FULL_CASES");
  const bool all = v != nullptr && std::string_view(v) != "" && std::string_view(v) != "0";
  return all ? full : quick;
}

}  // namespace test_support
