#include "platform/trim_space.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(TrimSpaceTest, Cases) {
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {"", ""},
      {" \t\r\n\v\fa b\n", "a b"},
      {"\u00a0\u3000名字\u2003", "名字"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"x\xe3\x80", "x\xe3\x80"},  // a cut-off sequence at the end stays
      {"\x80 x \x80", "\x80 x \x80"},
      {"   ", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace platform
