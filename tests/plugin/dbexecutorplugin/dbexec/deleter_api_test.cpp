// Test organization:
//   DeleterPlugin   factory, the restore sequence, the executor's
//                   run without a tree or a database
//   DeleterApi      the conventions as the deleter's routes apply them
//                   (method, body, lookups, reply shapes, X-Persist), the
//                   checks of condition edits with edits that fail them
//                   taken back, refused injections, the input path change,
//                   and /deleter/Reset of a sub-deleter
#include "plugin/dbexecutorplugin/dbexec/db_node_plugin.h"

#include <gtest/gtest.h>

#include "datacontract/data_contract.h"
#include "platform/json.h"
#include "plugin/dbexecutorplugin/dbexec/node_api_fakes.h"
#include "zedu/database/test_support.h"

namespace plugin::dbexecutorplugin::dbexec {
namespace {

using apitest::FakeNodeBackend;
using apitest::Reply;
using flowchart::flowchartexecutors::dbexecutors::DeleterExecutor;

// The full body of a plain successful edit, compared character by character. It has no newline at
// its end, unlike the replies that carry "seq" or "ready", whose expected texts below end in \n.
constexpr std::string_view kOK = R"({"status":"ok"})";
// The X-Persist value of an edit that changes the chart alone. It is compared as text, so the
// order of the members matters. A refused edit is expected to answer an empty value instead.
constexpr std::string_view kF = R"({"saveflowchart":true})";
// The value for edits that also change how often a table column is in use, such as choosing a
// returned column, injecting a parent field or a reset. The use counts live in the database
// component, which then has to be stored along with the chart.
constexpr std::string_view kFC = R"({"saveflowchart":true,"saveComponents":[2]})";

// Drives the plugin directly through Create, with no HTTP route in between. The cases go from a
// config without a tree, through trees that restore but fail later, to one that fails while it is
// restored, which shows at which stage each problem is reported.
TEST(DeleterPlugin, RestoreAndRun) {
  zeduDeleterPlugin p;

  auto node = std::make_shared<FakeNodeBackend>();
  // Both runs in this test are expected to fail, so the context stays empty and can be shared by
  // them.
  fcc::ExecutionContext ctx;
  // An empty "deleter" restores no tree: nothing stored, and a run fails.
  auto empty = p.Create(platform::MakeMap({{"deleter", platform::Value::NewMap()}}), node);
  // Must stop the test on failure, because the lines after it dereference the result and the
  // executor inside it.
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->Config(), nullptr);
  EXPECT_EQ((*empty)->Execute(ctx).error().message(), "Deleter 未初始化");
  // An executor without a tree passes validation although its run fails. The two checks answer
  // differently here, and a change to one must not be carried over to the other unnoticed.
  EXPECT_TRUE((*empty)->Validate());

  // A restored tree without the database component fails its run before
  // any statement; its validation refuses an item every run would refuse.
  const std::string stored =
      R"({"deleter":{"input_path":"data","primary_table":"orders","fields":null,)"
      R"("where":{"conditions":[{"type":"field_to_value","data":{"seq":1,"field":"x","operator":"bad op","value":1}}],)"
      R"("next_seq":1},"dcfieldholderKey":"k1","is_sub_deleter":false,"next_seq":0}})";
  // The config handed to Create is the outer map, with the tree under "deleter". The operator "bad
  // op" does not hinder the restore: creation succeeds, and the operator is first refused by
  // Validate.
  auto made = p.Create(platform::ParseJson(stored)->as_map(), node);
  ASSERT_TRUE(made) << made.error().message();
  // The same executor gives two different errors. Validate goes through the items and names the
  // operator, while Execute stops at the absent connection before it gets to the operator.
  EXPECT_EQ((*made)->Validate().error().message(), R"(WHERE 校验失败：操作符 "bad op" 无效)");
  EXPECT_EQ((*made)->Execute(ctx).error().message(), "数据库连接未设置");
  auto config = platform::ToJson(platform::Value((*made)->Config()));
  // The key read from the stored config has to come out again unchanged. Requests address a
  // deleter by this key, so a fresh one made on restore would break the keys that callers already
  // hold.
  EXPECT_NE(config.find(R"("dcfieldholderKey":"k1")"), std::string::npos) << config;

