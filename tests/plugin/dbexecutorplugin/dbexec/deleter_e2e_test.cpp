// The deleter node in the real executable. The application "shop" with the
// handler "cancel" (start -> deleter node -> end) and the tables orders and
// order_items are written into an empty folder through the core, as the
// designer would have made them; the deleter and its sub-deleter are then
// configured over HTTP through the node's design API, where a malicious
// operator and malicious parent-field injections are refused and never
// stored; the application is published and started; POST /shop/cancel
// deletes exactly the chosen order and its lines, children first, and
// answers them; the other rows of data.db are untouched.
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
#include "platform/json.h"
#include "plugin/dbexecutorplugin/dbexec/db_node_plugin.h"
#include "plugin/dbexecutorplugin/dbexec/dudoda_plugin.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "zedu/database/db.h"

namespace {

namespace fs = std::filesystem;
using test_support::FreePort;
using test_support::HttpClient;
using test_support::ServerProcess;

// The path contains the plugin's ID, the same "zedu.deleter" that is passed to CreateExecutor when
// the node is made.
constexpr std::string_view kApi = "/frame/_plugins/zedu.deleter/api";

// Turns a query result into one line of text for comparison: columns are joined by | and each row
// ends in ;, so two orders read "o1|new;o3|new;". Text is written as it is, other kinds of value
// as JSON. The order of rows is that of the query, hence the ORDER BY in the callers.
std::string Rows(zedu::database::DB& db, const std::string& sql) {
  std::string out;
  auto rs = db.Query(sql);
  EXPECT_TRUE(rs) << (rs ? "" : rs.error().message());
  // EXPECT marks the test as failed but goes on, and ASSERT cannot be used in a function that
  // returns a value, so a failed query has to leave here before its rows are read.
  if (!rs) return out;
  for (const auto& row : rs->rows) {
    std::string line;
    for (const auto& v : row) line += (line.empty() ? "" : "|") + (v.is_string() ? v.as_string() : platform::ToJson(v));
    out += line + ";";
  }
  return out;
}

// Opens a SQLite file directly, without the core or the server, to see what is really stored in
// it.
std::shared_ptr<zedu::database::DB> OpenFile(const fs::path& path) {
  auto db = zedu::database::DB::NewDB();
  zedu::database::Config cfg{"sqlite", path.string()};
  EXPECT_TRUE(db->Open(cfg));
  return db;
}

// Holds a folder that is worked on in turn by the core inside the test process (WithCore) and by
// the real server. The two never run at the same time: each phase ends its access before the next
// begins, and what passes between them are the files and the two IDs kept below.
class DeleterE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes that run side by side in separate folders. Anything left
    // there by an earlier process with the same ID is removed first.
    dir_ = fs::temp_directory_path() / fmt::format("dadared-deleter-{}", getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The core over the folder's files, as the server builds it.
  template <class Fn>
  void WithCore(Fn steps) {
    // What is opened here is local, so the files are let go when the function returns and a server
    // can then be started on the folder. The lock is declared last and is therefore released
    // first, while the app still exists.
    auto db = core::OpenPlatformDB((dir_ / "nvdata.db").string());
    ASSERT_TRUE(db) << db.error().message();
    auto dudoda = std::make_shared<plugin::dbexecutorplugin::dbexec::dudodaPlugin>(dir_);
    // The deleter plugin has to be among those passed in, as the steps create an executor by its
    // ID. dudoda is kept in a variable because the steps also need its database.
    auto built = core::BuildAllHandler(
        *db, {dudoda, std::make_shared<plugin::dbexecutorplugin::dbexec::zeduDeleterPlugin>()});
    ASSERT_TRUE(built) << built.error().message();
    core::App::WriteLock lock(*built->app);
    steps(*built->app, *dudoda->DB());
  }

  // The node's design API: the reply body, checked against the status.
  std::string Api(HttpClient& http, std::string_view route, const std::string& members, int want = 200,
                  const std::string& key = "") {
    // The object is left open, so that the key and the members can be appended before the closing
    // brace; {{ is how fmt writes a single brace. Members come without braces or a leading comma,
    // and the node ID "del" matches the node made in step 1.
    std::string body = fmt::format(R"({{"handlerID":"{}","nodeId":"del")", handlerID_);
    if (!key.empty()) body += fmt::format(R"(,"deleterkey":"{}")", key);
    if (!members.empty()) body += "," + members;
    body += "}";
    auto r = http.Post(fmt::format("{}{}", kApi, route), body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, want) << route << " " << body << " -> " << r.body;
    return r.body;
  }

  fs::path dir_;
  std::string handlerID_, appID_;
};

TEST_F(DeleterE2E, ConfiguredOverHttpDeletesExactlyTheChosenOrder) {
  // 1. Application, handler, node and tables, written through the core.
  WithCore([&](core::App& app, zedu::database::DB& data) {
    // The application is made in two calls: the app creates it and returns the ID, and the store
    // then gets a record under that same ID. The handler below follows the same pattern.
    auto appID = app.CreateApplication("商店", "shop", "", plugincontract::AppKindAPI);
    ASSERT_TRUE(appID);
    appID_ = *appID;
    ASSERT_TRUE(app.store()._createApplicationInfo(appID_, "商店", "shop", "", plugincontract::AppKindAPI));
    auto handlerID = app.CreateHandler(appID_, "取消订单", "cancel", "删除订单及其明细");
    ASSERT_TRUE(handlerID);
    handlerID_ = *handlerID;
    ASSERT_TRUE(app.store()._createHandlerInfo(handlerID_, appID_, "取消订单", "cancel", "删除订单及其明细", 1, false));
    auto h = app.GetHandler(handlerID_);
    h->Chart->ClearError();
    auto node = h->Chart->Start()->AddNext("del", "数据库删除");
    ASSERT_TRUE(node);
    node->ConnectTo(h->Chart->End()->ID());
    ASSERT_TRUE(node->CreateExecutor("zedu.deleter"));
    app.RegisterExecutorID(handlerID_, node->ID());
    // Saved last, so that the stored chart contains the node, its connection to the end and its
    // executor.
    ASSERT_TRUE(app._saveFlowChartByHandlerID(handlerID_));

    ASSERT_TRUE(data.EnsureTable("orders"));
    ASSERT_TRUE(data.EnsureFieldEx("orders", {"status", "status", datacontract::FieldType_String, 0, false, false, ""}));
    ASSERT_TRUE(data.EnsureTable("order_items"));
    ASSERT_TRUE(
        data.EnsureFieldEx("order_items", {"order_id", "order_id", datacontract::FieldType_ID, 0, false, false, ""}));
    ASSERT_TRUE(data.EnsureFieldEx("order_items", {"sku", "sku", datacontract::FieldType_String, 0, false, false, ""}));
    // The file follows the tables once they are stored.
    ASSERT_TRUE(app._saveComponentByID(2));
    // Equal revisions mean that the tables in the file have caught up with their definition. The
    // plain INSERT statements below need the tables and columns to be there.
    ASSERT_EQ(data.AlignedRevision(), data.Revision());
    // o2 is the order to be deleted and has two lines, i2 and i3. o1 and o3 have one line each and
    // must survive, which would expose a delete that reaches too far.
    ASSERT_TRUE(data.Exec("INSERT INTO orders(id,status) VALUES ('o1','new'),('o2','paid'),('o3','new')"));
    ASSERT_TRUE(data.Exec("INSERT INTO order_items(id,order_id,sku) VALUES ('i1','o1','A'),('i2','o2','B'),"
                          "('i3','o2','C'),('i4','o3','D')"));
  });

  // 2. The deleter and its sub-deleter, configured through the node's API.
  std::string itemsKey;
  {
    const int port = FreePort();
    ServerProcess server(dir_, {"-p", std::to_string(port)});
    ASSERT_TRUE(server.WaitForPort(port)) << server.Stderr();
    HttpClient http(port);
    EXPECT_EQ(Api(http, "/deleter/isready", ""), "{\"error\":\"主表名未设置\",\"ready\":false}\n");
    // Uses the input itself and not an object within it, so the list "deleted" ends up at the top
    // of the answer, next to orderId.
    Api(http, "/deleter/SetInputDefinor", R"("path":"data")");
    Api(http, "/deleter/SetPrimaryTable", R"("table":"orders")");
    Api(http, "/deleter/SetReturningFieldName", R"("returningFieldName":"deleted")");
    EXPECT_EQ(Api(http, "/deleter/addfield", ""), "{\"seq\":1,\"status\":\"ok\"}\n");
    Api(http, "/selectfield/setfieldname", R"("seq":1,"fieldName":"id")");
    Api(http, "/selectfield/setdcfield", R"("seq":1,"dcField":"oid","valueType":1)");
    Api(http, "/deleter/addfield", "");
    Api(http, "/selectfield/setfieldname", R"("seq":2,"fieldName":"status")");
    Api(http, "/selectfield/setdcfield", R"("seq":2,"dcField":"state","valueType":2)");
    EXPECT_EQ(Api(http, "/condition/AddCondition", R"("type":"f2dv")"), "{\"seq\":1,\"status\":\"ok\"}\n");
    Api(http, "/condition/SetConditionField", R"("type":"f2dv","seq":1,"table":"orders","field":"id")");
    Api(http, "/condition/SetConditionOperator", R"("type":"f2dv","seq":1,"operator":"=")");
    // The value is taken from the request when the handler runs: the member orderId of the posted
    // JSON is compared with orders.id.
    Api(http, "/condition/SetConditionKey", R"("seq":1,"key":"orderId")");

    auto sub = platform::ParseJson(Api(http, "/deleter/addsubdeleter", R"("dcField":"items")"));
    ASSERT_TRUE(sub && sub->if_map());
    itemsKey = (*sub->as_map())["dcfieldholderKey"].as_string();
    // Returned fields and sub-deleters share a counter: the two fields above took 1 and 2, so this
    // sub-deleter is number 3. The condition has its own count and does not matter here.
    Api(http, "/subdeleter/settable", R"("seq":3,"table":"order_items")");
    Api(http, "/deleter/SetReturningFieldName", R"("returningFieldName":"lines")", 200, itemsKey);
    Api(http, "/deleter/addfield", "", 200, itemsKey);
    Api(http, "/selectfield/setfieldname", R"("seq":1,"fieldName":"sku")", 200, itemsKey);
    Api(http, "/selectfield/setdcfield", R"("seq":1,"dcField":"sku","valueType":2)", 200, itemsKey);
    Api(http, "/condition/AddCondition", R"("type":"f2p")", 200, itemsKey);
    Api(http, "/condition/SetConditionField", R"("type":"f2p","seq":1,"table":"order_items","field":"order_id")", 200,
        itemsKey);
    Api(http, "/condition/SetConditionOperator", R"("type":"f2p","seq":1,"operator":"IN")", 200, itemsKey);
    // Completes the link between the tables: order_id IN the id of the parent's rows. For the
    // deleted order o2 this selects the lines i2 and i3.
    Api(http, "/condition/SetConditionParentField", R"("seq":1,"parentField":"id")", 200, itemsKey);
    Api(http, "/subdeleter/addparentfield", R"("parentTable":"orders","parentDBField":"id","parentDCField":"oid")",
        200, itemsKey);

    // Refused, and neither kept in memory nor stored.
    EXPECT_EQ(Api(http, "/condition/SetConditionOperator",
                  R"("type":"f2p","seq":1,"operator":"IN (SELECT id FROM orders) OR 1=1 --")", 400, itemsKey),
              "{\"error\":\"操作符 \\\"IN (SELECT id FROM orders) OR 1=1 --\\\" 无效\"}\n");
    // This and the next request use "state" and not the "oid" already injected, so a clash with
    // the accepted injection plays no part. The first name fails on its characters, the second is
    // well formed but is not the parent's table.
    EXPECT_EQ(Api(http, "/subdeleter/addparentfield",
                  R"("parentTable":"orders WHERE 1=1 --","parentDBField":"id","parentDCField":"state")", 400,
                  itemsKey),
              "{\"error\":\"添加父字段注入失败：父表名 \\\"orders WHERE 1=1 --\\\" 含非法字符\"}\n");
    EXPECT_EQ(Api(http, "/subdeleter/addparentfield",
                  R"("parentTable":"customers","parentDBField":"id","parentDCField":"state")", 400, itemsKey),
              "{\"error\":\"添加父字段注入失败：父表 'customers' 不是父删除器的主表 'orders'\"}\n");
    EXPECT_EQ(Api(http, "/subdeleter/currentparentfields", "", 200, itemsKey),
              R"({"fields":[{"field_type":1,"name":"id","struct_field":"oid"}],"parent_table":"orders"})");
    const std::string json = Api(http, "/deleter/json", "", 200, itemsKey);
    // The valid operator set earlier must still be there after the refused one. This reply is
    // printed with a space after the colon.
    EXPECT_NE(json.find(R"("operator": "IN")"), std::string::npos) << json;
    server.Stop();
  }
  // The server has stopped by now, so what is read is what it left on disk, not what it held in
  // memory.
  auto nvdata = OpenFile(dir_ / "nvdata.db");
  const std::string chart = Rows(*nvdata, "SELECT chart_data FROM handler_info WHERE id = '" + handlerID_ + "'");
  // Shows first that the server did store the configured chart. Without this, the two searches
  // that must find nothing would also succeed on an empty result.
  EXPECT_NE(chart.find("order_items"), std::string::npos);
  EXPECT_EQ(chart.find("1=1"), std::string::npos);
  EXPECT_EQ(chart.find("customers"), std::string::npos);

  // 3. Published and started.
  WithCore([&](core::App& app, zedu::database::DB&) {
    // As with creation, the app is told first and the store second, and the application is started
    // only after both. It is then the stored state that the next server works from.
    ASSERT_TRUE(app.PublishApplication(appID_, 1, "v1.0.0"));
    ASSERT_TRUE(app._publishApplication(appID_, 1, "v1.0.0"));
    auto st = app.StartApplication(appID_);
    ASSERT_TRUE(st) << st.error().message();
  });

  // 4. The endpoint deletes order o2 and its two lines, and answers them.
  {
    const int port = FreePort();
    // A new process that has nothing but the folder to go by, so the deleter configured through
    // the first server has to be restored from the stored chart.
    ServerProcess server(dir_, {"-p", std::to_string(port)});
    ASSERT_TRUE(server.WaitForPort(port)) << server.Stderr();
    HttpClient http(port);
    auto r = http.Post("/shop/cancel", R"({"orderId":"o2"})", {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << r.body;
    // The lines are nested in the order they belonged to: B and C come from i2 and i3. The columns
    // appear under their configured names, oid and state, and the request's orderId is kept. The
    // newline is a separate literal because a raw string would not turn \n into one.
    EXPECT_EQ(r.body, R"({"deleted":[{"lines":[{"sku":"B"},{"sku":"C"}],"oid":"o2","state":"paid"}],"orderId":"o2"})" "\n");
    // An order that does not exist deletes nothing.
    r = http.Post("/shop/cancel", R"({"orderId":"o9"})", {{"Content-Type", "application/json"}});
    // A condition that matches no order is still a success. The row checks below are made after
    // both requests, so they also show that this one removed nothing.
    EXPECT_EQ(r.status, 200) << r.body;
    server.Stop();
  }
  auto data = OpenFile(dir_ / "data.db");
  // Only o2 is gone. Among the lines, i1 and i4 remain, so the sub-deleter was held to the lines
  // of the deleted order and did not empty its table.
  EXPECT_EQ(Rows(*data, "SELECT id, status FROM orders ORDER BY id"), "o1|new;o3|new;");
  EXPECT_EQ(Rows(*data, "SELECT id, order_id, sku FROM order_items ORDER BY id"), "i1|o1|A;i4|o3|D;");
}

}  // namespace
