// Root dispatch, plug-in mounts, the save wrappers and the X-Persist
// protocol, and the start-failure page.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/router_setup.h"
#include "core/save_wrappers.h"
#include "core_fixture.h"
#include "fake_plugins.h"
#include "platform/log.h"
#include "plugin/frameplugin/frame/frame_plugin.h"
#include "support/wait.h"

namespace core {
namespace {

using testing::Core;
using testing::FakeAPI;
using testing::FakeComponentPlugin;
using testing::FakeExecutorPlugin;

// Reads the chart column straight from the database, past the App's copy in memory, so a
// difference between two calls proves that a save took place. The handler must have a row, as its
// first value is read without a further check.
std::string storedChart(Core& c, const std::string& handlerID) {
  auto row = c.db->QueryRow("SELECT chart_data FROM handler_info WHERE id = ?", {handlerID});
  EXPECT_TRUE(row);
  return row->values[0].as_string();
}

// Adds the frame plug-in behind the given ones. The list is taken by value, so a caller that keeps
// its own list for a restart finds it unchanged.
PluginList withFrame(PluginList more = {}) {
  PluginList plugins = std::move(more);
  plugins.push_back(std::make_shared<plugin::frameplugin::frame::framePlugin>());
  return plugins;
}

// The root only redirects to the console, for GET and POST alike, while a published application's
// endpoints are found by method and exact path.
TEST(RootDispatch, ConsoleRedirectAndEndpoints) {
  Core c = Core::Make(true, withFrame());
  for (const char* method : {"GET", "POST"}) {
    auto r = c.Serve(method, "/");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers.Get("Location"), "/frame/");
  }
  auto index = c.Serve("GET", "/frame/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("<div id=\"root\">"), std::string::npos);

  const std::string appID = c.NewApplication("shop");
  c.NewEchoHandler(appID, "order");
  // PublishAndStart may fail with a fatal assertion, which would end only that helper; this
  // wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(c.PublishAndStart(appID));

  auto ok = c.Serve("POST", "/shop/order?x=1", R"({"b":2,"a":"<"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"a\":\"\\u003c\",\"b\":2}\n");
  // The method is part of the endpoint's key, so another method is answered as not found and not
  // as 405.
  EXPECT_EQ(c.Serve("GET", "/shop/order").status, 404);
  EXPECT_EQ(c.Serve("POST", "/shop/order/").status, 404);
  // An array is valid JSON but no object of inputs, so the run fails and its error is returned
  // with status 500.
  auto failed = c.Serve("POST", "/shop/order", "[1]");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.starts_with("执行失败：")) << failed.body;
}

// A run reuses what was worked out for the chart until a design-side
// request may have changed it: an edit made in design reaches the endpoint
// once it runs again.
TEST(RootDispatch, EditsReachTheEndpointOnceItRunsAgain) {
  Core c = Core::Make(true, withFrame());
  const std::string appID = c.NewApplication("shop");
  const std::string hID = c.NewEchoHandler(appID, "order");
  ASSERT_NO_FATAL_FAILURE(c.PublishAndStart(appID));
  // This run comes before the edit so that something is already worked out for the chart, which
  // the edit must then make stale.
  EXPECT_EQ(c.Serve("POST", "/shop/order", R"({"o":{"k":1}})").body, "{\"o\":{\"k\":1}}\n");

  ASSERT_TRUE(c.app->StopApplication(appID));
  // The application is stopped first and then put in design, before the chart is edited.
  ASSERT_TRUE(c.app->EnterDesign(appID));
  // Declares "o" as an object below "data", so that "data.o" exists when the end node is told to
  // return it.
  auto field = c.Serve("POST", "/frame/api/dc/add-subdefinor",
                       fmt::format(R"({{"handlerID":"{}","parentPath":"data","name":"o","definorType":"object",)"
                                   R"("inputType":1,"executorID":"__start__","dcfieldholderKey":"k"}})",
                                   hID));
  ASSERT_EQ(field.status, 200) << field.body;
  auto set = c.Serve("POST", "/frame/_plugins/webapiendexecutorplugin/api/end/setoutput",
                     fmt::format(R"({{"handlerID":"{}","nodeId":"__end__","path":"data.o"}})", hID));
  ASSERT_EQ(set.status, 200) << set.body;
  ASSERT_NO_FATAL_FAILURE(c.PublishAndStart(appID));
  // The same request now returns only the value of "data.o", so {"o":{"k":1}} shrinks to {"k":1}.
  // A plan kept from the first run would still return the whole body.
  EXPECT_EQ(c.Serve("POST", "/shop/order", R"({"o":{"k":1}})").body, "{\"k\":1}\n");
}