  // Items no run can use fail the chart check: a parent-field item of the
  // top level (it has no parent row) and a comparison without a value (an
  // IS null is the column's test for NULL, and passes).
  const struct {
    // An empty error means that the item is expected to pass.
    std::string item, error;
  } unusable[] = {
      {R"({"type":"field_to_parent","data":{"seq":1,"field":"x","operator":"=","parent_field":"id"}})",
       "WHERE 校验失败：父字段条件（f2p）只能用于子删除器：顶层删除器没有父级"},
      {R"({"type":"field_to_value","data":{"seq":1,"field":"x","operator":"=","value":null}})",
       "WHERE 校验失败：值未设置"},
      {R"({"type":"field_to_value","data":{"seq":1,"field":"x","operator":"IS","value":null}})", ""},
  };
  for (const auto& u : unusable) {
    SCOPED_TRACE(u.item);
    // Puts the item into an otherwise valid tree, so that the item alone decides the outcome. The
    // tree leaves out is_sub_deleter and counts as a top-level one, which is what makes the
    // parent-field item unusable.
    const std::string config = R"({"deleter":{"input_path":"data","primary_table":"orders","where":{"conditions":[)" +
                               u.item + R"(],"next_seq":1},"dcfieldholderKey":"k1","next_seq":0}})";
    auto one = p.Create(platform::ParseJson(config)->as_map(), node);
    // Creation has to succeed for the unusable items too. The error compared below then comes from
    // validation and not from the restore.
    ASSERT_TRUE(one) << one.error().message();
    auto st = (*one)->Validate();
    // error() is read only when the status is a failure; a success is compared as the empty
    // string, matching the table above.
    EXPECT_EQ(st ? "" : st.error().message(), u.error);
  }

  // A tree that cannot be restored makes no executor.
  const std::string broken =
      R"({"deleter":{"primary_table":"orders","sub_deleters":[{"struct_field":"items","seq":1}]}})";
  // The sub-deleter entry has a name and a seq but no tree of its own. The restore fails as a
  // whole instead of dropping the entry, and the message names it by its struct_field, "items".
  auto failed = p.Create(platform::ParseJson(broken)->as_map(), node);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), R"(Deleter 恢复配置失败：子删除器 "items" 缺少 Deleter 配置)");
}

// Fixture for the route tests: one deleter node over a database with the tables orders and
// order_items. Requests go through Node or Call, and the tests then compare the reply, the stored
// tree, the data contract and the column use counts, which must stay in step with each other.
class DeleterApi : public apitest::NodeApiTest {
 protected:
  // The name of the request member that selects one deleter of the tree. Without it a request
  // reaches the top-level deleter; with a sub-deleter's key it reaches that one.
  DeleterApi() : NodeApiTest("deleterkey") {}
  // A failed ASSERT in here makes GoogleTest skip the test body, so the tests can rely on the
  // tables and on the contract objects.
  void SetUp() override {
    auto& db = *database_->db;
    ASSERT_TRUE(db.EnsureTable("orders"));
    // One text column and one int column give the type checks two kinds to tell apart. The column
    // id is not declared here although the tests use it: it comes with the table.
    ASSERT_TRUE(db.EnsureFieldEx("orders", {"status", "status", datacontract::FieldType_String, 0, false, false, ""}));
    ASSERT_TRUE(db.EnsureFieldEx("orders", {"qty", "qty", datacontract::FieldType_Int, 0, false, false, ""}));
    // Serves two purposes: it is the table of the sub-deleters, and it is an existing table that
    // the top-level deleter must still refuse in its own conditions and injections.
    ASSERT_TRUE(db.EnsureTable("order_items"));
    ASSERT_TRUE(
        db.EnsureFieldEx("order_items", {"order_id", "order_id", datacontract::FieldType_ID, 0, false, false, ""}));
    executor_ = Start(plugin_);
    auto root = node_->dc->ParamDefinor();
    // Two objects under the input: "req" is the one Design points the deleter at. "alt" is a
    // second valid path, so that a refusal to move a sub-deleter there cannot be blamed on a
    // missing path.
    ASSERT_TRUE(root.AddSubDefinor("other", "h", "req", datacontract::ParamDefinorType_Object,
                                   datacontract::ParamInputType_UserInput));
    ASSERT_TRUE(root.AddSubDefinor("other", "h", "alt", datacontract::ParamDefinorType_Object,
                                   datacontract::ParamInputType_UserInput));
  }

