#include "ServiceStartInfoPrinter/banner.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "ServiceStartInfoPrinter/console_color.h"
#include "platform/time.h"

namespace ServiceStartInfoPrinter {
namespace {

constexpr std::string_view kExecutableName = "Dadared";

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether a byte must be percent-encoded inside a URL path.
bool shouldEscapeInPath(unsigned char c) {
  if (isAlnum(c)) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return false;
    default:
      return true;
  }
}

std::string escapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (shouldEscapeInPath(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Percent-decodes a path; false when a "%" is not followed by two hex digits.
bool unescapePath(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c != '%') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    i += 2;
  }
  return true;
}

// Whether an already-encoded path may be written as it is.
bool validEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscapeInPath(c)) return false;
    }
  }
  return true;
}

// The shortest equivalent of a rooted slash-separated path: repeated slashes
// folded, "." dropped, ".." resolved (never above the root), no trailing "/".
std::string cleanRootedPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out;
}

bool hostUsable(std::string_view host) {
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@') return false;
  }
  return true;
}

std::string nowText() { return platform::FormatTimeText(platform::Now()); }

void writeOut(const std::string& text) {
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
  for (std::string_view s : segments) {
    if (s.empty()) continue;
    joined.push_back('/');
    joined.append(s);
  }
  std::string p = cleanRootedPath(joined).substr(1);
  if (segments.back().ends_with('/') && !p.ends_with('/')) p.push_back('/');

  std::string path;
  if (!unescapePath(p, path)) return base;  // a broken escape leaves the base path
  const std::string escaped = escapePath(path);
  std::string encoded = escaped;
  if (escaped != p && validEncodedPath(p)) {
    std::string check;
    if (unescapePath(p, check) && check == path) encoded = p;
  }
  if (encoded.empty()) return base;
  if (!encoded.starts_with('/')) base.push_back('/');
  return base + encoded;
}

std::string normalizeHost(std::string_view addr) {
  const std::string_view host = trimSpace(addr);
  if (host.empty()) return "localhost";
  return std::string(host);
}

bool supportsHyperlinks() {
  auto env = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view();
  };
  if (const std::string_view h = env("HYPERLINK"); !h.empty()) return h == "1";

  const std::string program = lower(env("TERM_PROGRAM"));
  for (std::string_view known : {"vscode", "iterm.app", "hyper", "wezterm", "warp", "tabby",
                                 "terminus", "windows-terminal"}) {
    if (program == known) return true;
  }
  const std::string_view term = env("TERM");
  for (std::string_view known : {"kitty", "wezterm", "alacritty"}) {
    if (term.find(known) != std::string_view::npos) return true;
  }
  return !env("VTE_VERSION").empty() || !env("WT_SESSION").empty();
}

std::string formatHyperlink(std::string_view url, std::string_view text) {
  if (!supportsHyperlinks()) return std::string(url);
  return fmt::format("\x1b]8;;{}\x1b\\{}\x1b]8;;\x1b\\", url, text);
}

std::string FormatInfo(std::string_view addr, int64_t port, std::string_view modalName,
                       std::string_view timeText) {
  const std::string host = normalizeHost(addr);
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
    out += i + 1 == info.InterfaceInfos.size() ? "└─" : "├─";
    out += fmt::format("接口 {} ： {}\n", cyan(fmt::format("{}({})", itf.InterfaceCName, itf.InterfaceEName)),
                       formatHyperlink(url, green(url)));
  }
  return out;
}

std::string FormatServiceStopped(std::string_view serviceName, std::string_view serviceEName) {
  return fmt::format("{}{}\n", yellow(fmt::format("{}({})", serviceName, serviceEName)), yellow(" 已停止"));
}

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
