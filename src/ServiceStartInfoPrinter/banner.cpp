/*
 * Builds the console text for the start-up banner, a running service and a stopped one, and writes
 * it to standard output. Each Print function hands its arguments to the matching Format function
 * and passes the finished string to one write-and-flush helper, so the formatting can be called
 * without output. URLs go through normalizeHost, then JoinURL, then formatHyperlink. No state is
 * kept here, but the result depends on the environment, read for each link, and on the
 * process-wide colour switch.
 */
#include "ServiceStartInfoPrinter/banner.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "ServiceStartInfoPrinter/console_color.h"
#include "platform/http.h"
#include "platform/time.h"
#include "platform/trim_space.h"

namespace ServiceStartInfoPrinter {
namespace {

constexpr std::string_view kExecutableName = "Dadared";

// Folds ASCII letters only, whatever the locale; bytes of multi-byte characters pass through
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether an already-encoded path may be written as it is.
bool validEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    // The listed punctuation is accepted outright, and ShouldEscapeInPath decides the rest. A '%'
    // passes without a look at its two digits, so callers must have unescaped the text
    // successfully first, as JoinURL does.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (platform::ShouldEscapeInPath(c)) return false;
    }
  }
  return true;
}

// Refuses blanks, control characters and the characters that would end the host part of a URL or
// turn it into user info. The unsigned type matters: as negative chars, bytes from 0x80 up would
// fall under the 0x20 test and be refused. An empty host passes.
bool hostUsable(std::string_view host) {
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@') return false;
  }
  return true;
}

std::string nowText() { return platform::FormatTimeText(platform::Now()); }

void writeOut(const std::string& text) {
  // The length comes from the string, so a '%' in a name is plain text here. Without the flush,
  // lines could sit in the buffer when stdout is a pipe or a file.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string JoinURL(std::string_view host, int64_t port, const std::vector<std::string_view>& segments) {
  if (!hostUsable(host)) return {};
  std::string base = fmt::format("http://{}:{}", host, port);
  if (segments.empty()) return base;

  // The segments are joined as already-escaped path text below the (empty)
  // path of the base, as a URL library's path join does.
  std::string joined = "/";
  // Empty segments are skipped, and the doubled leading slash is left for CleanPath to collapse:
  // "svc" and "itf" give "//svc/itf", then "/svc/itf", and substr(1) leaves "svc/itf".
  for (std::string_view s : segments) {
    if (s.empty()) continue;
    joined.push_back('/');
    joined.append(s);
  }
  std::string p = platform::CleanPath(joined).substr(1);
  // Cleaning drops a trailing slash, so it is put back when the last segment was written with one.
  if (segments.back().ends_with('/') && !p.ends_with('/')) p.push_back('/');

  const auto path = platform::UnescapePath(p);
  if (!path) return {};  // a broken escape fails the join
  // The path is decoded and encoded again to compare both spellings. "a%2Fb" stays as written,
  // since decoding it to "a/b" would add a segment, while "a b" is not a valid encoded form and
  // becomes "a%20b".
  const std::string escaped = platform::EscapePath(*path);
  // An encoded form that decodes to the same path is kept as it was written.
  const std::string& encoded = escaped != p && validEncodedPath(p) ? p : escaped;
  // Reached when all segments were empty or cancelled out, as with a single "" segment; the base
  // is returned without a slash.
  if (encoded.empty()) return base;
  if (!encoded.starts_with('/')) base.push_back('/');
  return base + encoded;
}

std::string normalizeHost(std::string_view addr) {
  const std::string_view host = platform::TrimSpace(addr);
  if (host.empty()) return "localhost";
  return std::string(host);
}

