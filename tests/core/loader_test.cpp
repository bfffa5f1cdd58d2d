// Loading the platform state at start: component state, applications with
// their charts (broken rows included), and the runtimes of the applications
// stored as running.
#include <string>

#include <gtest/gtest.h>

#include "core_fixture.h"
#include "fake_plugins.h"
#include "platform/log.h"

namespace core {
namespace {

using testing::Core;
using testing::FakeComponentPlugin;
using testing::StartWithoutEndpointPlugin;

bool logged(const platform::LogCapture& log, std::string_view prefix) {
  for (const auto& m : log.messages()) {
    if (m.starts_with(prefix)) return true;
  }
  return false;
}

TEST(Loading, BrokenAndEmptyChartsStillLoad) {
  Core c = Core::Make();
  const std::string appID = c.NewApplication("shop");
  ASSERT_TRUE(c.app->store()._createHandlerInfo("h-broken", appID, "坏", "broken", "", 1, false));
  ASSERT_TRUE(c.app->store()._updateHandlerChartData("h-broken", "{not json"));
  ASSERT_TRUE(c.app->store()._createHandlerInfo("h-empty", appID, "空", "empty", "", 1, true));
  ASSERT_TRUE(c.db->Exec("INSERT INTO handler_info (id, application_id, name_cn, name_en, description, version, "
                         "chart_data, sort_order, created_at, updated_at) VALUES ('h-orphan', 'gone', 'x', 'x', '', "
                         "1, '', 0, '', '')"));

  platform::LogCapture log;
  Core r = c.Restart();
  EXPECT_TRUE(logged(log, "[启动] 恢复流程图 broken 失败：")) << log.text();
  const ApplicationPtr app = r.app->GetApplication(appID);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->Handlers.size(), 2u);
  for (const char* id : {"h-broken", "h-empty"}) {
    SCOPED_TRACE(id);
    const HandlerPtr h = r.app->GetHandler(id);
    ASSERT_TRUE(h && h->Chart);
    EXPECT_TRUE(h->Chart->Start()->GetExecutor());
    EXPECT_TRUE(h->Chart->End()->GetExecutor());
  }
  EXPECT_TRUE(r.app->GetHandler("h-empty")->IsInternal);
  EXPECT_FALSE(r.app->GetHandler("h-orphan"));
  // The index covers the loaded charts' nodes.
  EXPECT_EQ(r.app->GetHandlerIDByExecutorID("__end__").has_value(), true);
}

TEST(Loading, ComponentState) {
  auto comp = std::make_shared<FakeComponentPlugin>("fakecomp", 20001);
  Core c = Core::Make(true, {comp});
  ASSERT_TRUE(c.app->store()._saveComponent(20001, "fakecomp", "{\"n\":7}"));
  ASSERT_TRUE(c.app->store()._saveComponent(30000, "gone", "{}"));  // no such component: skipped

  auto restarted = std::make_shared<FakeComponentPlugin>("fakecomp", 20001);
  Core r = c.Restart({restarted});
  EXPECT_EQ(restarted->state, "{\"n\":7}");
  EXPECT_EQ(restarted->runInits, 1);
  EXPECT_TRUE(r.app->componentsLoaded());
  EXPECT_TRUE(r.app->LoadAllComponents());  // a second call does nothing

  // A state that does not restore keeps the component from its run-side
  // start, which would otherwise act on an incomplete state.
  auto broken = std::make_shared<FakeComponentPlugin>("fakecomp", 20001);
  broken->failRestore = true;
  platform::LogCapture log;
  Core b = c.Restart({broken});
  EXPECT_TRUE(logged(log, "[启动] 组件 20001（fakecomp）恢复状态失败：bad state")) << log.text();
  EXPECT_EQ(broken->runInits, 0);
}

TEST(Loading, RunningApplicationsServeAfterRestart) {
  Core c = Core::Make();
  const std::string appID = c.NewApplication("shop");
  c.NewEchoHandler(appID, "order");
  c.NewEchoHandler(appID, "inner", /*internal=*/true);
  ASSERT_NO_FATAL_FAILURE(c.PublishAndStart(appID));

  Core r = c.Restart();
  const ApplicationPtr app = r.app->GetApplication(appID);
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->Published);
  EXPECT_TRUE(app->IsRunning);
  auto ok = r.Serve("POST", "/shop/order", R"({"x":[1,2]})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"x\":[1,2]}\n");
  EXPECT_EQ(r.Serve("POST", "/shop/inner", "{}").status, 404);  // internal flows are no endpoints
}

// An application stored as running whose runtime cannot start keeps no
// endpoint and is not running; the next start-up tries again.
TEST(Loading, RunningApplicationWhoseRuntimeFailsIsNotRunning) {
  Core c = Core::Make();
  const std::string appID = c.NewApplication("shop");
  c.NewEchoHandler(appID, "order");
  ASSERT_NO_FATAL_FAILURE(c.PublishAndStart(appID));

  platform::LogCapture log;
  Core r = c.Restart({std::make_shared<StartWithoutEndpointPlugin>()});
  EXPECT_TRUE(logged(log, "[runtime] 启动应用 shop 的运行时失败：应用 shop 的 Handler order 开始节点未实现 WebAPIAdapter"))
      << log.text();
  EXPECT_FALSE(r.app->GetApplication(appID)->IsRunning);
  EXPECT_FALSE(r.app->runtimeTable().Find("POST /shop/order"));
  EXPECT_EQ(r.Serve("POST", "/shop/order", "{}").status, 404);

  Core again = c.Restart();
  EXPECT_TRUE(again.app->GetApplication(appID)->IsRunning);
  EXPECT_EQ(again.Serve("POST", "/shop/order", "{}").status, 200);
}

}  // namespace
}  // namespace core
