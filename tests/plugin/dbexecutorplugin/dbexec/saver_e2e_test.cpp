// The saver node in the real executable: a published, running application
// "shop" whose handler "order" is start -> saver -> end is written into a
// fresh folder; the saver and its sub-saver for the order's lines are then
// configured through the plug-in's design API over HTTP; posting the same
// order twice inserts it and its lines once and updates them the second
// time, and the replies carry the ids; data.db holds the rows. Refused edits
// leave the node and its runs as they were; condition groups nest as deep as
// a statement holds them and no deeper; an order of 1 500 lines saves and
// updates.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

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

constexpr std::string_view kApi = "/frame/_plugins/zedu.saver/api";

// Tables orders(id text key, customer) and lines(id integer key numbered by
// SQLite, order_id, sku, qty) in the model and the file; the application
// with its handler and an empty saver node, in design (tests publish it
// once the node is configured).
platform::Status Prepare(const fs::path& dir, std::string& nodeID) {
  TRY_ASSIGN(auto db, core::OpenPlatformDB((dir / "nvdata.db").string()));
  auto dudoda = std::make_shared<plugin::dbexecutorplugin::dbexec::dudodaPlugin>(dir);
  TRY_ASSIGN(auto built,
             core::BuildAllHandler(db, {dudoda, std::make_shared<plugin::dbexecutorplugin::dbexec::zeduSaverPlugin>()}));
  core::App& app = *built.app;
  core::App::WriteLock lock(app);
  zedu::database::DB& data = *dudoda->DB();
  using zedu::database::FieldInfo;
  TRY(data.EnsureTable("orders"));
  TRY(data.EnsureFieldEx("orders", FieldInfo{"customer", "customer", datacontract::FieldType_String, 0, false, false, ""}));
  TRY(data.EnsureTable("lines"));
  TRY(data.EnsureFieldEx("lines", FieldInfo{"order_id", "order_id", datacontract::FieldType_String, 0, false, false, ""}));
  TRY(data.EnsureFieldEx("lines", FieldInfo{"sku", "sku", datacontract::FieldType_String, 0, false, false, ""}));
  TRY(data.EnsureFieldEx("lines", FieldInfo{"qty", "qty", datacontract::FieldType_Int, 0, false, false, ""}));
  // The lines' key is an integer that SQLite numbers (the table editors
  // make text keys): patched through the saved state, lines being last.
  TRY_ASSIGN(std::string state, data.MarshalJSON());
  const std::string textKey = R"("name":"id","struct_field":"ID","type":1,)";
  const auto at = state.rfind(textKey);
  if (at == std::string::npos) return platform::Errorf("no id column");
  state.replace(at, textKey.size(), R"("name":"id","struct_field":"ID","type":3,)");
  TRY(data.UnmarshalJSON(state));
  TRY(data.EnsureSchema());
  TRY(app._saveComponentByID(2));

  TRY_ASSIGN(const std::string appID, app.CreateApplication("商店", "shop", "", plugincontract::AppKindAPI));
  TRY(app.store()._createApplicationInfo(appID, "商店", "shop", "", plugincontract::AppKindAPI));
  TRY_ASSIGN(const std::string handlerID, app.CreateHandler(appID, "下单", "order", "保存订单"));
  TRY(app.store()._createHandlerInfo(handlerID, appID, "下单", "order", "保存订单", 1, false));
  const core::HandlerPtr h = app.GetHandler(handlerID);
  h->Chart->ClearError();
  auto node = h->Chart->Start()->AddNext("save-order", "数据库保存");
  if (!node) return platform::Errorf("no node");
  node->ConnectTo(h->Chart->End()->ID());
  TRY(node->CreateExecutor("zedu.saver"));
  if (auto err = h->Chart->Error()) return std::unexpected(*err);
  app.RegisterExecutorID(handlerID, node->ID());
  TRY(app._saveFlowChartByHandlerID(handlerID));
  nodeID = appID + "|" + handlerID + "|" + node->ID();
  return platform::Ok();
}

