// Test organization:
//   SaverApi   the conventions as the saver's routes apply them (method,
//              body, required members before lookups, lookup messages,
//              reply shapes, X-Persist), the field routes by source, a
//              sub-saver reached by its key, and the edits a run could not
//              carry out, refused with nothing changed
#include "plugin/dbexecutorplugin/dbexec/db_node_plugin.h"

#include <gtest/gtest.h>

#include "plugin/dbexecutorplugin/dbexec/node_api_fakes.h"

namespace plugin::dbexecutorplugin::dbexec {
namespace {

using apitest::Reply;
using flowchart::flowchartexecutors::dbexecutors::SaverExecutor;

// Has no trailing newline, whereas replies that carry data, such as {"index":1,"status":"ok"}, end
// in one. Bodies are compared whole, so the newline counts.
constexpr std::string_view kOK = R"({"status":"ok"})";
// Expected X-Persist of an edit that changes just the node's chart. Refusals and plain reads such
// as isready expect an empty string in its place.
constexpr std::string_view kF = R"({"saveflowchart":true})";
// Expected when an edit names a table column, for an insert field or a condition: component 2 is
// then to be saved along with the chart.
constexpr std::string_view kFC = R"({"saveflowchart":true,"saveComponents":[2]})";

// Gives each test its own started saver node and a model with one text and one integer column
// besides the key, so that type checks have both a match and a mismatch to work on.
class SaverApi : public apitest::NodeApiTest {
 protected:
  // The member name under which requests carry a saver's key; the unknown-key message repeats it,
  // as in saverkey[nope].
  SaverApi() : NodeApiTest("saverkey") {}
  void SetUp() override {
    auto& db = *database_->db;
    // The table comes before its fields. It also brings the text key column id, which RefusedEdits
    // uses though no line here declares it.
    ASSERT_TRUE(db.EnsureTable("orders"));
    ASSERT_TRUE(db.EnsureFieldEx("orders", {"code", "code", datacontract::FieldType_String, 0, false, false, ""}));
    ASSERT_TRUE(db.EnsureFieldEx("orders", {"qty", "qty", datacontract::FieldType_Int, 0, false, false, ""}));
    executor_ = Start(plugin_);
  }

