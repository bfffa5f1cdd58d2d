// Serving the console (index page with window.__FRAME_CONFIG__, deep links,
// escaped paths, the file server's own answers), the sidebar menu, system
// information, and the refusal of cross-site requests and foreign host names
// to the design-side APIs.
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/designer_api.h"
#include "fake_plugins.h"
#include "platform/log.h"
#include "plugin/frameplugin/frame/frame_plugin.h"
#include "plugincontract/sidebar_contributor.h"
#include "route_client.h"

namespace core {
namespace {

using testing::Call;
using testing::Core;
using testing::ExpectJSON;
using testing::ExpectJSONError;
using testing::ExpectPlainError;
using testing::FakeAPI;
using testing::FakeComponentPlugin;
using testing::HeaderList;

// Each test builds its own core with Core::Make, always with the frame plug-in added by withFrame,
// and drives it in process through the root handler. Get sends plain requests by raw target, while
// Call also carries a body and, in the cross-site test, the browser headers. Assertions compare
// status, headers and body text; a few calls go straight to frameConfigJSON and
// collectSidebarItems. The script text below is matched byte for byte, so a change in key order or
// spacing breaks the page test, and its presence or absence tells whether the console's page was
// served.
const std::string kConfigScript =
    R"(<script>window.__FRAME_CONFIG__={"apiBase":"/frame/api","basePath":"/frame","frameName":"frame",)"
    R"("pluginsBase":"/frame/_plugins"}</script>)";

// The tree holds index.html and nothing else, so a plug-in using it answers its root with 200
// while app.js and icon.svg stay missing.
constexpr platform::EmbeddedFile kPageFiles[] = {{"index.html", "<p>page</p>", "text/html; charset=utf-8"}};

// A component plug-in with a sidebar item and (optionally) a page.
class NavPlugin : public FakeComponentPlugin, public plugincontract::sidebarContributor {
 public:
  NavPlugin(std::string name, std::string label, bool pages, int64_t order)
      : FakeComponentPlugin(std::move(name), 0), label_(std::move(label)), pages_(pages), order_(order) {}
  // Having no pages is a successful result holding nullopt, not an error; the outer Result is the
  // place for failures.
  platform::Result<std::optional<platform::EmbeddedDir>> SPAFS() const override {
    if (!pages_) return std::nullopt;
    return std::optional<platform::EmbeddedDir>(platform::EmbeddedDir(kPageFiles));
  }
  std::string NavGroup() const override { return "核心功能"; }
  std::string NavIcon() const override { return "📊"; }
  std::string NavLabel() const override { return label_; }
  int64_t NavOrder() const override { return order_; }

 private:
  std::string label_;
  bool pages_;
  int64_t order_;
};

// Takes the list by value so it can append; the frame plug-in ends up after the test's own
// plug-ins.
PluginList withFrame(PluginList more = {}) {
  more.push_back(std::make_shared<plugin::frameplugin::frame::framePlugin>());
  return more;
}

platform::Response Get(Core& c, const std::string& target) { return c.Serve("GET", target); }

TEST(ConsoleRoutes, IndexPageCarriesTheConfiguration) {
  Core c = Core::Make(false, withFrame());
  // Pins the generator's output on its own: compact, with the keys in alphabetical order, the same
  // text that kConfigScript wraps.
  EXPECT_EQ(frameConfigJSON("frame"),
            R"({"apiBase":"/frame/api","basePath":"/frame","frameName":"frame","pluginsBase":"/frame/_plugins"})");
  struct Case {
    const char* method;
    const char* target;
  };
  // Unknown API routes, and a GET on an API path, get the page with status 200 rather than 404 or
  // 405, so a mistyped API call shows up as HTML.
  const Case indexCases[] = {{"GET", "/frame/"},
                             {"GET", "/frame/apps/42"},
                             {"POST", "/frame/api/no-such-route"},
                             {"GET", "/frame/api/application/list"},
                             // Escaped slashes and dots: served as the clean path.
                             {"GET", "/frame/admin%2f..%2f..%2f"},
                             {"GET", "/frame/%2E%2E/"},
                             {"GET", "/frame/apps%2f..%2f..%2fapps/42"}};
  for (const Case& k : indexCases) {
    SCOPED_TRACE(k.target);
    auto r = c.Serve(k.method, k.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(kConfigScript + "</head>"), std::string::npos) << r.body;
    // find returns the first match, so equality means the script ends exactly where the first
    // closing head tag begins: nothing lies between them and no earlier tag exists.
    EXPECT_EQ(r.body.find("</head>"), r.body.find(kConfigScript) + kConfigScript.size());
    // The injected script makes the body longer than the stored page, so a length taken from the
    // file would cut the answer short.
    EXPECT_FALSE(r.headers.Has("Content-Length"));
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  }
  // The fallback to the index page has limits: this path with a trailing slash is 404, while
  // /frame/apps/42 gets the page.
  EXPECT_EQ(Get(c, "/frame/nothing/").status, 404);
  auto bare = Get(c, "/frame");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.headers.Get("Location"), "/frame/");
  auto index = Get(c, "/frame/index.html");
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.body.find("__FRAME_CONFIG__"), std::string::npos);

