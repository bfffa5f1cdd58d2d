#include "core/designer_hosts.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "platform/gofmt.h"
#include "platform/http.h"

namespace core {

namespace {

// Letters, digits, "-", "_" and ".", in labels that are not empty (so no
// final dot: the caller takes off the one a name may end with).
bool isHostName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.' ||
      name.find("..") != std::string_view::npos) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// The bytes a Host field may hold: those of host names, of IP literals with
// their brackets and colons, and of a port. Checked before the field is
// taken apart, so that no byte beyond them (a NUL, which would end an
// address early for inet_pton) reaches a parser.
bool isHostFieldByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':' || c == '[' || c == ']';
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A Host field taken apart: the name without its port and one trailing dot,
// or for an IPv6 literal the address in its brackets.
struct hostField {
  std::string name;
  bool ipv6 = false;
};

std::optional<hostField> parseHostField(std::string_view host) {
  hostField f;
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    f.name = std::string(host.substr(1, close - 1));
    f.ipv6 = true;
    host.remove_prefix(close + 1);
    if (!host.empty() && !host.starts_with(':')) return std::nullopt;
    port = host.empty() ? host : host.substr(1);
  } else {
    const size_t colon = host.find(':');
    f.name = std::string(host.substr(0, colon));
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
    if (f.name.ends_with('.')) f.name.pop_back();
  }
  if (!allDigits(port)) return std::nullopt;
  return f;
}

std::string machineHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// Whether `name` is "localhost" or a name under it.
bool isLocalhost(std::string_view name) {
  constexpr std::string_view kLocalhost = "localhost";
  if (name.size() > kLocalhost.size()) {
    if (name[name.size() - kLocalhost.size() - 1] != '.') return false;
    name.remove_prefix(name.size() - kLocalhost.size());
  }
  return platform::EqualFold(name, kLocalhost);
}

}  // namespace

DesignerHosts::DesignerHosts(std::vector<std::string> extra, std::string machine)
    : extra_(std::move(extra)), machine_(std::move(machine)) {}

platform::Result<std::vector<std::string>> DesignerHosts::ParseSetting(std::string_view setting) {
  std::vector<std::string> names;
  while (!setting.empty()) {
    const size_t end = setting.find_first_of(", \t");
    const std::string_view entry = setting.substr(0, end);
    if (!entry.empty()) {
      std::string_view name = entry;
      if (name.ends_with('.')) name.remove_suffix(1);
      if (!isHostName(name)) {
        return platform::Errorf("环境变量 {} 中的 {} 不是主机名（只写名字，不带协议、端口和路径）",
                                kAllowedHostsVariable, platform::Quote(entry));
      }
      names.emplace_back(name);
    }
    if (end == std::string_view::npos) break;
    setting.remove_prefix(end + 1);
  }
  return names;
}

platform::Result<DesignerHosts> DesignerHosts::FromEnvironment() {
  const char* setting = std::getenv(std::string(kAllowedHostsVariable).c_str());
  auto extra = ParseSetting(setting ? setting : "");
  if (!extra) return std::unexpected(extra.error());
  return DesignerHosts(std::move(*extra), machineHostName());
}

const DesignerHosts& DesignerHosts::Process() {
  static const DesignerHosts hosts = [] {
    auto fromEnvironment = FromEnvironment();
    return fromEnvironment ? std::move(*fromEnvironment) : DesignerHosts({}, machineHostName());
  }();
  return hosts;
}

bool DesignerHosts::Allows(std::string_view host) const {
  if (host.empty()) return true;
  if (!std::all_of(host.begin(), host.end(), isHostFieldByte)) return false;
  const std::optional<hostField> f = parseHostField(host);
  if (!f) return false;
  if (f->ipv6) {
    in6_addr v6;
    return ::inet_pton(AF_INET6, f->name.c_str(), &v6) == 1;
  }
  in_addr v4;
  if (::inet_pton(AF_INET, f->name.c_str(), &v4) == 1) return true;
  if (isLocalhost(f->name)) return true;
  if (!machine_.empty() && platform::EqualFold(f->name, machine_)) return true;
  return std::any_of(extra_.begin(), extra_.end(),
                     [&](const std::string& name) { return platform::EqualFold(f->name, name); });
}

}  // namespace core
