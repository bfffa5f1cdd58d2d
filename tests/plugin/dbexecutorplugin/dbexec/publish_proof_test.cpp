// Publishing proves what every run of the application's database nodes
// needs, and refuses with the node what would fail each run; beside each
// refusal the nearest design that runs publishes and answers.
//
// Test organization:
//   PublishProof  a SELECT reading a table its FROM does not name (prepared
//                 by data.db); a querier selecting nothing or ordering by no
//                 column; a written field, a dynamic key or a passed-down
//                 value the request's contract cannot carry; a sub-saver
//                 column without the alias of its passed value; a deleter
//                 without a WHERE; an INSERT leaving out a NOT NULL column
//                 without default; a table edit that would make a published
//                 saver's INSERT leave out such a column; dropping or
//                 renaming a table a published querier reads
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/route_client.h"
#include "flowchart/flowchart/flow_chart.h"
#include "plugin/dbexecutorplugin/dbexec/db_node_plugin.h"
#include "plugin/dbexecutorplugin/dbexec/dudoda_plugin.h"
#include "plugin/frameplugin/frame/frame_plugin.h"
#include "zedu/database/test_support.h"

namespace {

using core::testing::Call;
using core::testing::Core;
using core::testing::ExpectPlainError;
using core::testing::ExpectJSONError;
using core::testing::Member;

constexpr std::string_view kTables = "/frame/_plugins/dudoda/api";
constexpr std::string_view kQuerier = "/frame/_plugins/zedu.querier/api";

using Edits = std::vector<std::pair<std::string, std::string>>;

// A core with the database component and the three database nodes, and an
// application "shop" whose endpoints are start -> one database node -> end.
class Publishing : public ::testing::Test {
 protected:
  Publishing() : c_(Core::Make(true, plugins())) { appID_ = c_.NewApplication("shop"); }

  core::PluginList plugins() const {
    using namespace plugin::dbexecutorplugin::dbexec;
    return {std::make_shared<dudodaPlugin>(dir_.path()), std::make_shared<zeduQuerierPlugin>(),
            std::make_shared<zeduSaverPlugin>(), std::make_shared<zeduDeleterPlugin>(),
            std::make_shared<plugin::frameplugin::frame::framePlugin>()};
  }

  // A new endpoint /shop/<name> running one node of `plugin`; its design
  // requests go to `Edit`.
  struct Endpoint {
    std::string api;      // the plug-in's API base
    std::string node;     // the members naming the node
    std::string handler;  // the endpoint's handler ID
  };
  Endpoint AddEndpoint(const std::string& name, const std::string& plugin) {
    const std::string hID = c_.NewEchoHandler(appID_, name);
    auto added = Call(c_, "node/add",
                      fmt::format(R"({{"handlerID":"{}","sourceNodeId":"__start__","nodeKind":"Process"}})", hID));
    EXPECT_EQ(added.status, 200) << added.body;
    Endpoint ep{fmt::format("/frame/_plugins/{}/api", plugin),
                fmt::format(R"("handlerID":"{}","nodeId":"{}")", hID, Member(added, "nodeId")), hID};
    EXPECT_EQ(Call(c_, "node/create-executor", "{" + ep.node + R"(,"pluginName":")" + plugin + R"("})").status, 200);
    return ep;
  }
  platform::Response Edit(const Endpoint& ep, const std::string& route, const std::string& members = "") {
    return Call(c_, ep.api + route, "{" + ep.node + (members.empty() ? "" : ",") + members + "}");
  }
  void EditAll(const Endpoint& ep, const Edits& edits) {
    for (const auto& [route, members] : edits) {
      auto r = Edit(ep, route, members);
      ASSERT_EQ(r.status, 200) << route << " " << members << " " << r.body;
    }
  }
  platform::Response Tables(const std::string& route, const std::string& body) {
    return Call(c_, fmt::format("{}{}", kTables, route), body);
  }
  void Table(const std::string& name, const std::vector<std::string>& columns) {
    ASSERT_EQ(Tables("/table/create", fmt::format(R"({{"table_name":"{}"}})", name)).status, 200);
    for (const auto& members : columns) {
      auto r = Tables("/table/addfield", fmt::format(R"({{"table_name":"{}",{}}})", name, members));
      ASSERT_EQ(r.status, 200) << members << " " << r.body;
    }
  }
  platform::Response Publish() {
    return Call(c_, "application/publish",
                fmt::format(R"({{"applicationID":"{}","version":1,"displayVersion":"v1.0.0"}})", appID_));
  }
  // Publishes and starts; the endpoints answer from then on.
  void PublishAndStart() {
    auto published = Publish();
    ASSERT_EQ(published.status, 200) << published.body;
    ASSERT_EQ(Call(c_, "application/start", fmt::format(R"({{"applicationID":"{}"}})", appID_)).status, 200);
  }
  // The refusal of publishing, naming the endpoint and its node "执行".
  void ExpectRefused(const std::string& endpoint, const std::string& why) {
    ExpectPlainError(Publish(), 400, fmt::format(R"(Handler {} 校验失败：{})", endpoint, why));
  }
  static std::string NodeCheck(const std::string& why) { return R"(流程图校验失败：节点 "执行" 校验失败：)" + why; }
  // Takes the field `name` of data away from the member `holderKey` reads,
  // as a design an earlier version stored may have lost it.
  void LoseField(const Endpoint& ep, const std::string& holderKey, const std::string& name) {
    core::App::WriteLock lock(*c_.app);
    auto dc = c_.app->GetHandler(ep.handler)->Chart->DataContract();
    ASSERT_TRUE(dc->ParamDefinor().DelParam(holderKey, name, datacontract::ParamInputType_UserInput));
  }

