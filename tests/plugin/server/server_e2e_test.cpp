// The real server, started from its executable in a temporary folder on a
// free port: the database it creates, the banner, the flags, start-up
// failures (a second server on the same files among them), a stored running
// application answering after a restart, and an application built, run step
// by step, published and started through the designer API, back after a
// restart.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/app.h"
#include "core/build_all_handler.h"
#include "core/platform_db.h"
#include "flowchart/flowchart/flow_chart.h"
#include "platform/embedded_files.h"
#include "platform/json.h"
#include "plugin/server/compiled_plugins.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/wait.h"
#include "zedu/database/db.h"

namespace {

namespace fs = std::filesystem;

using test_support::FreePort;
using test_support::ServerProcess;

class ServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("dadared-e2e-{}-{}", getpid(), counter_++);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Gives the folder to the server's user (to `user`, or back to the owner's
  // write), then expects a server started there to serve.
  static void ExpectItStartsOnceGiven(const fs::path& folder, const std::optional<test_support::RunAs>& user) {
    if (user) {
      ASSERT_EQ(::chown(folder.c_str(), user->uid, user->gid), 0);
    } else {
      fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
    }
    const int port = FreePort();
    ServerProcess server(folder, {"-p", std::to_string(port)}, {}, {.user = user});
    EXPECT_TRUE(server.WaitForPort(port)) << server.Stderr();
  }

  fs::path dir_;
  static inline int counter_ = 0;
};

TEST_F(ServerE2E, EmptyFolderStartsWithBannerAndConsole) {
  const int port = FreePort();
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

TEST_F(ServerE2E, APortInUseOrOutOfRangeEndsTheProcessWithItsStatus) {
  const int port = FreePort();
  ServerProcess first(dir_, {"-p=" + std::to_string(port)});
  ASSERT_TRUE(first.WaitForPort(port)) << first.Stderr();
  EXPECT_EQ(first.Stderr().find("插件分类："), std::string::npos);  // no debug lines without -i

  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  ServerProcess second(other, {"-p", std::to_string(port)});
  EXPECT_EQ(second.WaitExit(), 4);
  EXPECT_NE(second.Stderr().find("Dadared 启动失败："), std::string::npos) << second.Stderr();

  // A port no machine has: the server does not start and says why, with
  // the status of a wrong command line, before any data file is made. A port
  // that is no number stays the flag parser's refusal, with the usage.
  const fs::path wrong = dir_ / "wrong";
  fs::create_directories(wrong);
  for (const char* p : {"99999", "70000"}) {
    ServerProcess third(wrong, {"-p", p});
    EXPECT_EQ(third.WaitExit(), 2);
    const std::string line = fmt::format("Dadared 启动失败：端口 {} 超出范围，端口号最大为 65535\n", p);
    EXPECT_TRUE(third.Stderr().ends_with(line)) << third.Stderr();
    EXPECT_EQ(third.Stderr().find("Usage of"), std::string::npos) << third.Stderr();
  }
  ServerProcess fourth(wrong, {"-p", "abc"});
  EXPECT_EQ(fourth.WaitExit(), 2);
  EXPECT_TRUE(fourth.Stderr().starts_with("invalid value \"abc\" for flag -p: parse error\nUsage of ")) << fourth.Stderr();
  EXPECT_EQ(fourth.Stderr().find("启动失败"), std::string::npos) << fourth.Stderr();
  EXPECT_FALSE(fs::exists(wrong / "nvdata.db"));
}

// Fault: a server short of descriptors at start aborted (an exception no
// one caught, exit 134) once it had printed its banner; and with a few more,
// it printed its banner and never answered: every accept failed, "too many
// open files" once a second for ever. Whatever the limit, it either says
// why and ends with 1 before it listens, or it serves; and with every
// descriptor taken, a new client hears 503 at once or, once a kept-alive
// connection has been idle a while, takes its place.
TEST_F(ServerE2E, TooFewDescriptorsEndTheStartWithAReasonOrLeaveRoomToServe) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks of that build test an object's vtable
  // through a pipe: out of descriptors, they report every virtual call.
  GTEST_SKIP() << "runs in the ThreadSanitizer build (scripts/tsan)";
#endif
  std::string lastRefusal;
  std::unique_ptr<ServerProcess> server;
  int port = 0;
  const auto starts = [&](int limit) {
    SCOPED_TRACE(limit);
    server.reset();
    const fs::path run = dir_ / ("limit-" + std::to_string(limit));
    fs::create_directories(run);
    port = FreePort();
    server = std::make_unique<ServerProcess>(run, std::vector<std::string>{"-p", std::to_string(port)},
                                             std::vector<std::pair<std::string, std::string>>{},
                                             test_support::StartOptions{.maxDescriptors = limit});
    if (server->WaitForPort(port)) return true;
    EXPECT_EQ(server->WaitExit(), 1) << server->Stderr();
    EXPECT_EQ(server->Stdout().find("监听端口"), std::string::npos) << server->Stdout();
    lastRefusal = server->Stderr();
    return false;
  };
  // The lowest limit that starts: by eights, then one by one from the last
  // that did not, as the fault lay just below a start that works.
  int limit = 8;
  while (limit <= 160 && !starts(limit)) limit += 8;
  ASSERT_LE(limit, 160);
  for (limit -= 7; !starts(limit); ++limit) {
  }
  EXPECT_NE(lastRefusal.find("Dadared 启动失败：无法创建网络服务：文件描述符不够：进程最多打开 " +
                             std::to_string(limit - 1) + " 个"),
            std::string::npos)
      << lastRefusal;
  EXPECT_NE(lastRefusal.find("Too many open files"), std::string::npos) << lastRefusal;

  // Clients that keep their connections open until the descriptors run
  // out. A new client is then answered 503 at once, or, once a kept one has
  // been idle for a quarter second, served in its place.
  std::vector<std::unique_ptr<test_support::HttpClient>> kept;
  test_support::HttpResponse refused;
  while (kept.size() < 8) {
    auto client = std::make_unique<test_support::HttpClient>(port);
    test_support::HttpResponse r = client->Get("/frame/");
    if (r.status != 200) {
      refused = r;
      break;
    }
    kept.push_back(std::move(client));
  }
  EXPECT_FALSE(kept.empty());
  if (refused.status != 0) {
    EXPECT_EQ(refused.status, 503) << refused.error;
    EXPECT_EQ(refused.Header("Retry-After"), "1");
    EXPECT_TRUE(test_support::WaitUntil([&] {
      return server->Stderr().find("http: Accept error: accept tcp: too many open files; answered 503 to 1 new "
                                   "connection and closed it\n") != std::string::npos;
    })) << server->Stderr();
  }
  // Idle connections make room: a new client is served while every
  // descriptor is still taken, and the one closed for it was a kept one.
  EXPECT_TRUE(test_support::WaitUntil([&] { return test_support::HttpClient(port).Get("/frame/").status == 200; }));
  EXPECT_TRUE(test_support::WaitUntil(
      [&] { return std::any_of(kept.begin(), kept.end(), [](const auto& c) { return c->ClosedByPeer(0); }); }));
}

