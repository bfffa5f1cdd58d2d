// The frame the three database node APIs share, as each kind applies it:
// the method and body checks, the required members and type checks before
// the node is looked up (the refusals naming the kind's item types), the
// holder key lookup, the condition routes a kind serves, which routes read
// the whole condition request, the reads and a reset of every kind, the
// reply shapes, a restore that registers what was stored once, and a table
// named in another letter case. One table over the querier, saver and
// deleter; what only one kind does is in its own test.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <memory>
#include <utility>
#include <vector>

#include "plugin/dbexecutorplugin/dbexec/db_node_plugin.h"
#include "platform/json.h"
#include "plugin/dbexecutorplugin/dbexec/node_api_fakes.h"

namespace plugin::dbexecutorplugin::dbexec {
namespace {

using apitest::NodeRig;
using apitest::Reply;

constexpr std::string_view kOK = R"({"status":"ok"})";
constexpr std::string_view kF = R"({"saveflowchart":true})";
constexpr std::string_view kFC = R"({"saveflowchart":true,"saveComponents":[2]})";

// A fresh node of a kind: its rig, and the plug-in its API refers to.
struct Started {
  std::shared_ptr<void> plugin;
  std::unique_ptr<NodeRig> rig;
};

template <class Plugin>
Started StartKind(std::string keyName) {
  auto plugin = std::make_shared<Plugin>();
  auto rig = std::make_unique<NodeRig>(std::move(keyName));
  rig->Start(*plugin);
  return {plugin, std::move(rig)};
}

// The node's executor made again from its stored configuration, over the
// node's contract as it stands (as a restart restores both).
template <class Plugin>
platform::Result<std::shared_ptr<fcc::Executor>> RestoreKind(const Started& s) {
  NodeRig& n = *s.rig;
  return std::static_pointer_cast<Plugin>(s.plugin)->Create(n.core_->executors.at("n1")->Config(), n.node_);
}

struct Kind {
  std::string name, keyName;
  std::function<Started()> start;
  std::function<platform::Result<std::shared_ptr<fcc::Executor>>(const Started&)> restore;
  std::string missing;         // the refusal of a key that names no member
  std::string infoMissing;     // the same from the info view
  std::string itemTypes;       // the refusal of an item type the kind has not
  std::string logicTypes;      // the same where a group is allowed too
  bool parentField, rightField;  // the f2p and f2f routes
  bool whereBeforeTable;       // a WHERE list before the primary table is set
  bool editsReadWhole, dropWhereReadsWhole;
  // The edits that let the node have a WHERE list (on a table "orders").
  std::vector<std::pair<std::string, std::string>> design{};
  // After those, edits that register what the node fills in the contract,
  // and a sub-member whose array the top level registers.
  std::vector<std::pair<std::string, std::string>> outputs{};
  // After those, the edits that set a column of the primary table "id".
  std::vector<std::pair<std::string, std::string>> column{};
};

// Gives a kind's node the table "orders", an object "other" in its contract
// and the edits that let it have a WHERE list.
void Design(const Kind& k, NodeRig& n) {
  ASSERT_TRUE(n.database_->db->EnsureTable("orders"));
  auto root = n.node_->dc->ParamDefinor();
  ASSERT_TRUE(root.AddSubDefinor("other", "h", "req", datacontract::ParamDefinorType_Object,
                                 datacontract::ParamInputType_UserInput));
  for (const auto& [route, members] : k.design) ASSERT_EQ(n.Node(route, members).body, kOK) << route;
}

const Kind kKinds[] = {
    {.name = "querier",
     .keyName = "querierkey",
     .start = [] { return StartKind<zeduQuerierPlugin>("querierkey"); },
     .restore = RestoreKind<zeduQuerierPlugin>,
     .missing = "未找到 querierkey 对应的查询器",
     .infoMissing = "未找到 querierkey[nope]对应的查询器",
     .itemTypes = "type 必须为 f2v、f2dv、f2p 或 f2f",
     .logicTypes = "type 必须为 f2v、f2dv、f2p、f2f 或 group",
     .parentField = true,
     .rightField = true,
     .whereBeforeTable = false,
     .editsReadWhole = true,
     .dropWhereReadsWhole = false,
     .design = {{"/querier/SetDefinerPath", R"("path":"data","outputFieldName":"rows")"},
                {"/querier/SetPrimaryTable", R"("table":"orders")"}},
     .outputs = {{"/querier/addsubquerier", R"("dcField":"items")"}},
     .column = {{"/querier/addfield", ""}, {"/selectfield/setdbfield", R"("seq":1,"table":"orders","fieldName":"id")"}}},
    {.name = "saver",
     .keyName = "saverkey",
     .start = [] { return StartKind<zeduSaverPlugin>("saverkey"); },
     .restore = RestoreKind<zeduSaverPlugin>,
     .missing = "未找到 saverkey 对应的保存器",
     .infoMissing = "未找到 saverkey[nope]对应的保存器",
     .itemTypes = "type 必须为 f2v 或 f2dv",
     .logicTypes = "type 必须为 f2v、f2dv 或 group",
     .parentField = false,
     .rightField = false,
     .whereBeforeTable = true,
     .editsReadWhole = false,
     .dropWhereReadsWhole = false,
     .outputs = {{"/saver/SetDefinerPath", R"("path":"data.req")"},
                 {"/saver/SetPrimaryTable", R"("table":"orders")"},
                 {"/saver/addsubsaver", R"("dcField":"items")"}},
     .column = {{"/saver/SetDefinerPath", R"("path":"data.req")"},
                {"/saver/addinsertfield", ""},
                {"/insertfield/setfieldname", R"("seq":1,"fieldName":"id","source":1)"}}},
    {.name = "deleter",
     .keyName = "deleterkey",
     .start = [] { return StartKind<zeduDeleterPlugin>("deleterkey"); },
     .restore = RestoreKind<zeduDeleterPlugin>,
     .missing = "未找到 deleterkey 对应的删除器",
     .infoMissing = "未找到 deleterkey[nope]对应的删除器",
     .itemTypes = "type 必须为 f2v、f2dv 或 f2p",
     .logicTypes = "type 必须为 f2v、f2dv、f2p 或 group",
     .parentField = true,
     .rightField = false,
     .whereBeforeTable = false,
     .editsReadWhole = true,
     .dropWhereReadsWhole = true,
     .design = {{"/deleter/SetInputDefinor", R"("path":"data.req")"},
                {"/deleter/SetPrimaryTable", R"("table":"orders")"}},
     .outputs = {{"/deleter/SetReturningFieldName", R"("returningFieldName":"deleted")"},
                 {"/deleter/addsubdeleter", R"("dcField":"items")"}},
     .column = {{"/deleter/SetReturningFieldName", R"("returningFieldName":"deleted")"},
                {"/deleter/addfield", ""},
                {"/selectfield/setfieldname", R"("seq":1,"fieldName":"id")"}}},
};

TEST(DbNodeFrame, ConditionRoutesOfTheThreeKinds) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto [plugin, rig] = k.start();
    auto& n = *rig;
    const auto err = [](std::string_view m) { return NodeRig::Error(m); };
    const std::string badFormat = err("请求格式错误");
    const std::string notFound = "404 page not found\n";
    struct Case {
      std::string name;
      Reply got;
      int status;
      std::string body;
      std::string_view persist = "";
    };
    // On an unknown node: these are refused before the lookup.
    const auto elsewhere = [&](std::string_view route, std::string members) {
      return n.Call(route, R"({"handlerID":"h1","nodeId":"x",)" + members + "}");
    };
    const Case cases[] = {
        {"GET", n.Call("/condition/AddCondition", "{}", "GET"), 405, err("仅支持 POST 方法")},
        {"empty body", n.Call("/condition/RemoveCondition", ""), 400, badFormat},
        {"item type", elsewhere("/condition/AddCondition", R"("type":"group")"), 400, err(k.itemTypes)},
        {"logic type", elsewhere("/condition/SetConditionLogic", R"("type":"x","logic":"and")"), 400, err(k.logicTypes)},
        {"logic", elsewhere("/condition/SetConditionLogic", R"("type":"group","logic":"AND")"), 400,
         err("logic 必须为 and 或 or")},
        {"field", elsewhere("/condition/SetConditionField", R"("type":"f2v","field":"")"), 400, err("field 不能为空")},
        {"operator", elsewhere("/condition/SetConditionOperator", R"("type":"f2v")"), 400, err("operator 不能为空")},
        {"key", elsewhere("/condition/SetConditionKey", R"("key":"")"), 400, err("key 不能为空")},
        {"group key", elsewhere("/condition/GetGroupConditions", R"("seq":1)"), 400, err("groupKey 不能为空")},
        {"parent field", elsewhere("/condition/SetConditionParentField", R"("seq":1)"), k.parentField ? 400 : 404,
         k.parentField ? err("parentField 不能为空") : notFound},
        {"right field", elsewhere("/condition/SetConditionRightField", R"("seq":1)"), k.rightField ? 400 : 404,
         k.rightField ? err("rightField 不能为空") : notFound},
        {"unknown node", elsewhere("/condition/SetConditionValue", R"("seq":1)"), 400, err(R"(节点 "x" 不存在)")},
        {"info, unknown key", n.Node("/" + k.name + "/info", "", "nope"), 400, err(k.infoMissing)},
        {"json, unknown node", n.Call("/" + k.name + "/json", R"({"handlerID":"h1","nodeId":"x"})"), 400,
         err(R"(节点 "x" 不存在)")},
        {"reset", n.Node("/" + k.name + "/Reset"), 200, std::string(kOK), kFC},
        {"unknown key", n.Node("/condition/SetConditionValue", R"("seq":1)", "nope"), 400, err(k.missing)},
        {"WHERE before a table", n.Node("/condition/AddCondition", R"("type":"f2v")"), k.whereBeforeTable ? 200 : 400,
         k.whereBeforeTable ? "{\"seq\":1,\"status\":\"ok\"}\n" : err("创建 WHERE 条件失败：主表名未设置"),
         k.whereBeforeTable ? kF : ""},
        {"drop", n.Node("/condition/DropWhere"), 200, std::string(kOK), kFC},
        {"drop, a member it does not use", n.Node("/condition/DropWhere", R"("seq":"1")"),
         k.dropWhereReadsWhole ? 400 : 200, k.dropWhereReadsWhole ? badFormat : std::string(kOK),
         k.dropWhereReadsWhole ? "" : kFC},
        {"edit, a member it does not use", elsewhere("/condition/SetConditionKey", R"("key":"k","type":1)"), 400,
         k.editsReadWhole ? badFormat : err(R"(节点 "x" 不存在)")},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.got.status, c.status);
      EXPECT_EQ(c.got.body, c.body);
      EXPECT_EQ(c.got.persist, c.persist);
      EXPECT_EQ(c.got.type, c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
    }
  }
}

