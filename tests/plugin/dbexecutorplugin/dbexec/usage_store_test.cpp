// Column usage kept across a restart: whichever designer route makes a
// querier let go of its columns (deleting its node, clearing or replacing
// its executor, removing its handler) stores the database component's
// state, so the columns are free after a restart too (a removed handler's
// rows go only with that state, and a removal not stored keeps its uses in
// memory). While the querier uses them, the table can be neither renamed
// nor dropped.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/route_client.h"
#include "plugin/dbexecutorplugin/dbexec/db_node_plugin.h"
#include "plugin/dbexecutorplugin/dbexec/dudoda_plugin.h"
#include "plugin/frameplugin/frame/frame_plugin.h"

namespace {

namespace fs = std::filesystem;
using core::testing::Call;
using core::testing::Core;
using core::testing::Member;

constexpr std::string_view kTables = "/frame/_plugins/dudoda/api";
constexpr std::string_view kQuerier = "/frame/_plugins/zedu.querier/api";
constexpr std::string_view kDeleter = "/frame/_plugins/zedu.deleter/api";

class UsageStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("dadared-usage-{}-{}", getpid(), ++n_);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  core::PluginList plugins() const {
    return {std::make_shared<plugin::dbexecutorplugin::dbexec::dudodaPlugin>(dir_),
            std::make_shared<plugin::dbexecutorplugin::dbexec::zeduQuerierPlugin>(),
            std::make_shared<plugin::dbexecutorplugin::dbexec::zeduDeleterPlugin>(),
            std::make_shared<plugin::frameplugin::frame::framePlugin>()};
  }

  static platform::Response Post(Core& c, std::string_view base, std::string_view route, const std::string& body) {
    return Call(c, fmt::format("{}{}", base, route), body);
  }
  std::string Node(const std::string& members = "") const {
    return fmt::format(R"({{"handlerID":"{}","nodeId":"{}"{}}})", hID_, node_, members.empty() ? "" : "," + members);
  }

  // Posts each route of `steps` with its members for the node (after
  // `prefix`, when given), each answered 200.
  void PostEach(Core& c, std::string_view base,
                std::initializer_list<std::pair<const char*, const char*>> steps, const std::string& prefix = "") {
    for (const auto& [route, members] : steps) {
      auto r = Post(c, base, route, Node(prefix.empty() ? members : prefix + "," + members));
      ASSERT_EQ(r.status, 200) << route << " " << r.body;
    }
  }
  static platform::Response RemoveField(Core& c, std::string_view table, std::string_view field) {
    return Post(c, kTables, "/table/removefield",
                fmt::format(R"({{"table_name":"{}","field_name":"{}"}})", table, field));
  }
  // The table manager refuses to remove a column in use.
  static void ExpectInUse(Core& c, std::string_view table, std::string_view field) {
    auto removed = RemoveField(c, table, field);
    EXPECT_EQ(removed.status, 400) << removed.body;
    EXPECT_EQ(Member(removed, "error"), fmt::format("字段 {} 已被功能使用，不允许删除", field));
  }

  // An application whose handler runs a querier reading customer.level.
  void Build(Core& c) {
    appID_ = c.NewApplication("shop");
    hID_ = c.NewEchoHandler(appID_, "order");
    auto added = Call(c, "node/add", fmt::format(R"({{"handlerID":"{}","sourceNodeId":"__start__","nodeKind":"Process"}})", hID_));
    ASSERT_EQ(added.status, 200) << added.body;
    node_ = Member(added, "nodeId");
    ASSERT_EQ(Call(c, "node/create-executor", Node(R"("pluginName":"zedu.querier")")).status, 200);
    ASSERT_EQ(Post(c, kTables, "/table/create", R"({"table_name":"customer"})").status, 200);
    ASSERT_EQ(Post(c, kTables, "/table/addfield", R"({"table_name":"customer","field_name":"level","field_type":3})").status,
              200);
    for (const auto& [route, members] : std::initializer_list<std::pair<const char*, const char*>>{
             {"/querier/SetDefinerPath", R"("path":"data","outputFieldName":"customers")"},
             {"/querier/SetPrimaryTable", R"("table":"customer")"},
             {"/querier/addfield", ""},
             {"/selectfield/setdbfield", R"("seq":1,"table":"customer","fieldName":"level")"}}) {
      auto r = Post(c, kQuerier, route, Node(members));
      ASSERT_EQ(r.status, 200) << route << " " << r.body;
    }
  }

