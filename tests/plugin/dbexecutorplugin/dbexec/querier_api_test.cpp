// Test organization:
//   QuerierPlugin     factory, restore of a stored node
//   QuerierApi        the conventions of the node design APIs (method, body,
//                     required members before lookups, lookup messages, reply
//                     shapes, X-Persist), a querier with a sub-querier built
//                     route by route, sticky errors between requests, the
//                     condition routes, /querier/Reset releasing the
//                     usage of joins' ON conditions and order items,
//                     nesting stopped where it could no longer be stored
//                     or run, and a SELECT that reads a table its FROM does
//                     not name: refused at the edit where that is cheap,
//                     else by the database before publishing (a
//                     sub-querier's as the UNION ALL a run sends)
#include "plugin/dbexecutorplugin/dbexec/db_node_plugin.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "datacontract/data_contract.h"
#include "platform/gofmt.h"
#include "platform/json.h"
#include "zedu/database/test_support.h"
#include "zedu/datacontractexecutors/statement_check.h"
#include "plugin/dbexecutorplugin/dbexec/node_api_fakes.h"

namespace plugin::dbexecutorplugin::dbexec {
namespace {

using flowchart::flowchartexecutors::dbexecutors::QuerierExecutor;

using apitest::FakeNodeBackend;
using apitest::Reply;

// Fixture for the route tests: each test drives one querier node through its design routes and
// looks at the reply, the stored configuration and the usage counts. Node sends a request for the
// fixture's node; its optional third argument is the querierkey of a nested querier, and without
// it the request goes to the top level. Call sends a body as given, for the requests that must be
// malformed or name another node.
class QuerierApi : public apitest::NodeApiTest {
 protected:
  QuerierApi() : NodeApiTest("querierkey") {}
  void SetUp() override {
    // The tables exist before the executor starts, because the routes check table and column names
    // against this database. No id column is added here, yet the tests select orders.id:
    // EnsureTable supplies it.
    auto& db = *database_->db;
    ASSERT_TRUE(db.EnsureTable("orders"));
    ASSERT_TRUE(db.EnsureFieldEx("orders", {"code", "code", datacontract::FieldType_String, 0, false, false, ""}));
    ASSERT_TRUE(db.EnsureTable("order_item"));
    ASSERT_TRUE(db.EnsureFieldEx("order_item", {"order_id", "order_id", datacontract::FieldType_String, 0, false, false, ""}));
    ASSERT_TRUE(db.EnsureFieldEx("order_item", {"qty", "qty", datacontract::FieldType_Int, 0, false, false, ""}));
    executor_ = Start(plugin_);
  }
  // Returns how many uses are recorded for a column. It also answers 0 when the column has no
  // recorder or one of another type, so an expected 0 means something only after the same column
  // was seen at 1, as the Reset test does.
  int Uses(const std::string& table, const std::string& column) {
    auto rec = database_->db->FindFieldRecorder(table, column);
    auto* r = rec ? dynamic_cast<zedu::database::testing::TestRecorder*>(rec.get()) : nullptr;
    return r ? r->uses : 0;
  }

  // Declared before executor_, so it is destroyed after it.
  zeduQuerierPlugin plugin_;
  std::shared_ptr<QuerierExecutor> executor_;
};

// Works on the plugin directly, without the fixture or a database: what is under test is how
// Create reads a stored map and how it reports one it cannot use.
TEST(QuerierPlugin, Restore) {
  zeduQuerierPlugin p;
  // An empty "querier" restores no querier: nothing stored, and a run fails.
  auto node = std::make_shared<FakeNodeBackend>();
  auto made = p.Create(platform::MakeMap({{"querier", platform::Value::NewMap()}}), node);
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->Config(), nullptr);
  fcc::ExecutionContext ctx;
  // Creating and validating such a node both succeed; the missing querier shows up as an error of
  // the run itself.
  EXPECT_EQ((*made)->Execute(ctx).error().message(), "Querier 未初始化");
  EXPECT_TRUE((*made)->Validate());

  // The primary table and one more table come back as exactly that list;
  // a restore that fails is reported and makes no executor.
  auto tables = platform::ParseJson(
      R"({"querier":{"primary_table":"orders","tables":["orders","order_item"],"input_path":"data","output_field_name":"rows"}})");
  made = p.Create(tables->as_map(), node);
  ASSERT_TRUE(made) << made.error().message();
  auto q = std::dynamic_pointer_cast<QuerierExecutor>(*made)->Root();
  // The stored list already holds the primary table, so a restore that put the primary table in
  // front of the list again would give orders twice.
  EXPECT_EQ(q->Tables(), (std::vector<std::string>{"orders", "order_item"}));
  auto broken = platform::ParseJson(
      R"({"querier":{"primary_table":"orders","tables":["orders"],"input_path":"data","output_field_name":"rows",)"
      R"("fields":[{"table":"payments","db_field":"id","dc_field":"id"}]}})");
  // The field names payments, which is neither the primary table nor listed. The message carries
  // the reason of the inner step behind the prefix of the restore, so a designer sees which part
  // of the stored node is at odds.
  made = p.Create(broken->as_map(), node);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "Querier 恢复配置失败：添加字段失败：表 payments 不在允许的表列表中");
  // Here the input path leads to a member the contract does not have. Just the failure is checked,
  // not its wording.
  auto path = platform::ParseJson(R"({"querier":{"input_path":"data.nowhere","output_field_name":"rows"}})");
  EXPECT_FALSE(p.Create(path->as_map(), node));
}