// A group's items as LoadWhere and GetGroupConditions list them include
// what was added to a group inside it since.
TEST(DbNodeFrame, GroupListingsShowNestedGroupsAsTheyAre) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto [plugin, rig] = k.start();
    auto& n = *rig;
    ASSERT_NO_FATAL_FAILURE(Design(k, n));
    const auto groupKey = [&](const std::string& members) {
      auto made = platform::ParseJson(n.Node("/condition/LazyAddGroup", members).body);
      return made && made->is_map() ? made->as_map()->at("groupKey").as_string() : std::string();
    };
    const std::string outer = groupKey("");
    const std::string inner = groupKey(R"("groupKey":")" + outer + "\"");
    ASSERT_FALSE(inner.empty());
    ASSERT_EQ(n.Node("/condition/AddCondition", R"("type":"f2v","groupKey":")" + inner + "\"").status, 200);
    for (const std::string& route : {"/" + k.name + "/LoadWhere", std::string("/condition/GetGroupConditions")}) {
      const Reply listed = n.Node(route, R"("groupKey":")" + outer + "\"");
      EXPECT_NE(listed.body.find(R"("condition_count":1)"), std::string::npos) << route << " " << listed.body;
    }
  }
}

// Every route a kind marks as a read (they stay open on a published chart)
// answers from what the node holds and changes nothing: not the stored
// configuration, not the data contract, and no WHERE list comes into being
// for a group key that names none.
TEST(DbNodeFrame, ReadsChangeNothing) {
  const std::map<std::string, std::vector<std::string_view>> reads = {
      {"querier", {std::begin(QuerierPluginInfo::kReads), std::end(QuerierPluginInfo::kReads)}},
      {"saver", {std::begin(SaverPluginInfo::kReads), std::end(SaverPluginInfo::kReads)}},
      {"deleter", {std::begin(DeleterPluginInfo::kReads), std::end(DeleterPluginInfo::kReads)}},
  };
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto [plugin, rig] = k.start();
    auto& n = *rig;
    ASSERT_NO_FATAL_FAILURE(Design(k, n));
    if (k.name == "saver") {
      ASSERT_EQ(n.Node("/saver/SetDefinerPath", R"("path":"data")").body, kOK);
      ASSERT_EQ(n.Node("/saver/SetPrimaryTable", R"("table":"orders")").body, kOK);
    }
    const std::string config = n.Node("/" + k.name + "/json").body;
    const std::string contract = n.node_->dc->MarshalJSON();
    for (const auto route : reads.at(k.name)) {
      for (const std::string& members : {std::string(), std::string(R"("groupKey":"g","seq":1,"joinSeq":1)")}) {
        SCOPED_TRACE(std::string(route) + " " + members);
        (void)n.Node(route, members);
        EXPECT_EQ(n.Node("/" + k.name + "/json").body, config);
        EXPECT_EQ(n.node_->dc->MarshalJSON(), contract);
      }
    }
    // The WHERE list is still to be made: an edit makes it.
    EXPECT_EQ(n.Node("/" + k.name + "/LoadWhere").body, R"({"items":[]})");
    EXPECT_EQ(n.Node("/condition/GetGroupConditions", R"("groupKey":"g")").body,
              NodeRig::Error("未找到 groupKey 对应的条件组"));
  }
}

