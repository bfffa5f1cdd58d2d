// Tests of the process logger: line form, line feeds, threads, fatal exit.
#include "platform/log.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

TEST(LogTest, LineFormAndLineFeeds) {
  LogCapture capture;
  // The last argument is itself "{}" and must reach the line as plain text, not as another
  // placeholder.
  Logf("[启动] 端口 {} {}", 8080, "{}");
  LogLine("ends in a line feed\n");
  LogLine("two\nlines");
  LogLine("");
  EXPECT_THAT(capture.text(), MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[启动\\] 端口 8080 \\{\\}\n.*"));
  // Four calls give five messages: a final line feed adds no empty line, an inner one splits the
  // text in two, and an empty text still counts as a line.
  EXPECT_THAT(capture.messages(), ElementsAre("[启动] 端口 8080 {}", "ends in a line feed", "two", "lines", ""));
}

TEST(LogTest, ConcurrentLinesDoNotInterleave) {
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) Logf("thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 400u);
  for (const auto& m : messages) EXPECT_THAT(m, MatchesRegex("thread [0-3] line [0-9]+"));
}

TEST(LogDeathTest, FatalfLogsAndExitsWithStatusOne) {
  // EXPECT_EXIT runs the call in a child process and matches the pattern against its stderr, so
  // the exit does not end the test program.
  EXPECT_EXIT(Fatalf("打开数据库失败：{}", "disk full"), ::testing::ExitedWithCode(1),
              "[0-9/]+ [0-9:]+ 打开数据库失败：disk full");
}

}  // namespace
}  // namespace platform