// Goes through the checks in the order a request meets them: method, body, required members, node,
// querier key. Several requests are wrong in two ways at once, and the message returned shows
// which check comes first.
TEST_F(QuerierApi, Conventions) {
  Reply r = Call("/querier/info", "", "GET");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, Error("仅支持 POST 方法"));
  // Refusals are labelled plain text although their body is a JSON object with an "error" member.
  EXPECT_EQ(r.type, "text/plain; charset=utf-8");
  EXPECT_EQ(Call("/querier/addfield", "").body, Error("请求格式错误"));
  // Numbers are not converted: a seq given as text and a limit with a fraction are both answered
  // as a malformed request, not as an unknown item or a rounded limit.
  EXPECT_EQ(Node("/selectfield/remove", R"("seq":"1")").body, Error("请求格式错误"));
  EXPECT_EQ(Node("/querier/setlimit", R"("limit":1.5)").body, Error("请求格式错误"));
  // Required members are checked before the node is looked up.
  r = Call("/querier/addsubquerier", R"({"handlerID":"h1","nodeId":"nope","dcField":""})");
  // Both the node and dcField are unusable in this request. The reply speaks of dcField, so the
  // member check ran before the lookup.
  EXPECT_EQ(r.body, Error("dcField 不能为空"));
  r = Call("/querier/addjoin", R"({"handlerID":"h1","nodeId":"x"})");
  EXPECT_EQ(r.status, 400);
  auto parsed = platform::ParseJson(r.body);
  ASSERT_TRUE(parsed);
  // The message holds quotes, which are escaped in the body, so the reply is parsed and the
  // decoded text compared.
  EXPECT_EQ(parsed->as_map()->at("error").as_string(), "节点 \"x\" 不存在");
  EXPECT_EQ(Call("/querier/nothing", R"({})").status, 404);
  // The two routes word the same miss differently, one with the key and one without; both texts
  // are pinned.
  EXPECT_EQ(Node("/querier/info", "", "unknown-key").body, Error("未找到 querierkey[unknown-key]对应的查询器"));
  EXPECT_EQ(Node("/querier/LoadFields", "", "unknown-key").body, Error("未找到 querierkey 对应的查询器"));
  // Not ready: the first missing setting, as a 200 reply.
  r = Node("/querier/isready");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ready":false,"error":"主表名未设置"})");
}

// Builds orders with a nested items level in the order the routes need: path and table first, then
// the parent's field, then the sub-querier that receives that field's value, and last the child's
// own field and condition. Within one level, fields and sub-queriers draw from one seq counter
// (field 1, sub-querier 2); the child level counts from 1 again, and so do the conditions of its
// WHERE.
TEST_F(QuerierApi, BuildAQuerierWithASubQuerier) {
  Reply r = Node("/querier/SetDefinerPath", R"("path":"data","outputFieldName":"orders")");
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(r.type, "application/json");
  EXPECT_EQ(r.persist, R"({"saveflowchart":true})");
  EXPECT_EQ(Node("/querier/SetPrimaryTable", R"("table":"orders")").body, R"({"status":"ok"})");
  EXPECT_EQ(Node("/querier/SetTables", R"("tables":["order_item"])").body, R"({"status":"ok"})");
  // Ready does not mean complete: no field is selected yet at this point.
  EXPECT_EQ(Node("/querier/isready").body, R"({"ready":true})");
  r = Node("/querier/addfield");
  // Replies that carry values list their members alphabetically and end with a newline, unlike the
  // bare status reply. The comparison is byte for byte, so both details matter.
  EXPECT_EQ(r.body, "{\"seq\":1,\"status\":\"ok\"}\n");
  r = Node("/selectfield/setdbfield", R"("seq":1,"table":"orders","fieldName":"id")");
  // Choosing a column also changes its usage record, so the header asks for a component to be
  // saved besides the chart. Edits such as the path or the table above ask for the chart alone.
  EXPECT_EQ(r.persist, R"({"saveflowchart":true,"saveComponents":[2]})");
  Node("/selectfield/setdcfield", R"("seq":1,"dcField":"orderId","valueType":1)");
  r = Node("/querier/addsubquerier", R"("dcField":"items")");
  ASSERT_EQ(r.status, 200) << r.body;
  auto created = platform::ParseJson(r.body);
  // The key is generated, so it has to be read from the reply. Passed as the third argument of
  // Node, it sends the later edits to the child level.
  const std::string key = created->as_map()->at("querierkey").as_string();
  EXPECT_EQ(r.body, "{\"querierkey\":\"" + key + "\",\"seq\":2,\"status\":\"ok\"}\n");
  EXPECT_EQ(Node("/subquerier/settable", R"("seq":2,"table":"order_item")").body, R"({"status":"ok"})");
  // The passed value is named by the parent's DC field orderId, so the parent's field must have
  // been given that name first.
  EXPECT_EQ(Node("/subquerier/addparentfield", R"("seq":2,"parentTable":"orders","parentDBField":"id","parentDCField":"orderId")").body,
            R"({"status":"ok"})");
  EXPECT_EQ(Node("/querier/SetDefinerPath", R"("path":"data","outputFieldName":"x")", key).body,
            Error("子查询器继承父级定义器，不能单独设置路径"));
  // The options offered to the child are the passed fields: struct_field is the name the child
  // refers to, name the parent's database column behind it.
  EXPECT_EQ(Node("/subquerier/parentfieldoptions", "", key).body,
            R"({"fields":[{"struct_field":"orderId","field_type":0,"table":"orders","name":"id"}]})");
  Node("/querier/addfield", "", key);
  EXPECT_EQ(Node("/selectfield/setdbfield", R"("seq":1,"table":"order_item","fieldName":"qty")", key).body,
            R"({"status":"ok"})");
  Node("/selectfield/setdcfield", R"("seq":1,"dcField":"qty","valueType":3)", key);
  // An f2p item compares a column of the child with a value from the parent row; here
  // order_item.order_id = orderId links each item to its order.
  EXPECT_EQ(Node("/condition/AddCondition", R"("type":"f2p")", key).body, "{\"seq\":1,\"status\":\"ok\"}\n");
  EXPECT_EQ(Node("/condition/SetConditionField", R"("type":"f2p","seq":1,"table":"order_item","field":"order_id")", key).persist,
            R"({"saveflowchart":true,"saveComponents":[2]})");
  Node("/condition/SetConditionOperator", R"("type":"f2p","seq":1,"operator":"=")", key);
  EXPECT_EQ(Node("/condition/SetConditionParentField", R"("seq":1,"parentField":"orderId")", key).body, R"({"status":"ok"})");
  // No logic was ever set, so "and" is the default. The operator and the parent field each appear
  // under two spellings, and both are part of the reply.
  EXPECT_EQ(Node("/querier/LoadWhere", "", key).body,
            R"({"items":[{"_type":"f2p","field":"order_id","logic":"and","op":"=","operator":"=",)"
            R"("parentField":"orderId","parent_field":"orderId","seq":1,"table":"order_item"}]})");
  auto valid = executor_->Validate();
  EXPECT_TRUE(valid) << valid.error().message();
  EXPECT_EQ(Uses("order_item", "order_id"), 1);
  // orders.id is both selected by the parent and passed down to the child, yet it counts as one
  // use.
  EXPECT_EQ(Uses("orders", "id"), 1);
  auto json = Node("/querier/json");
  EXPECT_NE(json.body.find("\n  \"sub_queriers\": [\n"), std::string::npos) << json.body;

  // The stored node restores to the same configuration.
  auto again = plugin_.Create(executor_->Config(), node_);
  ASSERT_TRUE(again) << again.error().message();
  // Comparing the JSON text covers both levels at once, with the order of the items in their
  // lists.
  EXPECT_EQ(platform::ToJson(platform::Value((*again)->Config())), platform::ToJson(platform::Value(executor_->Config())));
}

