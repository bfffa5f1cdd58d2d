// Command-line flags: the accepted forms, and the refusals that end the program.
#include "plugin/server/command_line.h"

#include <gtest/gtest.h>

namespace plugin::server {
namespace {

TEST(CommandLine, AcceptedForms) {
  struct Case {
    std::vector<std::string_view> args;
    int64_t port;
    bool info;
  };
  const Case cases[] = {
      {{}, 0, false},
      {{"-p", "9090"}, 9090, false},
      {{"-p=9090"}, 9090, false},
      {{"--p", "9090"}, 9090, false},
      {{"--p=9090", "-i"}, 9090, true},
      {{"-info"}, 0, true},
      {{"--info"}, 0, true},
      {{"-i", "-info=false"}, 0, false},
      {{"-i=0"}, 0, false},
      {{"-p", "65535"}, 65535, false},
      {{"-p", "-5"}, -5, false},  // below 1: the default port
      {{"-p", "0x1F90"}, 8080, false},
      {{"-p", "8080", "extra", "-i"}, 8080, false},  // flags end at the first plain argument
      {{"9090", "-p", "9091"}, 0, false},            // so a port without its -p is no port
      {{"--", "-i"}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CommandLine r = ParseCommandLine("dadared", c.args);
    ASSERT_FALSE(r.exit) << r.message;
    EXPECT_EQ(r.options.port, c.port);
    EXPECT_EQ(r.options.info, c.info);
  }
}

TEST(CommandLine, Refusals) {
  struct Case {
    std::vector<std::string_view> args;
    std::string firstLine;
    int exitCode;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x", 2},
      {{"-in"}, "flag provided but not defined: -in", 2},
      {{"-p"}, "flag needs an argument: -p", 2},
      {{"-p", "abc"}, "invalid value \"abc\" for flag -p: parse error", 2},
      {{"-p", "-99999999999999999999"}, "invalid value \"-99999999999999999999\" for flag -p: value out of range", 2},
      {{"-p", "70000x"}, "invalid value \"70000x\" for flag -p: parse error", 2},
      {{"-info=yes"}, "invalid boolean value \"yes\" for -info: parse error", 2},
      {{"---p"}, "bad flag syntax: ---p", 2},
      {{"-h"}, "Usage of dadared:", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CommandLine r = ParseCommandLine("dadared", c.args);
    ASSERT_TRUE(r.exit);
    EXPECT_FALSE(r.startFailure);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.message.substr(0, r.message.find('\n')), c.firstLine);
    EXPECT_NE(r.message.find("  -p int\n    \t指定 HTTP 监听端口号（默认 8080）\n"), std::string::npos);
  }
}

// A port above 65535 is no wrong command line but a server that cannot
// start: one line that says so, with no usage, and the status 2 all the same
// (the refusals above are what the flag parser says).
TEST(CommandLine, APortAboveTheLastOneIsAStartFailure) {
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-p", "70000"}, "Dadared 启动失败：端口 70000 超出范围，端口号最大为 65535"},
      {{"-p", "65536"}, "Dadared 启动失败：端口 65536 超出范围，端口号最大为 65535"},
      {{"-p=99999"}, "Dadared 启动失败：端口 99999 超出范围，端口号最大为 65535"},
      {{"--p", "0x11170", "-i"}, "Dadared 启动失败：端口 0x11170 超出范围，端口号最大为 65535"},
      {{"-p", "99999999999999999999"}, "Dadared 启动失败：端口 99999999999999999999 超出范围，端口号最大为 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CommandLine r = ParseCommandLine("dadared", c.args);
    ASSERT_TRUE(r.exit);
    EXPECT_TRUE(r.startFailure);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.message, c.message);
  }
}

}  // namespace
}  // namespace plugin::server
