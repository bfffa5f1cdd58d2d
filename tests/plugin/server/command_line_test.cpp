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
      {{"-p", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -p: value out of range", 2},
      // No port is above 65535: a wrong command line, like any other (it
      // once ended with the status of a port that cannot be listened on).
      {{"-p", "65536"}, "invalid value \"65536\" for flag -p: port out of range (at most 65535)", 2},
      {{"-p=99999"}, "invalid value \"99999\" for flag -p: port out of range (at most 65535)", 2},
      {{"-info=yes"}, "invalid boolean value \"yes\" for -info: parse error", 2},
      {{"---p"}, "bad flag syntax: ---p", 2},
      {{"-h"}, "Usage of dadared:", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CommandLine r = ParseCommandLine("dadared", c.args);
    ASSERT_TRUE(r.exit);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.message.substr(0, r.message.find('\n')), c.firstLine);
    EXPECT_NE(r.message.find("  -p int\n    \t指定 HTTP 监听端口号（默认 8080）\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace plugin::server