// Covers how long the error of a failed edit lasts and which values the condition routes accept,
// mostly on items inside a group. Items in a group are reached by groupKey plus a seq that starts
// at 1 in that group.
TEST_F(QuerierApi, StickyErrorsAndConditionRoutes) {
  Node("/querier/SetDefinerPath", R"("path":"data","outputFieldName":"orders")");
  Node("/querier/SetPrimaryTable", R"("table":"orders")");
  auto group = platform::ParseJson(Node("/condition/LazyAddGroup", R"("logic":"")").body);
  const std::string gk = group->as_map()->at("groupKey").as_string();
  EXPECT_EQ(Node("/condition/AddCondition", R"("type":"f2f","groupKey":")" + gk + "\"").body,
            "{\"seq\":1,\"status\":\"ok\"}\n");
  EXPECT_EQ(Node("/condition/AddCondition", R"("type":"f2f","groupKey":")" + gk + "\"").body,
            "{\"seq\":2,\"status\":\"ok\"}\n");
  // A failed querier edit stays until the next edit: LoadWhere reads it,
  // GetGroupConditions clears it first.
  const Reply failed = Node("/join/settype", R"("seq":1,"joinType":"")");
  EXPECT_EQ(failed.body, Error("设置连接类型失败：未找到序号 1 对应的表连接"));
  // A refused edit sends no persist header, so nothing is saved for it.
  EXPECT_EQ(failed.persist, "");
  // LoadWhere has nothing to complain about in the group itself; the identical body shows it is
  // repeating the error of the join edit.
  EXPECT_EQ(Node("/querier/LoadWhere", R"("groupKey":")" + gk + "\"").body, failed.body);
  const Reply listed = Node("/condition/GetGroupConditions", R"("groupKey":")" + gk + "\"");
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find(R"("_type":"f2f")"), std::string::npos);
  // The spelling is strict: upper case is refused. The request leaves out groupKey and the
  // top-level WHERE has no such f2f item, so the value is judged before the item is looked up.
  EXPECT_EQ(Node("/condition/SetConditionLogic", R"("type":"f2f","seq":1,"logic":"AND")").body,
            Error("logic 必须为 and 或 or"));
  EXPECT_EQ(Node("/condition/SetConditionLogic", R"("type":"x","seq":1,"logic":"and")").body,
            Error("type 必须为 f2v、f2dv、f2p、f2f 或 group"));
  // The logic route accepts "group" as a type but this one does not: groups come from
  // LazyAddGroup, which also returns their key.
  EXPECT_EQ(Node("/condition/AddCondition", R"("type":"group")").body, Error("type 必须为 f2v、f2dv、f2p 或 f2f"));
  // A failed edit inside the group, then a valid one.
  EXPECT_EQ(Node("/condition/SetConditionField", R"("type":"f2f","seq":1,"field":"a b","groupKey":")" + gk + "\"").body,
            Error("数据库字段名 \"a b\" 含非法字符"));
  // The same item takes a valid column straight after the refusal, so the earlier error does not
  // block the next edit.
  EXPECT_EQ(Node("/condition/SetConditionField", R"("type":"f2f","seq":1,"table":"orders","field":"code","groupKey":")" + gk + "\"")
                .body,
            R"({"status":"ok"})");
  // Zero is treated as the number of a join that does not exist, not as a request for the WHERE
  // conditions.
  EXPECT_EQ(Node("/querier/LoadJoinConditions", R"("joinSeq":0)").body, Error("未找到 joinSeq 对应的表连接"));
  EXPECT_EQ(Node("/condition/AddCondition", R"("type":"f2v","joinSeq":7)").body, Error("未找到 joinSeq 对应的表连接"));
  EXPECT_EQ(Node("/condition/AddCondition", R"("type":"f2v","groupKey":"nope")").body, Error("未找到 groupKey 对应的条件组"));
  EXPECT_EQ(Node("/condition/GetGroupConditions").body, Error("groupKey 不能为空"));
}