bool supportsHyperlinks() {
  auto env = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view();
  };
  // A non-empty HYPERLINK settles the answer alone: "1" turns links on, and any other value, even
  // "true", turns them off.
  if (const std::string_view h = env("HYPERLINK"); !h.empty()) return h == "1";

  const std::string program = lower(env("TERM_PROGRAM"));
  for (std::string_view known : {"vscode", "iterm.app", "hyper", "wezterm", "warp", "tabby",
                                 "terminus", "windows-terminal"}) {
    if (program == known) return true;
  }
  // TERM is searched for a substring, unlike the exact match above, so "xterm-kitty" counts as
  // kitty.
  const std::string_view term = env("TERM");
  for (std::string_view known : {"kitty", "wezterm", "alacritty"}) {
    if (term.find(known) != std::string_view::npos) return true;
  }
  return !env("VTE_VERSION").empty() || !env("WT_SESSION").empty();
}

std::string formatHyperlink(std::string_view url, std::string_view text) {
  // The fallback returns the URL and drops the text, so colour the caller put into the text is
  // lost as well.
  if (!supportsHyperlinks()) return std::string(url);
  return fmt::format("\x1b]8;;{}\x1b\\{}\x1b]8;;\x1b\\", url, text);
}

std::string FormatInfo(std::string_view addr, int64_t port, std::string_view modalName,
                       std::string_view timeText) {
  const std::string host = normalizeHost(addr);
  // Without a modal name the link is the bare base; an empty addr with port 8080 and name "design"
  // gives localhost:8080/design under http. A host that JoinURL refuses leaves the link empty, and
  // the banner is still produced.
  std::string link = modalName.empty() ? JoinURL(host, port, {}) : JoinURL(host, port, {modalName});
  std::string out;
  out += fmt::format("{}{}{}\n", cyan(fmt::format("{}启动监听", kExecutableName)),
                     green(fmt::format("({})", timeText)), cyan(fmt::format("。监听端口: {}", port)));
  out += fmt::format("├─使用其它端口： {}\n", green(fmt::format("./{} -p [端口号]", kExecutableName)));
  out += fmt::format("└─管理界面，ctrl+点击：{}\n", formatHyperlink(link, green(link)));
  return out;
}

std::string FormatService(const ServiceRunInfo& info, std::string_view addr, int64_t port) {
  const std::string host = normalizeHost(addr);
  std::string out = fmt::format(
      "{}{}{}{}\n", cyan("运行中"), cyan("的服务："),
      green(fmt::format(" {}({})", info.ServiceName, info.ServiceEName)),
      cyan(fmt::format(" 接口数： {}", info.InterfaceInfos.size())));
  for (size_t i = 0; i < info.InterfaceInfos.size(); ++i) {
    const InterfaceInfo& itf = info.InterfaceInfos[i];
    const std::string url = JoinURL(host, port, {info.ServiceEName, itf.InterfaceEName});
    // The last interface closes the tree with a corner, the ones before it get a branch. A service
    // without interfaces yields the header alone, with a count of 0.
    out += i + 1 == info.InterfaceInfos.size() ? "└─" : "├─";
    out += fmt::format("接口 {} ： {}\n", cyan(fmt::format("{}({})", itf.InterfaceCName, itf.InterfaceEName)),
                       formatHyperlink(url, green(url)));
  }
  return out;
}

std::string FormatServiceStopped(std::string_view serviceName, std::string_view serviceEName) {
  return fmt::format("{}{}\n", yellow(fmt::format("{}({})", serviceName, serviceEName)), yellow(" 已停止"));
}

// The clock is read here and passed in as text, which keeps FormatInfo free of the current time.
void PrintInfo(std::string_view addr, int64_t port, std::string_view modalName) {
  writeOut(FormatInfo(addr, port, modalName, nowText()));
}

void PrintService(const ServiceRunInfo& info, std::string_view addr, int64_t port) {
  writeOut(FormatService(info, addr, port));
}

void PrintServiceStopped(std::string_view serviceName, std::string_view serviceEName) {
  writeOut(FormatServiceStopped(serviceName, serviceEName));
}

}  // namespace ServiceStartInfoPrinter