// Fault: a second server on the same files came up without a word, and the
// two overwrote each other's edits.
TEST_F(ServerE2E, ASecondServerOnTheSameFilesRefusesToStart) {
  const int port = FreePort();
  ServerProcess first(dir_, {"-p", std::to_string(port)});
  ASSERT_TRUE(first.WaitForPort(port)) << first.Stderr();

  ServerProcess second(dir_, {"-p", std::to_string(FreePort())});
  EXPECT_EQ(second.WaitExit(), 3);
  const fs::path dir = fs::canonical(dir_);
  EXPECT_NE(second.Stderr().find(fmt::format("Dadared 启动失败：另一个 Dadared 进程（PID {}）正在使用 {} 和 {}，"
                                             "两个服务不能同时使用同一组数据文件\n",
                                             first.pid(), (dir / "nvdata.db").string(), (dir / "data.db").string())),
            std::string::npos)
      << second.Stderr();
  EXPECT_EQ(test_support::HttpClient(port).Get("/frame/").status, 200);  // the first one goes on

  // Killed, the first one leaves no lock behind.
  first.Stop();
  const int next = FreePort();
  ServerProcess third(dir_, {"-p", std::to_string(next)});
  EXPECT_TRUE(third.WaitForPort(next)) << third.Stderr();
}