// Three limits in turn: groups inside groups, one deeply nested value, and sub-queriers inside
// sub-queriers. After each refusal a smaller edit at the same place must still work, and at the
// end the deepest permitted design must survive storing and restoring.
TEST_F(QuerierApi, NestingStopsWhereItCouldNoLongerBeStoredOrRun) {
  Node("/querier/SetDefinerPath", R"("path":"data","outputFieldName":"orders")");
  Node("/querier/SetPrimaryTable", R"("table":"orders")");
  auto member = [](const Reply& r, const std::string& name) {
    auto parsed = platform::ParseJson(r.body);
    return parsed && parsed->is_map() ? parsed->as_map()->at(name).as_string() : std::string();
  };
  // Groups in groups, as deep as a statement can hold them.
  std::string gk;
  for (int depth = 1; depth <= 32; ++depth) {
    // The first pass has no key yet and puts its group into the WHERE itself; each later pass puts
    // one into the group just made. After pass 32, gk names the group at depth 32, and one more
    // would be the 33rd.
    const Reply r = Node("/condition/LazyAddGroup", gk.empty() ? "" : R"("groupKey":")" + gk + "\"");
    ASSERT_EQ(r.status, 200) << depth << " " << r.body;
    gk = member(r, "groupKey");
  }
  const std::string inDeepest = R"("groupKey":")" + gk + "\"";
  const Reply refused = Node("/condition/LazyAddGroup", inDeepest);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, Error("嵌套层数过深：条件组将达到 33 层（最多 32 层），请减少嵌套"));
  // The limit counts groups, so a plain condition still fits into the deepest one.
  EXPECT_EQ(Node("/condition/AddCondition", R"("type":"f2v",)" + inDeepest).status, 200);

  // A value nested deeper than the stored chart can hold.
  std::string deep;
  for (int i = 0; i < 950; ++i) deep += "[";
  for (int i = 0; i < 950; ++i) deep += "]";
  // The list is 950 levels deep and still parses as a request: the reply is the depth refusal, not
  // the malformed-request message.
  const Reply tooDeep = Node("/condition/SetConditionValue", R"("seq":1,"value":)" + deep + "," + inDeepest);
  EXPECT_EQ(tooDeep.status, 400);
  // Only the start of the message is compared, since the depth that follows it depends on
  // everything wrapped around the value.
  EXPECT_EQ(tooDeep.body.rfind(R"({"error":"嵌套层数过深：保存后将达到 )", 0), 0u) << tooDeep.body;
  EXPECT_EQ(Node("/condition/SetConditionValue", R"("seq":1,"value":[1],)" + inDeepest).status, 200);

  // Sub-queriers in sub-queriers until one more would be too deep (for the
  // data contract, before the stored chart).
  std::string key;
  Reply r;
  // The loop is meant to end at the first refusal; 400 is just a bound. If no level were refused,
  // r would still hold a 200 and the status check after the loop would fail.
  for (int levels = 0; levels < 400; ++levels) {
    r = Node("/querier/addsubquerier", R"("dcField":"sub")", key);
    if (r.status != 200) break;
    const std::string seq = platform::ToJson(platform::ParseJson(r.body)->as_map()->at("seq"));
    // The new sub-querier is an item of its parent, so its table is set with the parent's key.
    // Only then does key move one level down.
    ASSERT_EQ(Node("/subquerier/settable", R"("seq":)" + seq + R"(,"table":"orders")", key).status, 200);
    key = member(r, "querierkey");
  }
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("过深"), std::string::npos) << r.body;
  // A field of the deepest member still fits.
  EXPECT_EQ(Node("/querier/addfield", "", key).status, 200);

  // What the node stores reads back inside a chart and restores.
  auto config = executor_->Config();
  ASSERT_TRUE(config);
  // The wrapping adds three levels around the configuration: the chart object, the nodes list and
  // the node object. A configuration that just fits by itself could be unreadable once stored like
  // this.
  const std::string chart = R"({"nodes":[{"execConfig":)" + platform::ToJson(platform::Value(config)) + "}]}";
  EXPECT_TRUE(platform::ParseJson(chart));
  auto again = plugin_.Create(config, node_);
  ASSERT_TRUE(again) << again.error().message();
}