  // Declared before executor_, so on teardown the fixture lets go of its executor reference before
  // the plugin is destroyed.
  zeduSaverPlugin plugin_;
  std::shared_ptr<SaverExecutor> executor_;
};

// Sequence numbers depend on the order: the first addinsertfield answers index 1, which the later
// field cases name, while 7 stays unknown. Readiness moves the same way, from a missing primary
// table to ready. It is ready although validate has just reported that field 1 lacks its DC field
// name, so isready does not stand for that check. SetPrimaryTable with node "x" and no table must
// complain of the table, which shows that required members are checked before the node is looked
// up.
TEST_F(SaverApi, Conventions) {
  // In order: each case runs on the node as the cases before left it.
  apitest::ExpectReplies({
      {"GET", Call("/saver/info", "{}", "GET"), 405, Error("仅支持 POST 方法"), ""},
      {"empty body", Call("/saver/info", ""), 400, Error("请求格式错误"), ""},
      {"seq as text", Node("/insertfield/remove", R"("seq":"1")"), 400, Error("请求格式错误"), ""},
      {"required before lookup", Call("/saver/SetPrimaryTable", R"({"nodeId":"x"})"), 400, Error("表名不能为空"), ""},
      {"unknown node", Call("/saver/info", R"({"handlerID":"h1","nodeId":"x"})"), 400, Error(R"(节点 "x" 不存在)"), ""},
      {"unknown key, info", Node("/saver/info", "", "nope"), 400, Error("未找到 saverkey[nope]对应的保存器"), ""},
      {"unknown key, edit", Node("/saver/addinsertfield", "", "nope"), 400, Error("未找到 saverkey 对应的保存器"), ""},
      {"unknown route", Node("/condition/SetConditionParentField", R"("parentField":"id")"), 404, "", ""},
      {"type check", Node("/condition/AddCondition", R"("type":"f2p")"), 400, Error("type 必须为 f2v 或 f2dv"), ""},
      {"logic type check", Node("/condition/SetConditionLogic", R"("type":"f2p","logic":"and")"), 400,
       Error("type 必须为 f2v、f2dv 或 group"), ""},
      {"fresh node not ready", Node("/saver/isready"), 200, R"({"ready":false,"error":"主表名未设置"})", ""},
      {"bad path", Node("/saver/SetDefinerPath", R"("path":"data.nope.x")"), 400, Error("DC路径[data.nope.x]无效：节点不存在：data.nope"), ""},
      {"path", Node("/saver/SetDefinerPath", R"("path":"data")"), 200, std::string(kOK), std::string(kF)},
      {"plain edit", Node("/saver/SetPrimaryTable", R"("table":"orders")"), 200, std::string(kOK), std::string(kF)},
      {"created field", Node("/saver/addinsertfield"), 200, "{\"index\":1,\"status\":\"ok\"}\n", std::string(kF)},
      {"column by source", Node("/insertfield/setfieldname", R"("seq":1,"fieldName":"code","source":1)"), 200,
       std::string(kOK), std::string(kFC)},
      {"unknown source", Node("/insertfield/setfieldname", R"("seq":1,"fieldName":"code","source":9)"), 400,
       Error("不支持的字段来源 9"), ""},
      {"field error read", Node("/insertfield/setfieldname", R"("seq":7,"fieldName":"code","source":1)"), 400,
       Error("设置插入字段名失败：未找到序号 7 对应的字段"), ""},
      {"field check", Node("/field/validate", R"("seq":1)"), 200, "{\"error\":\"DC 字段名未设置\",\"status\":\"error\"}\n", ""},
      {"condition added", Node("/condition/AddCondition", R"("type":"f2v")"), 200, "{\"seq\":1,\"status\":\"ok\"}\n",
       std::string(kF)},
      {"condition column", Node("/condition/SetConditionField", R"("type":"f2v","seq":1,"field":"qty")"), 200,
       std::string(kOK), std::string(kFC)},
      {"condition value", Node("/condition/SetConditionValue", R"("seq":1,"value":3)"), 200, std::string(kOK),
       std::string(kF)},
      {"condition error read", Node("/condition/SetConditionField", R"("type":"f2v","seq":1,"field":"a b")"), 400,
       Error("数据库字段名 \"a b\" 含非法字符"), ""},
      {"group added", Node("/condition/LazyAddGroup", ""), 200, "", std::string(kF)},
      {"sub-saver", Node("/saver/addsubsaver", R"("dcField":"lines")"), 200, "", std::string(kF)},
      {"ready", Node("/saver/isready"), 200, R"({"ready":true})", ""},
  });
}

// Every edit a run could not carry out is refused and changes nothing; an id
// column takes an existing string field, which is never made again as id.
TEST_F(SaverApi, RefusedEdits) {
  auto root = node_->dc->ParamDefinor();
  // An integer field, there to be refused as the dynamic value of the text column code.
  ASSERT_TRUE(root.AddParam("other", "h", "n", datacontract::FieldType_Int, datacontract::ParamInputType_UserInput));
  // Exists as a string before any request, so setdcfield with valueType 1 (id) conflicts with it
  // and valueType 2 (string) matches it.
  ASSERT_TRUE(root.AddParam("other", "h", "id", datacontract::FieldType_String, datacontract::ParamInputType_UserInput));
  // DC names in later requests resolve below this path: dcField "id" becomes data.id, as the type
  // conflict message shows.
  ASSERT_EQ(Node("/saver/SetDefinerPath", R"("path":"data")").body, kOK);
  // Column names are checked against this table, so it is set before any of them; the refusal of
  // "nosuch" names orders.
  ASSERT_EQ(Node("/saver/SetPrimaryTable", R"("table":"orders")").body, kOK);
  ASSERT_EQ(Node("/saver/addinsertfield").status, 200);
  ASSERT_EQ(Node("/insertfield/setfieldname", R"("seq":1,"fieldName":"id","source":1)").body, kOK);
  ASSERT_EQ(Node("/saver/addinsertfield").status, 200);
  ASSERT_EQ(Node("/insertfield/setfieldname", R"("seq":2,"fieldName":"code","source":1)").body, kOK);
  // Becomes condition 1, a fixed-value one. Column, operator and value are set in turn so that the
  // refusals below meet a complete item, qty = 3.
  ASSERT_EQ(Node("/condition/AddCondition", R"("type":"f2v")").status, 200);
  ASSERT_EQ(Node("/condition/SetConditionField", R"("type":"f2v","seq":1,"field":"qty")").body, kOK);
  ASSERT_EQ(Node("/condition/SetConditionOperator", R"("type":"f2v","seq":1,"operator":"=")").body, kOK);
  // Operator and value are checked against each other: with 3 stored, a change to IN is refused
  // for want of a list, and with = stored, the list [1,2] is refused.
  ASSERT_EQ(Node("/condition/SetConditionValue", R"("seq":1,"value":3)").body, kOK);
  // Numbering is shared between the kinds, so this first f2dv condition gets seq 2. That lets
  // SetConditionValue on 2 fail for its kind and not for an unknown number.
  ASSERT_EQ(Node("/condition/AddCondition", R"("type":"f2dv")").status, 200);
  ASSERT_EQ(Node("/condition/SetConditionField", R"("type":"f2dv","seq":2,"field":"code")").body, kOK);
  // As a refusal changes nothing, the cases all start from the state built above. "nan" and
  // "Infinity" have cases of their own because common text-to-number parsers accept both, and true
  // because a loose conversion would make it 1.
  ExpectRefused("/saver/json", {
      {"column the table lacks", "/condition/SetConditionField", R"("type":"f2v","seq":1,"field":"nosuch")",
       R"(表 "orders" 中不存在字段 "nosuch")"},
      {"text on an int column", "/condition/SetConditionValue", R"("seq":1,"value":"abc")",
       "字段 qty 类型为 int，值 abc 应为数字"},
      {"object", "/condition/SetConditionValue", R"("seq":1,"value":{"x":1})",
       "字段 qty 的条件值是对象，只能比较单个值（IN、NOT IN 比较列表）"},
      {"list under =", "/condition/SetConditionValue", R"("seq":1,"value":[1,2])",
       "字段 qty 的条件值是列表，操作符 = 只能比较单个值"},
      {"boolean on an int column", "/condition/SetConditionValue", R"("seq":1,"value":true)",
       "字段 qty 类型为 int，值 true 应为数字"},
      {"NaN on an int column", "/condition/SetConditionValue", R"("seq":1,"value":"nan")",
       "字段 qty 类型为 int，值 nan 应为数字"},
      {"infinity on an int column", "/condition/SetConditionValue", R"("seq":1,"value":"Infinity")",
       "字段 qty 类型为 int，值 Infinity 应为数字"},
      {"IN over one value", "/condition/SetConditionOperator", R"("type":"f2v","seq":1,"operator":"IN")",
       "IN 操作符的值必须是切片类型"},
      {"unknown seq, value", "/condition/SetConditionValue", R"("seq":77,"value":1)", "未找到序号 77 对应的条件"},
      {"unknown seq, operator", "/condition/SetConditionOperator", R"("type":"f2v","seq":77,"operator":"=")",
       "未找到序号 77 对应的条件"},
      {"unknown seq, removal", "/condition/RemoveCondition", R"("seq":77)", "未找到序号 77 对应的条件"},
      {"seq of another kind", "/condition/SetConditionValue", R"("seq":2,"value":1)", "序号 2 对应的条件不是固定值条件"},
      {"dynamic value of another type", "/condition/SetConditionKey", R"("seq":2,"key":"n")",
       "动态值类型不匹配：字段类型为 string，动态值 'n' 类型为 int"},
      {"a field made again with another type", "/insertfield/setdcfield",
       R"("seq":1,"dcField":"id","valueType":1,"source":1)",
       "设置 DC 字段名注册数据合约失败：字段 data.id 已经存在，类型为 string，与要创建的类型 id 不一致，添加出错"},
  });
  // The existing string field is taken for the id column, as a dynamic
  // value of the text column too; the id column keeps its type.
  EXPECT_EQ(Node("/insertfield/setdcfield", R"("seq":1,"dcField":"id","valueType":2,"source":1)").body, kOK);
  // Has to precede the move to qty below: a column is checked against the key already set, and
  // without a key there would be no type to conflict with.
  EXPECT_EQ(Node("/condition/SetConditionKey", R"("seq":2,"key":"id")").body, kOK);
  // Moved to a column of another kind, the item would compare the field's
  // values with it.
  ExpectRefused("/saver/json", {{"dynamic value moved to a column of another kind", "/condition/SetConditionField",
                                 R"("type":"f2dv","seq":2,"field":"qty")",
                                 "动态值类型不匹配：字段类型为 int，动态值 'id' 类型为 string"}});
  // Looks for the pair as adjacent text, so it relies on dc_field following db_field directly in
  // the reply, but not on the other fields listed.
  EXPECT_NE(Node("/saver/LoadFields").body.find(R"("db_field":"id","dc_field":"id")"), std::string::npos)
      << Node("/saver/LoadFields").body;
  // Read through the handle taken before the requests: linking the field to the id column must
  // leave its declared type a string.
  EXPECT_EQ((*root.GetParam("id"))->GetFieldType(), datacontract::FieldType_String);
}

}  // namespace
}  // namespace plugin::dbexecutorplugin::dbexec