// Runs at once share the plan of their generation without a lock of their
// own, while exclusive sections between them make it stale: each run gets
// a plan of its generation, and a replaced plan stays readable for the runs
// that may still be looking at it.
TEST(RootDispatch, ConcurrentRunsAndEditsShareAndReplacePlans) {
  Core c = Core::Make(true, withFrame());
  const std::string appID = c.NewApplication("shop");
  c.NewEchoHandler(appID, "order");
  ASSERT_NO_FATAL_FAILURE(c.PublishAndStart(appID));

  // The threads only count wrong replies; the one check comes after all of them have been joined.
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> runners;
  for (int t = 0; t < 4; ++t) {
    runners.emplace_back([&, t] {
      // Each runner sends its own number, so a reply that got mixed up with another thread's run
      // differs from the body sent.
      const std::string body = fmt::format(R"({{"t":{}}})", t);
      for (int i = 0; i < 300; ++i) {
        auto r = c.Serve("POST", "/shop/order", body);
        if (r.status != 200 || r.body != body + "\n") wrong.fetch_add(1);
      }
    });
  }
  std::thread editor([&] {
    // The lock lives for one turn of the loop and is released at its end, which lets runs in
    // between two exclusive sections.
    while (!done.load()) {
      App::WriteLock lock(*c.app);  // a new generation when it begins and when it ends
    }
  });
  // The runners are joined first, so edits go on for as long as requests do. The flag must be set
  // before the editor is joined, or its loop would never end.
  for (auto& r : runners) r.join();
  done.store(true);
  editor.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The redirect depends on the frame plug-in: without it the root has nowhere to lead.
TEST(RootDispatch, WithoutFrameTheRootIsNotFound) {
  Core c = Core::Make(false);
  EXPECT_EQ(c.Serve("GET", "/").status, 404);
}

TEST(PluginMounts, BuiltinEndPluginAPI) {
  Core c = Core::Make(true, withFrame());
  const std::string appID = c.NewApplication("shop");
  const std::string hID = c.NewEchoHandler(appID, "order");
  const std::string base = "/frame/_plugins/webapiendexecutorplugin/api";

  auto info = c.Serve("POST", base + "/end/info", fmt::format(R"({{"handlerID":"{}","nodeId":"__end__"}})", hID));
  EXPECT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.body, "{\"outputPath\":\"data\"}\n");
  // The route exists but takes POST only, so here the answer is 405, unlike an endpoint called
  // with the wrong method.
  EXPECT_EQ(c.Serve("GET", base + "/end/info").status, 405);

  // Setting the output path stores the chart through the save protocol.
  auto set = c.Serve("POST", base + "/end/setoutput",
                     fmt::format(R"({{"handlerID":"{}","nodeId":"__end__","path":"data"}})", hID));
  EXPECT_EQ(set.status, 200) << set.body;
  // The directive is meant for the wrapper, which acts on it and takes it off the reply before the
  // client sees it.
  EXPECT_FALSE(set.headers.Has("X-Persist"));
  auto chart = c.app->GetHandler(hID)->Chart->MarshalJSON();
  ASSERT_TRUE(chart);
  // Memory and database must hold the same text, which shows that the chart was stored by the time
  // the reply came.
  EXPECT_EQ(storedChart(c, hID), *chart);

  // The internal-call plug-in's routes are mounted the same way.
  auto list = c.Serve("POST", "/frame/_plugins/callsubflowexecutorplugin/api/subflow/list",
                      fmt::format(R"({{"handlerID":"{}"}})", hID));
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body, "[]\n");
}

