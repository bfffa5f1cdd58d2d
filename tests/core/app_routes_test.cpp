// The application and handler routes: each route's main path and errors as
// case tables, the reply bytes of the list, detail and install list, the
// English-name rule, and the faults mended here (live endpoints of removed
// handlers, failed stores, the install record removed from storage, the
// install count and publish time).
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/designer_api.h"
#include "fake_plugins.h"
#include "flowchart/flowchart/flow_chart.h"
#include "plugin/frameplugin/frame/frame_plugin.h"
#include "route_client.h"

namespace core {
namespace {

using testing::Call;
using testing::Core;
using testing::ExpectJSON;
using testing::ExpectPlainError;
using testing::FakeComponentPlugin;
using testing::Member;

// Appends the frame plugin behind the caller's plugins, so withFrame() gives a list with it alone
// and withFrame({counter}) puts the counter first. Each call makes a new plugin object, so a Core
// and the one restarted from it do not share an instance.
PluginList withFrame(PluginList more = {}) {
  more.push_back(std::make_shared<plugin::frameplugin::frame::framePlugin>());
  return more;
}

// Bodies for routes that need just one id. The doubled braces are fmt escapes: appBody("nope")
// gives {"applicationID":"nope"}. The id is pasted in without JSON escaping, so it must not hold
// quotes or backslashes.
std::string appBody(const std::string& id) { return fmt::format(R"({{"applicationID":"{}"}})", id); }
std::string handlerBody(const std::string& id) { return fmt::format(R"({{"handlerID":"{}"}})", id); }

// A trigger that makes one kind of statement on one table fail with "boom".
void failStatements(Core& c, const std::string& op, const std::string& table) {
  // The trigger is named after its arguments: "DELETE" on "handler_info" makes
  // fail_DELETE_handler_info, the name a test must use to drop it. It stays active until then, and
  // a second one of the same name cannot be created. It fires per row, so a statement that touches
  // no rows still succeeds.
  auto r = c.db->GetConnection()->Exec(fmt::format(
      "CREATE TRIGGER fail_{0}_{1} BEFORE {0} ON {1} BEGIN SELECT RAISE(FAIL, 'boom'); END", op, table));
  ASSERT_TRUE(r) << r.error().message();
}

// Reads the first column of the first row as an integer, so the query must return one. Besides
// COUNT(*), the tests use it for single columns and for sums that pack two flags into one number.
int64_t count(Core& c, const std::string& sql) {
  auto row = c.db->QueryRow(sql);
  EXPECT_TRUE(row);
  return row->values[0].as_int();
}

TEST(ApplicationRoutes, Create) {
  Core c = Core::Make(true, withFrame());
  c.NewApplication("shop");
  // The row is written straight to the table after the Core was made, so "ghost" exists in storage
  // and not in memory. That is the only way to reach the separate message for a name found in the
  // database alone.
  ASSERT_TRUE(c.db->GetConnection()->Exec(
      "INSERT INTO application_info (id, name_cn, name_en, description, app_kind, version, display_version, "
      "published, is_running, created_at, updated_at) VALUES ('x', '幽灵', 'ghost', '', 1, 1, 'v1.0.0', 0, 0, '', '')"));
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;  // the error, or "" for success
  };
  // The rows run in order on one Core. The length limit is tested on both sides, 65 letters
  // refused and 64 accepted. The 64-letter row gives no kind and the last one gives "API" in
  // capitals; both must end as the API kind.
  const Case cases[] = {
      {"empty body", "", 400, "请求格式错误"},
      {"wrong kind of value", R"({"nameCN":1})", 400, "请求格式错误"},
      {"names missing", R"({"nameCN":"","nameEN":"a"})", 400, "应用中文名和英文名不能为空"},
      {"unknown kind", R"({"nameCN":"网","nameEN":"web1","kind":"web"})", 400, "未知应用类型 \"web\""},
      {"English name in memory", R"({"nameCN":"另一个","nameEN":"shop"})", 400, "应用英文名 shop 已存在"},
      {"English name only stored", R"({"nameCN":"另一个","nameEN":"ghost"})", 400, "应用英文名 ghost 已在数据库中存在"},
      {"Chinese name taken", R"({"nameCN":"shop中文","nameEN":"other"})", 400, "应用中文名 shop中文 已存在"},
      {"name with a slash", R"({"nameCN":"斜","nameEN":"a/b"})", 400,
       "英文名 \"a/b\" 无效：须为 1-64 个 ASCII 字母、数字、_ 或 -"},
      {"name with a blank", R"({"nameCN":"空","nameEN":"a b"})", 400,
       "英文名 \"a b\" 无效：须为 1-64 个 ASCII 字母、数字、_ 或 -"},
      {"non-ASCII name", R"({"nameCN":"中","nameEN":"商城"})", 400,
       "英文名 \"商城\" 无效：须为 1-64 个 ASCII 字母、数字、_ 或 -"},
      {"name too long", fmt::format(R"({{"nameCN":"长","nameEN":"{}"}})", std::string(65, 'a')), 400,
       fmt::format("英文名 \"{}\" 无效：须为 1-64 个 ASCII 字母、数字、_ 或 -", std::string(65, 'a'))},
      {"the console's name", R"({"nameCN":"控","nameEN":"frame"})", 400, "英文名 \"frame\" 无效：该名称为管理界面保留"},
      {"longest name", fmt::format(R"({{"nameCN":"长名","nameEN":"{}"}})", std::string(64, 'a')), 200, ""},
      {"kind in capitals", R"({"nameCN":"接口","nameEN":"Api_2-x","kind":"API"})", 200, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = Call(c, "application/create", k.body);
    if (!k.message.empty()) {
      // A refused row has no id to look up, so the checks on the created application are skipped.
      ExpectPlainError(r, k.status, k.message);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = Member(r, "applicationID");
    // The id is generated, so it is read from the reply first and then used to check the whole
    // body, including the newline at its end.
    EXPECT_EQ(r.body, fmt::format("{{\"applicationID\":\"{}\"}}\n", id));
    const ApplicationPtr a = c.app->GetApplication(id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Kind, plugincontract::AppKindAPI);
    // The new application must be in memory and in storage alike; a reply with an id proves
    // neither.
    EXPECT_EQ(count(c, fmt::format("SELECT COUNT(*) FROM application_info WHERE id = '{}'", id)), 1);
  }
}

TEST(ApplicationRoutes, ListAndDetailBytes) {
  Core c = Core::Make(true, withFrame());
  // An empty list must be the JSON array [], not null, and the route accepts an empty body.
  ExpectJSON(Call(c, "application/list", ""), "[]");

  const std::string appID = c.NewApplication("shop");
  const std::string hID = c.NewEchoHandler(appID, "order");
  const std::string innerID = c.NewEchoHandler(appID, "inner", true);
  const ApplicationPtr a = c.app->GetApplication(appID);
  // With no display version set, the routes derive one from the version number: version 3 is shown
  // as v3.0.0. Both fields are changed in memory only, which is what the list and detail routes
  // report.
  a->DisplayVersion = "";
  a->Version = 3;
  // Handlers are listed by ascending id, and the ids are generated, so which of the two comes
  // first differs from run to run. Each conditional picks the name and the internal flag that
  // belong to the smaller id for the first entry and to the larger for the second.
  const std::string handlers = fmt::format(
      R"([{{"id":"{0}","type":"POST","path":"{1}","desc":"{1}中文","description":"","nodeCount":0,"isInternal":{2}}},)"
      R"({{"id":"{3}","type":"POST","path":"{4}","desc":"{4}中文","description":"","nodeCount":0,"isInternal":{5}}}])",
      hID < innerID ? hID : innerID, hID < innerID ? "order" : "inner", hID < innerID ? "false" : "true",
      hID < innerID ? innerID : hID, hID < innerID ? "inner" : "order", hID < innerID ? "true" : "false");

  // The body is not JSON, yet the list is returned, as this route takes no parameters. The
  // handlerCount of 2 includes the internal handler.
  ExpectJSON(Call(c, "application/list", "ignored"),
             fmt::format(R"([{{"id":"{}","name":"shop中文","nameEN":"shop","desc":"","kind":"api","published":false,)"
                         R"("isRunning":false,"createdAt":"{}","updatedAt":"{}","version":3,"latestVersion":"v3.0.0",)"
                         R"("components":[],"handlerCount":2,"installCount":0}}])",
                         appID, a->CreatedAt, a->UpdatedAt));
  // The detail reply holds the same handler array as handler/list, so one expected string serves
  // both checks.
  ExpectJSON(Call(c, "application/detail", appBody(appID)),
             fmt::format(R"({{"components":[],"createdAt":"{}","desc":"","handlers":{},"id":"{}","isRunning":false,)"
                         R"("kind":"api","latestVersion":"v3.0.0","name":"shop中文","nameEN":"shop","published":false,)"
                         R"("updatedAt":"{}","version":3}})",
                         a->CreatedAt, handlers, appID, a->UpdatedAt));
  ExpectJSON(Call(c, "handler/list", appBody(appID)), handlers);
  ExpectPlainError(Call(c, "application/detail", appBody("nope")), 404, "应用不存在");
  ExpectPlainError(Call(c, "handler/list", appBody("nope")), 404, "应用不存在");
  ExpectPlainError(Call(c, "application/detail", ""), 400, "请求格式错误");
  // The 501 comes back even for an empty body, where the detail route answers 400.
  ExpectPlainError(Call(c, "application/delete", ""), 501, "暂未实现");
}

// Walks applications through publish, start, stop, unpublish and return to design. Three are
// needed: "shop" goes the whole way, "empty" has no handler and so cannot be published, and
// "other" competes for the single running slot and for an English name.
TEST(ApplicationRoutes, Lifecycle) {
  Core c = Core::Make(true, withFrame());
  const std::string appID = c.NewApplication("shop");
  const std::string empty = c.NewApplication("empty");
  const std::string other = c.NewApplication("other");
  c.NewEchoHandler(appID, "order");
  c.NewEchoHandler(other, "ping");
  auto publish = [&](const std::string& id, int version, const std::string& display) {
    return Call(c, "application/publish",
                fmt::format(R"({{"applicationID":"{}","version":{},"displayVersion":"{}"}})", id, version, display));
  };
  struct Case {
    const char* name;
    std::function<platform::Response()> call;
    int status;
    std::string body;  // the plain error, or the whole JSON reply
  };
  // The rows depend on each other and must keep their order, since each call works on the state
  // the rows before it left. They are lambdas so that the requests are sent in the loop below and
  // not while the table is being built.
  const Case cases[] = {
      {"start before publish", [&] { return Call(c, "application/start", appBody(appID)); }, 400,
       fmt::format("应用 {} 未发布，不能启动", appID)},
      {"publish without handlers", [&] { return publish(empty, 1, "v1.0.0"); }, 400,
       fmt::format("应用 {} 没有 Handler", empty)},
      {"publish another version", [&] { return publish(appID, 2, "v1.0.0"); }, 400,
       "版本号设置出错：版本号 2 必须与当前版本 1 一致"},
      {"publish a lower display version", [&] { return publish(appID, 1, "v0.9.0"); }, 400,
       "版本号设置出错：显示版本号 v0.9.0 不得低于当前版本 v1.0.0"},
      {"publish", [&] { return publish(appID, 1, "v1.0.0"); }, 200, R"({"status":"ok"})"},
      {"save while published", [&] {
         // The application is published but not yet running at this point, so the refusal comes
         // from the published state alone.
         return Call(c, "application/save", fmt::format(R"({{"applicationID":"{}","nameCN":"新","nameEN":"shop2"}})", appID));
       }, 400, "应用已发布，不能修改"},
      {"start", [&] { return Call(c, "application/start", appBody(appID)); }, 200, R"({"status":"ok"})"},
      {"design while running", [&] { return Call(c, "application/design", appBody(appID)); }, 400,
       "应用 shop 正在运行，请先在运行管理中停止"},
      {"publish another", [&] { return publish(other, 1, "v1.0.0"); }, 200, R"({"status":"ok"})"},
      {"start a second one", [&] { return Call(c, "application/start", appBody(other)); }, 400,
       "应用 shop 正在运行，请先停止该应用"},
      {"stop", [&] { return Call(c, "application/stop", appBody(appID)); }, 200, R"({"status":"ok"})"},
      {"stop again", [&] { return Call(c, "application/stop", appBody(appID)); }, 200, R"({"status":"ok"})"},
      {"unpublish", [&] { return Call(c, "application/unpublish", appBody(other)); }, 200, R"({"status":"ok"})"},
      {"unpublish unknown", [&] { return Call(c, "application/unpublish", appBody("nope")); }, 400, "应用 nope 不存在"},
      {"design", [&] { return Call(c, "application/design", appBody(appID)); }, 200,
       fmt::format(R"({{"applicationID":"{}"}})", appID)},
      {"design again", [&] { return Call(c, "application/design", appBody(appID)); }, 200,
       fmt::format(R"({{"applicationID":"{}"}})", appID)},
      {"save another application's English name", [&] {
         // "other" was unpublished a few rows above, but it still exists and so still holds its
         // English name.
         return Call(c, "application/save", fmt::format(R"({{"applicationID":"{}","nameCN":"新","nameEN":"other"}})", appID));
       }, 400, "应用英文名 other 已存在"},
      {"save its own English name", [&] {
         // The check for a taken name must leave out the application being saved; otherwise no
         // save could keep the English name.
         return Call(c, "application/save", fmt::format(R"({{"applicationID":"{}","nameCN":"旧","nameEN":"shop"}})", appID));
       }, 200, R"({"status":"ok"})"},
      {"save a bad name", [&] {
         // A save applies the same name rule as a create, but here an empty English name is
         // reported as invalid, not as missing.
         return Call(c, "application/save", fmt::format(R"({{"applicationID":"{}","nameCN":"新","nameEN":""}})", appID));
       }, 400, "英文名 \"\" 无效：须为 1-64 个 ASCII 字母、数字、_ 或 -"},
      {"save", [&] {
         // This is the last successful save, so its name is the one the checks after the loop
         // expect in memory and in storage.
         return Call(c, "application/save",
                     fmt::format(R"({{"applicationID":"{}","nameCN":"新","nameEN":"shop2","description":"d"}})", appID));
       }, 200, R"({"status":"ok"})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = k.call();
    // The body column has two meanings: for 200 it is the complete JSON reply, for other statuses
    // the plain error text.
    if (k.status == 200) {
      ExpectJSON(r, k.body);
    } else {
      ExpectPlainError(r, k.status, k.body);
    }
  }
  // One return to design: version 2, display v1.0.1, stored too.
  const ApplicationPtr a = c.app->GetApplication(appID);
  // The table returns to design twice in a row, but only the first call leaves a published
  // version. It raises version 1 to 2 and v1.0.0 to v1.0.1; the second answers the same and must
  // not raise them again.
  EXPECT_EQ(a->Version, 2);
  EXPECT_EQ(a->DisplayVersion, "v1.0.1");
  EXPECT_EQ(a->NameEN, "shop2");
  EXPECT_EQ(count(c, fmt::format("SELECT version FROM application_info WHERE id = '{}'", appID)), 2);
  EXPECT_EQ(count(c, fmt::format("SELECT COUNT(*) FROM application_info WHERE name_en = 'shop2' AND id = '{}'", appID)), 1);
}

TEST(HandlerRoutes, CreateListDetailOpenSaveDelete) {
  Core c = Core::Make(true, withFrame());
  const std::string appID = c.NewApplication("shop");
  auto created = Call(c, "handler/create",
                      fmt::format(R"({{"applicationID":"{}","nameCN":"下单","handlerEN":"order","description":"d"}})", appID));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string hID = Member(created, "handlerID");
  EXPECT_EQ(created.body, fmt::format("{{\"handlerID\":\"{}\"}}\n", hID));
  // A handler is stored as soon as it is created, under the application's current version, which
  // is 1 for a new one.
  EXPECT_EQ(count(c, fmt::format("SELECT COUNT(*) FROM handler_info WHERE id = '{}' AND version = 1", hID)), 1);
  // "sibling" shares the application with the handler under test and "elsewhere" does not.
  // Together they show that English names need to be unique only within one application.
  c.NewEchoHandler(appID, "sibling");
  c.NewEchoHandler(c.NewApplication("other"), "elsewhere");

  struct Case {
    const char* route;
    std::string body;
    int status;
    std::string want;  // the plain error, or the whole JSON reply
  };
  // The rows share hID and run in order. The handler is renamed to "elsewhere" and then to
  // "order2", so the rows that expect "order" or the Chinese name to be taken must come before
  // these saves. An unknown handler gives 404 on detail, open and delete, but 400 on save and
  // saveflowchart.
  const Case cases[] = {
      {"handler/create", fmt::format(R"({{"applicationID":"{}","nameCN":"再","handlerEN":"order"}})", appID), 400,
       "Handler order 已存在"},
      {"handler/create", fmt::format(R"({{"applicationID":"{}","nameCN":"下单","handlerEN":"order2"}})", appID), 400,
       "Handler 中文名 下单 已存在"},
      {"handler/create", fmt::format(R"({{"applicationID":"{}","nameCN":"空"}})", appID), 400, "Handler 英文名不能为空"},
      {"handler/create", fmt::format(R"({{"applicationID":"{}","nameCN":"斜","handlerEN":"a/b"}})", appID), 400,
       "英文名 \"a/b\" 无效：须为 1-64 个 ASCII 字母、数字、_ 或 -"},
      {"handler/create", R"({"applicationID":"nope","nameCN":"x","handlerEN":"x"})", 400, "应用 nope 不存在"},
      {"handler/create", R"({"isInternal":"yes"})", 400, "请求格式错误"},
      {"handler/detail", "", 400, "请求格式错误"},
      {"handler/detail", handlerBody("nope"), 404, "Handler 不存在"},
      {"handler/detail", handlerBody(hID),
       200, fmt::format(R"({{"applicationID":"{}","description":"d","id":"{}","nameCN":"下单","nameEN":"order"}})", appID, hID)},
      {"handler/open", handlerBody("nope"), 404, "Handler 不存在"},
      {"handler/open", handlerBody(hID), 200, R"({"status":"ok"})"},
      {"handler/save", fmt::format(R"({{"handlerID":"{}","nameCN":"下单","nameEN":"a b"}})", hID), 400,
       "英文名 \"a b\" 无效：须为 1-64 个 ASCII 字母、数字、_ 或 -"},
      {"handler/save", R"({"handlerID":"nope","nameCN":"x","nameEN":"x"})", 400, "Handler nope 不存在"},
      {"handler/save", fmt::format(R"({{"handlerID":"{}","nameCN":"下单","nameEN":"sibling"}})", hID), 400,
       "Handler sibling 已存在"},
      {"handler/save", fmt::format(R"({{"handlerID":"{}","nameCN":"下单","nameEN":"elsewhere"}})", hID), 200,
       R"({"status":"ok"})"},  // the name of a handler of another application
      {"handler/save", fmt::format(R"({{"handlerID":"{}","nameCN":"下单2","nameEN":"order2"}})", hID), 200,
       R"({"status":"ok"})"},
      {"handler/saveflowchart", handlerBody("nope"), 400, "Handler nope 不存在"},
      {"handler/saveflowchart", handlerBody(hID), 200, R"({"status":"ok"})"},
      {"handler/delete", handlerBody("nope"), 404, "Handler nope 不存在"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.route) + " " + k.body);
    auto r = Call(c, k.route, k.body);
    if (k.status == 200) {
      ExpectJSON(r, k.want);
    } else {
      ExpectPlainError(r, k.status, k.want);
    }
  }
  // Only the last of the two successful saves may show in storage, and the refused ones must have
  // left no trace.
  EXPECT_EQ(count(c, fmt::format("SELECT COUNT(*) FROM handler_info WHERE id = '{}' AND name_en = 'order2'", hID)), 1);

  // A handler another flow calls stays; once nothing calls it, it goes with
  // its rows.
  const std::string callerID = c.NewEchoHandler(appID, "caller");
  const HandlerPtr caller = c.app->GetHandler(callerID);
  // The call is added to the caller's chart directly and not through a route, so the references
  // must be rebuilt by hand below before the removal can see it.
  auto call = caller->Chart->Start()->AddInternalCall("call1", "调用");
  ASSERT_TRUE(call);
  // The pair names the called flow by handler id. It is the id that blocks the removal, so the
  // renaming to "order2" above makes no difference.
  call->SetCalledFlows({{"c1", hID}});
  c.app->buildFlowRefs();
  ExpectPlainError(Call(c, "handler/delete", handlerBody(hID)), 400,
                   "该内部流程正被以下流程引用，请先解除引用：caller中文（caller）");
  // Clearing the list leaves the call node in the chart. A node that calls nothing does not hold
  // the handler back, once the references have been rebuilt.
  call->SetCalledFlows({});
  c.app->buildFlowRefs();
  ExpectJSON(Call(c, "handler/delete", handlerBody(hID)), R"({"status":"ok"})");
  ExpectJSON(Call(c, "handler/delete", handlerBody(callerID)), R"({"status":"ok"})");
  // The removal must reach memory and storage alike; a row left behind would bring the handler
  // back at the next start.
  EXPECT_FALSE(c.app->GetHandler(hID));
  EXPECT_EQ(count(c, fmt::format("SELECT COUNT(*) FROM handler_info WHERE id = '{}'", hID)), 0);

  // Handlers come and go also while the application is published.
  c.NewEchoHandler(appID, "order");
  ASSERT_NO_FATAL_FAILURE(c.PublishAndStart(appID));
  auto more = Call(c, "handler/create", fmt::format(R"({{"applicationID":"{}","nameCN":"新","handlerEN":"late"}})", appID));
  EXPECT_EQ(more.status, 200) << more.body;
  // The handler created while the application runs is removed again in the same state, so neither
  // route asks for a return to design, unlike a save of the application.
  ExpectJSON(Call(c, "handler/delete", handlerBody(Member(more, "handlerID"))), R"({"status":"ok"})");
}

// A removed handler's endpoint went on running its deleted flow while the
// application ran, and even after stop and unpublish.
TEST(HandlerRoutes, RemovedHandlerStopsServingAtOnce) {
  Core c = Core::Make(true, withFrame());
  const std::string appID = c.NewApplication("shop");
  const std::string orderID = c.NewEchoHandler(appID, "order");
  // The second handler shows that the removal takes away one endpoint and not all those of the
  // application.
  c.NewEchoHandler(appID, "ping");
  ASSERT_NO_FATAL_FAILURE(c.PublishAndStart(appID));
  // The endpoint must answer first, or the 404 after the removal would prove nothing.
  ASSERT_EQ(c.Serve("POST", "/shop/order", "{}").status, 200);

  ExpectJSON(Call(c, "handler/delete", handlerBody(orderID)), R"({"status":"ok"})");
  EXPECT_EQ(c.Serve("POST", "/shop/order", "{}").status, 404);
  EXPECT_EQ(c.Serve("POST", "/shop/ping", "{}").status, 200);

  ExpectJSON(Call(c, "application/stop", appBody(appID)), R"({"status":"ok"})");
  ExpectJSON(Call(c, "application/unpublish", appBody(appID)), R"({"status":"ok"})");
  // Stop and unpublish must not bring the removed endpoint back. Its sibling goes as well now,
  // because the whole application is no longer served.
  EXPECT_EQ(c.Serve("POST", "/shop/order", "{}").status, 404);
  EXPECT_EQ(c.Serve("POST", "/shop/ping", "{}").status, 404);
}

// A removal whose rows could not be deleted answered 500 but had taken the
// handler out of memory while the file kept it: its endpoint stopped
// answering until a restart brought it back. The handler stays, served and
// listed, and the removal asked again is made.
TEST(HandlerRoutes, ARemovalNotStoredKeepsTheHandlerServing) {
  Core c = Core::Make(true, withFrame());
  const std::string appID = c.NewApplication("shop");
  const std::string orderID = c.NewEchoHandler(appID, "order");
  ASSERT_NO_FATAL_FAILURE(c.PublishAndStart(appID));

  // The trigger blocks the deletion of the handler's rows, so the removal fails in storage while
  // the application is running.
  failStatements(c, "DELETE", "handler_info");
  const auto failed = Call(c, "handler/delete", handlerBody(orderID));
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_TRUE(failed.body.starts_with("清理 Handler 版本失败：")) << failed.body;
  EXPECT_NE(failed.body.find("boom"), std::string::npos) << failed.body;
  // The trigger has to go before the removal is asked again further down, or that one would fail
  // the same way.
  ASSERT_TRUE(c.db->GetConnection()->Exec("DROP TRIGGER fail_DELETE_handler_info"));
  // The three checks cover the endpoint, the list kept in memory and the stored row, which must
  // agree that the handler still exists.
  EXPECT_EQ(c.Serve("POST", "/shop/order", "{}").status, 200);
  EXPECT_NE(Call(c, "handler/list", appBody(appID)).body.find(orderID), std::string::npos);
  EXPECT_EQ(count(c, fmt::format("SELECT COUNT(*) FROM handler_info WHERE id = '{}'", orderID)), 1);

  ExpectJSON(Call(c, "handler/delete", handlerBody(orderID)), R"({"status":"ok"})");
  EXPECT_EQ(c.Serve("POST", "/shop/order", "{}").status, 404);
  EXPECT_EQ(count(c, fmt::format("SELECT COUNT(*) FROM handler_info WHERE id = '{}'", orderID)), 0);
}

// Stores that fail answer 500 with the cause and leave memory as it was.
TEST(ApplicationRoutes, FailedStoresLeaveMemoryAsItWas) {
  // The plugin object is shared with the Core, so the test can read its install counter after each
  // request.
  auto counter = std::make_shared<FakeComponentPlugin>("counter", 20001);
  Core c = Core::Make(true, withFrame({counter}));
  const std::string appID = c.NewApplication("shop");
  const std::string hID = c.NewEchoHandler(appID, "order");
  // Each failure must carry three things: status 500, the prefix that tells which step failed, and
  // the trigger's own "boom" as the cause.
  auto failed = [](const platform::Response& r, const std::string& prefix) {
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_TRUE(r.body.starts_with(prefix)) << r.body;
    EXPECT_NE(r.body.find("boom"), std::string::npos) << r.body;
  };
  auto drop = [&](const std::string& trigger) { ASSERT_TRUE(c.db->GetConnection()->Exec("DROP TRIGGER " + trigger)); };

  failStatements(c, "UPDATE", "handler_info");
  failed(Call(c, "handler/save", fmt::format(R"({{"handlerID":"{}","nameCN":"新","nameEN":"order2"}})", hID)), "保存失败：");
  // The new names were in the request, so finding the old ones shows that memory was not changed,
  // or was put back, when the store failed.
  EXPECT_EQ(c.app->GetHandler(hID)->NameEN, "order");
  EXPECT_EQ(c.app->GetHandler(hID)->NameCN, "order中文");
  drop("fail_UPDATE_handler_info");

  // An application or handler that could not be stored is not kept: it
  // would take designs that vanish at the next start, and hold its names.
  failStatements(c, "INSERT", "application_info");
  failed(Call(c, "application/create", R"({"nameCN":"仓库","nameEN":"stock"})"), "创建应用失败：");
  // Only "shop" may be listed. The same request succeeds once the trigger is gone, which shows
  // that the failed attempt did not keep the name "stock" for itself.
  EXPECT_EQ(c.app->ListApplications().size(), 1u);
  drop("fail_INSERT_application_info");
  const std::string stockID = Member(Call(c, "application/create", R"({"nameCN":"仓库","nameEN":"stock"})"), "applicationID");

  failStatements(c, "INSERT", "handler_info");
  const std::string create = fmt::format(R"({{"applicationID":"{}","nameCN":"退货","handlerEN":"refund"}})", stockID);
  failed(Call(c, "handler/create", create), "创建 Handler 失败：");
  // The handler must not stay attached to the application either; the identical request has to
  // succeed after the trigger is dropped.
  EXPECT_TRUE(c.app->GetApplication(stockID)->Handlers.empty());
  drop("fail_INSERT_handler_info");
  EXPECT_EQ(Call(c, "handler/create", create).status, 200);

  failStatements(c, "UPDATE", "application_info");
  failed(Call(c, "application/save", fmt::format(R"({{"applicationID":"{}","nameCN":"新店","nameEN":"shop2"}})", appID)),
         "保存失败：");
  EXPECT_EQ(c.app->GetApplication(appID)->NameEN, "shop");
  EXPECT_NE(c.app->GetApplication(appID)->NameCN, "新店");
  drop("fail_UPDATE_application_info");

  const std::string install = fmt::format(R"({{"applicationID":"{}","targetIP":"10.0.0.1"}})", appID);
  // An install needs a published application, so this one is refused with 400 before the store is
  // reached. The same body is used again once the application is published.
  ExpectPlainError(Call(c, "application/install", install), 400, fmt::format("应用 {} 处于设计状态，不允许安装", appID));
  ASSERT_NO_FATAL_FAILURE(c.PublishAndStart(appID));
  const ApplicationPtr a = c.app->GetApplication(appID);

  struct Case {
    const char* name;
    std::string op, table;  // the statement that fails
    std::string route;
    std::string prefix;
    int installs;  // records (and counted installs) before and after
  };
  // The rows build on each other. The first two start with no install and must end with none. The
  // third needs one, which the loop below makes, and its uninstall fails, so the fourth finds that
  // install still there.
  const Case cases[] = {
      {"install record not stored", "INSERT", "application_install_hosts", "application/install", "安装失败：保存安装记录失败：", 0},
      {"component not stored", "UPDATE", "app_components", "application/install", "安装成功但持久化组件 counter 失败：", 0},
      {"record not removed", "DELETE", "application_install_hosts", "application/uninstall", "卸载失败：删除安装记录失败：", 1},
      {"component not stored on uninstall", "UPDATE", "app_components", "application/uninstall",
       "卸载成功但持久化组件 counter 失败：", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Brings the application up to the number of installs the row needs, before any trigger is in
    // place. For rows with 0 it does nothing, and for the fourth row the install of the third is
    // still counted.
    while (static_cast<int>(a->InstallHosts.size()) < k.installs) {
      ExpectJSON(Call(c, "application/install", install), R"({"status":"ok"})");
    }
    ASSERT_EQ(counter->installs, k.installs);
    failStatements(c, k.op, k.table);
    // Both kinds of write to the component table are blocked, so the store fails whether it
    // updates an existing row or inserts a new one.
    if (k.table == "app_components") failStatements(c, "INSERT", k.table);
    failed(Call(c, k.route, install), k.prefix);
    // The list in memory, the plugin's counter and the stored rows must all be back at the
    // starting number. An install that fails at the component must therefore undo its record, and
    // an uninstall that fails there must put its record back.
    EXPECT_EQ(static_cast<int>(a->InstallHosts.size()), k.installs);
    EXPECT_EQ(counter->installs, k.installs);
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM application_install_hosts"), k.installs);
    // The names are used again: the second and fourth rows block the same table, so a trigger left
    // over would make the next creation fail.
    drop(fmt::format("fail_{}_{}", k.op, k.table));
    if (k.table == "app_components") drop("fail_INSERT_app_components");
  }
}

// A stop (or start) whose store of the running flag failed, asked again,
// answered ok and stored nothing: the next start of the server ran the
// application the user had stopped. Asked again, the flag is stored.
TEST(ApplicationRoutes, AStopOrStartAskedAgainStoresTheFlag) {
  Core c = Core::Make(true, withFrame());
  const std::string appID = c.NewApplication("shop");
  c.NewEchoHandler(appID, "order");
  ASSERT_NO_FATAL_FAILURE(c.PublishAndStart(appID));
  const std::string running = fmt::format("SELECT is_running FROM application_info WHERE id = '{}'", appID);
  // Stop comes first because the application is running. The start that follows relies on the
  // repeated stop having been stored.
  for (const char* route : {"application/stop", "application/start"}) {
    SCOPED_TRACE(route);
    const int64_t want = std::string_view(route) == "application/start" ? 1 : 0;
    failStatements(c, "UPDATE", "application_info");
    const auto failed = Call(c, route, appBody(appID));
    // The answer here is 400, although other failed stores in these tests give 500.
    EXPECT_EQ(failed.status, 400);
    EXPECT_TRUE(failed.body.starts_with(fmt::format("{}成功但持久化运行状态失败：", want ? "启动" : "停止"))) << failed.body;
    // The stored flag is still the old one: 1 after the failed stop, where want is 0, and 0 after
    // the failed start, where want is 1.
    EXPECT_EQ(count(c, running), 1 - want);
    ASSERT_TRUE(c.db->GetConnection()->Exec("DROP TRIGGER fail_UPDATE_application_info"));
    // Memory may already be in the wanted state from the failed attempt, so the route must store
    // the flag again and not stop at finding nothing to change.
    ExpectJSON(Call(c, route, appBody(appID)), R"({"status":"ok"})");
    EXPECT_EQ(count(c, running), want);
  }
}

// A return to design whose store failed, asked again, answered ok and stored
// nothing: the platform file kept the old version published, and the next
// start served it with the charts edited since. Asked again, it is stored,
// and asked once more nothing changes.
TEST(ApplicationRoutes, AReturnToDesignAskedAgainStoresIt) {
  Core c = Core::Make(true, withFrame());
  const std::string appID = c.NewApplication("shop");
  c.NewEchoHandler(appID, "order");
  ExpectJSON(Call(c, "application/publish",
                  fmt::format(R"({{"applicationID":"{}","version":1,"displayVersion":"v1.0.0"}})", appID)),
             R"({"status":"ok"})");
  // Packs both columns into one number, so that a single comparison covers them: 11 is version 1
  // published, 20 is version 2 in design.
  const std::string stored = fmt::format(
      "SELECT version * 10 + published FROM application_info WHERE id = '{}'", appID);
  const std::string design = fmt::format(R"({{"applicationID":"{}"}})", appID);
  failStatements(c, "UPDATE", "application_info");
  const auto failed = Call(c, "application/design", appBody(appID));
  EXPECT_EQ(failed.status, 500) << failed.body;
  // Neither column may have moved: the file still holds version 1 as published.
  EXPECT_EQ(count(c, stored), 11);
  ASSERT_TRUE(c.db->GetConnection()->Exec("DROP TRIGGER fail_UPDATE_application_info"));
  // The first pass makes the return and the second repeats it. Both must give 20; a repeated step
  // would give 30, for version 3.
  for (int i = 0; i < 2; ++i) {
    ExpectJSON(Call(c, "application/design", appBody(appID)), design);
    EXPECT_EQ(count(c, stored), 20);
    // The lowest version among the handler rows is 2, so no row stayed behind on version 1 when
    // the application moved on.
    EXPECT_EQ(count(c, fmt::format("SELECT MIN(version) FROM handler_info WHERE application_id = '{}'", appID)), 2);
  }
  EXPECT_EQ(c.app->GetApplication(appID)->DisplayVersion, "v1.0.1");
}

// An unpublish whose store failed left the application in design in memory
// while the file held it published: chart edits were taken and stored, and
// the next start served them unchecked. It is put back as it was, running
// included, and the unpublish can be asked again.
TEST(ApplicationRoutes, AFailedUnpublishLeavesTheApplicationPublished) {
  Core c = Core::Make(true, withFrame());
  const std::string appID = c.NewApplication("shop");
  const std::string hID = c.NewEchoHandler(appID, "order");
  ASSERT_NO_FATAL_FAILURE(c.PublishAndStart(appID));
  // Two flags in one number: 11 means published and running, 0 means neither.
  const std::string stored = fmt::format("SELECT published * 10 + is_running FROM application_info WHERE id = '{}'", appID);
  // The same label edit is sent in both states and serves as a probe: 409 while the application is
  // published, 200 once it is back in design.
  const std::string label = fmt::format(R"({{"handlerID":"{}","nodeId":"__start__","label":"起点"}})", hID);
  failStatements(c, "UPDATE", "application_info");
  const auto failed = Call(c, "application/unpublish", appBody(appID));
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_TRUE(failed.body.starts_with("取消发布失败：")) << failed.body;
  ASSERT_TRUE(c.db->GetConnection()->Exec("DROP TRIGGER fail_UPDATE_application_info"));
  // An unpublish also ends the running state, so both flags and the endpoint have to be restored
  // when the store fails, not the published flag alone.
  EXPECT_TRUE(c.app->GetApplication(appID)->Published);
  EXPECT_TRUE(c.app->GetApplication(appID)->IsRunning);
  EXPECT_EQ(c.Serve("POST", "/shop/order", "{}").status, 200);
  EXPECT_EQ(Call(c, "node/update-label", label).status, 409);
  // The trigger refused the update, so the row still has both flags set and agrees with memory
  // again.
  EXPECT_EQ(count(c, stored), 11);

  ExpectJSON(Call(c, "application/unpublish", appBody(appID)), R"({"status":"ok"})");
  // One successful unpublish clears both flags in storage, without a separate stop before it.
  EXPECT_EQ(count(c, stored), 0);
  EXPECT_EQ(c.Serve("POST", "/shop/order", "{}").status, 404);
  EXPECT_EQ(Call(c, "node/update-label", label).status, 200);
}

// A return to design whose store failed left the new version in design in
// memory while the file held the old one published: chart edits were taken
// and stored, and the next start served them unchecked. The application is
// put back as published; asked again, the return is made and stored.
TEST(ApplicationRoutes, AFailedReturnToDesignLeavesTheApplicationPublished) {
  Core c = Core::Make(true, withFrame());
  const std::string appID = c.NewApplication("shop");
  const std::string hID = c.NewEchoHandler(appID, "order");
  ExpectJSON(Call(c, "application/publish",
                  fmt::format(R"({{"applicationID":"{}","version":1,"displayVersion":"v1.0.0"}})", appID)),
             R"({"status":"ok"})");
  const std::string label = fmt::format(R"({{"handlerID":"{}","nodeId":"__start__","label":"起点"}})", hID);
  failStatements(c, "UPDATE", "application_info");
  // Unlike the unpublish above, this starts from an application that is published but not running;
  // the test for design while running shows that a running one is refused.
  EXPECT_EQ(Call(c, "application/design", appBody(appID)).status, 500);
  ASSERT_TRUE(c.db->GetConnection()->Exec("DROP TRIGGER fail_UPDATE_application_info"));
  const ApplicationPtr a = c.app->GetApplication(appID);
  EXPECT_TRUE(a->Published);
  // Version and display version must go back together with the published flag. Were they left at 2
  // and v1.0.1, the next attempt would count up from there.
  EXPECT_EQ(a->Version, 1);
  EXPECT_EQ(a->DisplayVersion, "v1.0.0");
  EXPECT_EQ(Call(c, "node/update-label", label).status, 409);

  ExpectJSON(Call(c, "application/design", appBody(appID)), fmt::format(R"({{"applicationID":"{}"}})", appID));
  // The second attempt counts up from the restored values, so it ends at 2 and v1.0.1, just as if
  // the first had not been made.
  EXPECT_EQ(a->Version, 2);
  EXPECT_EQ(a->DisplayVersion, "v1.0.1");
  EXPECT_EQ(Call(c, "node/update-label", label).status, 200);
}

// A chart edit whose store failed stays in memory, where a publish checks
// it, while the version's snapshot was taken from the chart the platform
// file held: the next start served a chart that was never checked. The
// publish now stores the charts it checked, and the snapshot holds them.
TEST(ApplicationRoutes, APublishStoresTheChartsItChecked) {
  Core c = Core::Make(true, withFrame());
  const std::string appID = c.NewApplication("shop");
  const std::string hID = c.NewEchoHandler(appID, "order");
  // Only handler_info is blocked, and only until the edit has failed, so the publish below can
  // store the chart.
  failStatements(c, "UPDATE", "handler_info");
  const auto edit = Call(c, "node/update-label",
                         fmt::format(R"({{"handlerID":"{}","nodeId":"__start__","label":"起点"}})", hID));
  // The 500 tells the caller that the edit was not stored, although the new label stays in the
  // chart in memory.
  EXPECT_EQ(edit.status, 500) << edit.body;
  ASSERT_TRUE(c.db->GetConnection()->Exec("DROP TRIGGER fail_UPDATE_handler_info"));
  ExpectJSON(Call(c, "application/publish",
                  fmt::format(R"({{"applicationID":"{}","version":1,"displayVersion":"v1.0.0"}})", appID)),
             R"({"status":"ok"})");
  // The label must be in the handler's own row and in the version's snapshot. It can only have
  // come from memory, since the edit itself never reached storage.
  for (const char* table : {"handler_info", "handler_versions"}) {
    SCOPED_TRACE(table);
    // The tables name the key differently: the handler's id is in the id column of handler_info
    // and in handler_id of handler_versions. The id itself is bound as a parameter.
    auto row = c.db->QueryRow(fmt::format("SELECT chart_data FROM {} WHERE {} = ?", table,
                                          std::string_view(table) == "handler_info" ? "id" : "handler_id"),
                              {hID});
    ASSERT_TRUE(row);
    EXPECT_NE(row->values[0].as_string().find("起点"), std::string::npos);
  }
}

// Uninstalling removed the in-memory record of the first install for the IP
// but deleted the stored rows of the current version only; and it took the
// install off the current version's count, so one made before a return to
// design stayed counted for good (its columns could never be removed).
TEST(ApplicationRoutes, UninstallRemovesTheSameStoredRecord) {
  auto counter = std::make_shared<FakeComponentPlugin>("counter", 20001);
  Core c = Core::Make(true, withFrame({counter}));
  const std::string appID = c.NewApplication("shop");
  c.NewEchoHandler(appID, "order");
  const std::string install = fmt::format(R"({{"applicationID":"{}","targetIP":"10.0.0.1"}})", appID);
  auto publish = [&](int version, const char* display) {
    ExpectJSON(Call(c, "application/publish", fmt::format(R"({{"applicationID":"{}","version":{},"displayVersion":"{}"}})",
                                                          appID, version, display)),
               R"({"status":"ok"})");
  };
  publish(1, "v1.0.0");
  ExpectJSON(Call(c, "application/install", install), R"({"status":"ok"})");
  ExpectJSON(Call(c, "application/design", appBody(appID)), fmt::format(R"({{"applicationID":"{}"}})", appID));
  publish(2, "v1.0.1");
  ExpectJSON(Call(c, "application/install", install), R"({"status":"ok"})");
  ExpectJSON(Call(c, "application/install", fmt::format(R"({{"applicationID":"{}","targetIP":"10.0.0.2"}})", appID)),
             R"({"status":"ok"})");

  // The plugin's counts per version are one install for version 1 and two for version 2.
  EXPECT_EQ(counter->installsOf, (std::map<int64_t, int>{{1, 1}, {2, 2}}));
  ExpectJSON(Call(c, "application/uninstall", install), R"({"status":"ok"})");
  // The uninstall takes the oldest record of the IP, which belongs to version 1, and so lowers
  // that version's count, although version 2 is the current one.
  EXPECT_EQ(counter->installsOf, (std::map<int64_t, int>{{1, 0}, {2, 2}}));
  const ApplicationPtr a = c.app->GetApplication(appID);
  ASSERT_EQ(a->InstallHosts.size(), 2u);
  // The version 1 record was first in the list; with it gone, the version 2 install of the same IP
  // moves to the front.
  EXPECT_EQ(a->InstallHosts[0].Version, 2);
  // Storage must have lost exactly the version 1 row. The two rows of version 2 stay, including
  // the one with the same IP.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM application_install_hosts WHERE version = 1"), 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM application_install_hosts WHERE version = 2"), 2);
  ExpectPlainError(Call(c, "application/uninstall", fmt::format(R"({{"applicationID":"{}","targetIP":"10.9.9.9"}})", appID)),
                   400, "未找到该 IP 的安装记录");
  ExpectPlainError(Call(c, "application/uninstall", fmt::format(R"({{"applicationID":"{}"}})", appID)), 400,
                   "目标服务器 IP 不能为空");
  ExpectPlainError(Call(c, "application/install", R"({"applicationID":"nope","targetIP":"1"})"), 404, "应用不存在");

  // After a restart memory holds what storage holds.
  Core r = c.Restart(withFrame());
  const ApplicationPtr back = r.app->GetApplication(appID);
  ASSERT_EQ(back->InstallHosts.size(), 2u);
  EXPECT_EQ(back->InstallHosts[0].TargetIP, "10.0.0.1");
  EXPECT_EQ(back->InstallHosts[1].TargetIP, "10.0.0.2");
}

// The list showed installCount 0 whatever was installed, and the install
// list the creation time as the publish time.
TEST(ApplicationRoutes, InstallCountAndPublishTime) {
  Core c = Core::Make(true, withFrame());
  const std::string appID = c.NewApplication("shop");
  c.NewEchoHandler(appID, "order");
  const ApplicationPtr a = c.app->GetApplication(appID);
  // Moves the creation time far into the past, so it cannot equal the publish time even if both
  // happen within the same second.
  a->CreatedAt = "2001-02-03 04:05:06";
  ExpectJSON(Call(c, "application/publish", fmt::format(R"({{"applicationID":"{}","version":1,"displayVersion":"v1.2.0"}})", appID)),
             R"({"status":"ok"})");
  // Gives the stored time a value of its own, so that the replies show where the time was read
  // from. One affected row also confirms that a single version was recorded.
  ASSERT_EQ(c.db->GetConnection()->Exec("UPDATE application_versions SET updated_at = '2020-01-01 00:00:00'")->rows_affected, 1);
  const std::string install = fmt::format(R"({{"applicationID":"{}","targetIP":"10.0.0.1"}})", appID);
  ExpectJSON(Call(c, "application/install", install), R"({"status":"ok"})");
  // Installing on the same IP again adds a second record instead of replacing the first, so the
  // count is 2.
  ExpectJSON(Call(c, "application/install", install), R"({"status":"ok"})");

  auto list = Call(c, "application/list", "");
  EXPECT_NE(list.body.find(R"("installCount":2)"), std::string::npos) << list.body;
  // The install times are generated, so they are read from memory and placed in the expected reply
  // in the order of the records.
  const std::string at0 = a->InstallHosts[0].InstalledAt, at1 = a->InstallHosts[1].InstalledAt;
  auto installs = Call(c, "application/version/installs", appBody(appID));
  EXPECT_EQ(installs.status, 200);
  EXPECT_EQ(Member(installs, "nope"), "");
  EXPECT_NE(a->PublishedAt, a->CreatedAt);
  // The version is listed under its display version as id, and its number comes as a separate
  // field. Before a restart the publish time is the one held in memory, not the changed value in
  // the table.
  ExpectJSON(installs, fmt::format(R"({{"versions":[{{"id":"v1.2.0","installCount":2,"installs":[)"
                                   R"({{"env":"10.0.0.1","status":"installed","installedAt":"{}"}},)"
                                   R"({{"env":"10.0.0.1","status":"installed","installedAt":"{}"}}],)"
                                   R"("publishedAt":"{}","version":1}}]}})",
                                   at0, at1, a->PublishedAt));
  // After a restart the stored publish time.
  Core r = c.Restart(withFrame());
  auto again = Call(r, "application/version/installs", appBody(appID));
  // The restarted Core has only storage to read from, so it reports the time written by the UPDATE
  // above.
  EXPECT_NE(again.body.find(R"("publishedAt":"2020-01-01 00:00:00")"), std::string::npos) << again.body;
  ExpectPlainError(Call(r, "application/version/installs", appBody("nope")), 404, "应用不存在");
}

}  // namespace
}  // namespace core
