// The program's command line: -p (port), -i and -info (start-up debug lines).
//
// Parsing follows the flag conventions users of such servers know: a flag
// starts with one or two dashes; a value follows after "=" or as the next
// argument ("-p 9090", "-p=9090", "--p 9090"); boolean flags take a value
// only after "=" ("-info=false"); "--" or the first argument that is not a
// flag ends the flags. Names must match exactly (no prefixes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plugin::server {

struct Options {
  int64_t port = 0;   // -p; below 1 means the default port, never above 65535
  bool info = false;  // -i / -info
};

// What parsing decided. When `exit` is set the program prints `message` on
// standard error and ends with `exitCode` (0 for an explicit -h/-help). A
// port above 65535 is a `startFailure`: `message` is then the one line
// "Dadared 启动失败：…", written as the log line of any other start failure.
struct CommandLine {
  Options options;
  bool exit = false;
  int exitCode = 0;
  bool startFailure = false;
  std::string message;
};

// Parses the arguments after the program name; `program` names the program
// in the usage text.
CommandLine ParseCommandLine(std::string_view program, const std::vector<std::string_view>& args);

// The usage text listing the three flags.
std::string Usage(std::string_view program);

}  // namespace plugin::server