class SaverE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("dadared-saver-{}", getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string ids;
    ASSERT_TRUE(Prepare(dir_, ids));
    appID_ = ids.substr(0, ids.find('|'));
    ids.erase(0, ids.find('|') + 1);
    handlerID_ = ids.substr(0, ids.find('|'));
    nodeID_ = ids.substr(ids.find('|') + 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A design request for the node; `body` holds the route's own members.
  // (The core takes X-Persist off the reply once it has saved.)
  std::string Api(HttpClient& http, std::string_view route, const std::string& body, int want = 200) {
    const std::string rest = body == "{}" ? "}" : "," + body.substr(1);
    const std::string full = fmt::format(R"({{"handlerID":"{}","nodeId":"{}"{})", handlerID_, nodeID_, rest);
    auto r = http.Post(fmt::format("{}{}", kApi, route), full, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, want) << route << " " << full << " -> " << r.body;
    return r.body;
  }

  // The order saver: bound to the body itself, id (the text key) and
  // customer inserted, matched on id; its lines' sub-saver: order_id passed
  // down from the order's id, id read back, sku and qty inserted, matched on
  // sku. Answers the sub-saver's key.
  std::string Configure(HttpClient& http) {
    EXPECT_EQ(Api(http, "/saver/SetDefinerPath", R"({"path":"data"})"), R"({"status":"ok"})");
    Api(http, "/saver/SetPrimaryTable", R"({"table":"orders"})");
    EXPECT_EQ(Api(http, "/saver/addinsertfield", "{}"), "{\"index\":1,\"status\":\"ok\"}\n");
    Api(http, "/insertfield/setfieldname", R"({"seq":1,"fieldName":"id","source":1})");
    Api(http, "/insertfield/setdcfield", R"({"seq":1,"dcField":"id","valueType":1,"source":1})");
    Api(http, "/saver/addinsertfield", "{}");
    Api(http, "/insertfield/setfieldname", R"({"seq":2,"fieldName":"customer","source":0})");
    Api(http, "/insertfield/setdcfield", R"({"seq":2,"dcField":"customer","valueType":2,"source":1})");
    EXPECT_EQ(Api(http, "/condition/AddCondition", R"({"type":"f2dv"})"), "{\"seq\":1,\"status\":\"ok\"}\n");
    Api(http, "/condition/SetConditionField", R"({"type":"f2dv","seq":1,"field":"id"})");
    Api(http, "/condition/SetConditionOperator", R"({"type":"f2dv","seq":1,"operator":"="})");
    Api(http, "/condition/SetConditionKey", R"({"seq":1,"key":"id"})");

    const std::string sub = Api(http, "/saver/addsubsaver", R"({"dcField":"lines"})");
    auto created = platform::ParseJson(sub);
    if (!created || !created->is_map()) {
      ADD_FAILURE() << sub;
      return "";
    }
    const std::string key = (*created->as_map())["saverkey"].as_string();
    EXPECT_EQ(platform::ToJson((*created->as_map())["seq"]), "3");
    const std::string k = fmt::format(R"("saverkey":"{}")", key);
    Api(http, "/saver/SetPrimaryTable", "{" + k + R"(,"table":"lines"})");
    // The later of two members that differ only in letter case wins.
    Api(http, "/saver/addparentfieldmapping",
        R"({"saverkey":"","saverKey":")" + key + R"(","parentField":"id","childAlias":"order_id"})");
    Api(http, "/saver/addparentfield", "{" + k + "}");
    Api(http, "/insertfield/setfieldname", "{" + k + R"(,"seq":1,"fieldName":"order_id","source":2})");
    Api(http, "/insertfield/setdcfield", "{" + k + R"(,"seq":1,"dcField":"order_id","valueType":2,"source":2})");
    Api(http, "/saver/addreturningfield", "{" + k + "}");
    Api(http, "/insertfield/setfieldname", "{" + k + R"(,"seq":2,"fieldName":"id","source":0,"isReturning":true})");
    Api(http, "/insertfield/setdcfield", "{" + k + R"(,"seq":2,"dcField":"id","valueType":3,"source":0,"isReturning":true})");
    for (const auto& [seq, column, type] : {std::tuple{3, "sku", 2}, std::tuple{4, "qty", 3}}) {
      Api(http, "/saver/addinsertfield", "{" + k + "}");
      Api(http, "/insertfield/setfieldname", "{" + k + fmt::format(R"(,"seq":{},"fieldName":"{}"}})", seq, column));
      Api(http, "/insertfield/setdcfield",
          "{" + k + fmt::format(R"(,"seq":{},"dcField":"{}","valueType":{},"source":1}})", seq, column, type));
    }
    Api(http, "/condition/AddCondition", "{" + k + R"(,"type":"f2dv"})");
    Api(http, "/condition/SetConditionField", "{" + k + R"(,"type":"f2dv","seq":1,"field":"sku"})");
    Api(http, "/condition/SetConditionOperator", "{" + k + R"(,"type":"f2dv","seq":1,"operator":"="})");
    Api(http, "/condition/SetConditionKey", "{" + k + R"(,"seq":1,"key":"sku"})");
    return key;
  }

  // A designer request for the application.
  void Designer(HttpClient& http, std::string_view route, const std::string& members = "") {
    auto r = http.Post(fmt::format("/frame/api/application/{}", route),
                       fmt::format(R"({{"applicationID":"{}"{}}})", appID_, members),
                       {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << route << " -> " << r.body;
  }
  // Publishes the application's current version and starts it: its chart
  // runs, and is no longer edited.
  void PublishAndStart(HttpClient& http) {
    auto detail = http.Post("/frame/api/application/detail", fmt::format(R"({{"applicationID":"{}"}})", appID_),
                            {{"Content-Type", "application/json"}});
    auto parsed = platform::ParseJson(detail.body);
    ASSERT_TRUE(parsed && parsed->is_map()) << detail.body;
    auto& d = *parsed->as_map();
    Designer(http, "publish",
             fmt::format(R"(,"version":{},"displayVersion":"{}")", platform::ToJson(d["version"]),
                         d["latestVersion"].as_string()));
    Designer(http, "start");
  }
  // Stops the application and takes it back to design.
  void StopAndDesign(HttpClient& http) {
    Designer(http, "stop");
    Designer(http, "design");
  }

  // Starts the server again on `port` and posts the order, which must save.
  void PostAfterRestart(int port, const std::string& order) {
    ServerProcess again(dir_, {"-p", std::to_string(port)});
    ASSERT_TRUE(again.WaitForPort(port)) << again.Stderr();
    HttpClient http(port);
    auto r = http.Post("/shop/order", order, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << r.body << again.Stderr();
    again.Stop();
  }

  fs::path dir_;
  std::string appID_, handlerID_, nodeID_;
};

std::vector<std::string> Rows(const fs::path& file, const std::string& sql) {
  auto db = zedu::database::DB::NewDB();
  zedu::database::Config cfg{"sqlite", file.string()};
  EXPECT_TRUE(db->Open(cfg));
  std::vector<std::string> out;
  auto rs = db->Query(sql);
  EXPECT_TRUE(rs) << (rs ? "" : rs.error().message());
  if (rs)
    for (const auto& r : rs->rows) out.push_back(platform::ToJson(platform::Value(platform::MakeRef<platform::List>(r))));
  return out;
}

TEST_F(SaverE2E, OrderWithLinesSavedTwiceOverHTTP) {
  const int port = FreePort();
  ServerProcess server(dir_, {"-p", std::to_string(port)});
  ASSERT_TRUE(server.WaitForPort(port)) << server.Stderr();
  HttpClient http(port);

  // Refusals come before any lookup.
  auto get = http.Get(std::string(kApi) + "/saver/info");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "{\"error\":\"仅支持 POST 方法\"}\n");
  EXPECT_EQ(Api(http, "/saver/addsubsaver", R"({"dcField":""})", 400), "{\"error\":\"dcField 不能为空\"}\n");

  const std::string key = Configure(http);
  const std::string k = fmt::format(R"("saverkey":"{}")", key);
  EXPECT_EQ(Api(http, "/saver/isready", "{}"), R"({"ready":true})");
  EXPECT_EQ(Api(http, "/saver/parentfields", "{" + k + "}"),
            R"({"parent_fields":[{"parent_field":"id","child_alias":"order_id","field_type":1}]})");
  EXPECT_EQ(Api(http, "/insertfield/setdcfield", "{" + k + R"(,"seq":3,"dcField":"sku","source":3})", 400),
            "{\"error\":\"不支持的字段来源 3\"}\n");
  PublishAndStart(http);

  auto post = [&](const std::string& body) {
    auto r = http.Post("/shop/order", body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << r.body << "\n" << server.Stderr();
    return r.body;
  };
  const std::string first =
      post(R"({"id":"ord-1","customer":"ann","lines":[{"sku":"x","qty":1},{"sku":"y","qty":2}]})");
  EXPECT_NE(first.find(R"("id":1)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("id":2)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("order_id":"ord-1")"), std::string::npos) << first;
  const std::string second =
      post(R"({"id":"ord-1","customer":"bob","lines":[{"sku":"x","qty":5},{"sku":"y","qty":6}]})");
  EXPECT_NE(second.find(R"("id":1)"), std::string::npos) << second;
  EXPECT_NE(second.find(R"("id":2)"), std::string::npos) << second;
  server.Stop();

  EXPECT_EQ(Rows(dir_ / "data.db", "SELECT id, customer FROM orders"), std::vector<std::string>{R"(["ord-1","bob"])"});
  EXPECT_EQ(Rows(dir_ / "data.db", "SELECT id, order_id, sku, qty FROM lines ORDER BY id"),
            (std::vector<std::string>{R"([1,"ord-1","x",5])", R"([2,"ord-1","y",6])"}));

  // The configuration was stored: after a restart a third post updates too.
  PostAfterRestart(port, R"({"id":"ord-1","customer":"cy","lines":[{"sku":"z","qty":7}]})");
  EXPECT_EQ(Rows(dir_ / "data.db", "SELECT COUNT(*) FROM lines"), std::vector<std::string>{"[3]"});
  EXPECT_EQ(Rows(dir_ / "data.db", "SELECT customer FROM orders"), std::vector<std::string>{R"(["cy"])"});
}

TEST_F(SaverE2E, RefusedEditsDeepGroupsAndLargeOrders) {
  const int port = FreePort();
  ServerProcess server(dir_, {"-p", std::to_string(port)});
  ASSERT_TRUE(server.WaitForPort(port)) << server.Stderr();
  HttpClient http(port);
  const std::string key = Configure(http);
  const std::string k = fmt::format(R"("saverkey":"{}",)", key);
  auto post = [&](const std::string& body) {
    auto r = http.Post("/shop/order", body, {{"Content-Type", "application/json"}});
    return r;
  };
  PublishAndStart(http);
  ASSERT_EQ(post(R"({"id":"o-1","customer":"ann","lines":[{"sku":"x","qty":1}]})").status, 200);
  StopAndDesign(http);

  // A refused edit answers the designer and leaves the node, and the runs
  // once it is published again, as they were.
  const std::string stored = Api(http, "/saver/json", "{}");
  const std::string storedSub = Api(http, "/saver/json", "{" + k.substr(0, k.size() - 1) + "}");
  const auto storedJson = platform::ParseJson(stored);
  ASSERT_TRUE(storedJson && storedJson->is_map()) << stored;
  const std::string rootKey = storedJson->as_map()->at("dcfieldholderKey").as_string();
  const struct {
    std::string route, body;
  } refusals[] = {
      // The customer field the saver's record reads: a designer route.
      {"/frame/api/dc/delete-node",
       fmt::format(R"({{"handlerID":"{}","path":"data.customer","executorID":"{}","dcfieldholderKey":"{}"}})",
                   handlerID_, nodeID_, rootKey)},
      {"/saver/SetPrimaryTable", R"({"table":"nosuch"})"},
      {"/insertfield/setfieldname", R"({"seq":2,"fieldName":"no such","source":1})"},
      {"/insertfield/setdcfield", R"({"seq":2,"dcField":"a.b","valueType":2,"source":1})"},
      {"/saver/addparentfieldmapping", R"({"parentField":"id","childAlias":"order_id"})"},
      {"/insertfield/setfieldname", "{" + k + R"("seq":3,"fieldName":"nosuch","source":1})"},
  };
  for (const auto& [route, body] : refusals) {
    SCOPED_TRACE(route + " " + body);
    if (route.starts_with("/frame/api/")) {
      auto r = http.Post(route, body, {{"Content-Type", "application/json"}});
      EXPECT_EQ(r.status, 400) << r.body;
    } else {
      Api(http, route, body, 400);
    }
    EXPECT_EQ(Api(http, "/saver/json", "{}"), stored);
    EXPECT_EQ(Api(http, "/saver/json", "{" + k.substr(0, k.size() - 1) + "}"), storedSub);
  }
  PublishAndStart(http);
  auto again = post(R"({"id":"o-1","customer":"bob","lines":[{"sku":"x","qty":2}]})");
  EXPECT_EQ(again.status, 200) << again.body;
  StopAndDesign(http);

  // Groups nest as deep as the statement can hold; the deepest holds the
  // order's key, and the order still saves.
  std::string gk;
  for (int depth = 1; depth <= 32; ++depth) {
    const std::string r = Api(http, "/condition/LazyAddGroup", gk.empty() ? "{}" : R"({"groupKey":")" + gk + "\"}");
    auto parsed = platform::ParseJson(r);
    ASSERT_TRUE(parsed && parsed->is_map()) << r;
    gk = (*parsed->as_map())["groupKey"].as_string();
  }
  const std::string in = R"("groupKey":")" + gk + "\"";
  EXPECT_EQ(Api(http, "/condition/LazyAddGroup", "{" + in + "}", 400),
            "{\"error\":\"嵌套层数过深：条件组将达到 33 层（最多 32 层），请减少嵌套\"}\n");
  Api(http, "/condition/AddCondition", "{" + in + R"(,"type":"f2dv"})");
  Api(http, "/condition/SetConditionField", "{" + in + R"(,"type":"f2dv","seq":1,"field":"id"})");
  Api(http, "/condition/SetConditionOperator", "{" + in + R"(,"type":"f2dv","seq":1,"operator":"="})");
  Api(http, "/condition/SetConditionKey", "{" + in + R"(,"seq":1,"key":"id"})");
  PublishAndStart(http);
  auto deep = post(R"({"id":"o-1","customer":"cy","lines":[{"sku":"x","qty":3}]})");
  EXPECT_EQ(deep.status, 200) << deep.body;

  // An order of more lines than one statement takes saves, then updates.
  std::string lines;
  for (int i = 0; i < 1500; ++i) lines += fmt::format(R"({}{{"sku":"s{}","qty":{}}})", i ? "," : "", i, i);
  for (const char* customer : {"dee", "eve"}) {
    auto r = post(fmt::format(R"({{"id":"o-2","customer":"{}","lines":[{}]}})", customer, lines));
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 500);
  }
  server.Stop();
  EXPECT_EQ(Rows(dir_ / "data.db", "SELECT COUNT(*), SUM(qty) FROM lines WHERE order_id = 'o-2'"),
            std::vector<std::string>{"[1500,1124250]"});

  // The stored chart reads back: after a restart the deep groups still run.
  PostAfterRestart(port, R"({"id":"o-1","customer":"fay","lines":[{"sku":"x","qty":4}]})");
  EXPECT_EQ(Rows(dir_ / "data.db", "SELECT customer FROM orders WHERE id = 'o-1'"), std::vector<std::string>{R"(["fay"])"});
}

}  // namespace