// Fault: the lock lived in a file of its own beside the data; deleting it
// let a second server start on the same files, and a lock file that could
// not be opened let the server start unguarded. The lock is on nvdata.db
// itself, and a server that cannot take it does not start.
TEST_F(ServerE2E, TheLockIsOnTheDesignsFileAndIsNeeded) {
  {
    // Whoever holds nvdata.db's lock keeps a server off, side files or not.
    const int fd = ::open((dir_ / "nvdata.db").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ServerProcess server(dir_, {"-p", std::to_string(FreePort())});
    EXPECT_EQ(server.WaitExit(), 3);
    EXPECT_NE(server.Stderr().find(fmt::format("另一个 Dadared 进程（PID {}）正在使用", getpid())), std::string::npos)
        << server.Stderr();
    ::close(fd);
  }
  {
    // A running server's lock is on nvdata.db: nothing else in the folder guards it.
    const int port = FreePort();
    ServerProcess first(dir_, {"-p", std::to_string(port)});
    ASSERT_TRUE(first.WaitForPort(port)) << first.Stderr();
    const int fd = ::open((dir_ / "nvdata.db").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(fd);
  }
  // nvdata.db that cannot be opened for writing (a folder of that name, as
  // file permissions do not stop root): refused, not started unguarded.
  const fs::path other = dir_ / "unlockable";
  fs::create_directories(other / "nvdata.db");
  const int port = FreePort();
  ServerProcess server(other, {"-p", std::to_string(port)});
  EXPECT_EQ(server.WaitExit(), 1);
  EXPECT_NE(server.Stderr().find("Dadared 启动失败：无法锁定 "), std::string::npos) << server.Stderr();
}

// Fault: a folder the server's user cannot write was told as a lock that
// could not be taken, "不能确保没有第二个服务…", which sent people looking
// for a second server. It says first that the folder cannot be written to;
// the same folder, once the user may write it, starts.
TEST_F(ServerE2E, AFolderTheServerCannotWriteIsSaidFirst) {
  const fs::path folder = dir_ / "theirs";
  fs::create_directories(folder);
  fs::copy_file(test_support::ServerExecutable(), folder / "dadared");
  // As root the server runs as nobody in root's folder.
  const std::optional<test_support::RunAs> user = test_support::UserBoundByPermissions();
  const auto readable = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir_, readable | fs::perms::owner_write);
  fs::permissions(folder, user ? readable | fs::perms::owner_write : readable);
  {
    ServerProcess server(folder, {"-p", std::to_string(FreePort())}, {}, {.user = user});
    EXPECT_EQ(server.WaitExit(), 1);
    EXPECT_NE(server.Stderr().find(fmt::format("Dadared 启动失败：文件夹 {} 不能写入：Permission denied；nvdata.db 和 "
                                               "data.db 建在可执行文件所在的这个文件夹里，运行服务的用户必须能写它\n",
                                               fs::canonical(folder).string())),
              std::string::npos)
        << server.Stderr();
    EXPECT_EQ(server.Stderr().find("第二个服务"), std::string::npos) << server.Stderr();
    EXPECT_FALSE(fs::exists(folder / "nvdata.db"));
  }
  ExpectItStartsOnceGiven(folder, user);
}

// Fault: an nvdata.db the server's user may not write (copied back as
// root, say) was told as a lock that could not be taken, "不能确保没有第二个
// 服务…". It says the file cannot be opened for writing and whose it is;
// given to the user, the same folder starts.
TEST_F(ServerE2E, ADesignsFileTheServerCannotWriteIsSaidWithItsOwner) {
  // As root the server runs as nobody in its own folder, and the file stays
  // root's.
  const std::optional<test_support::RunAs> user = test_support::UserBoundByPermissions();
  if (user) {
    ASSERT_EQ(::chown(dir_.c_str(), user->uid, user->gid), 0);
  }
  auto db = core::OpenPlatformDB((dir_ / "nvdata.db").string());
  ASSERT_TRUE(db) << db.error().message();
  db->reset();
  for (const char* side : {"nvdata.db-wal", "nvdata.db-shm"}) fs::remove(dir_ / side);
  const fs::perms readable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(dir_ / "nvdata.db", user ? readable | fs::perms::owner_write : readable);
  const std::string owner = ::getpwuid(::geteuid())->pw_name;
  const std::string runner = user ? "nobody" : owner;
  {
    ServerProcess server(dir_, {"-p", std::to_string(FreePort())}, {}, {.user = user});
    EXPECT_EQ(server.WaitExit(), 1);
    EXPECT_NE(server.Stderr().find(fmt::format("Dadared 启动失败：无法以写入方式打开 {}：Permission denied；它属于用户 {}"
                                               "（权限 {}），服务以用户 {} 运行\n",
                                               (fs::canonical(dir_) / "nvdata.db").string(), owner,
                                               user ? "0644" : "0444", runner)),
              std::string::npos)
        << server.Stderr();
    EXPECT_EQ(server.Stderr().find("第二个服务"), std::string::npos) << server.Stderr();
  }
  if (user) {
    ASSERT_EQ(::chown((dir_ / "nvdata.db").c_str(), user->uid, user->gid), 0);
  } else {
    fs::permissions(dir_ / "nvdata.db", fs::perms::owner_write, fs::perm_options::add);
  }
  const int port = FreePort();
  ServerProcess server(dir_, {"-p", std::to_string(port)}, {}, {.user = user});
  EXPECT_TRUE(server.WaitForPort(port)) << server.Stderr();
}

// Fault: with both files there and the server's user's to write, a folder
// it cannot write (for the -wal and -shm files) was told as
// "…/nvdata.db：attempt to write a readonly database", although the file
// itself could be written. It names the folder and whose it is; given to
// the user, the same folder starts.
TEST_F(ServerE2E, AFolderThatCannotTakeTheWalFilesIsNamed) {
  // As root the server runs as nobody in root's folder, and nvdata.db is
  // nobody's.
  const std::optional<test_support::RunAs> user = test_support::UserBoundByPermissions();
  const fs::path folder = dir_ / "theirs";
  fs::create_directories(folder);
  fs::copy_file(test_support::ServerExecutable(), folder / "dadared");
  auto db = core::OpenPlatformDB((folder / "nvdata.db").string());
  ASSERT_TRUE(db) << db.error().message();
  db->reset();
  for (const char* side : {"nvdata.db-wal", "nvdata.db-shm"}) fs::remove(folder / side);
  if (user) {
    ASSERT_EQ(::chown((folder / "nvdata.db").c_str(), user->uid, user->gid), 0);
  }
  const auto readable = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir_, readable | fs::perms::owner_write);
  fs::permissions(folder, user ? readable | fs::perms::owner_write : readable);
  const std::string owner = ::getpwuid(::geteuid())->pw_name;
  {
    ServerProcess server(folder, {"-p", std::to_string(FreePort())}, {}, {.user = user});
    EXPECT_EQ(server.WaitExit(), 1);
    const fs::path where = fs::canonical(folder);
    EXPECT_NE(server.Stderr().find(fmt::format("{} 只能读取：它的 -wal 和 -shm 文件建在文件夹 {} 里，这个文件夹属于用户 {}"
                                               "（权限 {}），服务以用户 {} 运行",
                                               (where / "nvdata.db").string(), where.string(), owner,
                                               user ? "0755" : "0555", user ? "nobody" : owner)),
              std::string::npos)
        << server.Stderr();
  }
  ExpectItStartsOnceGiven(folder, user);
}