  fs::path dir_;
  std::string appID_, hID_, node_;
  static inline int n_ = 0;
};

TEST_F(UsageStore, ReleasedColumnsStayFreeAfterARestart) {
  struct Case {
    const char* route;
    const char* members;  // besides handlerID and nodeId; nullptr: handlerID alone
  };
  const Case cases[] = {
      {"node/delete", ""},
      {"node/clear-executor", ""},
      {"node/create-executor", R"("pluginName":"zedu.querier")"},  // a fresh executor in its place
      {"handler/delete", nullptr},
  };
  const std::string removeLevel = R"({"table_name":"customer","field_name":"level"})";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.route);
    TearDown();
    SetUp();
    Core c = Core::Make(true, plugins());
    Build(c);
    if (HasFatalFailure()) return;

    // In use: the column, and the table with it, stay as they are.
    auto removed = Post(c, kTables, "/table/removefield", removeLevel);
    EXPECT_EQ(removed.status, 400);
    EXPECT_EQ(Member(removed, "error"), "字段 level 已被功能使用，不允许删除");
    auto renamed = Post(c, kTables, "/table/rename", R"({"table_name":"customer","new_name":"client"})");
    EXPECT_EQ(renamed.status, 400);
    EXPECT_EQ(Member(renamed, "error"), "表 customer 的字段 level 已被功能使用，不允许重命名表");
    EXPECT_EQ(Post(c, kTables, "/table/drop", R"({"table_name":"customer"})").status, 400);

    auto released =
        Call(c, k.route, k.members ? Node(k.members) : fmt::format(R"({{"handlerID":"{}"}})", hID_));
    ASSERT_EQ(released.status, 200) << released.body;

    Core after = c.Restart(plugins());
    auto freed = Post(after, kTables, "/table/removefield", removeLevel);
    EXPECT_EQ(freed.status, 200) << freed.body;
    EXPECT_EQ(Post(after, kTables, "/table/rename", R"({"table_name":"customer","new_name":"client"})").status, 200);
  }
}

