// Banner texts: plain and coloured forms, hyperlink detection, URL joining.
#include "ServiceStartInfoPrinter/banner.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceStartInfoPrinter/console_color.h"

namespace ServiceStartInfoPrinter {
namespace {

// Clears the hyperlink variables for one test and restores them afterwards;
// also restores the colour decision.
class BannerTest : public ::testing::Test {
 protected:
  // SetUp saves these in order and TearDown restores them by index, so saved_[i] belongs to
  // kVars[i]. A variable that the detection reads but this list lacks would leak in from the
  // terminal running the tests.
  static constexpr const char* kVars[] = {"HYPERLINK", "TERM_PROGRAM", "TERM", "VTE_VERSION", "WT_SESSION"};

  void SetUp() override {
    color_ = ColorEnabled();
    for (const char* v : kVars) {
      const char* old = std::getenv(v);
      // An unset variable is kept as nullopt, apart from one set to an empty string, so TearDown
      // can tell the two cases apart. The value is copied because the pointer from getenv may not
      // survive the unsetenv below.
      saved_.push_back(old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(v);
    }
  }
  void TearDown() override {
    SetColorEnabled(color_);
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) setenv(kVars[i], saved_[i]->c_str(), 1);
      else unsetenv(kVars[i]);
    }
  }