TEST(SaveProtocol, PersistDirectives) {
  // The two plug-ins get separate API objects, so what a case sets for one cannot steer the other.
  auto execAPI = std::make_shared<FakeAPI>();
  auto compAPI = std::make_shared<FakeAPI>();
  auto component = std::make_shared<FakeComponentPlugin>("fakecomp", 20001, compAPI);
  Core c = Core::Make(true, withFrame({std::make_shared<FakeExecutorPlugin>("fakeexec", execAPI), component}));
  const std::string appID = c.NewApplication("shop");
  const std::string hID = c.NewEchoHandler(appID, "order");
  const std::string body = fmt::format(R"({{"handlerID":"{}"}})", hID);
  // A change in memory that only a chart save can store.
  c.app->GetHandler(hID)->Chart->Start()->Disconnect();
  // Read after the disconnect, yet still the old chart. Memory and database now differ, so any
  // chart save, even an unwanted one, would change this text.
  const std::string before = storedChart(c, hID);

  struct Case {
    const char* name;
    std::shared_ptr<FakeAPI> api;
    const char* plugin;
    int status;
    std::string persist;
    bool crash;
    int wantStatus;
    std::string wantBody;  // empty: the plug-in's own body
  };
  // None of these cases may store the chart: the directive comes from a component, goes with an
  // error reply, cannot be read, names an unknown component or is never reached.
  const Case cases[] = {
      {"component asking for a chart save saves no chart", compAPI, "fakecomp", 200, R"({"saveflowchart":true})",
       false, 200, ""},
      {"error reply passes unchanged", execAPI, "fakeexec", 404, R"({"saveflowchart":true})", false, 404, ""},
      {"bad header", execAPI, "fakeexec", 200, "nope", false, 500, ""},
      {"bad header: text after the value", execAPI, "fakeexec", 200, R"({"saveflowchart":true} {})", false, 500,
       ""},
      {"unregistered component", execAPI, "fakeexec", 200, R"({"saveComponents":[99]})", false, 500,
       "{\"error\":\"操作成功但持久化失败：组件 99 未注册\"}\n"},
      {"crash", execAPI, "fakeexec", 200, "", true, 500, "{\"error\":\"插件处理崩溃：boom\"}\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // All three settings are written for every case, because the API objects are shared and would
    // otherwise keep those of the case before.
    k.api->status = k.status;
    k.api->persist = k.persist;
    k.api->crash = k.crash;
    // A capture for each case keeps the messages apart, so the crash can be checked for exactly
    // one line.
    platform::LogCapture log;
    auto r = c.Serve("POST", fmt::format("/frame/_plugins/{}/api/x/y", k.plugin), body);
    EXPECT_EQ(r.status, k.wantStatus) << r.body;
    if (!k.wantBody.empty()) {
      EXPECT_EQ(r.body, k.wantBody);
    }
    // An error reply is passed on with its directive still in the header, since nothing was acted
    // upon.
    if (k.wantStatus == 404) {
      EXPECT_EQ(r.headers.Get("X-Persist"), k.persist);
    }
    if (std::string_view(k.name).starts_with("bad header")) {
      EXPECT_TRUE(r.body.starts_with("{\"error\":\"X-Persist 响应头格式错误：")) << r.body;
    }
    // The exception thrown in the plug-in must not escape the wrapper: it becomes a 500 reply and
    // one log line with the plug-in's own path.
    if (k.crash) {
      ASSERT_EQ(log.messages().size(), 1u);
      EXPECT_EQ(log.messages()[0], "[wrapPluginAPI] 插件 handler panic (path=/x/y): boom");
    }
    // The mount prefix is cut off before the call, so the plug-in sees "/x/y" and not the whole
    // "/frame/_plugins/..." path, while the body arrives unchanged.
    EXPECT_EQ(k.api->seenPath, "/x/y");
    EXPECT_EQ(k.api->seenBody, body);
    EXPECT_EQ(storedChart(c, hID), before);
  }

  // Saves that succeed: the chart of the body's handler, then the component.
  execAPI->status = 200;
  // The last case left this set; the plug-in would throw again and no save would be tried.
  execAPI->crash = false;
  execAPI->persist = R"({"saveflowchart":true,"saveComponents":[20001]})";
  component->state = "{\"n\":5}";
  auto r = c.Serve("POST", "/frame/_plugins/fakeexec/api/x", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_FALSE(r.headers.Has("X-Persist"));
  // The disconnect made before the loop reaches the database only now, through the handler named
  // in the request body.
  EXPECT_NE(storedChart(c, hID), before);
  auto rows = c.app->store()._loadAllComponents();
  ASSERT_TRUE(rows);
  // One row only: the failed case with component 99 left nothing behind.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].ComponentName, "fakecomp");
  EXPECT_EQ((*rows)[0].State, "{\"n\":5}");
}

// Calls the wrapper directly, without routes or lock, to show when it saves: after a successful
// route whose body names a handler.
TEST(SaveProtocol, ChartRouteWrapper) {
  Core c = Core::Make();
  const std::string appID = c.NewApplication("shop");
  const std::string hID = c.NewEchoHandler(appID, "order");
  // The inner route captures this by reference, so each call below answers with the value set just
  // before it.
  int status = 200;
  platform::Handler wrapped =
      wrapSaveFlowChart(*c.app, [&](platform::Request&, platform::Response& resp) { resp.status = status; });
  auto serve = [&](std::string body) {
    platform::Request req;
    req.method = "POST";
    req.path = "/x";
    req.body = std::move(body);
    platform::Response resp;
    wrapped(req, resp);
    return resp;
  };
  c.app->GetHandler(hID)->Chart->Start()->Disconnect();
  const std::string before = storedChart(c, hID);
  const std::string body = fmt::format(R"({{"handlerID":"{}"}})", hID);

  status = 400;
  EXPECT_EQ(serve(body).status, 400);
  status = 200;
  // A body that is no object names no handler, so there is nothing to save and the route's own
  // success stands.
  EXPECT_EQ(serve("[1]").status, 200);
  // Covers both calls above: neither the 400 nor the body without a handler stored the pending
  // change.
  EXPECT_EQ(storedChart(c, hID), before);

  auto saved = serve(body);  // a route that writes nothing counts as 200
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, "");
  EXPECT_NE(storedChart(c, hID), before);

  // The route itself has succeeded by then, so the message says that the operation worked and only
  // the save failed.
  auto missing = serve(R"({"handlerID":"nope"})");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "{\"error\":\"操作成功但持久化失败：Handler nope 不存在\"}\n");
}

