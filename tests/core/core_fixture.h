// A server core for tests: the platform database in memory (a name of its
// own per fixture), the built-in plug-ins registered, and helpers that build
// applications the way the designer does (memory first, then the store).
#pragma once

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/app.h"
#include "core/build_all_handler.h"
#include "core/platform_db.h"
#include "flowchart/flowchart/flow_chart.h"
#include "support/serve.h"

namespace core::testing {

inline std::string MemoryDSN() {
  static std::atomic<int> n{0};
  return fmt::format("file:core_test_{}_{}?mode=memory&cache=shared", ::getpid(), n.fetch_add(1));
}

struct Core {
  std::shared_ptr<zedu::database::DB> db;
  std::shared_ptr<App> app;
  platform::Handler root;

  // A new core over a fresh in-memory platform database (or none), with the
  // given compiled-in plug-ins plus the built-in three.
  static Core Make(bool withDB = true, PluginList plugins = {}) {
    Core c;
    if (withDB) {
      auto db = OpenPlatformDB(MemoryDSN());
      EXPECT_TRUE(db) << db.error().message();
      c.db = *db;
    }
    auto built = BuildAllHandler(c.db, std::move(plugins));
    EXPECT_TRUE(built) << built.error().message();
    c.app = built->app;
    c.root = built->handler;
    return c;
  }

  // A new core over the same database, as after a restart.
  Core Restart(PluginList plugins = {}) const {
    Core c;
    c.db = db;
    auto built = BuildAllHandler(c.db, std::move(plugins));
    EXPECT_TRUE(built) << built.error().message();
    c.app = built->app;
    c.root = built->handler;
    return c;
  }

  // An application and its row.
  std::string NewApplication(const std::string& nameEN, plugincontract::AppKind kind = plugincontract::AppKindAPI) {
    auto id = app->CreateApplication(nameEN + "中文", nameEN, "", kind);
    EXPECT_TRUE(id) << id.error().message();
    if (db) {
      auto st = app->store()._createApplicationInfo(*id, nameEN + "中文", nameEN, "", kind);
      EXPECT_TRUE(st) << st.error().message();
    }
    return *id;
  }

  // A handler whose start leads straight to the end (output path "data"),
  // with its row and stored chart.
  std::string NewEchoHandler(const std::string& appID, const std::string& nameEN, bool internal = false) {
    auto id = app->CreateHandler(appID, nameEN + "中文", nameEN, "", {CreateHandlerOption{internal}});
    EXPECT_TRUE(id) << id.error().message();
    const HandlerPtr h = app->GetHandler(*id);
    h->Chart->Start()->ConnectTo(h->Chart->End()->ID());
    if (db) {
      auto st = app->store()._createHandlerInfo(*id, appID, h->NameCN, nameEN, "", app->GetApplication(appID)->Version,
                                                internal);
      EXPECT_TRUE(st) << st.error().message();
      auto saved = app->_saveFlowChartByHandlerID(*id);
      EXPECT_TRUE(saved) << saved.error().message();
    }
    return *id;
  }

  // Publishes (memory and store) and starts.
  void PublishAndStart(const std::string& appID) {
    const ApplicationPtr a = app->GetApplication(appID);
    auto st = app->PublishApplication(appID, a->Version, a->DisplayVersion);
    ASSERT_TRUE(st) << st.error().message();
    st = app->_publishApplication(appID, a->Version, a->DisplayVersion);
    ASSERT_TRUE(st) << st.error().message();
    st = app->StartApplication(appID);
    ASSERT_TRUE(st) << st.error().message();
  }

  // Serves one request through the root handler, as the server does.
  platform::Response Serve(std::string method, std::string target, std::string body = {}) {
    platform::Request req;
    req.method = std::move(method);
    auto st = platform::SetRequestTarget(req, target);
    EXPECT_TRUE(st) << target;
    req.body = std::move(body);
    platform::Response resp;
    test_support::ServeAsServer(root, req, resp);
    return resp;
  }
};

}  // namespace core::testing
