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
#include "platform/json.h"
#include "support/http_client.h"

namespace {

namespace fs = std::filesystem;

int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One server process started from a copy of the executable in `dir`.
class ServerProcess {
 public:
  ServerProcess(const fs::path& dir, std::vector<std::string> args) : dir_(dir) {
    const fs::path exe = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "dadared";
    if (!fs::exists(dir / "dadared")) fs::copy_file(exe, dir / "dadared");
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open((dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open((dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      setenv("HYPERLINK", "0", 1);
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      std::vector<char*> argv;
      const std::string bin = (dir / "dadared").string();
      argv.push_back(const_cast<char*>(bin.c_str()));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
  }
  ~ServerProcess() { Stop(); }

  // Waits until the port accepts connections; false when the process ended.
  bool WaitForPort(int port) {
    for (int i = 0; i < 300; ++i) {
      if (Exited()) return false;
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      close(fd);
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The exit status once the process ended by itself (waits up to 15 s).
  int WaitExit() {
    for (int i = 0; i < 300 && !Exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return exitCode_;
  }
  void Stop() {
    if (pid_ > 0 && !Exited()) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  std::string Stdout() const { return readFile(dir_ / "stdout.txt"); }
  std::string Stderr() const { return readFile(dir_ / "stderr.txt"); }

 private:
  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return true;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int exitCode_ = -1;
};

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

TEST_F(ServerE2E, ComponentCataloguesAnswerOverHTTP) {
  const int port = freePort();
  ServerProcess server(dir_, {"-p", std::to_string(port)});
  ASSERT_TRUE(server.WaitForPort(port)) << server.Stderr();

  test_support::HttpClient http(port);
  const std::pair<const char*, size_t> catalogues[] = {
      {"typeconvertcomponent", 19}, {"stringprocesscomponent", 12}, {"arrayprocesscomponent", 7}};
  for (const auto& [name, count] : catalogues) {
    SCOPED_TRACE(name);
    const std::string route = fmt::format("/frame/_plugins/{}/api/Funcs", name);
    auto post = http.Post(route, "{}", {{"Content-Type", "application/json"}});
    EXPECT_EQ(post.status, 200) << post.error;
    EXPECT_EQ(post.Header("Content-Type"), "application/json; charset=utf-8");
    auto parsed = platform::ParseJson(post.body);
    ASSERT_TRUE(parsed) << post.body;
    EXPECT_EQ(parsed->as_map()->at("funcs").as_list()->size(), count);
    EXPECT_EQ(http.Get(route).body, post.body);
  }
  auto first = http.Get("/frame/_plugins/typeconvertcomponent/api/Funcs");
  EXPECT_TRUE(first.body.starts_with(R"({"funcs":[{"name":"StringToInt","input":"string","inputLabel":"字符串",)"
                                     R"("output":"int","outputLabel":"整数",)"))
      << first.body;
  EXPECT_EQ(http.Get("/frame/_plugins/arrayprocesscomponent/api/Other").status, 404);
}

}  // namespace
