#include "plugin/server/command_line.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace plugin::server {
namespace {

constexpr std::string_view kInfoUsage = "输出启动过程信息日志";
constexpr std::string_view kPortUsage = "指定 HTTP 监听端口号（默认 8080）";
constexpr int64_t kMaxPort = 65535;
constexpr std::string_view kOutOfRange = "value out of range";

std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// A signed decimal, hexadecimal (0x), octal (0o or a leading 0) or binary
// (0b) integer that fits in 64 bits; the error text is empty on success.
std::string parseInt(std::string_view s, int64_t& out) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.size() > 1 && digits[0] == '0') {
    const char p = digits[1];
    if (p == 'x' || p == 'X') base = 16, digits.remove_prefix(2);
    else if (p == 'o' || p == 'O') base = 8, digits.remove_prefix(2);
    else if (p == 'b' || p == 'B') base = 2, digits.remove_prefix(2);
    else base = 8, digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return "parse error";
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (end != digits.data() + digits.size()) return "parse error";
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) return std::string(kOutOfRange);
  if (ec != std::errc()) return "parse error";
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return {};
}

CommandLine fail(std::string_view program, std::string text) {
  CommandLine r;
  r.exit = true;
  r.exitCode = 2;
  r.message = text + "\n" + Usage(program);
  return r;
}

// Not a wrong command line but a server that cannot start: one line, with
// the status of a wrong command line all the same.
CommandLine startFailure(std::string_view why) {
  CommandLine r;
  r.exit = true;
  r.exitCode = 2;
  r.startFailure = true;
  r.message = fmt::format("Dadared 启动失败：{}", why);
  return r;
}

}  // namespace

std::string Usage(std::string_view program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -i\t{}\n"
      "  -info\n"
      "    \t{}\n"
      "  -p int\n"
      "    \t{}\n",
      program, kInfoUsage, kInfoUsage, kPortUsage);
}

CommandLine ParseCommandLine(std::string_view program, const std::vector<std::string_view>& args) {
  CommandLine r;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends the flags
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(program, fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    if (name == "i" || name == "info") {
      if (!value) {
        r.options.info = true;
        continue;
      }
      const auto b = parseBool(*value);
      if (!b) return fail(program, fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      r.options.info = *b;
    } else if (name == "p") {
      if (!value) {
        if (i + 1 >= args.size()) return fail(program, "flag needs an argument: -p");
        value = args[++i];
      }
      int64_t port = 0;
      const std::string err = parseInt(*value, port);
      // A number above the last port (one past 64 bits too) is a port no
      // machine can listen on: the server does not start, and says so as it
      // says any other reason it cannot start. Below 1 means the default port.
      if ((err.empty() && port > kMaxPort) || (err == kOutOfRange && (*value)[0] != '-')) {
        return startFailure(fmt::format("端口 {} 超出范围，端口号最大为 {}", *value, kMaxPort));
      }
      if (!err.empty()) return fail(program, fmt::format("invalid value \"{}\" for flag -p: {}", *value, err));
      r.options.port = port;
    } else if (name == "h" || name == "help") {
      r.exit = true;
      r.exitCode = 0;
      r.message = Usage(program);
      return r;
    } else {
      return fail(program, fmt::format("flag provided but not defined: -{}", name));
    }
  }
  return r;
}

}  // namespace plugin::server
