// Test organization:
//   SaverApi   the conventions as the saver's routes apply them (method,
//              body, required members before lookups, lookup messages,
//              reply shapes, X-Persist), the field routes by source, and a
//              sub-saver reached by its key
#include "plugin/dbexecutorplugin/dbexec/db_node_plugin.h"

#include <gtest/gtest.h>

#include "plugin/dbexecutorplugin/dbexec/node_api_fakes.h"

namespace plugin::dbexecutorplugin::dbexec {
namespace {

using apitest::Reply;
using flowchart::flowchartexecutors::dbexecutors::SaverExecutor;

constexpr std::string_view kOK = R"({"status":"ok"})";
constexpr std::string_view kF = R"({"saveflowchart":true})";
constexpr std::string_view kFC = R"({"saveflowchart":true,"saveComponents":[2]})";

class SaverApi : public apitest::NodeApiTest {
 protected:
  SaverApi() : NodeApiTest("saverkey") {}
  void SetUp() override {
    auto& db = *database_->db;
    ASSERT_TRUE(db.EnsureTable("orders"));
    ASSERT_TRUE(db.EnsureFieldEx("orders", {"code", "code", datacontract::FieldType_String, 0, false, false, ""}));
    ASSERT_TRUE(db.EnsureFieldEx("orders", {"qty", "qty", datacontract::FieldType_Int, 0, false, false, ""}));
    executor_ = Start(plugin_);
  }

  zeduSaverPlugin plugin_;
  std::shared_ptr<SaverExecutor> executor_;
};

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

}  // namespace
}  // namespace plugin::dbexecutorplugin::dbexec