  const zedu::database::testing::TempDir dir_;
  Core c_;
  std::string appID_;
};

// A saver bound to `data`, writing id <- data.id into `table`.
Edits SaverOn(const std::string& table) {
  return {{"/saver/SetDefinerPath", R"("path":"data")"},
          {"/saver/SetPrimaryTable", fmt::format(R"("table":"{}")", table)},
          {"/saver/addinsertfield", ""},
          {"/insertfield/setfieldname", R"("seq":1,"fieldName":"id","source":1)"},
          {"/insertfield/setdcfield", R"("seq":1,"dcField":"id","valueType":1,"source":1)"}};
}
// An inserted field `seq`: column <- data.<dc>, a text.
Edits Inserted(int seq, const std::string& column, const std::string& dc) {
  return {{"/saver/addinsertfield", ""},
          {"/insertfield/setfieldname", fmt::format(R"("seq":{},"fieldName":"{}","source":1)", seq, column)},
          {"/insertfield/setdcfield", fmt::format(R"("seq":{},"dcField":"{}","valueType":2,"source":1)", seq, dc)}};
}
// A WHERE item `seq`: column = the dynamic key.
Edits KeyCondition(int seq, const std::string& column, const std::string& key) {
  return {{"/condition/AddCondition", R"("type":"f2dv")"},
          {"/condition/SetConditionField", fmt::format(R"("type":"f2dv","seq":{},"field":"{}")", seq, column)},
          {"/condition/SetConditionOperator", fmt::format(R"("type":"f2dv","seq":{},"operator":"=")", seq)},
          {"/condition/SetConditionKey", fmt::format(R"("seq":{},"key":"{}")", seq, key)}};
}

TEST(PublishProof, ASelectOutsideItsFromIsNotPublished) {
  const zedu::database::testing::TempDir dir;
  const auto plugins = [&] {
    return core::PluginList{std::make_shared<plugin::dbexecutorplugin::dbexec::dudodaPlugin>(dir.path()),
                            std::make_shared<plugin::dbexecutorplugin::dbexec::zeduQuerierPlugin>(),
                            std::make_shared<plugin::frameplugin::frame::framePlugin>()};
  };
  Core c = Core::Make(true, plugins());
  const std::string appID = c.NewApplication("shop");
  const std::string hID = c.NewEchoHandler(appID, "order");
  auto added = Call(c, "node/add", fmt::format(R"({{"handlerID":"{}","sourceNodeId":"__start__","nodeKind":"Process"}})", hID));
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string node = fmt::format(R"("handlerID":"{}","nodeId":"{}")", hID, Member(added, "nodeId"));
  ASSERT_EQ(Call(c, "node/create-executor", "{" + node + R"(,"pluginName":"zedu.querier"})").status, 200);
  for (const auto& body : {R"({"table_name":"customer"})", R"({"table_name":"orders"})"})
    ASSERT_EQ(Call(c, fmt::format("{}/table/create", kTables), body).status, 200);
  ASSERT_EQ(Call(c, fmt::format("{}/table/addfield", kTables),
                 R"({"table_name":"orders","field_name":"code","field_type":2})").status,
            200);
  // Customers, with a column of orders listed but never joined.
  for (const auto& [route, members] : std::initializer_list<std::pair<const char*, const char*>>{
           {"/querier/SetDefinerPath", R"("path":"data","outputFieldName":"customers")"},
           {"/querier/SetPrimaryTable", R"("table":"customer")"},
           {"/querier/SetTables", R"("tables":["orders"])"},
           {"/querier/addfield", ""},
           {"/selectfield/setdbfield", R"("seq":1,"table":"customer","fieldName":"id")"},
           {"/selectfield/setdcfield", R"("seq":1,"dcField":"id","valueType":1)"},
           {"/querier/addfield", ""},
           {"/selectfield/setdbfield", R"("seq":2,"table":"orders","fieldName":"code")"},
           {"/selectfield/setdcfield", R"("seq":2,"dcField":"code","valueType":2)"}}) {
    auto r = Call(c, fmt::format("{}{}", kQuerier, route), "{" + node + (*members ? "," : "") + members + "}");
    ASSERT_EQ(r.status, 200) << route << " " << r.body;
  }

  const std::string publish = fmt::format(R"({{"applicationID":"{}","version":1,"displayVersion":"v1.0.0"}})", appID);
  ExpectPlainError(Call(c, "application/publish", publish), 400,
                   R"(Handler order 校验失败：节点 "执行" 的语句不能在数据库中执行：查询器的 SELECT：no such column: orders.code)");
  const std::string detail = fmt::format(R"({{"applicationID":"{}"}})", appID);
  EXPECT_NE(Call(c, "application/detail", detail).body.find(R"("published":false)"), std::string::npos);
  Core after = c.Restart(plugins());
  EXPECT_FALSE(after.app->GetApplication(appID)->Published);

  ASSERT_EQ(Call(c, fmt::format("{}/selectfield/remove", kQuerier), "{" + node + R"(,"seq":2})").status, 200);
  auto published = Call(c, "application/publish", publish);
  ASSERT_EQ(published.status, 200) << published.body;
  ASSERT_EQ(Call(c, "application/start", detail).status, 200);
  const auto answered = c.Serve("POST", "/shop/order", "{}");
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(answered.body, "{\"customers\":[]}\n");
}

// A saver field c1 <- data.v matched by WHERE c1 = data.v: both read v, and
// removing the field leaves v to the condition. A design whose contract
// lost a field a run reads (an earlier version's edits could) is refused,
// naming the written field or the dynamic key; given the field again it
// publishes and answers.
TEST_F(Publishing, AFieldTheContractCannotCarryIsNotPublished) {
  Table("t", {R"("field_name":"c1","field_type":2)", R"("field_name":"c2","field_type":2)"});
  const Endpoint save = AddEndpoint("order", "zedu.saver");
  EditAll(save, SaverOn("t"));
  EditAll(save, Inserted(2, "c1", "v"));
  EditAll(save, Inserted(3, "c2", "w"));
  EditAll(save, KeyCondition(1, "c1", "v"));
  EditAll(save, {{"/insertfield/remove", R"("seq":2)"}});
  const std::string holder = Member(Edit(save, "/saver/info"), "saverkey");

  LoseField(save, holder, "w");
  ExpectRefused("order", NodeCheck("保存器的表字段 c2 读取字段 'w'，但数据合约 data 中没有这个字段，请求带不来它的值"));
  EditAll(save, {{"/insertfield/setdcfield", R"("seq":3,"dcField":"w","valueType":2,"source":1)"}});
  LoseField(save, holder, "v");
  ExpectRefused("order", NodeCheck("保存器的 WHERE 条件读取动态值键 'v'，但数据合约 data 中没有这个字段，请求带不来它的值"));

  EditAll(save, {{"/condition/RemoveCondition", R"("seq":1)"}});
  EditAll(save, KeyCondition(2, "c1", "v"));
  PublishAndStart();
  const auto answered = c_.Serve("POST", "/shop/order", R"({"id":"a","v":"x","w":"y"})");
  EXPECT_EQ(answered.status, 200) << answered.body;
}

// A sub-saver column written with the parent's id needs the alias that
// carries it into each line: without one every run with lines failed.
TEST_F(Publishing, ASubSaverColumnWithoutItsPassedValueIsNotPublished) {
  Table("orders", {});
  Table("lines", {R"("field_name":"oid","field_type":2)"});
  const Endpoint save = AddEndpoint("order", "zedu.saver");
  EditAll(save, SaverOn("orders"));
  auto created = Edit(save, "/saver/addsubsaver", R"("dcField":"lines")");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string sub = fmt::format(R"("saverkey":"{}")", Member(created, "saverkey"));
  EditAll(save, {{"/saver/SetPrimaryTable", sub + R"(,"table":"lines")"},
                 {"/saver/addinsertfield", sub},
                 {"/insertfield/setfieldname", sub + R"(,"seq":1,"fieldName":"id","source":1)"},
                 {"/insertfield/setdcfield", sub + R"(,"seq":1,"dcField":"id","valueType":1,"source":1)"},
                 {"/saver/addparentfieldmapping", sub + R"(,"parentField":"id","childAlias":"oid")"},
                 {"/saver/addparentfield", sub},
                 {"/insertfield/setfieldname", sub + R"(,"seq":2,"fieldName":"oid","source":2)"}});
  ExpectRefused("order", NodeCheck(R"(子保存器 "lines" 的字段[1]校验失败：父字段名未设置)"));

  EditAll(save, {{"/insertfield/setdcfield", sub + R"(,"seq":2,"dcField":"oid","valueType":2,"source":2)"}});
  PublishAndStart();
  const auto answered = c_.Serve("POST", "/shop/order", R"({"id":"o1","lines":[{"id":"l1"}]})");
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(answered.body, "{\"id\":\"o1\",\"lines\":[{\"id\":\"l1\",\"oid\":\"o1\"}]}\n");
}

// A level below reads what its parent's rows pass down under the parent's
// field names: renaming the parent's field leaves the child without it.
TEST_F(Publishing, APassedDownValueItsParentNoLongerCarriesIsNotPublished) {
  Table("orders", {R"("field_name":"code","field_type":2)"});
  Table("lines", {R"("field_name":"order_id","field_type":2)"});
  const Endpoint read = AddEndpoint("order", "zedu.querier");
  EditAll(read, {{"/querier/SetDefinerPath", R"("path":"data","outputFieldName":"orders")"},
                 {"/querier/SetPrimaryTable", R"("table":"orders")"},
                 {"/querier/addfield", ""},
                 {"/selectfield/setdbfield", R"("seq":1,"table":"orders","fieldName":"id")"},
                 {"/selectfield/setdcfield", R"("seq":1,"dcField":"orderId","valueType":1)"}});
  auto created = Edit(read, "/querier/addsubquerier", R"("dcField":"lines")");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string sub = fmt::format(R"("querierkey":"{}")", Member(created, "querierkey"));
  EditAll(read, {{"/subquerier/settable", R"("seq":2,"table":"lines")"},
                 {"/subquerier/addparentfield", R"("seq":2,"parentTable":"orders","parentDBField":"id","parentDCField":"orderId")"},
                 {"/querier/addfield", sub},
                 {"/selectfield/setdbfield", sub + R"(,"seq":1,"table":"lines","fieldName":"order_id")"},
                 {"/selectfield/setdcfield", sub + R"(,"seq":1,"dcField":"orderRef","valueType":2)"},
                 {"/selectfield/setdcfield", R"("seq":1,"dcField":"oid","valueType":1)"}});
  ExpectRefused("order", NodeCheck(R"(子查询器 "lines" 的父传递字段 'orderId' 不是上级查询器选择的字段，取不到父行的值)"));

  EditAll(read, {{"/selectfield/setdcfield", R"("seq":1,"dcField":"orderId","valueType":1)"}});
  PublishAndStart();
  const auto answered = c_.Serve("POST", "/shop/order", "{}");
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(answered.body, "{\"orders\":[]}\n");
}

// A deleter that cannot build its DELETE, without a WHERE or with an empty
// one, is refused in the words every run would answer; given a condition it
// publishes and deletes.
TEST_F(Publishing, ADeleterWithoutWhereIsNotPublished) {
  Table("t", {R"("field_name":"c1","field_type":2)"});
  const Endpoint del = AddEndpoint("drop", "zedu.deleter");
  EditAll(del, {{"/deleter/SetInputDefinor", R"("path":"data")"}, {"/deleter/SetPrimaryTable", R"("table":"t")"}});
  ExpectRefused("drop", NodeCheck("WHERE 条件未设置"));
  EditAll(del, {{"/deleter/UseWhere", ""}, {"/condition/AddCondition", R"("type":"f2v")"},
                {"/condition/RemoveCondition", R"("seq":1)"}});
  ExpectRefused("drop", NodeCheck("DELETE 必须包含 WHERE 条件"));

  EditAll(del, KeyCondition(2, "c1", "k"));
  PublishAndStart();
  const auto answered = c_.Serve("POST", "/shop/drop", R"({"k":"z"})");
  EXPECT_EQ(answered.status, 200) << answered.body;
}

// A querier selecting nothing, or ordering by an item without its column,
// is told so before its SELECT is prepared.
TEST_F(Publishing, AQuerierWithoutSelectFieldIsNotPublished) {
  Table("t", {});
  const Endpoint read = AddEndpoint("list", "zedu.querier");
  EditAll(read, {{"/querier/SetDefinerPath", R"("path":"data","outputFieldName":"rows")"},
                 {"/querier/SetPrimaryTable", R"("table":"t")"}});
  ExpectRefused("list", NodeCheck("查询器没有选择字段"));
  EditAll(read, {{"/querier/addfield", ""},
                 {"/selectfield/setdbfield", R"("seq":1,"table":"t","fieldName":"id")"},
                 {"/selectfield/setdcfield", R"("seq":1,"dcField":"id","valueType":1)"},
                 {"/querier/addorderby", ""}});
  ExpectRefused("list", NodeCheck(R"(排序字段不完整：第 1 项 表="" 字段="")"));
  EditAll(read, {{"/orderby/setfield", R"("seq":2,"table":"t","field":"id")"}});
  PublishAndStart();
  EXPECT_EQ(c_.Serve("POST", "/shop/list", "{}").body, "{\"rows\":[]}\n");
}

// An INSERT must name each NOT NULL column without a default: the schema
// says so where preparing the statement cannot. A column with a default, or
// one the saver writes, stays fine.
TEST_F(Publishing, AnInsertLeavingOutARequiredColumnIsNotPublished) {
  Table("t", {R"("field_name":"c1","field_type":2,"not_null":true)",
              R"("field_name":"c2","field_type":2,"not_null":true,"default":"'d'")",
              R"("field_name":"c3","field_type":2,"not_null":true,"default":"NULL")"});
  const Endpoint save = AddEndpoint("order", "zedu.saver");
  EditAll(save, SaverOn("t"));
  ExpectRefused("order", R"(节点 "执行" 的语句不能在数据库中执行：保存器的 INSERT：表 t 的字段 c1、c3 不可空且没有默认值，这条 INSERT 却不写它，每一行都会被拒绝；请写入该字段，或为它设置默认值)");

  EditAll(save, Inserted(2, "c1", "c1"));
  EditAll(save, Inserted(3, "c3", "c3"));
  PublishAndStart();
  const auto answered = c_.Serve("POST", "/shop/order", R"({"id":"a","c1":"x","c3":"y"})");
  EXPECT_EQ(answered.status, 200) << answered.body;
}

// A published application's saver inserts into t without c2: adding c2 as
// NOT NULL without a default, or making it so, would fail each of its runs
// and is refused naming the endpoint. The same column with a default, a
// nullable one, and NOT NULL on a column the saver writes go through, and
// the endpoint keeps answering.
TEST_F(Publishing, ATableEditKeepsAPublishedSaversInsertsWorking) {
  Table("t", {R"("field_name":"c1","field_type":2)"});
  const Endpoint save = AddEndpoint("order", "zedu.saver");
  EditAll(save, SaverOn("t"));
  EditAll(save, Inserted(2, "c1", "c1"));
  PublishAndStart();
  const std::string uses = R"(：应用 shop 的接口 POST /shop/order 的节点 "执行" 向表 t 插入行时不写该字段，之后每次调用都会失败；请为该字段设置默认值，或先让该应用转为设计模式，在保存器中写入该字段)";
  ExpectJSONError(Tables("/table/addfield", R"({"table_name":"t","field_name":"c2","field_type":2,"not_null":true})"),
                  400, "不能添加不可空且没有默认值的字段 c2" + uses);
  ExpectJSONError(Tables("/table/addfield", R"({"table_name":"t","field_name":"c2","field_type":2,"not_null":true,"default":"null"})"),
                  400, "不能添加不可空且没有默认值的字段 c2" + uses);
  for (const auto* body : {R"({"table_name":"t","field_name":"c2","field_type":2})",
                           R"({"table_name":"t","field_name":"c3","field_type":2,"not_null":true,"default":"''"})"}) {
    auto r = Tables("/table/addfield", body);
    EXPECT_EQ(r.status, 200) << body << " " << r.body;
  }
  ExpectJSONError(Tables("/table/updatefield", R"({"table_name":"t","field_name":"c2","not_null":true})"), 400,
                  "不能把字段 c2 设为不可空且没有默认值" + uses);
  ExpectJSONError(Tables("/table/updatefield", R"({"table_name":"t","field_name":"c3","default":""})"), 400,
                  "不能把字段 c3 设为不可空且没有默认值" + uses);
  auto r = Tables("/table/updatefield", R"({"table_name":"t","field_name":"c1","not_null":true})");
  EXPECT_EQ(r.status, 200) << r.body;
  const auto answered = c_.Serve("POST", "/shop/order", R"({"id":"a","c1":"x"})");
  EXPECT_EQ(answered.status, 200) << answered.body;
}

// A published querier reads t only through its join: none of t's columns is
// in use, yet dropping or renaming t would fail each of its runs, and both
// are refused naming the endpoint; once the application is back in design
// the table may go.
TEST_F(Publishing, ATablePublishedQueriersReadStaysInPlace) {
  Table("t", {R"("field_name":"c1","field_type":2)"});
  Table("u", {R"("field_name":"c2","field_type":2)"});
  const Endpoint read = AddEndpoint("list", "zedu.querier");
  EditAll(read, {{"/querier/SetDefinerPath", R"("path":"data","outputFieldName":"rows")"},
                 {"/querier/SetPrimaryTable", R"("table":"u")"},
                 {"/querier/SetTables", R"("tables":["t"])"},
                 {"/querier/addfield", ""},
                 {"/selectfield/setdbfield", R"("seq":1,"table":"u","fieldName":"c2")"},
                 {"/selectfield/setdcfield", R"("seq":1,"dcField":"c2","valueType":2)"},
                 {"/querier/addjoin", ""},
                 {"/join/settable", R"("seq":2,"table":"t")"},
                 {"/condition/AddCondition", R"("type":"f2v","joinSeq":2)"},
                 {"/condition/SetConditionField", R"("type":"f2v","joinSeq":2,"seq":1,"table":"u","field":"c2")"},
                 {"/condition/SetConditionOperator", R"("type":"f2v","joinSeq":2,"seq":1,"operator":"=")"},
                 {"/condition/SetConditionValue", R"("type":"f2v","joinSeq":2,"seq":1,"value":"x")"}});
  PublishAndStart();
  const std::string why = R"(应用 shop 的接口 POST /shop/list 的节点 "执行" 查询表 t，删除或重命名该表之后每次调用都会失败；请先让该应用转为设计模式，在查询器中不再使用该表)";
  ExpectJSONError(Tables("/table/drop", R"({"table_name":"t"})"), 400, why);
  ExpectJSONError(Tables("/table/rename", R"({"table_name":"t","new_name":"t2"})"), 400, why);
  const auto answered = c_.Serve("POST", "/shop/list", "{}");
  EXPECT_EQ(answered.body, "{\"rows\":[]}\n");

  ASSERT_EQ(Call(c_, "application/stop", fmt::format(R"({{"applicationID":"{}"}})", appID_)).status, 200);
  ASSERT_EQ(Call(c_, "application/design", fmt::format(R"({{"applicationID":"{}"}})", appID_)).status, 200);
  auto dropped = Tables("/table/drop", R"({"table_name":"t"})");
  EXPECT_EQ(dropped.status, 200) << dropped.body;
}

}  // namespace
