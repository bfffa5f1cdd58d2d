/*
 * Checks that Debugf logs, and formats its arguments, only while Info is set. The formatter counts
 * through a pointer, which exposes formatting work done for a message that is then dropped.
 */
#include "logx/logx.h"

#include <gtest/gtest.h>

#include "platform/log.h"

namespace {

// Counts how often it is formatted.
struct Counted {
  int* count;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<int>::format(*c.count, ctx);
  }
};

namespace logx {
namespace {

TEST(LogxTest, DebugfOnlyWhenInfoIsSet) {
  platform::LogCapture capture;
  int formatted = 0;
  Info = false;
  Debugf("调试 {}", Counted{&formatted});
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(formatted, 0);

  Info = true;
  Debugf("调试 {}", Counted{&formatted});
  Debugf("already ends\n");
  Info = false;
  EXPECT_EQ(formatted, 1);
  // Both messages come back without a line end, whether or not the text brought its own.
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"调试 1", "already ends"}));
}

}  // namespace
}  // namespace logx