  // The top-level deleter on data.req over orders, returning into "deleted".
  void Design() {
    ASSERT_EQ(Node("/deleter/SetInputDefinor", R"("path":"data.req")").body, kOK);
    // Needed before any condition or sub-deleter is added: until a primary table is set, both are
    // refused with 主表名未设置, as Conventions shows.
    ASSERT_EQ(Node("/deleter/SetPrimaryTable", R"("table":"orders")").body, kOK);
    ASSERT_EQ(Node("/deleter/SetReturningFieldName", R"("returningFieldName":"deleted")").body, kOK);
  }
  // The tree as JSON, for the top level or for the sub-deleter with this key. It is printed with a
  // space after the colon, so searches must be spelled "value": 3; the replies of the other routes
  // searched in this file are compact.
  std::string Config(const std::string& key = "") { return Node("/deleter/json", "", key).body; }

  // Declared before executor_, so it is destroyed after it: members go in reverse order of
  // declaration.
  zeduDeleterPlugin plugin_;
  std::shared_ptr<DeleterExecutor> executor_;
};

TEST_F(DeleterApi, Conventions) {
  // The rows depend on their order. A braced list is evaluated from left to right, so each request
  // runs against the state left by the rows above it: the "before a table" rows must stay above
  // "plain edit", and "ready" needs the table, input path and returning name set before it. Each
  // row holds a name, the reply, and the expected status, body and X-Persist value.
  apitest::ExpectReplies({
      {"GET", Call("/deleter/info", "{}", "GET"), 405, Error("仅支持 POST 方法"), ""},
      {"empty body", Call("/deleter/info", ""), 400, Error("请求格式错误"), ""},
      {"seq as text", Node("/selectfield/remove", R"("seq":"1")"), 400, Error("请求格式错误"), ""},
      {"required before lookup", Call("/deleter/SetPrimaryTable", R"({"nodeId":"x"})"), 400, Error("表名不能为空"), ""},
      {"unknown node", Call("/deleter/info", R"({"handlerID":"h1","nodeId":"x"})"), 400, Error(R"(节点 "x" 不存在)"),
       ""},
      {"unknown key, info", Node("/deleter/info", "", "nope"), 400, Error("未找到 deleterkey[nope]对应的删除器"), ""},
      {"unknown key, edit", Node("/deleter/addfield", "", "nope"), 400, Error("未找到 deleterkey 对应的删除器"), ""},
      {"type check A", Node("/condition/AddCondition", R"("type":"f2f")"), 400, Error("type 必须为 f2v、f2dv 或 f2p"), ""},
      {"type check B", Node("/condition/SetConditionLogic", R"("type":"x","logic":"and")"), 400,
       Error("type 必须为 f2v、f2dv、f2p 或 group"), ""},
      {"logic check", Node("/condition/SetConditionLogic", R"("type":"f2v","logic":"AND")"), 400,
       Error("logic 必须为 and 或 or"), ""},
      {"fresh node not ready", Node("/deleter/isready"), 200, "{\"error\":\"主表名未设置\",\"ready\":false}\n", ""},
      {"WHERE before a table", Node("/condition/AddCondition", R"("type":"f2v")"), 400,
       Error("创建 WHERE 条件失败：主表名未设置"), ""},
      {"sub-deleter before a table", Node("/deleter/addsubdeleter", R"("dcField":"items")"), 400,
       Error("添加子删除器失败：主表名未设置"), ""},
      {"plain edit", Node("/deleter/SetPrimaryTable", R"("table":"orders")"), 200, std::string(kOK), std::string(kF)},
      {"input path", Node("/deleter/SetInputDefinor", R"("path":"data.req")"), 200, std::string(kOK), std::string(kF)},
      {"bad input path", Node("/deleter/SetInputDefinor", R"("path":"data.nope.x")"), 400,
       Error("DC路径[data.nope.x]无效：节点不存在：data.nope"), ""},
      {"returning list", Node("/deleter/SetReturningFieldName", R"("returningFieldName":"deleted")"), 200,
       std::string(kOK), std::string(kF)},
      {"ready", Node("/deleter/isready"), 200, "{\"ready\":true}\n", ""},
      {"sub-deleter name check", Node("/deleter/addsubdeleter", R"("dcField":"")"), 400,
       Error("添加子删除器错误：DC 字段名不能为空"), ""},
      {"created item", Node("/deleter/addfield"), 200, "{\"seq\":1,\"status\":\"ok\"}\n", std::string(kF)},
      {"column edit", Node("/selectfield/setfieldname", R"("seq":1,"fieldName":"status")"), 200, std::string(kOK),
       std::string(kFC)},
      {"sticky error read", Node("/selectfield/setfieldname", R"("seq":7,"fieldName":"status")"), 400,
       Error("设置回读字段名失败：未找到序号 7 对应的字段"), ""},
      {"condition added", Node("/condition/AddCondition", R"("type":"f2v")"), 200, "{\"seq\":1,\"status\":\"ok\"}\n",
       std::string(kF)},
      {"group added", Node("/condition/LazyAddGroup", ""), 200, "", std::string(kF)},
  });
}