// Fault: a damaged nvdata.db was refused with SQLite's "file is not a
// database" alone, naming no file. It is named; moved away, the folder
// starts again with a new one.
TEST_F(ServerE2E, ADamagedDesignsFileIsNamed) {
  {
    std::ofstream junk(dir_ / "nvdata.db");
    junk << "not a database at all, only text, but longer than the header SQLite reads first.\n";
  }
  {
    ServerProcess server(dir_, {"-p", std::to_string(FreePort())});
    EXPECT_EQ(server.WaitExit(), 1);
    EXPECT_NE(server.Stderr().find(fmt::format("打开数据库失败：数据库连接失败：数据库连接测试失败：{}：file is not a database\n",
                                               (fs::canonical(dir_) / "nvdata.db").string())),
              std::string::npos)
        << server.Stderr();
  }
  fs::rename(dir_ / "nvdata.db", dir_ / "nvdata.db.damaged");
  const int port = FreePort();
  ServerProcess server(dir_, {"-p", std::to_string(port)});
  EXPECT_TRUE(server.WaitForPort(port)) << server.Stderr();
}

// Stores in DIR/nvdata.db the published, running application "shop" whose
// endpoint POST /shop/order answers with the posted object.
void storeRunningShop(const fs::path& dir) {
  auto db = core::OpenPlatformDB((dir / "nvdata.db").string());
  ASSERT_TRUE(db) << db.error().message();
  auto built = core::BuildAllHandler(*db, {});
  ASSERT_TRUE(built);
  core::App& app = *built->app;
  core::App::WriteLock lock(app);
  auto appID = app.CreateApplication("商城", "shop", "", plugincontract::AppKindAPI);
  ASSERT_TRUE(appID);
  ASSERT_TRUE(app.store()._createApplicationInfo(*appID, "商城", "shop", "", plugincontract::AppKindAPI));
  auto hID = app.CreateHandler(*appID, "下单", "order", "");
  ASSERT_TRUE(hID);
  ASSERT_TRUE(app.store()._createHandlerInfo(*hID, *appID, "下单", "order", "", 1, false));
  app.GetHandler(*hID)->Chart->Start()->ConnectTo("__end__");
  ASSERT_TRUE(app._saveFlowChartByHandlerID(*hID));
  ASSERT_TRUE(app.PublishApplication(*appID, 1, "v1.0.0"));
  ASSERT_TRUE(app._publishApplication(*appID, 1, "v1.0.0"));
  ASSERT_TRUE(app.StartApplication(*appID));
}