// A handler's rows leave storage only with the state that no longer counts
// its uses. A removal that is not stored (its rows not deleted, or that
// state not stored) is taken back in memory too: it gave the column's uses
// back and lost the handler while the file kept both, so the next store of
// the component wrote the uses away and, after a restart, the handler was
// back with the column free to remove under it. Now the handler stays with
// its flow and its uses, through a store of the component and a restart,
// and removing it again frees the column.
TEST_F(UsageStore, AHandlerRemovalThatIsNotStoredKeepsTheHandlerAndItsUses) {
  struct Case {
    const char* name;
    const char* fail;  // makes the store fail
    const char* mend;  // lets it work again
  };
  const Case cases[] = {
      {"rows not deleted",
       "CREATE TRIGGER keep_handler BEFORE DELETE ON handler_info BEGIN SELECT RAISE(FAIL, 'boom'); END",
       "DROP TRIGGER keep_handler"},
      {"component state not stored", "ALTER TABLE app_components RENAME TO components_away",
       "ALTER TABLE components_away RENAME TO app_components"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    Core c = Core::Make(true, plugins());
    Build(c);
    if (HasFatalFailure()) return;
    const std::string handler = fmt::format(R"({{"handlerID":"{}"}})", hID_);
    const std::string chart = *c.app->GetHandler(hID_)->Chart->MarshalJSON();
    ASSERT_TRUE(c.db->Exec(k.fail));
    auto failed = Call(c, "handler/delete", handler);
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_TRUE(failed.body.starts_with("清理 Handler 版本失败：")) << failed.body;
    ASSERT_TRUE(c.db->Exec(k.mend));

    // Memory is as the file has it: the handler listed with its flow, the
    // column in use, also once a table edit stored the component.
    auto listed = Call(c, "handler/list", fmt::format(R"({{"applicationID":"{}"}})", appID_));
    EXPECT_NE(listed.body.find(hID_), std::string::npos) << listed.body;
    ASSERT_TRUE(c.app->GetHandler(hID_));
    EXPECT_EQ(*c.app->GetHandler(hID_)->Chart->MarshalJSON(), chart);
    auto querier = Post(c, kQuerier, "/querier/json", Node());
    EXPECT_EQ(querier.status, 200) << querier.body;
    EXPECT_NE(querier.body.find(R"("level")"), std::string::npos) << querier.body;
    ExpectInUse(c, "customer", "level");
    ASSERT_EQ(Post(c, kTables, "/table/addfield", R"({"table_name":"customer","field_name":"note","field_type":2})").status,
              200);
    ExpectInUse(c, "customer", "level");

    Core after = c.Restart(plugins());
    EXPECT_TRUE(after.app->GetHandler(hID_));
    ExpectInUse(after, "customer", "level");

    // Asked again once the store works, the removal is made and stored.
    auto removed = Call(after, "handler/delete", handler);
    ASSERT_EQ(removed.status, 200) << removed.body;
    Core again = after.Restart(plugins());
    EXPECT_FALSE(again.app->GetHandler(hID_));
    EXPECT_EQ(RemoveField(again, "customer", "level").status, 200);
  }
}

// A sub-querier's parent field selects the parent's column when the parent
// did not select it yet: that column is in use, before and after a restart.
TEST_F(UsageStore, AParentFieldSelectedForASubQuerierStaysInUseAfterARestart) {
  Core c = Core::Make(true, plugins());
  Build(c);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Post(c, kTables, "/table/addfield", R"({"table_name":"customer","field_name":"code","field_type":2})").status,
            200);
  ASSERT_EQ(Post(c, kTables, "/table/create", R"({"table_name":"note"})").status, 200);
  PostEach(c, kQuerier,
           {{"/querier/addsubquerier", R"("dcField":"notes")"},
            {"/subquerier/settable", R"("seq":2,"table":"note")"},
            {"/subquerier/addparentfield",
             R"("seq":2,"parentTable":"customer","parentDBField":"code","parentDCField":"code")"}});
  if (HasFatalFailure()) return;
  ExpectInUse(c, "customer", "code");

  Core after = c.Restart(plugins());
  ExpectInUse(after, "customer", "code");
}

// A field comparison of the WHERE may name its columns without their table:
// they are the querier's own table's, in use while the comparison is there,
// before and after a restart, and free once it is removed.
TEST_F(UsageStore, ColumnsOfAComparisonNamedWithoutTheirTableAreInUse) {
  Core c = Core::Make(true, plugins());
  Build(c);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Post(c, kTables, "/table/addfield", R"({"table_name":"customer","field_name":"rank","field_type":3})").status,
            200);
  PostEach(c, kQuerier,
           {{"/querier/UseWhere", ""},
            {"/condition/AddCondition", R"("type":"f2f")"},
            {"/condition/SetConditionField", R"("type":"f2f","seq":1,"field":"rank")"},
            {"/condition/SetConditionOperator", R"("type":"f2f","seq":1,"operator":"=")"},
            {"/condition/SetConditionRightField", R"("seq":1,"rightField":"level")"}});
  if (HasFatalFailure()) return;
  ExpectInUse(c, "customer", "rank");

  Core after = c.Restart(plugins());
  ExpectInUse(after, "customer", "rank");
  // Removing the comparison lets go of both its columns, and of nothing else.
  ASSERT_EQ(Post(after, kQuerier, "/condition/RemoveCondition", Node(R"("seq":1)")).status, 200);
  EXPECT_EQ(RemoveField(after, "customer", "rank").status, 200);
  ExpectInUse(after, "customer", "level");
}