TEST_F(DeleterApi, ConditionEditsFailingTheirCheckAreTakenBack) {
  Design();
  ASSERT_EQ(Node("/condition/AddCondition", R"("type":"f2v")").status, 200);
  // Builds a complete valid item, qty > 3, before the refused edits. There has to be an earlier
  // state to go back to, or the tests could not tell an edit taken back from one that never had an
  // effect.
  ASSERT_EQ(Node("/condition/SetConditionField", R"("type":"f2v","seq":1,"table":"orders","field":"qty")").body, kOK);
  ASSERT_EQ(Node("/condition/SetConditionOperator", R"("type":"f2v","seq":1,"operator":">")").body, kOK);
  ASSERT_EQ(Node("/condition/SetConditionValue", R"("seq":1,"value":3)").body, kOK);

  // A value of the wrong type: refused, and the earlier value is back.
  auto r = Node("/condition/SetConditionValue", R"("seq":1,"value":"lots")");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, Error("字段 qty 类型为 int，值 lots 应为数字"));
  EXPECT_EQ(r.persist, "");
  EXPECT_NE(Config().find(R"("value": 3)"), std::string::npos) << Config();
  // A column whose type the value does not suit: refused, the column stays,
  // and its usage stays where it was.
  r = Node("/condition/SetConditionValue", R"("seq":1,"value":"5")");
  ASSERT_EQ(r.body, kOK);
  // The message names the operator: > is not supported on a string column, so the move from qty to
  // status fails as long as the item keeps that operator.
  r = Node("/condition/SetConditionField", R"("type":"f2v","seq":1,"table":"orders","field":"status")");
  EXPECT_EQ(r.body, Error("操作符 > 不支持字段类型 string"));
  EXPECT_NE(Config().find(R"("field": "qty")"), std::string::npos);
  // A column that is in use cannot be removed. The answers show that qty still holds its use and
  // that the refused move left none behind on status.
  EXPECT_FALSE(database_->db->CanRemoveField("orders", "qty"));
  EXPECT_TRUE(database_->db->CanRemoveField("orders", "status"));

  // An operator outside the vocabulary, accepted by the builder on a
  // parent-field item, is refused by the check and taken back; a valid one
  // afterwards succeeds.
  auto sub = platform::ParseJson(Node("/deleter/addsubdeleter", R"("dcField":"items")").body);
  // The reply to addsubdeleter carries the key of the new sub-deleter. Passing it as the last
  // argument of Node directs a request to that sub-deleter.
  const std::string key = (*sub->as_map())["dcfieldholderKey"].as_string();
  // Conditions are numbered apart from sub-deleters: the condition added above did not use up a
  // number here, so the sub-deleter has seq 1 and 2 is unknown.
  ASSERT_EQ(Node("/subdeleter/settable", R"("seq":2,"table":"order_items")").body,
            Error("设置子删除器表失败：未找到序号 2 对应的子删除器"));
  // The table is set through the parent, which finds the sub-deleter by its seq, so no key is
  // passed. Edits inside the sub-deleter use its key.
  ASSERT_EQ(Node("/subdeleter/settable", R"("seq":1,"table":"order_items")").body, kOK);
  ASSERT_EQ(Node("/condition/AddCondition", R"("type":"f2p")", key).status, 200);
  // The text starts with the valid operator IN, so this fails only if the whole text is compared
  // with the vocabulary and not just its beginning.
  r = Node("/condition/SetConditionOperator", R"("type":"f2p","seq":1,"operator":"IN (SELECT 1) OR 1=1 --")", key);
  EXPECT_EQ(r.body, Error(R"(操作符 "IN (SELECT 1) OR 1=1 --" 无效)"));
  EXPECT_EQ(Config(key).find("1=1"), std::string::npos);
  EXPECT_EQ(Node("/condition/SetConditionOperator", R"("type":"f2p","seq":1,"operator":"IN")", key).body, kOK);

  // Inside a group: the group's own item is checked and taken back.
  auto g = platform::ParseJson(Node("/condition/LazyAddGroup", "").body);
  const std::string gk = (*g->as_map())["groupKey"].as_string();
  // A group numbers its items by itself, so its first item is again seq 1. The top level also has
  // a condition with seq 1, and groupKey is what tells them apart: without it the edits below
  // would change the top-level item.
  ASSERT_EQ(Node("/condition/AddCondition", R"("type":"f2v","groupKey":")" + gk + "\"").status, 200);
  ASSERT_EQ(Node("/condition/SetConditionField", R"("type":"f2v","seq":1,"table":"orders","field":"qty","groupKey":")" +
                                                     gk + "\"")
                .body,
            kOK);
  r = Node("/condition/SetConditionValue", R"("seq":1,"value":"many","groupKey":")" + gk + "\"");
  EXPECT_EQ(r.body, Error("字段 qty 类型为 int，值 many 应为数字"));
  // The group's item never had a value before the refused edit, so the state to go back to is
  // null. The text is searched in the compact form.
  auto items = Node("/condition/GetGroupConditions", R"("groupKey":")" + gk + "\"").body;
  EXPECT_NE(items.find(R"("value":null)"), std::string::npos) << items;
}