  // Decoded, the target is /frame/apps/../icon.svg, which cleans to /frame/icon.svg; type and body
  // must therefore equal those of the direct request.
  auto icon = Get(c, "/frame/apps%2f..%2ficon.svg");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.headers.Get("Content-Type"), Get(c, "/frame/icon.svg").headers.Get("Content-Type"));
  EXPECT_EQ(icon.body, Get(c, "/frame/icon.svg").body);

  // A file of a plug-in's pages is served as it is.
  auto page = Get(c, "/frame/_plugins/webapiendexecutorplugin/app.js");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(page.body.find("__FRAME_CONFIG__"), std::string::npos);
}

TEST(ConsoleRoutes, MissingPluginFilesAreNotFound) {
  // "nopage" has no page tree, so nothing of the plug-in is mounted; "paged"
  // has one without the asked files.
  Core c = Core::Make(false, withFrame({std::make_shared<NavPlugin>("nopage", "无页面", false, 1),
                                        std::make_shared<NavPlugin>("paged", "有页面", true, 2)}));
  // The last target is the bare mount prefix, which is 404 too, unlike /frame, which redirects to
  // its slash form.
  for (const char* target : {"/frame/_plugins/nopage/icon.svg", "/frame/_plugins/nopage/app.js",
                             "/frame/_plugins/paged/app.js", "/frame/_plugins/paged/icon.svg",
                             "/frame/_plugins/unknown/app.js", "/frame/_plugins"}) {
    SCOPED_TRACE(target);
    auto r = Get(c, target);
    EXPECT_EQ(r.status, 404);
    // If a missing file fell back to the console's page, the configuration script would appear
    // here and a browser asking for app.js would receive HTML.
    EXPECT_EQ(r.body.find("__FRAME_CONFIG__"), std::string::npos);
  }
  // Shows that "paged" really is mounted, so its 404s above come from absent files and not from an
  // absent mount.
  EXPECT_EQ(Get(c, "/frame/_plugins/paged/").status, 200);
  // The console's own deep links still get its page.
  EXPECT_EQ(Get(c, "/frame/plugins/x").status, 200);
}

TEST(ConsoleRoutes, NavMenu) {
  Core stock = Core::Make(false, withFrame());
  ExpectJSON(Call(stock, "nav/menu", "ignored"), "null");  // no contributor: null, not []

  platform::LogCapture log;
  // One of the three reaches the menu: "nopage" has a label but no pages, and "second" has pages
  // but an empty label, so its lower order of 5 does not matter.
  Core c = Core::Make(false, withFrame({std::make_shared<NavPlugin>("nopage", "无页面", false, 1),
                                        std::make_shared<NavPlugin>("dudoda", "数据库管理", true, 20),
                                        std::make_shared<NavPlugin>("second", "", true, 5)}));
  ExpectJSON(Call(c, "nav/menu", ""),
             R"([{"key":"dudoda","pluginName":"dudoda","label":"数据库管理","icon":"📊","group":"核心功能","order":20}])");

  // Two contributors of one name: the first wins and the second is logged.
  auto items = collectSidebarItems({std::make_shared<NavPlugin>("twin", "一", true, 1),
                                    std::make_shared<NavPlugin>("twin", "二", true, 2)});
  // Must be an ASSERT, since items[0] is read next and an empty list would be indexed out of
  // range.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Label, "一");
  bool warned = false;
  for (const auto& m : log.messages()) warned = warned || m == "[侧边栏] ⚠️ 菜单项 key=\"twin\" 冲突，忽略插件 twin 的重复注册";
  EXPECT_TRUE(warned);
}

TEST(ConsoleRoutes, SystemInfo) {
  // On Linux this link points to the running binary, which here is the test itself, so it gives
  // the path the server should report.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  Core withDB = Core::Make(true, withFrame());
  auto r = Call(withDB, "system/info", "");
  EXPECT_EQ(r.status, 200);
  std::string dsn;
  // Escaping the DSN with the platform's own function keeps the expectation in step with how
  // characters such as & in it are written.
  platform::AppendJsonString(dsn, withDB.db->GetConnection()->Config().DSN);
  // The whole body is compared, including its final newline. Doubled braces are fmt's way to write
  // one brace, and the newline sits in an ordinary literal because a raw string would keep the
  // backslash.
  EXPECT_EQ(r.body, fmt::format(R"({{"dbPath":{},"exePath":"{}"}})"
                                "\n",
                                dsn, exe));
  Core without = Core::Make(false, withFrame());
  ExpectJSON(Call(without, "system/info", ""), fmt::format(R"({{"dbPath":"","exePath":"{}"}})", exe));
}

