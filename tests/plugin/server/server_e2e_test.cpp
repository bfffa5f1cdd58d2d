// The real server, started from its executable in a temporary folder on a
// free port: the database it creates, the banner, the flags, start-up
// failures, and a stored running application answering after a restart.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/app.h"
#include "core/build_all_handler.h"
#include "core/platform_db.h"
#include "flowchart/flowchart/flow_chart.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;

using test_support::freePort;
using test_support::ServerProcess;

class ServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("dadared-e2e-{}-{}", getpid(), counter_++);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  static inline int counter_ = 0;
};

TEST_F(ServerE2E, EmptyFolderStartsWithBannerAndConsole) {
  const int port = freePort();
  ServerProcess server(dir_, {"-p", std::to_string(port), "-info"});
  ASSERT_TRUE(server.WaitForPort(port)) << server.Stderr();

  // The platform database beside the executable, with its six tables.
  auto db = core::OpenPlatformDB((dir_ / "nvdata.db").string());
  ASSERT_TRUE(db) << db.error().message();
  auto tables = (*db)->Query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  ASSERT_TRUE(tables);
  std::vector<std::string> names;
  for (const auto& row : tables->rows) names.push_back(row[0].as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"app_components", "application_info", "application_install_hosts",
                                             "application_versions", "handler_info", "handler_versions"}));

  const std::string out = server.Stdout();
  EXPECT_NE(out.find("Dadared启动监听("), std::string::npos) << out;
  EXPECT_NE(out.find(fmt::format("。监听端口: {}\n├─使用其它端口： ./Dadared -p [端口号]\n"
                                 "└─管理界面，ctrl+点击：http://localhost:{}\n",
                                 port, port)),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);               // no terminal: plain text
  EXPECT_NE(server.Stderr().find("插件分类："), std::string::npos);  // -info's debug lines

  test_support::HttpClient http(port);
  auto root = http.Get("/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.Header("Location"), "/frame/");
  EXPECT_EQ(http.Get("/frame/").status, 200);
  auto info = http.Get("/frame/_plugins/webapiendexecutorplugin/api/end/info");
  EXPECT_EQ(info.status, 405);
  EXPECT_EQ(info.body, "{\"error\":\"仅支持 POST 方法\"}\n");
}

TEST_F(ServerE2E, UnusablePortEndsTheProcess) {
  const int port = freePort();
  ServerProcess first(dir_, {"-p=" + std::to_string(port)});
  ASSERT_TRUE(first.WaitForPort(port)) << first.Stderr();
  EXPECT_EQ(first.Stderr().find("插件分类："), std::string::npos);  // no debug lines without -i

  for (const std::string& p : {std::to_string(port), std::string("70000")}) {
    SCOPED_TRACE(p);
    const fs::path other = dir_ / ("other-" + p);
    fs::create_directories(other);
    ServerProcess second(other, {"-p", p});
    EXPECT_EQ(second.WaitExit(), 1);
    EXPECT_NE(second.Stderr().find("Dadared 启动失败："), std::string::npos) << second.Stderr();
  }
}

TEST_F(ServerE2E, StoredRunningApplicationAnswersAfterRestart) {
  {
    auto db = core::OpenPlatformDB((dir_ / "nvdata.db").string());
    ASSERT_TRUE(db) << db.error().message();
    auto built = core::BuildAllHandler(*db, {});
    ASSERT_TRUE(built);
    core::App& app = *built->app;
    core::App::WriteLock lock(app);
    auto appID = app.CreateApplication("商城", "shop", "", plugincontract::AppKindAPI);
    ASSERT_TRUE(appID);
    ASSERT_TRUE(app._createApplicationInfo(*appID, "商城", "shop", "", plugincontract::AppKindAPI));
    auto hID = app.CreateHandler(*appID, "下单", "order", "");
    ASSERT_TRUE(hID);
    ASSERT_TRUE(app._createHandlerInfo(*hID, *appID, "下单", "order", "", 1, false));
    app.GetHandler(*hID)->Chart->Start()->ConnectTo("__end__");
    ASSERT_TRUE(app._saveFlowChartByHandlerID(*hID));
    ASSERT_TRUE(app.PublishApplication(*appID, 1, "v1.0.0"));
    ASSERT_TRUE(app._publishApplication(*appID, 1, "v1.0.0"));
    ASSERT_TRUE(app.StartApplication(*appID));
  }
  const int port = freePort();
  ServerProcess server(dir_, {"--p", std::to_string(port)});
  ASSERT_TRUE(server.WaitForPort(port)) << server.Stderr();
  EXPECT_NE(server.Stdout().find(fmt::format("运行中的服务： 商城(shop) 接口数： 1\n└─接口 下单(order) ： "
                                             "http://localhost:{}/shop/order\n",
                                             port)),
            std::string::npos)
      << server.Stdout();

  test_support::HttpClient http(port);
  auto ok = http.Post("/shop/order", R"({"a":2,"big":12345678901234567890,"s":"<&>"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ok.body, "{\"a\":2,\"big\":12345678901234567000,\"s\":\"\\u003c\\u0026\\u003e\"}\n");
  auto empty = http.Post("/shop/order", "");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{}\n");
  auto failed = http.Post("/shop/order", "[1,2]");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.starts_with("执行失败：")) << failed.body;
  EXPECT_EQ(failed.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(http.Get("/shop/order").status, 404);

  auto tooBig = http.Post("/shop/order", std::string((32u << 20) + 1, ' '));
  EXPECT_EQ(tooBig.status, 400);
  EXPECT_EQ(tooBig.body, "读取请求体失败\n");
}

}  // namespace
