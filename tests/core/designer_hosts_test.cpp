// Which Host fields the designer answers to, and the setting that names
// further host names.
#include "core/designer_hosts.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::string_view_literals;

TEST(DesignerHosts, AnswersItsOwnNamesOnly) {
  const DesignerHosts hosts({"designer.example.com", "Proxy.LAN"}, "BuildBox");
  struct Case {
    std::string_view host;
    bool allowed;
  };
  const Case cases[] = {
      {"", true},  // no Host: HTTP/1.0, never a browser
      {"localhost", true},
      {"LocalHost:8080", true},
      {"localhost.:8080", true},
      {"app.localhost:8080", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"192.168.1.20:80", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[fe80::1]:8080", true},
      {"[::ffff:127.0.0.1]:8080", true},
      {"buildbox", true},
      {"BUILDBOX:8080", true},
      {"designer.example.com", true},
      {"designer.example.com.:443", true},
      {"proxy.lan:8080", true},
      // A name that resolves here is not enough: rebinding.
      {"rebind.example", false},
      {"rebind.example:8080", false},
      {"localhost.rebind.example:8080", false},
      {"127.0.0.1.nip.io", false},
      {"buildbox.rebind.example", false},
      {"designer.example.com.evil", false},
      {"example.com", false},
      {"127.1", false},  // not dotted decimal: a name
      // Malformed.
      {"::1", false},
      {"[::1", false},
      {"[::1]8080", false},
      {"[not-an-address]", false},
      {"[fe80::1%25eth0]", false},
      {"localhost:80a", false},
      {"localhost:8080:1", false},
      {":8080", false},
      // A byte no host name or address holds, wherever it stands: an
      // address parser must never read only the part before it.
      {"127.0.0.1\0.evil.com"sv, false},
      {"127.0.0.1\0"sv, false},
      {"[::1\0x]"sv, false},
      {"[::1]\0:80"sv, false},
      {"localhost\0.evil.com"sv, false},
      {"a b.localhost", false},
      {"app/x.localhost", false},
      {"127.0.0.1%2e", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(hosts.Allows(c.host), c.allowed);
  }
  // Without a machine name only the fixed ones.
  EXPECT_FALSE(DesignerHosts({}, "").Allows("buildbox"));
  EXPECT_TRUE(DesignerHosts({}, "").Allows("localhost"));
}

TEST(DesignerHosts, TheSettingListsPlainHostNames) {
  using Names = std::vector<std::string>;
  auto names = DesignerHosts::ParseSetting(" designer.example.com, proxy.lan\tother.\t,,");
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (Names{"designer.example.com", "proxy.lan", "other"}));
  EXPECT_EQ(*DesignerHosts::ParseSetting(""), Names{});

  for (const char* bad : {"http://designer.example.com", "designer.example.com:8080", "designer.example.com/x",
                          "[::1]", ".example.com", "a..b", "*.example.com", "proxy.example.org..", "."}) {
    SCOPED_TRACE(bad);
    auto refused = DesignerHosts::ParseSetting(std::string("ok.example,") + bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              std::string("环境变量 DADARED_ALLOWED_HOSTS 中的 \"") + bad + "\" 不是主机名（只写名字，不带协议、端口和路径）");
  }
}

}  // namespace
}  // namespace core