// While a plug-in edit's store waits for the database, the App's lock is
// free: endpoints and other readers go on. The reply waits for the store.
TEST(SaveProtocol, StoresRunAfterTheLockIsLetGo) {
  auto execAPI = std::make_shared<FakeAPI>();
  auto component = std::make_shared<FakeComponentPlugin>("fakecomp", 20001, std::make_shared<FakeAPI>());
  Core c = Core::Make(true, withFrame({std::make_shared<FakeExecutorPlugin>("fakeexec", execAPI), component}));
  const std::string appID = c.NewApplication("shop");
  const std::string hID = c.NewEchoHandler(appID, "order");
  const std::string body = fmt::format(R"({{"handlerID":"{}"}})", hID);
  // Asks for a chart and a component save in one reply, so both have to wait for the database.
  execAPI->persist = R"({"saveflowchart":true,"saveComponents":[20001]})";
  component->state = "{\"n\":1}";

  // This thread's transaction holds the platform database.
  ASSERT_TRUE(c.db->Begin());
  std::atomic<bool> answered{false};
  platform::Response reply;
  // The request needs a thread of its own, as it cannot return before this thread commits.
  std::thread editor([&] {
    reply = c.Serve("POST", "/frame/_plugins/fakeexec/api/x", body);
    answered = true;
  });
  // The App's lock comes free while the store waits (with the lock kept
  // through the store it never would: the wait then ends at its limit).
  const bool readable = test_support::WaitUntil([&] {
    // Before the edit has run the lock is free anyway, and the wait would succeed without proving
    // anything. The acquire load pairs with the plug-in's release when it counts the request.
    if (execAPI->served.load(std::memory_order_acquire) == 0) return false;  // the edit has not run yet
    // The lock taken here is a temporary, released as soon as the answer is known, so the polling
    // does not hold up the editor.
    return c.app->TryLockShared().owns_lock();
  });
  EXPECT_TRUE(readable);
  // The store still waits for the open transaction, so a reply at this point would have promised
  // something that is not yet kept.
  EXPECT_FALSE(answered.load());
  ASSERT_TRUE(c.db->Commit());
  // The reply is a plain object written by the other thread; it may be read only after this join.
  editor.join();
  EXPECT_EQ(reply.status, 200) << reply.body;
  auto rows = c.app->store()._loadAllComponents();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].State, "{\"n\":1}");

  // A store that fails after the lock still answers 500.
  ASSERT_TRUE(c.db->Exec("ALTER TABLE app_components RENAME TO components_away"));
  auto failed = c.Serve("POST", "/frame/_plugins/fakeexec/api/x", body);
  // The plug-in answered 200, but that reply is replaced, because the client must learn that its
  // change was not stored.
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.starts_with("{\"error\":\"操作成功但持久化失败：更新组件状态失败：")) << failed.body;
}