// Every edit a run could not carry out is refused and changes nothing.
TEST_F(QuerierApi, RefusedEdits) {
  // stock exists and has a qty column, so when a condition naming it is refused, the reason can
  // only be that the query does not read that table.
  ASSERT_TRUE(database_->db->EnsureTable("stock"));
  ASSERT_TRUE(database_->db->EnsureFieldEx("stock", {"qty", "qty", datacontract::FieldType_Int, 0, false, false, ""}));
  ASSERT_EQ(Node("/querier/SetDefinerPath", R"("path":"data","outputFieldName":"rows")").body, R"({"status":"ok"})");
  ASSERT_EQ(Node("/querier/SetPrimaryTable", R"("table":"order_item")").body, R"({"status":"ok"})");
  // The WHERE conditions get their seqs in the order they are added, and the rows below rely on
  // it: 1 is the f2v on qty with =, 2 the f2f, 3 the f2dv.
  ASSERT_EQ(Node("/condition/AddCondition", R"("type":"f2v")").status, 200);
  ASSERT_EQ(Node("/condition/SetConditionField", R"("type":"f2v","seq":1,"field":"qty")").status, 200);
  ASSERT_EQ(Node("/condition/SetConditionOperator", R"("type":"f2v","seq":1,"operator":"=")").status, 200);
  ASSERT_EQ(Node("/condition/AddCondition", R"("type":"f2f")").status, 200);
  ASSERT_EQ(Node("/condition/AddCondition", R"("type":"f2dv")").status, 200);
  ASSERT_EQ(Node("/condition/SetConditionField", R"("type":"f2dv","seq":3,"field":"qty")").status, 200);
  // The key takes the kind of the column it is compared with, here int from qty. That is why
  // moving item 3 to the text column order_id is refused below.
  ASSERT_EQ(Node("/condition/SetConditionKey", R"("seq":3,"key":"n")").body, R"({"status":"ok"})");
  // A parent-field item has a parent row only in a sub-querier.
  auto sub = platform::ParseJson(Node("/querier/addsubquerier", R"("dcField":"items")").body);
  ASSERT_TRUE(sub && sub->is_map());
  const std::string key = sub->as_map()->at("querierkey").as_string();
  // The rows below pass only a route and members, so a row meant for the sub-querier carries its
  // key in front of its other members.
  const std::string k = R"("querierkey":")" + key + R"(",)";
  const std::string seq = platform::ToJson(sub->as_map()->at("seq"));
  ASSERT_EQ(Node("/subquerier/settable", R"("seq":)" + seq + R"(,"table":"order_item")").status, 200);
  ASSERT_EQ(Node("/condition/AddCondition", R"("type":"f2p")", key).status, 200);
  // IN is a valid operator for a parent-field item, so the refusals of BETWEEN and IS NULL on this
  // same item concern those operators, not the item.
  ASSERT_EQ(Node("/condition/SetConditionOperator", R"("type":"f2p","seq":1,"operator":"IN")", key).status, 200);
  // Each row gives a name, the route, the members and the exact refusal; the configuration route
  // named first serves to show that nothing changed. Rows without a table mean the level's own
  // table, as the messages about order_item show.
  ExpectRefused("/querier/json", {
      {"parent-field item without a parent", "/condition/AddCondition", R"("type":"f2p")",
       "父字段条件（f2p）只能用于子查询器：顶层查询器没有父级"},
      {"parent-field operator the runs refuse", "/condition/SetConditionOperator",
       k + R"("type":"f2p","seq":1,"operator":"BETWEEN")", R"(操作符 "BETWEEN" 无效)"},
      {"IS NULL", "/condition/SetConditionOperator", k + R"("type":"f2p","seq":1,"operator":"IS NULL")",
       R"(操作符 "IS NULL" 无效)"},
      {"field comparison operator", "/condition/SetConditionOperator", R"("type":"f2f","seq":2,"operator":"like")",
       R"(操作符 "like" 无效)"},
      {"column the table lacks", "/condition/SetConditionField", R"("type":"f2v","seq":1,"field":"nosuch")",
       R"(表 "order_item" 中不存在字段 "nosuch")"},
      {"column of a table neither own nor joined", "/condition/SetConditionField",
       R"("type":"f2v","seq":1,"table":"stock","field":"qty")", R"(表 "stock" 既不是本节点的主表，也不是连接的表)"},
      {"right column of a table neither own nor joined", "/condition/SetConditionRightField",
       R"("seq":2,"rightTable":"stock","rightField":"qty")", R"(表 "stock" 既不是本节点的主表，也不是连接的表)"},
      {"parent-field column the table lacks", "/condition/SetConditionField",
       k + R"("type":"f2p","seq":1,"field":"nosuch")", R"(表 "order_item" 中不存在字段 "nosuch")"},
      {"right column the table lacks", "/condition/SetConditionRightField",
       R"("seq":2,"rightTable":"order_item","rightField":"nosuch")", R"(表 "order_item" 中不存在字段 "nosuch")"},
      {"right column of a table not joined", "/condition/SetConditionRightField",
       R"("seq":2,"rightTable":"orders","rightField":"code")", R"(表 "orders" 既不是本节点的主表，也不是连接的表)"},
      {"NaN on an int column", "/condition/SetConditionValue", R"("seq":1,"value":"NaN")",
       "字段 qty 类型为 int，值 NaN 应为数字"},
      {"inf on an int column", "/condition/SetConditionValue", R"("seq":1,"value":"inf")",
       "字段 qty 类型为 int，值 inf 应为数字"},
      {"dynamic value moved to a column of another kind", "/condition/SetConditionField",
       R"("type":"f2dv","seq":3,"field":"order_id")", "动态值类型不匹配：字段类型为 string，动态值 'n' 类型为 int"},
      {"text on an int column", "/condition/SetConditionValue", R"("seq":1,"value":"abc")",
       "字段 qty 类型为 int，值 abc 应为数字"},
      {"list under =", "/condition/SetConditionValue", R"("seq":1,"value":[1,2])",
       "字段 qty 的条件值是列表，操作符 = 只能比较单个值"},
      {"unknown seq", "/condition/SetConditionOperator", R"("type":"f2v","seq":77,"operator":"=")",
       "未找到序号 77 对应的条件"},
      {"unknown seq, removal", "/condition/RemoveCondition", R"("seq":77)", "未找到序号 77 对应的条件"},
  });
}