// Every edit a run could not carry out is refused and changes nothing.
TEST_F(DeleterApi, RefusedEdits) {
  Design();
  ASSERT_EQ(Node("/condition/AddCondition", R"("type":"f2v")").status, 200);
  ASSERT_EQ(Node("/condition/SetConditionField", R"("type":"f2v","seq":1,"field":"qty")").body, kOK);
  ASSERT_EQ(Node("/condition/SetConditionOperator", R"("type":"f2v","seq":1,"operator":"=")").body, kOK);
  ASSERT_EQ(Node("/condition/AddCondition", R"("type":"f2dv")").status, 200);
  ASSERT_EQ(Node("/condition/SetConditionField", R"("type":"f2dv","seq":2,"field":"qty")").body, kOK);
  // The dynamic value 'n' takes its kind from the column it is compared with, qty, and so counts
  // as int. The attempt below to move the item to the string column status fails for that reason.
  ASSERT_EQ(Node("/condition/SetConditionKey", R"("seq":2,"key":"n")").body, kOK);
  // A parent-field item has a parent row only in a sub-deleter.
  auto sub = platform::ParseJson(Node("/deleter/addsubdeleter", R"("dcField":"items")").body);
  ASSERT_TRUE(sub && sub->is_map());
  const std::string key = (*sub->as_map())["dcfieldholderKey"].as_string();
  // The cases below have no argument for a key, so one that targets the sub-deleter puts this
  // piece in front of its members. The comma at its end joins the two.
  const std::string k = R"("deleterkey":")" + key + R"(",)";
  ASSERT_EQ(Node("/subdeleter/settable", R"("seq":1,"table":"order_items")").body, kOK);
  ASSERT_EQ(Node("/condition/AddCondition", R"("type":"f2p")", key).status, 200);
  // Each case gives a name, a route, the members and the message. As a refused edit changes
  // nothing, the cases do not build on each other: condition 1 remains qty with = throughout,
  // which the "list under =" case needs. NaN and -inf are tried because common number parsers
  // accept these texts, yet no int column can hold them.
  ExpectRefused("/deleter/json", {
      {"parent-field item without a parent", "/condition/AddCondition", R"("type":"f2p")",
       "父字段条件（f2p）只能用于子删除器：顶层删除器没有父级"},
      {"column the table lacks", "/condition/SetConditionField", R"("type":"f2v","seq":1,"field":"nosuch")",
       R"(表 "orders" 中不存在字段 "nosuch")"},
      {"column of another table", "/condition/SetConditionField",
       R"("type":"f2v","seq":1,"table":"order_items","field":"order_id")",
       R"(表 "order_items" 既不是本节点的主表，也不是连接的表)"},
      {"NaN on an int column", "/condition/SetConditionValue", R"("seq":1,"value":"NaN")",
       "字段 qty 类型为 int，值 NaN 应为数字"},
      {"-inf on an int column", "/condition/SetConditionValue", R"("seq":1,"value":"-inf")",
       "字段 qty 类型为 int，值 -inf 应为数字"},
      {"dynamic value moved to a column of another kind", "/condition/SetConditionField",
       R"("type":"f2dv","seq":2,"field":"status")", "动态值类型不匹配：字段类型为 string，动态值 'n' 类型为 int"},
      {"object", "/condition/SetConditionValue", R"("seq":1,"value":{"x":1})",
       "字段 qty 的条件值是对象，只能比较单个值（IN、NOT IN 比较列表）"},
      {"list under =", "/condition/SetConditionValue", R"("seq":1,"value":[1,2])",
       "字段 qty 的条件值是列表，操作符 = 只能比较单个值"},
      {"boolean on an int column", "/condition/SetConditionValue", R"("seq":1,"value":true)",
       "字段 qty 类型为 int，值 true 应为数字"},
      {"parent-field operator", "/condition/SetConditionOperator", k + R"("type":"f2p","seq":1,"operator":"BETWEEN")",
       R"(操作符 "BETWEEN" 无效)"},
      {"unknown seq, value", "/condition/SetConditionValue", R"("seq":77,"value":1)", "未找到序号 77 对应的条件"},
      {"unknown seq, removal", "/condition/RemoveCondition", R"("seq":77)", "未找到序号 77 对应的条件"},
      {"seq of another kind", "/condition/SetConditionParentField", R"("seq":1,"parentField":"id")",
       "序号 1 对应的条件不是父字段条件"},
  });

  // A delete never excludes an empty list (it would take every row), in
  // whichever order the operator and the value come.
  const std::string emptyNotIn = "字段 qty 的 NOT IN 值列表为空，删除条件不能排除空列表";
  // Accepted because condition 1 has no value yet: the value edits tried on it so far were
  // refused. The empty list that follows is then what fails.
  ASSERT_EQ(Node("/condition/SetConditionOperator", R"("type":"f2v","seq":1,"operator":"NOT IN")").body, kOK);
  ExpectRefused("/deleter/json", {{"empty NOT IN list", "/condition/SetConditionValue", R"("seq":1,"value":[])",
                                   emptyNotIn}});
  // IN over an empty list matches no row, so it may be stored. That leaves [] in place for the
  // opposite order, where the change of operator to NOT IN has to be refused.
  ASSERT_EQ(Node("/condition/SetConditionOperator", R"("type":"f2v","seq":1,"operator":"IN")").body, kOK);
  ASSERT_EQ(Node("/condition/SetConditionValue", R"("seq":1,"value":[])").body, kOK);
  ExpectRefused("/deleter/json", {{"NOT IN over an empty list", "/condition/SetConditionOperator",
                                   R"("type":"f2v","seq":1,"operator":"NOT IN")", emptyNotIn}});
}