// The stores of one edit are kept together: a chart is never stored
// without the component state of the same edit (after a crash in between, a
// chart would use a column whose use was never recorded).
TEST(SaveProtocol, AnEditsChartAndComponentStatesAreStoredTogether) {
  auto execAPI = std::make_shared<FakeAPI>();
  auto component = std::make_shared<FakeComponentPlugin>("fakecomp", 20001, std::make_shared<FakeAPI>());
  Core c = Core::Make(true, withFrame({std::make_shared<FakeExecutorPlugin>("fakeexec", execAPI), component}));
  const std::string appID = c.NewApplication("shop");
  const std::string hID = c.NewEchoHandler(appID, "order");
  const std::string body = fmt::format(R"({{"handlerID":"{}"}})", hID);
  execAPI->persist = R"({"saveflowchart":true,"saveComponents":[20001]})";
  // Leaves a change in memory that is not stored, so that a chart written without its component
  // state would show in the database.
  c.app->GetHandler(hID)->Chart->Start()->Disconnect();
  const std::string before = storedChart(c, hID);

  // With its table renamed only the component's store can fail; the chart's own table is still
  // there and writable.
  ASSERT_TRUE(c.db->Exec("ALTER TABLE app_components RENAME TO components_away"));
  auto failed = c.Serve("POST", "/frame/_plugins/fakeexec/api/x", body);
  EXPECT_EQ(failed.status, 500);
  // The chart must be as before although nothing was wrong with its own write: the failure of the
  // other store keeps both out.
  EXPECT_EQ(storedChart(c, hID), before);

  // With the table back, the same request stores both. The chart change was still in memory, so
  // nothing of the edit was lost by the failure.
  ASSERT_TRUE(c.db->Exec("ALTER TABLE components_away RENAME TO app_components"));
  component->state = "{\"n\":1}";
  auto stored = c.Serve("POST", "/frame/_plugins/fakeexec/api/x", body);
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_NE(storedChart(c, hID), before);
  auto rows = c.app->store()._loadAllComponents();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].State, "{\"n\":1}");
}