  bool color_ = false;
  std::vector<std::optional<std::string>> saved_;
};

// An empty host becomes localhost, and an empty path leaves the URL without a trailing slash.
TEST_F(BannerTest, PlainBannerWithoutTerminal) {
  SetColorEnabled(false);
  EXPECT_EQ(FormatInfo("", 8080, "", "2024-05-06 07:08:09"),
            "Dadared启动监听(2024-05-06 07:08:09)。监听端口: 8080\n"
            "├─使用其它端口： ./Dadared -p [端口号]\n"
            "└─管理界面，ctrl+点击：http://localhost:8080\n");
  EXPECT_EQ(FormatServiceStopped("商城", "shop"), "商城(shop) 已停止\n");
}

TEST_F(BannerTest, ColouredBannerWithHyperlinks) {
  SetColorEnabled(true);
  setenv("HYPERLINK", "1", 1);
  // The blanks around the host are trimmed before the URL is built. The link is opened by an OSC 8
  // sequence carrying the URL, holds the green text, and is closed by an OSC 8 sequence with an
  // empty URL.
  EXPECT_EQ(FormatInfo(" 10.0.0.5 ", 9090, "frame", "T"),
            "\x1b[96mDadared启动监听\x1b[0m\x1b[32m(T)\x1b[0m\x1b[96m。监听端口: 9090\x1b[0m\n"
            "├─使用其它端口： \x1b[32m./Dadared -p [端口号]\x1b[0m\n"
            "└─管理界面，ctrl+点击：\x1b]8;;http://10.0.0.5:9090/frame\x1b\\"
            "\x1b[32mhttp://10.0.0.5:9090/frame\x1b[0m\x1b]8;;\x1b\\\n");
  EXPECT_EQ(FormatServiceStopped("商城", "shop"), "\x1b[33m商城(shop)\x1b[0m\x1b[33m 已停止\x1b[0m\n");
}

// Colour and hyperlinks are decided separately: SetUp has cleared the variables, so the command
// line stays green while the URL gets neither a link nor a colour.
TEST_F(BannerTest, ManagementLinkStaysPlainWithoutHyperlinkSupport) {
  SetColorEnabled(true);
  const std::string text = FormatInfo("", 8080, "", "T");
  EXPECT_NE(text.find("├─使用其它端口： \x1b[32m./Dadared -p [端口号]\x1b[0m\n"), std::string::npos);
  EXPECT_NE(text.find("└─管理界面，ctrl+点击：http://localhost:8080\n"), std::string::npos);
}

TEST_F(BannerTest, ServiceBlock) {
  SetColorEnabled(false);
  // Names are printed raw but escaped in URLs. The %d must come out unchanged, "my shop" becomes
  // my%20shop, and in "a/../q?x" the ".." cancels "a" while the question mark becomes %3F.
  ServiceRunInfo info{"商 城%d", "my shop", {{"下单", "order"}, {"查询", "a/../q?x"}, {"内部", "in"}}};
  EXPECT_EQ(FormatService(info, "", 8080),
            "运行中的服务： 商 城%d(my shop) 接口数： 3\n"
            "├─接口 下单(order) ： http://localhost:8080/my%20shop/order\n"
            "├─接口 查询(a/../q?x) ： http://localhost:8080/my%20shop/q%3Fx\n"
            "└─接口 内部(in) ： http://localhost:8080/my%20shop/in\n");

  SetColorEnabled(true);
  // Without interfaces only the heading line is printed, with a count of 0.
  EXPECT_EQ(FormatService(ServiceRunInfo{"空", "empty", {}}, "", 1),
            "\x1b[96m运行中\x1b[0m\x1b[96m的服务：\x1b[0m\x1b[32m 空(empty)\x1b[0m\x1b[96m 接口数： 0\x1b[0m\n");
  // A single entry is also the last one, so it takes the closing branch directly after the
  // heading.
  const std::string one = FormatService(ServiceRunInfo{"一", "one", {{"甲", "a"}}}, "", 1);
  EXPECT_NE(one.find("\n└─接口 \x1b[96m甲(a)\x1b[0m ： http://localhost:1/one/a\n"), std::string::npos);
}

TEST_F(BannerTest, HyperlinkDetection) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    bool want;
  };
  const Case cases[] = {
      {"nothing", {}, false},
      {"HYPERLINK=1", {{"HYPERLINK", "1"}}, true},
      {"HYPERLINK=0 wins over vscode", {{"HYPERLINK", "0"}, {"TERM_PROGRAM", "vscode"}}, false},
      {"HYPERLINK=yes", {{"HYPERLINK", "yes"}, {"VTE_VERSION", "7000"}}, false},
      {"iTerm.app lower-cased", {{"TERM_PROGRAM", "iTerm.app"}}, true},
      {"vscode-insiders is not vscode", {{"TERM_PROGRAM", "vscode-insiders"}}, false},
      {"xterm-kitty contains kitty", {{"TERM", "xterm-kitty"}}, true},
      {"XTERM-KITTY is case-sensitive", {{"TERM", "XTERM-KITTY"}}, false},
      {"VTE_VERSION", {{"VTE_VERSION", "6003"}}, true},
      {"WT_SESSION", {{"WT_SESSION", "abc"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a clean set. A HYPERLINK=yes left by an earlier row would outweigh the
    // terminal variables of the rows after it.
    for (const char* v : kVars) unsetenv(v);
    for (auto [k, v] : c.env) setenv(k, v, 1);
    EXPECT_EQ(supportsHyperlinks(), c.want);
    // Without support the URL itself is returned and the label "T" is dropped.
    EXPECT_EQ(formatHyperlink("http://x", "T"), c.want ? "\x1b]8;;http://x\x1b\\T\x1b]8;;\x1b\\" : "http://x");
  }
}

TEST(JoinURL, Segments) {
  struct Case {
    std::vector<std::string_view> segments;
    std::string want;
  };
  // Surplus ".." segments stop at the host, a trailing slash is kept, UTF-8 bytes are
  // percent-encoded, and "a%20b" stays as it is instead of turning into a%2520b.
  const Case cases[] = {
      {{}, "http://localhost:8080"},
      {{"a", "b"}, "http://localhost:8080/a/b"},
      {{"..", ".."}, "http://localhost:8080"},
      {{"a", "b/"}, "http://localhost:8080/a/b/"},
      {{"服务", "x"}, "http://localhost:8080/%E6%9C%8D%E5%8A%A1/x"},
      {{"a%20b", "c"}, "http://localhost:8080/a%20b/c"},
      // A '%' that does not decode fails the join: no URL at all.
      {{"a%zz", "c"}, ""},
      {{"shop", "50%"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JoinURL("localhost", 8080, c.segments), c.want);
  }
  // A host with a blank also yields no URL, however valid the segment.
  EXPECT_EQ(JoinURL("bad host", 1, {"a"}), "");
}

}  // namespace
}  // namespace ServiceStartInfoPrinter