TEST_F(DeleterApi, InjectionsInputPathAndReset) {
  Design();
  // Makes the parent return its column id under the name oid. The replies are not compared here;
  // the parentfieldoptions reply below shows the effect of the three calls.
  Node("/deleter/addfield");
  Node("/selectfield/setfieldname", R"("seq":1,"fieldName":"id")");
  Node("/selectfield/setdcfield", R"("seq":1,"dcField":"oid","valueType":1)");
  auto sub = platform::ParseJson(Node("/deleter/addsubdeleter", R"("dcField":"items")").body);
  const std::string key = (*sub->as_map())["dcfieldholderKey"].as_string();
  // Returned fields and sub-deleters share one counter: the field above took 1, so the sub-deleter
  // is number 2. In the tests without a returned field it is number 1.
  ASSERT_EQ(Node("/subdeleter/settable", R"("seq":2,"table":"order_items")").body, kOK);
  ASSERT_EQ(Node("/deleter/SetReturningFieldName", R"("returningFieldName":"lines")", key).body, kOK);
  // What a sub-deleter can be offered are the fields its parent returns: here the one column id,
  // under the name oid.
  EXPECT_EQ(Node("/subdeleter/parentfieldoptions", "", key).body,
            R"({"fields":[{"field_type":1,"name":"id","struct_field":"oid"}],"parent_table":"orders"})");

  struct Case {
    std::string members, error;
  };
  // Each case differs from the accepted request further down (orders, id, oid) in one member, so
  // the message can be traced to that member. The first case also shows the order of the checks:
  // the characters of the table name are looked at before it is compared with the parent's table.
  const Case refused[] = {
      {R"("parentTable":"orders; DELETE FROM orders","parentDBField":"id","parentDCField":"oid")",
       "添加父字段注入失败：父表名 \"orders; DELETE FROM orders\" 含非法字符"},
      {R"("parentTable":"order_items","parentDBField":"id","parentDCField":"oid")",
       "添加父字段注入失败：父表 'order_items' 不是父删除器的主表 'orders'"},
      {R"("parentTable":"orders","parentDBField":"id) OR (1","parentDCField":"oid")",
       "添加父字段注入失败：数据库字段名 \"id) OR (1\" 含非法字符"},
      {R"("parentTable":"orders","parentDBField":"secret","parentDCField":"oid")",
       R"(添加父字段注入失败：表 "orders" 中不存在字段 "secret")"},
      {R"("parentTable":"orders","parentDBField":"id","parentDCField":"a.b")",
       "添加父字段注入失败：DC 字段名 'a.b' 不能包含 '.'"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.members);
    auto r = Node("/subdeleter/addparentfield", c.members, key);
    EXPECT_EQ(r.body, Error(c.error));
    EXPECT_EQ(r.persist, "");
  }
  // None of the five refused injections was kept. The parent table is reported even when there are
  // no injected fields.
  EXPECT_EQ(Node("/subdeleter/currentparentfields", "", key).body, R"({"fields":null,"parent_table":"orders"})");
  // An injection counts a use of the parent's column: the component's state
  // is stored with the chart.
  auto injected =
      Node("/subdeleter/addparentfield", R"("parentTable":"orders","parentDBField":"id","parentDCField":"oid")", key);
  EXPECT_EQ(injected.body, kOK);
  EXPECT_EQ(injected.persist, kFC);
  // data.alt exists in the contract, so the path itself is not the reason for the refusal.
  EXPECT_EQ(Node("/deleter/SetInputDefinor", R"("path":"data.alt")", key).body,
            Error("子删除器继承父级输入空间，不能单独设置路径"));

  // Reset of the sub-deleter clears it and keeps it in its parent's list;
  // the top level's returning list stays in the contract.
  EXPECT_EQ(Node("/deleter/Reset", "", key).persist, kFC);
  // The key still finds the sub-deleter after its reset, now with an empty table name; the
  // parent's list, read next without a key, still has it under "items".
  auto info = Node("/deleter/info", "", key).body;
  EXPECT_NE(info.find(R"("primary_table":"")"), std::string::npos) << info;
  EXPECT_NE(Node("/deleter/LoadFields").body.find(R"("struct_field":"items")"), std::string::npos);
  auto root = node_->dc->ParamDefinor();
  auto req = *root.GetSubDefinor("req");
  // The star unwraps the result of the call; what is tested is whether a child with that name was
  // found.
  EXPECT_TRUE(*req.GetSubDefinor("deleted"));

  // Reset of the top level takes every registration of the node out.
  EXPECT_EQ(Node("/deleter/Reset").body, kOK);
  // req was fetched before the reset and still shows the contract's present state, so it need not
  // be fetched again.
  EXPECT_FALSE(*req.GetSubDefinor("deleted"));
  // Both the returned field and the injection had used the column id. It becomes removable once
  // neither use is left.
  EXPECT_TRUE(database_->db->CanRemoveField("orders", "id"));
}

}  // namespace
}  // namespace plugin::dbexecutorplugin::dbexec