// A chart that could not be read at start is never stored over, through
// either wrapper, until it is replaced on purpose.
TEST(SaveProtocol, AChartThatDidNotLoadIsNeverStoredOver) {
  auto execAPI = std::make_shared<FakeAPI>();
  execAPI->persist = R"({"saveflowchart":true})";
  PluginList plugins = withFrame({std::make_shared<FakeExecutorPlugin>("fakeexec", execAPI)});
  Core c = Core::Make(true, plugins);
  const std::string appID = c.NewApplication("shop");
  const std::string hID = c.NewEchoHandler(appID, "order");
  // A second handler with a readable chart, to show that the refusal concerns one handler and not
  // the whole application.
  const std::string good = c.NewEchoHandler(appID, "other");
  const std::string unreadable = std::string(1001, '[') + std::string(1001, ']');
  // Written through the store itself, past the App, so the core that is running keeps its good
  // chart in memory; that copy is used for the replacement below.
  ASSERT_TRUE(c.app->store()._updateHandlerChartData(hID, unreadable));

  // The restarted core reads the same database and meets the unreadable text. The handler still
  // loads, but carries the error that blocks saving.
  Core r = c.Restart(plugins);
  ASSERT_TRUE(r.app->GetHandler(hID)->ChartLoadError);
  const std::string body = fmt::format(R"({{"handlerID":"{}"}})", hID);
  int routeRuns = 0;
  // The lock wraps the save wrapper, so the check for a load error, the route and the wrapper's
  // work begin under the App's write lock.
  platform::Handler chartRoute = withWriteLock(
      *r.app, wrapSaveFlowChart(*r.app, [&](platform::Request&, platform::Response&) { ++routeRuns; }));
  auto serveChartRoute = [&](const std::string& b) {
    platform::Request req;
    req.method = "POST";
    req.path = "/x";
    req.body = b;
    platform::Response resp;
    chartRoute(req, resp);
    return resp;
  };
  // Only the start is compared, because the message goes on with the reason why the chart could
  // not be read.
  const std::string refused = "{\"error\":\"Handler order 的流程图未能从存储读出，为免覆盖存储中的流程图，不能修改：";
  auto viaChartRoute = serveChartRoute(body);
  EXPECT_EQ(viaChartRoute.status, 409);
  EXPECT_TRUE(viaChartRoute.body.starts_with(refused)) << viaChartRoute.body;
  auto viaPlugin = r.Serve("POST", "/frame/_plugins/fakeexec/api/x", body);
  EXPECT_EQ(viaPlugin.status, 409);
  EXPECT_TRUE(viaPlugin.body.starts_with(refused)) << viaPlugin.body;
  // The refusal comes before the route, so the chart in memory is not edited either.
  EXPECT_EQ(routeRuns, 0);
  // Saving by handler ID without a wrapper is refused as well, so a caller that goes around the
  // routes cannot overwrite the text.
  EXPECT_FALSE(r.app->_saveFlowChartByHandlerID(hID));
  EXPECT_EQ(storedChart(r, hID), unreadable);
  // Other handlers are edited as usual.
  EXPECT_EQ(serveChartRoute(fmt::format(R"({{"handlerID":"{}"}})", good)).status, 200);

  // A chart put in place on purpose lifts the refusal.
  ASSERT_TRUE(r.app->ReplaceFlowChart(hID, c.app->GetHandler(hID)->Chart));
  EXPECT_EQ(serveChartRoute(body).status, 200);
  // One run for the other handler and one after the replacement; the refused call added none.
  EXPECT_EQ(routeRuns, 2);
  EXPECT_NE(storedChart(r, hID), unreadable);
}