// Uses three columns in three different places, the two sides of an ON condition and an order
// item, so that Reset has to release each kind of use.
TEST_F(QuerierApi, ResetReleasesOnConditionsAndOrderItems) {
  Node("/querier/SetDefinerPath", R"("path":"data","outputFieldName":"orders")");
  Node("/querier/SetPrimaryTable", R"("table":"orders")");
  Node("/querier/SetTables", R"("tables":["order_item"])");
  Node("/querier/addjoin");
  Node("/join/settable", R"("seq":1,"table":"order_item")");
  Node("/condition/AddCondition", R"("type":"f2f","joinSeq":1)");
  Node("/condition/SetConditionField", R"("type":"f2f","joinSeq":1,"seq":1,"table":"order_item","field":"order_id")");
  Node("/condition/SetConditionRightField", R"("joinSeq":1,"seq":1,"rightTable":"orders","rightField":"id")");
  Node("/querier/addorderby");
  // Joins and order items share one seq counter: the join is 1, so the order item is 2.
  EXPECT_EQ(Node("/orderby/setfield", R"("seq":2,"table":"order_item","field":"qty")").body, R"({"status":"ok"})");
  // The join type was never set; inner is the default.
  EXPECT_EQ(Node("/querier/LoadJoins").body, R"({"items":[{"seq":1,"type":"inner","table":"order_item","cond_count":1}]})");
  // The counts must be 1 here, or the zeros after the reset would prove nothing.
  EXPECT_EQ(Uses("order_item", "order_id"), 1);
  EXPECT_EQ(Uses("orders", "id"), 1);
  EXPECT_EQ(Uses("order_item", "qty"), 1);
  const Reply reset = Node("/querier/Reset");
  EXPECT_EQ(reset.body, R"({"status":"ok"})");
  EXPECT_EQ(reset.persist, R"({"saveflowchart":true,"saveComponents":[2]})");
  EXPECT_EQ(Uses("order_item", "order_id"), 0);
  EXPECT_EQ(Uses("orders", "id"), 0);
  EXPECT_EQ(Uses("order_item", "qty"), 0);
  // The contract must end up exactly like a new one, with neither the output field nor anything
  // else of the querier left in it.
  EXPECT_EQ(*node_->dc->ParamDefinor().SerializeStructure(),
            *datacontract::NewDataContract()->ParamDefinor().SerializeStructure());
}