TEST_F(ServerE2E, StoredRunningApplicationAnswersAfterRestart) {
  ASSERT_NO_FATAL_FAILURE(storeRunningShop(dir_));
  const int port = FreePort();
  ServerProcess server(dir_, {"--p", std::to_string(port)});
  ASSERT_TRUE(server.WaitForPort(port)) << server.Stderr();
  // The listener opens before the running services are printed.
  const std::string banner =
      fmt::format("运行中的服务： 商城(shop) 接口数： 1\n└─接口 下单(order) ： http://localhost:{}/shop/order\n", port);
  EXPECT_TRUE(test_support::WaitUntil([&] { return server.Stdout().find(banner) != std::string::npos; }))
      << server.Stdout();

  test_support::HttpClient http(port);
  auto ok = http.Post("/shop/order", R"({"a":2,"big":12345678901234567890,"s":"<&>"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ok.body, "{\"a\":2,\"big\":12345678901234567890,\"s\":\"\\u003c\\u0026\\u003e\"}\n");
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

// Fault: a page of another site whose own name resolved to this server (DNS
// rebinding) was served the whole designer, and no page said who may frame
// it. The designer's routes and pages answer only this server's host names;
// published endpoints answer every one; every served file says nosniff and
// may be framed only by the console.
TEST_F(ServerE2E, TheDesignerAnswersOnlyItsHostNamesAndEveryPageIsGuarded) {
  ASSERT_NO_FATAL_FAILURE(storeRunningShop(dir_));
  const int port = FreePort();
  ServerProcess server(dir_, {"-p", std::to_string(port)}, {{"DADARED_ALLOWED_HOSTS", "designer.example.com"}});
  ASSERT_TRUE(server.WaitForPort(port)) << server.Stderr();

  const std::string p = std::to_string(port);
  struct Case {
    std::string host;
    bool designer;  // the designer answers
  };
  const Case cases[] = {
      {"127.0.0.1:" + p, true},
      {"localhost:" + p, true},
      {"[::1]:" + p, true},
      {"designer.example.com", true},  // named by DADARED_ALLOWED_HOSTS, as behind a proxy
      {"rebind.example:" + p, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // What a page of that origin sends.
    const test_support::HeaderList from = {{"Host", c.host}, {"Origin", "http://" + c.host}};
    test_support::HttpClient http(port);
    const test_support::HttpResponse replies[] = {
        http.Post("/frame/api/application/list", "{}", from),                     // designer
        http.Post("/frame/api/runtime/step/reset", R"({"sessionID":"x"})", from),  // step run
        http.Get("/frame/_plugins/dudoda/api/tables", from),                      // plug-in API
        http.Get("/frame/", from),                                                // console
        http.Get("/frame/_plugins/zedu.querier/", from),                          // plug-in page
    };
    for (const auto& r : replies) {
      EXPECT_EQ(r.status, c.designer ? 200 : 403) << r.body;
      if (!c.designer) {
        EXPECT_NE(r.body.find("DADARED_ALLOWED_HOSTS"), std::string::npos) << r.body;
      }
    }
    EXPECT_EQ(http.Post("/shop/order", R"({"a":1})", from).body, "{\"a\":1}\n");
  }

  // Every file of the console and of the plug-ins' pages.
  int files = 0;
  for (const auto& plugin : core::injectBuiltinPlugins(plugin::server::CompiledInPlugins())) {
    auto tree = plugin->SPAFS();
    if (!tree || !tree->has_value()) continue;
    const std::string base = plugin->PluginKind() == plugincontract::Frame
                                 ? std::string("/frame/")
                                 : "/frame/_plugins/" + plugin->Name() + "/";
    for (const platform::EmbeddedFile& file : (**tree).files()) {
      std::string_view path = file.path;
      if (path == "index.html" || path.ends_with("/index.html")) path.remove_suffix(std::string_view("index.html").size());
      SCOPED_TRACE(base + std::string(path));
      test_support::HttpClient http(port);
      auto r = http.Get(base + std::string(path));
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Content-Type"), platform::ContentTypeForPath(file.path));
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.Header("X-Frame-Options"), "SAMEORIGIN");
      EXPECT_EQ(r.Header("Content-Security-Policy"), "frame-ancestors 'self'");
      ++files;
    }
  }
  EXPECT_GT(files, 20);
}

// The text member `key` of a JSON object reply.
std::string member(const test_support::HttpResponse& r, const std::string& key) {
  auto v = platform::ParseJson(r.body);
  if (!v || !v->if_map()) return {};
  auto it = v->if_map()->find(key);
  return it != v->if_map()->end() && it->second.if_string() ? *it->second.if_string() : std::string();
}

TEST_F(ServerE2E, DesignRunPublishAndRestart) {
  const int port = FreePort();
  auto server = std::make_unique<ServerProcess>(dir_, std::vector<std::string>{"-p", std::to_string(port)});
  ASSERT_TRUE(server->WaitForPort(port)) << server->Stderr();
  auto http = std::make_unique<test_support::HttpClient>(port);
  auto api = [&](const std::string& route, const std::string& body) {
    auto r = http->Post("/frame/api/" + route, body);
    EXPECT_EQ(r.status, 200) << route << ": " << r.body << r.error;
    return r;
  };

  const std::string appID = member(api("application/create", R"({"nameCN":"商城","nameEN":"shop","kind":"api"})"),
                                   "applicationID");
  const std::string hID = member(
      api("handler/create", fmt::format(R"({{"applicationID":"{}","nameCN":"下单","handlerEN":"order"}})", appID)),
      "handlerID");
  ASSERT_EQ(hID.size(), 36u);
  const std::string h = fmt::format(R"("handlerID":"{}")", hID);
  const std::string callID = member(api("node/add", fmt::format(R"({{{},"sourceNodeId":"__start__","nodeKind":"InternalCall"}})", h)),
                                    "nodeId");
  api("node/connect", fmt::format(R"({{{},"sourceNodeId":"{}","targetNodeId":"__end__"}})", h, callID));
  api("node/update-meta", fmt::format(R"({{{},"nodeId":"{}","meta":{{"x":120,"y":40}}}})", h, callID));
  api("dc/add-subdefinor", fmt::format(R"({{{},"parentPath":"data","name":"order","definorType":"object","inputType":1,)"
                                       R"("executorID":"__end__","dcfieldholderKey":"out"}})",
                                       h));
  auto output = http->Post("/frame/_plugins/webapiendexecutorplugin/api/end/setoutput",
                           fmt::format(R"({{{},"nodeId":"__end__","path":"data.order"}})", h));
  ASSERT_EQ(output.status, 200) << output.body;

  const std::string chart = api("chart/chartjson", fmt::format("{{{}}}", h)).body;
  EXPECT_NE(chart.find(R"("execConfig":{"outputPath":"data.order"})"), std::string::npos) << chart;
  EXPECT_NE(chart.find(fmt::format(R"("id":"{}","label":"内部调用")", callID)), std::string::npos) << chart;
  EXPECT_NE(chart.find(R"("meta":{"x":120,"y":40})"), std::string::npos) << chart;
  EXPECT_EQ(api("dc/tree", fmt::format("{{{}}}", h)).body,
            R"({"tree":[{"key":"order","label":"order","type":0,"isLeaf":false,"path":"data.order"}]})"
            "\n");

  // Step by step to the end.
  api("runtime/execution-plan", fmt::format("{{{}}}", h));
  auto init = api("runtime/step/init", fmt::format(R"({{{},"inputJSON":"{{\"order\":{{\"id\":7}}}}"}})", h));
  EXPECT_NE(init.body.find(R"("finished":false)"), std::string::npos) << init.body;
  const std::string session = fmt::format(R"({{"sessionID":"{}"}})", member(init, "sessionID"));
  auto step = api("runtime/step/next", session);
  EXPECT_NE(step.body.find(R"("endOutput":{"id":7})"), std::string::npos) << step.body;
  auto last = api("runtime/step/next", session);
  EXPECT_NE(last.body.find(R"("nodeKind":"End","status":"success","branchInfo":"执行完成")"), std::string::npos)
      << last.body;
  api("runtime/step/reset", session);

  // A page of another site is refused; the console's own origin is served.
  auto cross = http->Post("/frame/api/application/list", "", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(cross.status, 403);
  auto same = http->Post("/frame/api/application/list", "", {{"Origin", fmt::format("http://127.0.0.1:{}", port)}});
  EXPECT_EQ(same.status, 200) << same.body;

  api("application/publish", fmt::format(R"({{"applicationID":"{}","version":1,"displayVersion":"v1.0.0"}})", appID));
  api("application/start", fmt::format(R"({{"applicationID":"{}"}})", appID));
  auto answer = http->Post("/shop/order", R"({"order":{"id":1,"note":"<&>"},"other":2})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"id\":1,\"note\":\"\\u003c\\u0026\\u003e\"}\n");

  // The same folder after a restart: the application, its chart and its
  // running state are back.
  http.reset();
  server.reset();
  ServerProcess again(dir_, {"-p", std::to_string(port)});
  ASSERT_TRUE(again.WaitForPort(port)) << again.Stderr();
  http = std::make_unique<test_support::HttpClient>(port);
  auto list = api("application/list", "");
  EXPECT_NE(list.body.find(R"("nameEN":"shop","desc":"","kind":"api","published":true,"isRunning":true)"),
            std::string::npos)
      << list.body;
  EXPECT_EQ(api("chart/chartjson", fmt::format("{{{}}}", h)).body, chart);
  auto after = http->Post("/shop/order", R"({"order":{"id":2}})");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "{\"id\":2}\n");
  EXPECT_NE(again.Stdout().find("└─接口 下单(order) ："), std::string::npos) << again.Stdout();
}

// Each plug-in's main path, through the HTTP APIs alone: tables with
// required columns and a foreign key made through the table API while they
// hold no rows; a compute output made and then retyped; a saver, a querier
// and a deleter over the tables; published, started and called. The required
// columns then refuse a missing value, the key an unknown customer, and a
// table that holds rows a new required column without a default.
TEST_F(ServerE2E, EachPlugInsMainPathThroughTheAPIs) {
  const int port = FreePort();
  ServerProcess server(dir_, {"-p", std::to_string(port)});
  ASSERT_TRUE(server.WaitForPort(port)) << server.Stderr();
  test_support::HttpClient http(port);
  auto post = [&](const std::string& path, const std::string& body, int want = 200) {
    auto r = http.Post(path, body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, want) << path << " " << body << " -> " << r.body << r.error;
    return r;
  };
  const std::string table = "/frame/_plugins/dudoda/api/table/";
  post(table + "create", R"({"table_name":"customer"})");
  post(table + "addfield", R"({"table_name":"customer","field_name":"name","field_type":2,"not_null":true})");
  post(table + "create", R"({"table_name":"orders"})");
  post(table + "addfield", R"({"table_name":"orders","field_name":"customer_id","field_type":1,"not_null":true})");
  post(table + "addfield", R"({"table_name":"orders","field_name":"total","field_type":3,"not_null":true})");
  post(table + "addforeignkey", R"({"table_name":"orders","fk_name":"fk_orders_customer","fields":["customer_id"],)"
                                R"("ref_table":"customer","ref_fields":["id"]})");

  const std::string appID =
      member(post("/frame/api/application/create", R"({"nameCN":"商店","nameEN":"shop","kind":"api"})"), "applicationID");
  // An endpoint start -> one node per plug-in -> end; the nodes' design
  // requests carry handlerID and nodeId.
  struct Node {
    std::string base, ids;
  };
  auto endpoint = [&](const std::string& name, const std::vector<std::string>& plugins) {
    const std::string h = member(post("/frame/api/handler/create",
                                      fmt::format(R"({{"applicationID":"{}","nameCN":"{}","handlerEN":"{}"}})", appID,
                                                  name, name)),
                                 "handlerID");
    std::vector<Node> nodes;
    std::string after = "__start__";
    for (const auto& plugin : plugins) {
      const std::string n = member(post("/frame/api/node/add", fmt::format(R"({{"handlerID":"{}","sourceNodeId":"{}",)"
                                                                           R"("nodeKind":"Process"}})",
                                                                           h, after)),
                                   "nodeId");
      if (after == "__start__")
        post("/frame/api/node/connect",
             fmt::format(R"({{"handlerID":"{}","sourceNodeId":"{}","targetNodeId":"__end__"}})", h, n));
      post("/frame/api/node/create-executor",
           fmt::format(R"({{"handlerID":"{}","nodeId":"{}","pluginName":"{}"}})", h, n, plugin));
      nodes.push_back({"/frame/_plugins/" + plugin + "/api", fmt::format(R"("handlerID":"{}","nodeId":"{}")", h, n)});
      after = n;
    }
    return nodes;
  };
  auto design = [&](const Node& n, const std::string& route, const std::string& members = "", int want = 200) {
    return post(n.base + route, "{" + n.ids + (members.empty() ? "" : "," + members) + "}", want).body;
  };
  // A saver of `table` inserting the DC fields of the same names.
  auto saver = [&](const Node& n, const std::string& table,
                   const std::vector<std::pair<std::string, int>>& fields) {
    design(n, "/saver/SetDefinerPath", R"("path":"data")");
    design(n, "/saver/SetPrimaryTable", fmt::format(R"("table":"{}")", table));
    int seq = 0;
    for (const auto& [name, type] : fields) {
      design(n, "/saver/addinsertfield");
      design(n, "/insertfield/setfieldname", fmt::format(R"("seq":{},"fieldName":"{}","source":1)", ++seq, name));
      design(n, "/insertfield/setdcfield",
             fmt::format(R"("seq":{},"dcField":"{}","valueType":{},"source":1)", seq, name, type));
    }
  };

  auto customer = endpoint("customer", {"zedu.saver"});
  saver(customer[0], "customer", {{"id", 1}, {"name", 2}});

  // total = price, made a float, then retyped to int by its own task.
  auto order = endpoint("order", {"computeexecutor", "zedu.saver"});
  const Node& calc = order[0];
  auto tasks = platform::ParseJson(design(calc, "/Tasks"));
  ASSERT_TRUE(tasks && tasks->is_map()) << design(calc, "/Tasks");
  const std::string task = tasks->as_map()->at("tasks").as_list()->front().as_map()->at("id").as_string();
  const std::string root = member(post(calc.base + "/Group", "{" + calc.ids + R"(,"groupKey":""})"), "groupKey");
  design(calc, "/AddInputField", fmt::format(R"("groupKey":"{}","containerPath":"data","field":"price","fieldType":"float")", root));
  design(calc, "/AddOperand", fmt::format(R"("groupKey":"{}","index":-1,"kind":"field","op":"")", root));
  design(calc, "/SetOperandField", fmt::format(R"("groupKey":"{}","index":0,"fieldPath":"data.price")", root));
  design(calc, "/SetOutput", fmt::format(R"("taskId":"{}","containerPath":"data","field":"total","fieldType":"float")", task));
  design(calc, "/SetOutput", fmt::format(R"("taskId":"{}","containerPath":"data","field":"total","fieldType":"int")", task));
  saver(order[1], "orders", {{"id", 1}, {"customer_id", 1}, {"total", 3}});

  auto list = endpoint("orders", {"zedu.querier"});
  const Node& q = list[0];
  design(q, "/querier/SetDefinerPath", R"("path":"data","outputFieldName":"orders")");
  design(q, "/querier/SetPrimaryTable", R"("table":"orders")");
  int seq = 0;
  for (const auto& [column, dc, type] : {std::tuple{"id", "orderId", 1}, std::tuple{"total", "total", 3}}) {
    design(q, "/querier/addfield");
    design(q, "/selectfield/setdbfield", fmt::format(R"("seq":{},"table":"orders","fieldName":"{}")", ++seq, column));
    design(q, "/selectfield/setdcfield", fmt::format(R"("seq":{},"dcField":"{}","valueType":{})", seq, dc, type));
  }
  design(q, "/condition/AddCondition", R"("type":"f2dv")");
  design(q, "/condition/SetConditionField", R"("type":"f2dv","seq":1,"table":"orders","field":"customer_id")");
  design(q, "/condition/SetConditionOperator", R"("type":"f2dv","seq":1,"operator":"=")");
  design(q, "/condition/SetConditionKey", R"("seq":1,"key":"customer_id")");

  auto cancel = endpoint("cancel", {"zedu.deleter"});
  const Node& d = cancel[0];
  design(d, "/deleter/SetInputDefinor", R"("path":"data")");
  design(d, "/deleter/SetPrimaryTable", R"("table":"orders")");
  design(d, "/deleter/SetReturningFieldName", R"("returningFieldName":"deleted")");
  design(d, "/deleter/addfield");
  design(d, "/selectfield/setfieldname", R"("seq":1,"fieldName":"total")");
  design(d, "/selectfield/setdcfield", R"("seq":1,"dcField":"total","valueType":3)");
  design(d, "/condition/AddCondition", R"("type":"f2dv")");
  design(d, "/condition/SetConditionField", R"("type":"f2dv","seq":1,"table":"orders","field":"id")");
  design(d, "/condition/SetConditionOperator", R"("type":"f2dv","seq":1,"operator":"=")");
  design(d, "/condition/SetConditionKey", R"("seq":1,"key":"orderId")");

  post("/frame/api/application/publish", fmt::format(R"({{"applicationID":"{}","version":1,"displayVersion":"v1"}})", appID));
  post("/frame/api/application/start", fmt::format(R"({{"applicationID":"{}"}})", appID));

  EXPECT_EQ(post("/shop/customer", R"({"id":"c1","name":"Ann"})").body, "{\"id\":\"c1\",\"name\":\"Ann\"}\n");
  EXPECT_NE(post("/shop/customer", R"({"id":"c2","name":null})", 500).body.find("NOT NULL constraint failed: customer.name"),
            std::string::npos);
  EXPECT_EQ(post("/shop/order", R"({"id":"o1","customer_id":"c1","price":2.5})").body,
            "{\"customer_id\":\"c1\",\"id\":\"o1\",\"price\":2.5,\"total\":3}\n");
  EXPECT_NE(post("/shop/order", R"({"id":"o2","customer_id":"nobody","price":1})", 500).body.find(
                "FOREIGN KEY constraint failed"),
            std::string::npos);
  EXPECT_EQ(post(table + "addfield", R"({"table_name":"customer","field_name":"city","field_type":2,"not_null":true})",
                 400)
                .body,
            "{\"error\":\"表 customer 已有 1 行数据，新增列 city 为 NOT NULL 且没有默认值，无法为已有数据补值，"
            "请先为它设置默认值\"}\n");
  post(table + "addfield", R"({"table_name":"customer","field_name":"city","field_type":2,"not_null":true,"default":"''"})");
  EXPECT_EQ(post("/shop/orders", R"({"customer_id":"c1"})").body,
            "{\"customer_id\":\"c1\",\"orders\":[{\"orderId\":\"o1\",\"total\":3}]}\n");
  EXPECT_EQ(post("/shop/cancel", R"({"orderId":"o1"})").body,
            "{\"deleted\":[{\"total\":3}],\"orderId\":\"o1\"}\n");
  EXPECT_EQ(post("/shop/orders", R"({"customer_id":"c1"})").body.find("o1"), std::string::npos);

  // The file holds the columns as made.
  server.Stop();
  auto file = zedu::database::DB::NewDB();
  zedu::database::Config cfg{"sqlite", (dir_ / "data.db").string()};
  ASSERT_TRUE(file->Open(cfg));
  auto notNull = file->Query("SELECT name FROM pragma_table_info('orders') WHERE \"notnull\" = 1 ORDER BY cid");
  ASSERT_TRUE(notNull);
  std::vector<std::string> required;
  for (const auto& row : notNull->rows) required.push_back(row[0].as_string());
  EXPECT_EQ(required, (std::vector<std::string>{"id", "customer_id", "total"}));
  auto customers = file->Query("SELECT id, name, city FROM customer");
  ASSERT_TRUE(customers);
  ASSERT_EQ(customers->rows.size(), 1u);
  EXPECT_EQ(customers->rows[0][1], platform::Value("Ann"));
  EXPECT_EQ(customers->rows[0][2], platform::Value(""));
}

TEST_F(ServerE2E, ComponentCataloguesAnswerOverHTTP) {
  const int port = FreePort();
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
