// The querier node in the real executable: tables made through the table
// API, a querier with a sub-querier configured through its design API, the
// application published and started, then POST answers the customer's
// orders with their lines; a restart keeps the configuration, and a column
// the querier uses cannot be removed.
//
// The application, its handler and the querier node come from the core in
// process (the designer's own routes live elsewhere), written into the
// folder's nvdata.db before the server starts, as the endpoint benchmark
// prepares its folder.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/app.h"
#include "core/build_all_handler.h"
#include "core/platform_db.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchart/flow_node.h"
#include "plugin/dbexecutorplugin/dbexec/dudoda_plugin.h"
#include "plugin/dbexecutorplugin/dbexec/db_node_plugin.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "zedu/database/db.h"

namespace {

namespace fs = std::filesystem;
using test_support::FreePort;
using test_support::HttpClient;
using test_support::ServerProcess;

// Post puts one of these two prefixes in front of the route: table requests go under kTables, and
// Design sends its requests under kQuerier.
constexpr std::string_view kTables = "/frame/_plugins/dudoda/api";
constexpr std::string_view kQuerier = "/frame/_plugins/zedu.querier/api";

// The folder is what the in-process core, each server process and the direct database access
// share. No state passes between them in memory except the two IDs kept here.
class QuerierE2E : public ::testing::Test {
 protected:
  // The process ID keeps test processes running at the same time in separate folders. Removing the
  // folder first clears anything an earlier run with the same ID left behind.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("dadared-querier-{}", getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `fn` on the core over the folder's files, as the server would load
  // them, under the core's lock.
  template <class Fn>
  void WithCore(Fn fn) {
    auto db = core::OpenPlatformDB((dir_ / "nvdata.db").string());
    ASSERT_TRUE(db) << db.error().message();
    auto built = core::BuildAllHandler(*db, {std::make_shared<plugin::dbexecutorplugin::dbexec::dudodaPlugin>(dir_),
                                             std::make_shared<plugin::dbexecutorplugin::dbexec::zeduQuerierPlugin>()});
    ASSERT_TRUE(built) << built.error().message();
    // Declared after `built`, so the lock is released before the app it guards is destroyed. `fn`
    // must not keep references to the app, which lives only as long as this call.
    core::App::WriteLock lock(*built->app);
    fn(*built->app);
  }

  // Starts a new server process on a free port, passes `steps` a client for it, then stops it.
  // Whatever one call must hand to the next has to be in the folder. An ASSERT failing inside
  // `steps` returns from the lambda only, so Stop is still reached.
  template <class Fn>
  void WithServer(Fn steps) {
    const int port = FreePort();
    ServerProcess server(dir_, {"-p", std::to_string(port)});
    ASSERT_TRUE(server.WaitForPort(port)) << server.Stderr();
    HttpClient http(port);
    steps(http);
    server.Stop();
  }

  // Returns the body so that callers can parse or compare it. A wrong status is recorded with
  // EXPECT, because gtest's ASSERT macros need a function returning void; the test therefore
  // carries on after a failed request.
  static std::string Post(HttpClient& http, std::string_view base, std::string_view route, std::string_view body,
                          int want = 200) {
    auto r = http.Post(fmt::format("{}{}", base, route), body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, want) << route << " " << body << " -> " << r.body;
    return r.body;
  }
  // A querier design request on the node, with extra members.
  std::string Design(HttpClient& http, std::string_view route, std::string members = "", std::string key = "") {
    // The object is left open here and closed in the Post call. `members` is a raw JSON fragment
    // without a leading comma or outer braces, and nothing is escaped. With `key` empty the
    // request addresses the node's top querier; otherwise it addresses the sub-querier having that
    // key.
    std::string body = fmt::format(R"({{"handlerID":"{}","nodeId":"orders-query")", handlerID_);
    if (!key.empty()) body += R"(,"querierkey":")" + key + "\"";
    if (!members.empty()) body += "," + members;
    return Post(http, kQuerier, route, body + "}");
  }

  fs::path dir_;
  // Set by the first WithCore block. Design needs handlerID_ in each body, so it can't be used
  // earlier.
  std::string appID_, handlerID_;
};

