// The host names the designer answers to.
//
// The designer has no login: it relies on being reached only from a trusted
// network, and on a browser refusing a page of another site what that page
// sends to it. A page of another site can get around the browser's check by
// having its own host name resolve to this server (DNS rebinding): its
// requests then carry that name as Host and Origin alike. So the designer,
// step-run and plug-in APIs and the console's pages answer only requests
// whose Host names this server:
//   - "localhost" and every name under ".localhost" (never resolved by DNS);
//   - any IP literal: IPv4 dotted decimal, or IPv6 in brackets;
//   - the machine's own host name (gethostname);
//   - the names listed in the environment variable DADARED_ALLOWED_HOSTS
//     (separated by commas or blanks), for a reverse proxy or a DNS name.
// Any port; letter case and one trailing dot do not count. A field holding
// any other byte than those of a host name, an IP literal and a port is
// refused before it is read. A request
// without Host (HTTP/1.0) is answered: no browser sends one. Published
// endpoints answer every host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace core {

// The environment variable that names further host names.
inline constexpr std::string_view kAllowedHostsVariable = "DADARED_ALLOWED_HOSTS";

class DesignerHosts {
 public:
  DesignerHosts(std::vector<std::string> extra, std::string machine);

  // The further names of a DADARED_ALLOWED_HOSTS value; an error naming
  // the first entry that is not a plain host name (a port, a scheme or a
  // path with it, say).
  static platform::Result<std::vector<std::string>> ParseSetting(std::string_view setting);
  // From the environment and gethostname; the error of ParseSetting.
  static platform::Result<DesignerHosts> FromEnvironment();
  // The process's, read once; without the further names when the variable
  // is malformed (start-up refuses to run then, see main).
  static const DesignerHosts& Process();

  // Whether a request whose Host field is `host` may reach the designer.
  bool Allows(std::string_view host) const;

 private:
  std::vector<std::string> extra_;
  std::string machine_;  // "" when unknown
};

}  // namespace core