// A page of another site must not drive the designer through the user's
// browser; scripts without these headers, and published endpoints, are
// served.
TEST(CrossSite, DesignSideAPIsRefuseOtherSites) {
  auto api = std::make_shared<FakeAPI>();
  Core c = Core::Make(true, withFrame({std::make_shared<FakeComponentPlugin>("comp", 0, api)}));
  const std::string appID = c.NewApplication("shop");
  c.NewEchoHandler(appID, "order");
  // An ASSERT inside the helper only leaves the helper; this wrapper also stops the test, which
  // would otherwise go on with an application that never started.
  ASSERT_NO_FATAL_FAILURE(c.PublishAndStart(appID));

  // Only the openings are compared in the table, because the rest of each message depends on the
  // headers sent; full texts are checked at the end.
  constexpr const char* kCrossSite = "拒绝跨站请求：";
  constexpr const char* kForeignHost = "拒绝请求：Host ";
  struct Case {
    const char* name;
    HeaderList headers;
    const char* refusal;  // the refusal's start; null: served
  };
  const Case cases[] = {
      {"no browser headers", {}, nullptr},
      {"same origin", {{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}}, nullptr},
      {"same origin, other letter case", {{"Host", "LocalHost:8080"}, {"Origin", "http://localhost:8080"}}, nullptr},
      {"default port written out", {{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1:80"}}, nullptr},
      {"same-site fetch", {{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "same-origin"}}, nullptr},
      {"other host", {{"Host", "localhost:8080"}, {"Origin", "http://evil.example"}}, kCrossSite},
      {"other port", {{"Host", "localhost:8080"}, {"Origin", "http://localhost:3000"}}, kCrossSite},
      {"https page behind a TLS proxy", {{"Host", "localhost"}, {"Origin", "https://localhost"}}, nullptr},
      {"https page on another port", {{"Host", "localhost:8080"}, {"Origin", "https://localhost"}}, kCrossSite},
      {"opaque origin", {{"Host", "localhost:8080"}, {"Origin", "null"}}, kCrossSite},
      {"origin without host", {{"Origin", "http://localhost:8080"}}, kCrossSite},
      {"cross-site fetch", {{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "cross-site"}}, kCrossSite},
      // A page whose own name resolves to this server (DNS rebinding).
      {"rebound name", {{"Host", "rebind.example:8080"}, {"Origin", "http://rebind.example:8080"}}, kForeignHost},
      {"rebound name, no origin", {{"Host", "rebind.example:8080"}}, kForeignHost},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto list = Call(c, "application/list", "", k.headers);
    auto detail = Call(c, "application/detail", fmt::format(R"({{"applicationID":"{}"}})", appID), k.headers);
    auto step = Call(c, "/frame/api/runtime/step/reset", R"({"sessionID":"x"})", k.headers);
    auto plugin = Call(c, "/frame/_plugins/comp/api/x", "{}", k.headers);
    auto menu = Call(c, "nav/menu", "", k.headers);
    if (!k.refusal) {
      for (const auto* r : {&list, &detail, &step, &plugin, &menu}) EXPECT_EQ(r->status, 200) << r->body;
    } else {
      EXPECT_EQ(list.status, 403);
      // The same refusal comes in two shapes: application/list puts it in the "error" member of a
      // JSON body, while application/detail sends it as plain text.
      EXPECT_TRUE(testing::Member(list, "error").starts_with(k.refusal)) << list.body;
      EXPECT_EQ(detail.status, 403);
      EXPECT_TRUE(detail.body.starts_with(k.refusal)) << detail.body;
      // The plain-text refusal repeats header values from the request, so the browser is told not
      // to guess another content type for it.
      EXPECT_EQ(detail.headers.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(step.status, 403);
      EXPECT_EQ(plugin.status, 403);
      EXPECT_EQ(menu.status, 403);
    }
    // Published endpoints answer every host and every site.
    platform::Request req;
    // The request is built by hand because Serve takes no headers; the path is the application's
    // English name followed by the handler's.
    req.method = "POST";
    req.path = "/shop/order";
    req.body = "{}";
    for (const auto& [h, v] : k.headers) req.headers.Add(h, v);
    platform::Response endpoint;
    c.root(req, endpoint);
    EXPECT_EQ(endpoint.status, 200);
  }
  // The ports are equal and the names differ, so a differing name alone is enough; the message
  // quotes both headers.
  ExpectJSONError(Call(c, "application/list", "", {{"Host", "localhost:1"}, {"Origin", "http://b:1"}}), 403,
                  "拒绝跨站请求：Origin http://b:1 与 Host localhost:1 不一致");
  // Sec-Fetch-Site is enough for a refusal even with neither Origin nor Host present.
  ExpectPlainError(Call(c, "handler/detail", "", {{"Sec-Fetch-Site", "cross-site"}}), 403,
                   "拒绝跨站请求：Sec-Fetch-Site: cross-site");
  // The message quotes the Host as sent, port included, and names the environment variable that
  // admits further names, so changing either means changing this text.
  ExpectPlainError(Call(c, "handler/detail", "", {{"Host", "rebind.example:8080"}}), 403,
                   "拒绝请求：Host \"rebind.example:8080\" 不是本服务认可的主机名；要以这个名字使用设计器"
                   "（例如经反向代理），请把它加入环境变量 DADARED_ALLOWED_HOSTS");
}

}  // namespace
}  // namespace core