TEST_F(QuerierE2E, OrdersWithTheirLines) {
  WithCore([&](core::App& app) {
    auto appID = app.CreateApplication("商店", "shop", "", plugincontract::AppKindAPI);
    ASSERT_TRUE(appID);
    appID_ = *appID;
    // The store call takes the ID the app has just returned and repeats the same values, so the
    // two must stay in step. The handler below follows the same pattern.
    ASSERT_TRUE(app.store()._createApplicationInfo(appID_, "商店", "shop", "", plugincontract::AppKindAPI));
    auto hid = app.CreateHandler(appID_, "订单", "orders", "");
    ASSERT_TRUE(hid);
    handlerID_ = *hid;
    ASSERT_TRUE(app.store()._createHandlerInfo(handlerID_, appID_, "订单", "orders", "", 1, false));
    auto h = app.GetHandler(handlerID_);
    // The chart becomes start, orders-query, end. The node ID must match the `nodeId` that Design
    // writes into its requests.
    auto node = h->Chart->Start()->AddNext("orders-query", "查询订单");
    node->ConnectTo(h->Chart->End()->ID());
    ASSERT_TRUE(node->CreateExecutor("zedu.querier"));
    app.RegisterExecutorID(handlerID_, node->ID());
    // Saved last, so that the stored chart includes the node, its connection and its executor.
    ASSERT_TRUE(app._saveFlowChartByHandlerID(handlerID_));
  });

  WithServer([&](HttpClient& http) {
    // No `id` column is added to either table, yet the querier and the INSERT statements below use
    // one, so creating a table has to provide it.
    Post(http, kTables, "/table/create", R"({"table_name":"orders"})");
    Post(http, kTables, "/table/addfield", R"({"table_name":"orders","field_name":"customer","field_type":3})");
    Post(http, kTables, "/table/addfield", R"({"table_name":"orders","field_name":"code","field_type":2})");
    Post(http, kTables, "/table/create", R"({"table_name":"order_line"})");
    Post(http, kTables, "/table/addfield", R"({"table_name":"order_line","field_name":"order_id","field_type":1})");
    Post(http, kTables, "/table/addfield", R"({"table_name":"order_line","field_name":"item","field_type":2})");
    Post(http, kTables, "/table/addfield", R"({"table_name":"order_line","field_name":"qty","field_type":3})");

    Design(http, "/querier/SetDefinerPath", R"("path":"data","outputFieldName":"orders")");
    Design(http, "/querier/SetPrimaryTable", R"("table":"orders")");
    Design(http, "/querier/SetTables", R"("tables":["order_line"])");
    const std::pair<const char*, const char*> top[] = {{"id", R"("dcField":"orderId","valueType":1)"},
                                                       {"code", R"("dcField":"code","valueType":2)"}};
    // Seq numbers count from 1 within one querier, and fields, order-bys and sub-queriers share
    // the count: two fields take 1 and 2, the order-by 3 and the sub-querier 4. Conditions are
    // counted apart, starting at 1 again. Adding or reordering a step shifts the numbers written
    // out below.
    int64_t seq = 0;
    for (const auto& [column, dc] : top) {
      ++seq;
      Design(http, "/querier/addfield");
      Design(http, "/selectfield/setdbfield", fmt::format(R"("seq":{},"table":"orders","fieldName":"{}")", seq, column));
      Design(http, "/selectfield/setdcfield", fmt::format(R"("seq":{},{})", seq, dc));
    }
    // This condition compares orders.customer with the value under `customer` in the posted body.
    Design(http, "/condition/AddCondition", R"("type":"f2dv")");
    Design(http, "/condition/SetConditionField", R"("type":"f2dv","seq":1,"table":"orders","field":"customer")");
    Design(http, "/condition/SetConditionOperator", R"("type":"f2dv","seq":1,"operator":"=")");
    Design(http, "/condition/SetConditionKey", R"("seq":1,"key":"customer")");
    Design(http, "/querier/addorderby");
    Design(http, "/orderby/setfield", R"("seq":3,"table":"orders","field":"code")");

    auto created = platform::ParseJson(Design(http, "/querier/addsubquerier", R"("dcField":"lines")"));
    ASSERT_TRUE(created);
    // The reply carries the new sub-querier's key. Passing it to Design directs the later calls
    // there, where seq starts at 1 again.
    const std::string key = created->as_map()->at("querierkey").as_string();
    Design(http, "/subquerier/settable", R"("seq":4,"table":"order_line")");
    // Makes the parent's orders.id available as orderId, the name the f2p condition below matches
    // against order_line.order_id.
    Design(http, "/subquerier/addparentfield", R"("seq":4,"parentTable":"orders","parentDBField":"id","parentDCField":"orderId")");
    Design(http, "/querier/addfield", "", key);
    Design(http, "/selectfield/setdbfield", R"("seq":1,"table":"order_line","fieldName":"item")", key);
    Design(http, "/selectfield/setdcfield", R"("seq":1,"dcField":"item","valueType":2)", key);
    Design(http, "/querier/addfield", "", key);
    Design(http, "/selectfield/setdbfield", R"("seq":2,"table":"order_line","fieldName":"qty")", key);
    Design(http, "/selectfield/setdcfield", R"("seq":2,"dcField":"qty","valueType":3)", key);
    Design(http, "/condition/AddCondition", R"("type":"f2p")", key);
    Design(http, "/condition/SetConditionField", R"("type":"f2p","seq":1,"table":"order_line","field":"order_id")", key);
    Design(http, "/condition/SetConditionOperator", R"("type":"f2p","seq":1,"operator":"=")", key);
    Design(http, "/condition/SetConditionParentField", R"("seq":1,"parentField":"orderId")", key);
    Design(http, "/querier/addorderby", "", key);
    Design(http, "/orderby/setfield", R"("seq":3,"table":"order_line","field":"qty")", key);
    Design(http, "/orderby/setorder", R"("seq":3,"order":"desc")", key);

    // A used column stays; an unused one goes.
    EXPECT_EQ(Post(http, kTables, "/table/removefield", R"({"table_name":"order_line","field_name":"qty"})", 400),
              "{\"error\":\"字段 qty 已被功能使用，不允许删除\"}\n");
    Post(http, kTables, "/table/addfield", R"({"table_name":"orders","field_name":"spare","field_type":2})");
    Post(http, kTables, "/table/removefield", R"({"table_name":"orders","field_name":"spare"})");
  });

  std::string stored;
  // Read from a newly started server, so the configuration must have come from the folder. The
  // text also serves as the reference for the comparison after publishing.
  WithServer([&](HttpClient& http) { stored = Design(http, "/querier/json"); });
  EXPECT_NE(stored.find("\"struct_field\": \"lines\""), std::string::npos) << stored;

  // Publish and start, then rows into the converged file.
  WithCore([&](core::App& app) {
    ASSERT_TRUE(app.PublishApplication(appID_, 1, "v1.0.0"));
    ASSERT_TRUE(app._publishApplication(appID_, 1, "v1.0.0"));
    ASSERT_TRUE(app.StartApplication(appID_));
  });
  {
    // Opened while no server is running, and closed before the next one starts. The tables must
    // already exist in data.db, as only rows are inserted.
    auto file = zedu::database::DB::NewDB();
    zedu::database::Config cfg{"sqlite", (dir_ / "data.db").string()};
    ASSERT_TRUE(file->Open(cfg));
    // The rows are inserted against the expected order: B before A, and quantity 2 before 5. Order
    // o3 and its line belong to customer 8 and must not show up for customer 7.
    ASSERT_TRUE(file->Exec("INSERT INTO orders (id, customer, code) VALUES ('o1', 7, 'B'), ('o2', 7, 'A'), ('o3', 8, 'C')"));
    ASSERT_TRUE(file->Exec("INSERT INTO order_line (id, order_id, item, qty) VALUES ('l1', 'o1', 'pen', 2), "
                           "('l2', 'o1', 'ink', 5), ('l3', 'o3', 'pad', 1)"));
    ASSERT_TRUE(file->Close());
  }

  // Customer 7 has o1 and o2. Sorting by code puts o2 (A) before o1 (B), and o1's lines run by qty
  // descending, ink 5 then pen 2. Order o2 has no lines, so its `lines` member is absent, not an
  // empty array. The posted customer value is also part of the answer.
  const std::string want =
      R"({"customer":7,"orders":[{"code":"A","orderId":"o2"},{"code":"B","lines":[{"item":"ink","qty":5},)"
      R"({"item":"pen","qty":2}],"orderId":"o1"}]})" "\n";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first start" : "after a restart");
    WithServer([&](HttpClient& http) {
      // The path is built from the names given to the application and the handler, `shop` and
      // `orders`.
      auto r = http.Post("/shop/orders", R"({"customer":7})", {{"Content-Type", "application/json"}});
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.body, want);
      // A customer without orders must still get 200; the body is not checked.
      auto none = http.Post("/shop/orders", R"({"customer":9})", {{"Content-Type", "application/json"}});
      EXPECT_EQ(none.status, 200) << none.body;
      EXPECT_EQ(Design(http, "/querier/json"), stored);
    });
  }
}

}  // namespace