// Four ways to a SELECT that reads a table its FROM does not name, and the
// legitimate edits beside them. An edit that leaves a condition reading a
// table no longer joined is refused as that condition's own edit would be;
// the select fields and order items the page lets a designer pick before
// the join are left to the database, which refuses the statement when the
// node is proven before publishing.
TEST_F(QuerierApi, ASelectReadingATableOutsideItsFromIsRefused) {
  auto& db = *database_->db;
  ASSERT_TRUE(db.EnsureTable("customer"));
  ASSERT_TRUE(db.EnsureFieldEx("customer", {"name", "name", datacontract::FieldType_String, 0, false, false, ""}));
  using Edits = std::vector<std::pair<std::string, std::string>>;
  // The edit lists below contain fixed seqs and work only when combined in this order: code takes
  // seq 1, the join 2, the qty field 3. Conditions count separately, from 1 in each ON and in the
  // WHERE.
  const Edits code = {{"/querier/addfield", ""}, {"/selectfield/setdbfield", R"("seq":1,"table":"orders","fieldName":"code")"}};
  const Edits joined = {
      {"/querier/addjoin", ""},
      {"/join/settable", R"("seq":2,"table":"order_item")"},
      {"/condition/AddCondition", R"("type":"f2f","joinSeq":2)"},
      {"/condition/SetConditionField", R"("type":"f2f","joinSeq":2,"seq":1,"table":"order_item","field":"order_id")"},
      {"/condition/SetConditionOperator", R"("type":"f2f","joinSeq":2,"seq":1,"operator":"=")"},
      {"/condition/SetConditionRightField", R"("joinSeq":2,"seq":1,"rightTable":"orders","rightField":"id")"},
  };
  const Edits qty = {{"/querier/addfield", ""}, {"/selectfield/setdbfield", R"("seq":3,"table":"order_item","fieldName":"qty")"}};
  const Edits whereQty = {{"/condition/AddCondition", R"("type":"f2v")"},
                          {"/condition/SetConditionField", R"("type":"f2v","seq":1,"table":"order_item","field":"qty")"},
                          {"/condition/SetConditionOperator", R"("type":"f2v","seq":1,"operator":">")"},
                          {"/condition/SetConditionValue", R"("seq":1,"value":0)"}};
  // Concatenates edit lists; it has nothing to do with an SQL join.
  const auto join = [](std::initializer_list<Edits> parts) {
    Edits out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::string unjoinedQty = "查询器的 SELECT：no such column: order_item.qty";
  struct Case {
    std::string name;
    Edits edits;  // after the definer path, the primary table "orders" and the list of the others
    Edits last;   // edits answered 200, but the last one when `refusal` names its refusal
    std::string refusal;
    std::optional<std::string> statements;  // the proof's refusal; empty: every statement built prepares
  };
  // Two outcomes alternate here. Where the edit itself is refused, the earlier design stays and
  // still prepares, hence the empty statements text. Where the edit passes, the proof finds
  // order_item.qty without its table. In the re-pointed case the new ON condition is seq 2,
  // because the removed seq 1 is not given out again, and the proof still fails on the qty field
  // left from the old table.
  const Case cases[] = {
      {"joined: every statement prepares", join({code, joined}), qty, "", ""},
      {"a select field of a listed table never joined", {},
       {{"/querier/addfield", ""}, {"/selectfield/setdbfield", R"("seq":1,"table":"order_item","fieldName":"qty")"}},
       "", unjoinedQty},
      {"an order item of a listed table never joined", code,
       {{"/querier/addorderby", ""}, {"/orderby/setfield", R"("seq":2,"table":"order_item","field":"qty")"}}, "",
       unjoinedQty},
      {"the join removed", join({code, joined, qty}), {{"/join/remove", R"("seq":2)"}}, "", unjoinedQty},
      {"the join re-pointed while its ON reads its table", join({code, joined, qty}),
       {{"/join/settable", R"("seq":2,"table":"customer")"}},
       "设置连接表失败：表 order_item 仍被本表连接的 ON 条件使用，请先移除这些条件", ""},
      {"the join re-pointed once its ON is gone, and given an ON on its new table",
       join({code, joined, qty, {{"/condition/RemoveCondition", R"("joinSeq":2,"seq":1)"}}}),
       {{"/join/settable", R"("seq":2,"table":"customer")"},
        {"/condition/AddCondition", R"("type":"f2f","joinSeq":2)"},
        {"/condition/SetConditionField", R"("type":"f2f","joinSeq":2,"seq":2,"table":"customer","field":"id")"},
        {"/condition/SetConditionOperator", R"("type":"f2f","joinSeq":2,"seq":2,"operator":"=")"},
        {"/condition/SetConditionRightField", R"("joinSeq":2,"seq":2,"rightTable":"orders","rightField":"id")"}},
       "", unjoinedQty},
      {"the join removed while the WHERE reads its table", join({code, joined, whereQty}),
       {{"/join/remove", R"("seq":2)"}}, "删除表连接失败：表 order_item 仍被 WHERE 条件使用，请先移除这些条件", ""},
      {"the join removed while the WHERE reads its table, which another join joins too",
       join({code, joined, whereQty, {{"/querier/addjoin", ""}, {"/join/settable", R"("seq":3,"table":"order_item")"}}}),
       {{"/join/remove", R"("seq":2)"}}, "", ""},
      {"the primary table changed after the list",
       {{"/querier/SetPrimaryTable", R"("table":"customer")"}, {"/querier/addfield", ""}},
       {{"/selectfield/setdbfield", R"("seq":1,"table":"orders","fieldName":"code")"}},
       "设置查询字段失败：表 orders 不在允许的表列表中", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty querier, with its seqs counting from 1 again; the fixed
    // numbers in the lists depend on that.
    ASSERT_EQ(Node("/querier/Reset").status, 200);
    for (const auto& [route, members] : join({{{"/querier/SetDefinerPath", R"("path":"data","outputFieldName":"orders")"},
                                               {"/querier/SetPrimaryTable", R"("table":"orders")"},
                                               {"/querier/SetTables", R"("tables":["order_item","customer"])"}},
                                              c.edits}))
      ASSERT_EQ(Node(route, members).status, 200) << route << " " << members << " " << Node("/querier/json").body;
    // Taken before the first of the last edits and compared after the refused one, so a case that
    // expects a refusal must have that edit as its only entry in last.
    const std::string config = Node("/querier/json").body;
    for (size_t i = 0; i < c.last.size(); ++i) {
      const Reply r = Node(c.last[i].first, c.last[i].second);
      if (i + 1 < c.last.size() || c.refusal.empty()) {
        EXPECT_EQ(r.status, 200) << c.last[i].first << " " << r.body;
        continue;
      }
      EXPECT_EQ(r.body, Error(c.refusal));
      EXPECT_EQ(r.persist, "");
      EXPECT_EQ(Node("/querier/json").body, config);
    }
    // The last case sets no statements: its only select field was refused its column, so there is
    // no proof to compare.
    if (!c.statements) continue;
    const auto proven = executor_->CheckStatements();
    // A successful proof is turned into an empty text, so one comparison serves both outcomes.
    EXPECT_EQ(proven ? std::string() : proven.error().message(), *c.statements);
  }
}

// An order item on a column its table lacks and the primary table joined to
// itself (its columns would be ambiguous) could never run: refused when
// made, as a select field on a missing column is, beside the edits that can
// run. A DC name held by a field that has no column yet is refused naming
// that field, which frees the name once it goes.
TEST_F(QuerierApi, EditsThatCouldNeverRunAreRefusedWhenMade) {
  Node("/querier/SetDefinerPath", R"("path":"data","outputFieldName":"orders")");
  Node("/querier/SetPrimaryTable", R"("table":"orders")");
  Node("/querier/SetTables", R"("tables":["order_item"])");
  ASSERT_EQ(Node("/querier/addorderby").status, 200);
  ASSERT_EQ(Node("/querier/addjoin").status, 200);
  ASSERT_EQ(Node("/join/settable", R"("seq":2,"table":"order_item")").status, 200);
  ASSERT_EQ(Node("/querier/addjoin").status, 200);
  ASSERT_EQ(Node("/querier/addfield").status, 200);
  // Field 4 gets a DC name but no column, so it holds the name "code" without selecting anything.
  ASSERT_EQ(Node("/selectfield/setdcfield", R"("seq":4,"dcField":"code","valueType":2)").status, 200);
  ASSERT_EQ(Node("/querier/addfield").status, 200);
  ExpectRefused("/querier/json", {
      {"order by a column the table lacks", "/orderby/setfield", R"("seq":1,"table":"orders","field":"nope")",
       R"(设置排序字段失败：表 "orders" 中不存在字段 "nope")"},
      {"the primary table joined to itself", "/join/settable", R"("seq":3,"table":"orders")",
       "设置连接表失败：表 orders 是查询的主表，不能再连接它自己"},
      {"a DC name a field without column holds", "/selectfield/setdcfield", R"("seq":5,"dcField":"code","valueType":2)",
       "设置 DC 字段名失败：DC 字段 code 已由序号 4 的查询字段使用（它尚未设置表字段），请先删除该字段或清除它的 DC 字段"},
  });
  // The order counts: field 4 has to be removed before field 5 can take the name it held.
  for (const auto& [route, members] : std::vector<std::pair<std::string, std::string>>{
           {"/orderby/setfield", R"("seq":1,"table":"order_item","field":"qty")"},
           {"/join/settable", R"("seq":2,"table":"order_item")"},  // its own table again
           {"/selectfield/remove", R"("seq":4)"},
           {"/selectfield/setdcfield", R"("seq":5,"dcField":"code","valueType":2)"}}) {
    const Reply r = Node(route, members);
    EXPECT_EQ(r.status, 200) << route << " " << r.body;
  }
}

// A sub-querier's SELECT is proven too, named by its array.
TEST_F(QuerierApi, ASubQueriersSelectIsProvenUnderItsName) {
  Node("/querier/SetDefinerPath", R"("path":"data","outputFieldName":"orders")");
  Node("/querier/SetPrimaryTable", R"("table":"orders")");
  Node("/querier/addfield");
  Node("/selectfield/setdbfield", R"("seq":1,"table":"orders","fieldName":"id")");
  Node("/selectfield/setdcfield", R"("seq":1,"dcField":"orderId","valueType":1)");
  auto created = platform::ParseJson(Node("/querier/addsubquerier", R"("dcField":"items")").body);
  ASSERT_TRUE(created && created->is_map());
  const std::string key = created->as_map()->at("querierkey").as_string();
  ASSERT_EQ(Node("/subquerier/settable", R"("seq":2,"table":"order_item")").status, 200);
  ASSERT_EQ(Node("/subquerier/addparentfield", R"("seq":2,"parentTable":"orders","parentDBField":"id","parentDCField":"orderId")").status, 200);
  // Listing orders lets the child pick its columns, but it does not add the table to the child's
  // FROM. The select field added at the end makes use of that difference.
  ASSERT_EQ(Node("/querier/SetTables", R"("tables":["orders"])", key).status, 200);
  Node("/querier/addfield", "", key);
  ASSERT_EQ(Node("/selectfield/setdbfield", R"("seq":1,"table":"order_item","fieldName":"qty")", key).status, 200);
  auto proven = executor_->CheckStatements();
  EXPECT_TRUE(proven) << proven.error().message();
  // What is proven is the UNION ALL that parents with different links make,
  // which SQLite judges apart from one SELECT: ordered by a column the
  // level does not select, it still prepares.
  ASSERT_EQ(Node("/querier/addorderby", "", key).status, 200);
  ASSERT_EQ(Node("/orderby/setfield", R"("seq":2,"table":"order_item","field":"order_id")", key).status, 200);
  ASSERT_EQ(Node("/orderby/setorder", R"("seq":2,"order":"DESC")", key).status, 200);
  const auto planned = zedu::datacontractexecutors::PlannedStatements(*executor_->Root());
  // One statement for each level, the parent's first. Asserted, because the next line reads the
  // second entry.
  ASSERT_EQ(planned.size(), 2u);
  EXPECT_NE(planned[1].Text.find(" UNION ALL "), std::string::npos) << planned[1].Text;
  proven = executor_->CheckStatements();
  EXPECT_TRUE(proven) << proven.error().message();
  Node("/querier/addfield", "", key);
  // The edit is accepted since orders is on the child's list; it takes the database to notice that
  // the child's FROM lacks it. The seq is 3 because the field and the order item came before it.
  ASSERT_EQ(Node("/selectfield/setdbfield", R"("seq":3,"table":"orders","fieldName":"code")", key).status, 200);
  proven = executor_->CheckStatements();
  ASSERT_FALSE(proven);
  // The level is named by the dcField given when the sub-querier was added, so a designer can tell
  // which of several SELECTs is meant.
  EXPECT_EQ(proven.error().message(), R"(子查询器 "items" 的 SELECT：no such column: orders.code)");
}

}  // namespace
}  // namespace plugin::dbexecutorplugin::dbexec