TEST(WriteLock, RoutesDecodeTheBodyReadBeforeTheLock) {
  Core c = Core::Make(false, withFrame());
  struct Rec {
    std::string handlerID;
    int64_t n = 0;
    // The pointers lead to this object's own members, so decoding fills the record it was asked
    // for.
    platform::Fields JsonFields() { return {{"handlerID", &handlerID}, {"n", &n}}; }
  };
  struct Seen {
    bool readAhead = false;
    platform::Status decoded;
    Rec rec;
  } seen;
  // Captured by reference, so each case decides whether the route changes its body before
  // decoding.
  bool rewrite = false;
  platform::Handler route = withWriteLock(*c.app, [&](platform::Request& req, platform::Response&) {
    // The same memory holding other bytes is read anew.
    if (rewrite) req.body = R"({"handlerID":"h2","n":8})";
    // Not null when the text was read ahead and is still the same. Comparing the address alone
    // would not do, since a rewritten body may sit in the same memory.
    seen.readAhead = platform::record_internal::PreparsedFor(req.body) != nullptr;
    // Gives the same result with or without a value read ahead: after the rewrite it must yield
    // "h2" and not the "h1" read before the lock.
    seen.decoded = platform::DecodeJson(req.body, seen.rec);
  });
  struct Case {
    std::string name, body;
    bool rewrite, readAhead;
    std::string handlerID, error;
  };
  const Case cases[] = {
      {"a record", R"({"handlerID":"h1","n":7})", false, true, "h1", ""},
      {"bad syntax keeps its error", "{\"n\":", false, true, "", platform::DecodeJson("{\"n\":", seen.rec).error().message()},
      {"rewritten in place", R"({"handlerID":"h1","n":7})", true, false, "h2", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Clears what the case before decoded; otherwise an old handlerID could pass for a result of
    // this one.
    seen = Seen{};
    rewrite = k.rewrite;
    platform::Request req;
    req.method = "POST";
    req.body = k.body;
    platform::Response resp;
    route(req, resp);
    EXPECT_EQ(seen.readAhead, k.readAhead);
    EXPECT_EQ(seen.rec.handlerID, k.handlerID);
    if (k.error.empty()) {
      EXPECT_TRUE(seen.decoded) << seen.decoded.error().message();
    } else {
      ASSERT_FALSE(seen.decoded);
      EXPECT_EQ(seen.decoded.error().message(), k.error);
    }
    EXPECT_EQ(platform::record_internal::PreparsedFor(req.body), nullptr);  // freed with the request
  }
}

TEST(StartFailure, DuplicatePluginNamesServeTheErrorPage) {
  // Must exist before the core is made, because the registration fails and is logged while the
  // core is being built.
  platform::LogCapture log;
  auto api = std::make_shared<FakeAPI>();
  // Two plug-ins with one name would claim the same mount paths, so setting up the routes fails as
  // a whole.
  Core c = Core::Make(false, withFrame({std::make_shared<FakeComponentPlugin>("twin", 0, api),
                                        std::make_shared<FakeComponentPlugin>("twin", 0, api)}));
  // Every path gets the page, even one that no route would have, since the error page takes the
  // place of the whole root handler.
  for (const char* path : {"/", "/frame/", "/anything"}) {
    auto r = c.Serve("GET", path);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<pre style=\"background:#fff0f0;padding:16px;border-radius:8px;\">路由注册失败: "),
              std::string::npos);
    // The closing tags show that the page is complete, with the reason set inside it.
    EXPECT_TRUE(r.body.ends_with("</pre>\n</body>\n</html>"));
  }
  bool logged = false;
  // Looks through all messages, as other start-up lines may stand before or after this one.
  for (const auto& m : log.messages()) logged = logged || m.starts_with("[路由] 启动失败 (panic): ");
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace core