// A node restored from its stored configuration over the contract stored
// with it, as after a restart, registers nothing that contract does not
// hold: every member keeps the holder key it was stored with, so what it
// registers again joins the stored registration.
TEST(DbNodeFrame, ARestoreRegistersWhatWasStoredOnce) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    const Started started = k.start();
    auto& n = *started.rig;
    ASSERT_NO_FATAL_FAILURE(Design(k, n));
    for (const auto& [route, members] : k.outputs) ASSERT_EQ(n.Node(route, members).status, 200) << route;
    const std::string contract = n.node_->dc->MarshalJSON();
    const std::string config = platform::ToJson(platform::Value(n.core_->executors.at("n1")->Config()));
    auto restored = k.restore(started);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(n.node_->dc->MarshalJSON(), contract);
    EXPECT_EQ(platform::ToJson(platform::Value((*restored)->Config())), config);
  }
}

// SQLite takes a table name in any ASCII letter case: a primary table given
// so is stored as the table model spells it, and the column edits after it
// find the table's columns. A name the model does not hold is kept as given.
TEST(DbNodeFrame, APrimaryTableInAnotherLetterCaseIsTheModelsTable) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto [plugin, rig] = k.start();
    auto& n = *rig;
    ASSERT_NO_FATAL_FAILURE(Design(k, n));
    const std::string json = "/" + k.name + "/json";
    ASSERT_EQ(n.Node("/" + k.name + "/SetPrimaryTable", R"("table":"Elsewhere")").body, kOK);
    EXPECT_NE(n.Node(json).body.find(R"("primary_table": "Elsewhere")"), std::string::npos);
    ASSERT_EQ(n.Node("/" + k.name + "/SetPrimaryTable", R"("table":"ORDERS")").body, kOK);
    EXPECT_NE(n.Node(json).body.find(R"("primary_table": "orders")"), std::string::npos) << n.Node(json).body;
    for (const auto& [route, members] : k.column) EXPECT_EQ(n.Node(route, members).status, 200) << route;
    EXPECT_FALSE(n.database_->db->CanRemoveField("orders", "id"));
  }
}

}  // namespace
}  // namespace plugin::dbexecutorplugin::dbexec
