// The application and handler registry and the lifecycle rules.
//
// Groups: creating applications and handlers (name rules); renaming and
// chart saves in design only; removal guarded by internal-call references;
// publishing (version checks), back to design, start and stop (one running
// application, listeners), install and uninstall.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.h"

namespace core {
namespace {

using testing::Core;

// Turns a status into one comparable string. A success becomes "<ok>", so an expected refusal that
// did not happen shows up as a plain text mismatch.
std::string errorOf(const platform::Status& st) { return st ? std::string("<ok>") : st.error().message(); }
// The same for calls that return a value, which is dropped; such a call can then be compared with
// its error text directly.
template <class T>
std::string errorOf(const platform::Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

TEST(Registry, CreateApplicationAndHandlerNames) {
  Core c = Core::Make(false);
  // The kind is given as unknown on purpose: it is stored as the API kind, as checked below.
  auto a = c.app->CreateApplication("商城", "shop", "d", plugincontract::AppKindUnknown);
  ASSERT_TRUE(a);
  const ApplicationPtr app = c.app->GetApplication(*a);
  EXPECT_EQ(app->Kind, plugincontract::AppKindAPI);
  EXPECT_EQ(app->Version, 1);
  EXPECT_EQ(app->DisplayVersion, "v1.0.0");
  EXPECT_FALSE(app->Published);
  EXPECT_EQ(app->CreatedAt, app->UpdatedAt);

  EXPECT_EQ(errorOf(c.app->CreateApplication("x", "", "", plugincontract::AppKindAPI)), "应用英文名不能为空");
  // The two names are checked separately: this call repeats just the English name, the next one
  // just the Chinese name, and either is enough for a refusal.
  EXPECT_EQ(errorOf(c.app->CreateApplication("另一个", "shop", "", plugincontract::AppKindAPI)), "应用 shop 已存在");
  EXPECT_EQ(errorOf(c.app->CreateApplication("商城", "mall", "", plugincontract::AppKindAPI)), "应用中文名 商城 已存在");

  auto other = c.app->CreateApplication("其他", "other", "", plugincontract::AppKindAPI);
  ASSERT_TRUE(c.app->CreateHandler(*a, "下单", "order", ""));
  // Handler names have to be unique within one application, so the pair just used for the first is
  // free in the second.
  EXPECT_TRUE(c.app->CreateHandler(*other, "下单", "order", ""));  // other application
  EXPECT_EQ(errorOf(c.app->CreateHandler(*a, "下单2", "order", "")), "Handler order 已存在");
  EXPECT_EQ(errorOf(c.app->CreateHandler(*a, "下单", "order2", "")), "Handler 中文名 下单 已存在");
  // The English name is empty here too, yet the error names the application: the application is
  // looked up before the name is checked.
  EXPECT_EQ(errorOf(c.app->CreateHandler("nope", "x", "", "")), "应用 nope 不存在");
  EXPECT_EQ(errorOf(c.app->CreateHandler(*a, "x", "", "")), "Handler 英文名不能为空");
  EXPECT_TRUE(c.app->ListInternalHandlers("nope").empty());

  // Renaming refuses another application's English name (the path of its
  // endpoints); the Chinese name is not checked again.
  EXPECT_EQ(errorOf(c.app->SaveApplicationInfo(*other, "其他", "shop", "")), "应用英文名 shop 已存在");
  // Takes the Chinese name of the first application and keeps its own English name, which does not
  // count as a duplicate of itself.
  EXPECT_TRUE(c.app->SaveApplicationInfo(*other, "商城", "other", ""));
}

TEST(Registry, NewHandlersGetTheBuiltinExecutors) {
  Core c = Core::Make(false);
  const std::string appID = c.NewApplication("shop");
  const std::string hID = c.NewEchoHandler(appID, "order");
  const HandlerPtr h = c.app->GetHandler(hID);
  ASSERT_TRUE(h->Chart->Start()->GetExecutor());
  ASSERT_TRUE(h->Chart->End()->GetExecutor());
  EXPECT_EQ(h->Chart->End()->GetPluginName(), "webapiendexecutorplugin");
}

TEST(Registry, PublishedApplicationsRefuseEdits) {
  Core c = Core::Make(false);
  const std::string appID = c.NewApplication("shop");
  const std::string hID = c.NewEchoHandler(appID, "order");
  ASSERT_TRUE(c.app->PublishApplication(appID, 1, "v1.0.0"));
  EXPECT_EQ(errorOf(c.app->SaveApplicationInfo(appID, "a", "b", "")), "应用已发布，不能修改");
  EXPECT_EQ(errorOf(c.app->SaveHandlerInfo(hID, "a", "b", "")), "应用已发布，不能修改 Handler");
  EXPECT_EQ(errorOf(c.app->SaveFlowChart(hID)), "应用已发布，不能修改流程图");
  // Unlike the edits above, removal is not refused by the published state; references from other
  // flows are what block it.
  EXPECT_TRUE(c.app->RemoveHandler(hID));  // nothing calls it
  EXPECT_FALSE(c.app->GetHandler(hID));
  EXPECT_EQ(errorOf(c.app->RemoveHandler(hID)), fmt::format("Handler {} 不存在", hID));
}

TEST(Registry, RemovalRefusedWhileOtherFlowsCallTheHandler) {
  Core c = Core::Make(false);
  const std::string appID = c.NewApplication("shop");
  const std::string target = c.NewEchoHandler(appID, "inner", /*internal=*/true);
  // Hangs an internal-call node on the start node of the caller's chart and points it at the
  // callee. The node ID contains the caller's ID, so it differs between callers.
  auto callFrom = [&](const std::string& handlerID, const std::string& callee) {
    const HandlerPtr h = c.app->GetHandler(handlerID);
    auto node = h->Chart->Start()->AddInternalCall("call-" + handlerID, "调用");
    ASSERT_TRUE(node) << (h->Chart->Error() ? h->Chart->Error()->message() : "");
    node->SetCalledFlows({{"c1", callee}});
  };
  const std::string b = c.NewEchoHandler(appID, "b");
  const std::string a = c.NewEchoHandler(appID, "a");
  callFrom(b, target);
  callFrom(a, target);
  // The charts were edited directly and not through a save, so the references are collected again
  // before the removal is tried.
  c.app->buildFlowRefs();
  // The message lists a before b although b was created and linked first, so callers are not named
  // in order of creation.
  EXPECT_EQ(errorOf(c.app->RemoveHandler(target)),
            "该内部流程正被以下流程引用，请先解除引用：a中文（a）、b中文（b）");
  EXPECT_TRUE(c.app->GetHandler(target));

  // A flow that calls itself is its own caller.
  const std::string self = c.NewEchoHandler(appID, "self", /*internal=*/true);
  callFrom(self, self);
  c.app->buildFlowRefs();
  EXPECT_EQ(errorOf(c.app->RemoveHandler(self)), "该内部流程正被以下流程引用，请先解除引用：self中文（self）");
  // Being a caller does not protect a handler: nothing calls a, so it can go.
  EXPECT_TRUE(c.app->RemoveHandler(a));
}

TEST(Lifecycle, PublishChecks) {
  Core c = Core::Make(false);
  const std::string appID = c.NewApplication("shop");
  EXPECT_EQ(errorOf(c.app->PublishApplication("nope", 1, "v1.0.0")), "应用 nope 不存在");
  EXPECT_EQ(errorOf(c.app->PublishApplication(appID, 1, "v1.0.0")), fmt::format("应用 {} 没有 Handler", appID));

  // A start node that leads nowhere does not validate.
  ASSERT_TRUE(c.app->CreateHandler(appID, "坏", "bad", ""));
  auto st = c.app->PublishApplication(appID, 1, "v1.0.0");
  EXPECT_TRUE(errorOf(st).starts_with("Handler bad 校验失败：流程图校验失败：")) << errorOf(st);
  // Connecting the start node to the end node makes the chart valid, so the calls below get as far
  // as the version checks.
  for (const auto& [id, h] : c.app->GetApplication(appID)->Handlers) h->Chart->Start()->ConnectTo("__end__");

  // The version has to equal the current one exactly; the display version may stay the same or
  // rise.
  EXPECT_EQ(errorOf(c.app->PublishApplication(appID, 2, "v1.0.0")),
            "版本号设置出错：版本号 2 必须与当前版本 1 一致");
  EXPECT_EQ(errorOf(c.app->PublishApplication(appID, 1, "v0.9.9")),
            "版本号设置出错：显示版本号 v0.9.9 不得低于当前版本 v1.0.0");
  // The capital V makes this text count as lower than v1.0.0 although its number is higher, and it
  // gets the same message.
  EXPECT_EQ(errorOf(c.app->PublishApplication(appID, 1, "V2.0.0")),
            "版本号设置出错：显示版本号 V2.0.0 不得低于当前版本 v1.0.0");
  // A suffix does not lower the version here: v1.0.0-beta passes against the current v1.0.0,
  // whereas semantic versioning would rank it below.
  ASSERT_TRUE(c.app->PublishApplication(appID, 1, "v1.0.0-beta"));
  const ApplicationPtr app = c.app->GetApplication(appID);
  EXPECT_EQ(app->DisplayVersion, "v1.0.0-beta");
  EXPECT_TRUE(app->Published);
}

TEST(Lifecycle, BackToDesignRaisesVersions) {
  Core c = Core::Make(false);
  const std::string appID = c.NewApplication("shop");
  c.NewEchoHandler(appID, "order");
  const ApplicationPtr app = c.app->GetApplication(appID);
  // Set directly to start from a version other than 1; the publish below then has to name 5 as
  // well.
  app->Version = 5;
  ASSERT_TRUE(c.app->PublishApplication(appID, 5, "v2.3.9"));
  ASSERT_TRUE(c.app->EnterDesign(appID));
  EXPECT_EQ(app->Version, 6);
  // The last part is raised as a number and not as a digit, so v2.3.9 becomes v2.3.10.
  EXPECT_EQ(app->DisplayVersion, "v2.3.10");
  EXPECT_FALSE(app->Published);
  ASSERT_TRUE(c.app->EnterDesign(appID));  // in design: unchanged
  EXPECT_EQ(app->Version, 6);

  ASSERT_TRUE(c.app->PublishApplication(appID, 6, "v2.3.10"));
  // With no display version to raise, a new one is built from the raised version: 6 becomes 7,
  // which gives v7.0.1.
  app->DisplayVersion = "";
  ASSERT_TRUE(c.app->EnterDesign(appID));
  EXPECT_EQ(app->DisplayVersion, "v7.0.1");
}

TEST(Lifecycle, StartStopAndListeners) {
  Core c = Core::Make(false);
  std::vector<std::string> events;
  // The listeners append to one list, so the final comparison checks their order as well as their
  // number.
  c.app->SetServiceStartedListener([&](const Application& a) { events.push_back("start " + a.NameEN); });
  c.app->SetServiceStoppedListener([&](const Application& a) { events.push_back("stop " + a.NameEN); });

  const std::string shop = c.NewApplication("shop");
  c.NewEchoHandler(shop, "order");
  const std::string svc = c.NewApplication("svc", plugincontract::AppKindService);
  c.NewEchoHandler(svc, "x", /*internal=*/true);  // the start plug-in serves api endpoints only
  const std::string mall = c.NewApplication("mall");
  c.NewEchoHandler(mall, "y");

  EXPECT_EQ(errorOf(c.app->StartApplication(shop)), fmt::format("应用 {} 未发布，不能启动", shop));
  ASSERT_TRUE(c.app->PublishApplication(svc, 1, "v1.0.0"));
  // Being published is not enough to start: the kind is checked too, and this application is a
  // service.
  EXPECT_EQ(errorOf(c.app->StartApplication(svc)), "暂不支持启动非 webapi 类应用");

  ASSERT_TRUE(c.app->StopApplication(shop));  // not running: nothing, no listener
  ASSERT_NO_FATAL_FAILURE(c.PublishAndStart(shop));
  ASSERT_TRUE(c.app->StartApplication(shop));  // running already: nothing
  ASSERT_TRUE(c.app->PublishApplication(mall, 1, "v1.0.0"));
  // One application runs at a time. The refusal names the running one, shop, and not mall, which
  // was asked to start.
  EXPECT_EQ(errorOf(c.app->StartApplication(mall)), "应用 shop 正在运行，请先停止该应用");
  EXPECT_EQ(errorOf(c.app->EnterDesign(shop)), "应用 shop 正在运行，请先在运行管理中停止");
  // Endpoints are found by method and path, and the path is made of the English names of
  // application and handler.
  EXPECT_TRUE(c.app->runtimeTable().Find("POST /shop/order"));

  ASSERT_TRUE(c.app->StopApplication(shop));
  EXPECT_FALSE(c.app->runtimeTable().Find("POST /shop/order"));
  // Stopping leaves the application published, so it starts again without another publish.
  ASSERT_TRUE(c.app->StartApplication(shop));
  // Unpublishing a running application removes its endpoints silently.
  ASSERT_TRUE(c.app->UnpublishApplication(shop));
  EXPECT_FALSE(c.app->runtimeTable().Find("POST /shop/order"));
  const ApplicationPtr app = c.app->GetApplication(shop);
  EXPECT_FALSE(app->Published);
  EXPECT_FALSE(app->IsRunning);
  // Three events for the whole test: the stop while idle, the repeated start, the refused starts
  // and the unpublish add none.
  EXPECT_EQ(events, (std::vector<std::string>{"start shop", "stop shop", "start shop"}));
}

// A start that fails for the second of two handlers leaves no endpoint of
// the first one behind, and the application does not run.
TEST(Lifecycle, FailedStartLeavesNoEndpoints) {
  Core c = Core::Make(false);
  const std::string appID = c.NewApplication("shop");
  const std::string a = c.NewEchoHandler(appID, "a");
  const std::string b = c.NewEchoHandler(appID, "b");
  ASSERT_TRUE(c.app->PublishApplication(appID, 1, "v1.0.0"));
  // One of the two (whichever the runtime meets second) cannot serve.
  const ApplicationPtr app = c.app->GetApplication(appID);
  // Takes the chart from the last handler in the map's order. This is done after publishing,
  // because publishing validates the charts and the failure is meant to come from the start.
  app->Handlers.rbegin()->second->Chart = nullptr;
  auto st = c.app->StartApplication(appID);
  ASSERT_FALSE(st);
  // Just the end of the message is compared, since what precedes it may name the handler, whose ID
  // differs between runs.
  EXPECT_TRUE(errorOf(st).ends_with("流程图未就绪")) << errorOf(st);
  // Neither path may be found, whichever of the two handlers lost its chart.
  EXPECT_FALSE(c.app->runtimeTable().Find("POST /shop/a"));
  EXPECT_FALSE(c.app->runtimeTable().Find("POST /shop/b"));
  EXPECT_FALSE(app->IsRunning);
}

TEST(Lifecycle, InstallRules) {
  Core c = Core::Make(false);
  const std::string appID = c.NewApplication("shop");
  c.NewEchoHandler(appID, "order");
  EXPECT_EQ(errorOf(c.app->InstallApplication(appID)), fmt::format("应用 {} 处于设计状态，不允许安装", appID));
  ASSERT_TRUE(c.app->PublishApplication(appID, 1, "v1.0.0"));
  // Installing needs a published application but not a running one.
  ASSERT_TRUE(c.app->InstallApplication(appID));
  ASSERT_TRUE(c.app->RecordInstall(appID, 1, "10.0.0.1", "a", "d"));
  EXPECT_EQ(errorOf(c.app->RemoveInstallHost(appID, 1, "10.0.0.9")), "未找到该 IP 的安装记录");
  ASSERT_TRUE(c.app->RemoveInstallHost(appID, 1, "10.0.0.1"));
  EXPECT_TRUE(c.app->GetInstallHosts(appID, 1).empty());
  EXPECT_EQ(errorOf(c.app->RecordInstall("nope", 1, "x", "a", "d")), "应用不存在");
}

}  // namespace
}  // namespace core
