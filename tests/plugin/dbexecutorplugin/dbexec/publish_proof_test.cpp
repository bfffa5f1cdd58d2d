// Publishing asks data.db to prepare every statement of the application's
// database nodes: a querier whose SELECT reads a table its FROM does not
// name is refused with its node, the statement's part and SQLite's own
// message, and nothing is stored; once mended it publishes, and its
// endpoint answers.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/route_client.h"
#include "plugin/dbexecutorplugin/dbexec/db_node_plugin.h"
#include "plugin/dbexecutorplugin/dbexec/dudoda_plugin.h"
#include "plugin/frameplugin/frame/frame_plugin.h"
#include "zedu/database/test_support.h"

namespace {

using core::testing::Call;
using core::testing::Core;
using core::testing::ExpectPlainError;
using core::testing::Member;

constexpr std::string_view kTables = "/frame/_plugins/dudoda/api";
constexpr std::string_view kQuerier = "/frame/_plugins/zedu.querier/api";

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

}  // namespace