// A sub-deleter's parent-field injection makes every run read the parent's
// column: the column is in use while the injection is there, before and
// after a restart, and free once it is removed, while the parent's other
// columns stay in use.
TEST_F(UsageStore, AParentColumnInjectedIntoASubDeleterIsInUseUntilTheInjectionGoes) {
  Core c = Core::Make(true, plugins());
  const std::string appID = c.NewApplication("shop");
  hID_ = c.NewEchoHandler(appID, "cancel");
  auto added = Call(c, "node/add", fmt::format(R"({{"handlerID":"{}","sourceNodeId":"__start__","nodeKind":"Process"}})", hID_));
  ASSERT_EQ(added.status, 200) << added.body;
  node_ = Member(added, "nodeId");
  ASSERT_EQ(Call(c, "node/create-executor", Node(R"("pluginName":"zedu.deleter")")).status, 200);
  for (const auto& [route, body] : std::initializer_list<std::pair<const char*, const char*>>{
           {"/table/create", R"({"table_name":"orders"})"},
           {"/table/addfield", R"({"table_name":"orders","field_name":"status","field_type":2})"},
           {"/table/addfield", R"({"table_name":"orders","field_name":"note","field_type":2})"},
           {"/table/create", R"({"table_name":"order_items"})"},
           {"/table/addfield", R"({"table_name":"order_items","field_name":"order_id","field_type":1})"}}) {
    auto r = Post(c, kTables, route, body);
    ASSERT_EQ(r.status, 200) << route << " " << r.body;
  }
  PostEach(c, kDeleter,
           {{"/deleter/SetInputDefinor", R"("path":"data")"},
            {"/deleter/SetPrimaryTable", R"("table":"orders")"},
            {"/deleter/SetReturningFieldName", R"("returningFieldName":"deleted")"},
            {"/deleter/addfield", ""},
            {"/selectfield/setfieldname", R"("seq":1,"fieldName":"id")"},
            {"/selectfield/setdcfield", R"("seq":1,"dcField":"oid","valueType":1)"},
            {"/deleter/addfield", ""},
            {"/selectfield/setfieldname", R"("seq":2,"fieldName":"status")"},
            {"/selectfield/setdcfield", R"("seq":2,"dcField":"state","valueType":2)"},
            {"/deleter/addsubdeleter", R"("dcField":"items")"},
            {"/subdeleter/settable", R"("seq":3,"table":"order_items")"}});
  if (HasFatalFailure()) return;
  auto json = platform::ParseJson(Post(c, kDeleter, "/deleter/json", Node()).body);
  ASSERT_TRUE(json && json->if_map());
  const std::string key =
      (*(*(*json->as_map())["sub_deleters"].as_list())[0].as_map())["dcfieldholderKey"].as_string();
  const std::string inSub = fmt::format(R"("deleterkey":"{}")", key);
  PostEach(c, kDeleter,
           {{"/deleter/SetReturningFieldName", R"("returningFieldName":"lines")"},
            {"/condition/AddCondition", R"("type":"f2p")"},
            {"/condition/SetConditionField", R"("type":"f2p","seq":1,"table":"order_items","field":"order_id")"},
            {"/condition/SetConditionOperator", R"("type":"f2p","seq":1,"operator":"IN")"},
            {"/condition/SetConditionParentField", R"("seq":1,"parentField":"id")"},
            {"/subdeleter/addparentfield", R"("parentTable":"orders","parentDBField":"note","parentDCField":"state")"}},
           inSub);
  if (HasFatalFailure()) return;
  ExpectInUse(c, "orders", "note");

  Core after = c.Restart(plugins());
  ExpectInUse(after, "orders", "note");

  // Removed: the column is free, after a restart too; the parent's own
  // column is not.
  auto gone = Post(after, kDeleter, "/subdeleter/removeparentfield", Node(inSub + R"(,"parentDCField":"state")"));
  ASSERT_EQ(gone.status, 200) << gone.body;
  Core again = after.Restart(plugins());
  EXPECT_EQ(RemoveField(again, "orders", "note").status, 200);
  auto removed = RemoveField(again, "orders", "status");
  EXPECT_EQ(removed.status, 400) << removed.body;
}

}  // namespace
