// Runs that may wait for data.db go on without the App's lock, so that a
// long one holds back no other request; an edit of their own chart waits
// for them; and a published application's chart is not edited at all.
//
//   Plans       - which runs may wait for data.db: a chart with a writing
//                 node, or calling a flow that has one
//   LongRun     - while such a run waits, endpoints, edits elsewhere and a
//                 component's API answer; so do step runs
//   EditWaits   - an edit naming the running chart waits for its runs
//   Published   - every route family's edits of a published application's
//                 chart are refused before anything changes; reads answer
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/run_plan.h"
#include "fake_plugins.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchart/flow_node.h"
#include "plugin/dbexecutorplugin/dbexec/dudoda_plugin.h"
#include "plugin/frameplugin/frame/frame_plugin.h"
#include "plugin/server/compiled_plugins.h"
#include "route_client.h"
#include "support/wait.h"

namespace core {
namespace {

using testing::Call;
using testing::Core;
using testing::ExpectJSONError;
using testing::FakeAPI;
using testing::FakeComponentPlugin;
using testing::FakePluginBase;
using testing::Member;
namespace fcc = flowchart::flowchartcontract;

// Holds the runs that reach it while it is armed.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false;
  int inside = 0;

  void Arm() {
    std::lock_guard lock(mu);
    armed = true;
  }
  void Release() {
    std::lock_guard lock(mu);
    armed = false;
    cv.notify_all();
  }
  void WaitInside(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside >= n; });
  }
  void Pass() {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return !armed; });
    --inside;
  }
};

// Releases the gate when the test ends, however it ends.
struct ReleaseAtEnd {
  Gate& gate;
  ~ReleaseAtEnd() { gate.Release(); }
};

// An executor that writes the business database as far as the core can
// tell: its runs wait at the gate.
class GateExecutor : public testing::NopExecutor, public fcc::DatabaseWriter {
 public:
  explicit GateExecutor(std::shared_ptr<Gate> gate) : NopExecutor(fcc::Process), gate_(std::move(gate)) {}
  platform::Result<std::string> Execute(fcc::ExecutionContext&) const override {
    gate_->Pass();
    return std::string();
  }

 private:
  std::shared_ptr<Gate> gate_;
};

class GatePlugin : public FakePluginBase<plugincontract::NodeExecutorPlugin> {
 public:
  explicit GatePlugin(std::shared_ptr<Gate> gate) : FakePluginBase("gate", nullptr), gate_(std::move(gate)) {}
  plugincontract::PluginKind PluginKind() const override { return plugincontract::NodeExecutor; }
  std::string Category() const override { return "测试/闸"; }
  std::string DisplayName() const override { return "闸"; }
  fcc::NodeKind NodeKind() const override { return fcc::Process; }
  platform::Result<std::shared_ptr<fcc::Executor>> Create(const platform::MapPtr&,
                                                          std::shared_ptr<fcc::NodeBackend>) override {
    return std::make_shared<GateExecutor>(gate_);
  }
  platform::Result<std::shared_ptr<fcc::Executor>> NewDefault(std::shared_ptr<fcc::NodeBackend>) override {
    return std::make_shared<GateExecutor>(gate_);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// The application "shop", published and running: "echo" (start -> end) and
// "slow" (start -> gate -> end); the application "draft" in design with its
// echo "d"; a component plug-in with an API.
struct Fixture {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<FakeAPI> componentAPI = std::make_shared<FakeAPI>();
  Core c = Core::Make(true, {std::make_shared<GatePlugin>(gate),
                             std::make_shared<FakeComponentPlugin>("fakecomp", 20001, componentAPI),
                             std::make_shared<plugin::frameplugin::frame::framePlugin>()});
  std::string shopID = c.NewApplication("shop");
  std::string echoID = c.NewEchoHandler(shopID, "echo");
  std::string slowID = Gated(shopID, "slow");
  std::string draftID = c.NewApplication("draft");
  std::string draftEchoID = c.NewEchoHandler(draftID, "d");

  Fixture() { c.PublishAndStart(shopID); }

  // A handler start -> gate -> end, with its row and stored chart.
  std::string Gated(const std::string& appID, const std::string& nameEN, bool internal = false) {
    const std::string id = c.NewEchoHandler(appID, nameEN, internal);
    const HandlerPtr h = c.app->GetHandler(id);
    h->Chart->Start()->Disconnect();
    auto node = h->Chart->Start()->AddNext("gate-" + nameEN, "闸");
    EXPECT_TRUE(node);
    node->ConnectTo(h->Chart->End()->ID());
    EXPECT_TRUE(node->CreateExecutor("gate"));
    c.app->RegisterExecutorID(id, node->ID());
    EXPECT_TRUE(c.app->_saveFlowChartByHandlerID(id));
    return id;
  }
  std::string Label(const std::string& handlerID) {
    return fmt::format(R"({{"handlerID":"{}","nodeId":"__start__","label":"起"}})", handlerID);
  }
};

bool WritesDatabase(Core& c, const std::string& handlerID) {
  auto lock = c.app->LockShared();
  return CurrentRunPlan(*c.app, *c.app->GetHandler(handlerID)).writesDatabase;
}

TEST(RunsWithoutLock, PlansKnowWhichRunsMayWaitForTheDatabase) {
  Fixture f;
  EXPECT_FALSE(WritesDatabase(f.c, f.echoID));
  EXPECT_TRUE(WritesDatabase(f.c, f.slowID));
  // A flow calling a writing flow, at any depth, and flows calling each
  // other in a circle.
  const std::string inner = f.Gated(f.draftID, "inner", true);
  const auto call = [&](const std::string& from, const std::string& to) {
    App::WriteLock lock(*f.c.app);
    const HandlerPtr h = f.c.app->GetHandler(from);
    auto node = h->Chart->Start()->AddInternalCall("call-" + to, "调用");
    ASSERT_TRUE(node);
    node->SetCalledFlows({{"c1", to}});
  };
  const std::string middle = f.c.NewEchoHandler(f.draftID, "middle", true);
  const std::string outer = f.c.NewEchoHandler(f.draftID, "outer");
  const std::string a = f.c.NewEchoHandler(f.draftID, "a", true);
  const std::string b = f.c.NewEchoHandler(f.draftID, "b", true);
  call(middle, inner);
  call(outer, middle);
  call(a, b);
  call(b, a);
  EXPECT_TRUE(WritesDatabase(f.c, outer));
  EXPECT_FALSE(WritesDatabase(f.c, a));

  // Served as the server does, the writing run leaves its work to a worker;
  // the echo answers where it arrived.
  platform::Request req;
  req.method = "POST";
  for (const auto& [path, leaves] : {std::pair{"/shop/slow", true}, std::pair{"/shop/echo", false}}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(platform::SetRequestTarget(req, path));
    req.body = "{}";
    req.on_event_loop = true;
    platform::Response resp;
    f.c.root(req, resp);
    EXPECT_EQ(bool(resp.deferred), leaves);
  }
}

// While a run waits for data.db (here at the gate), it holds no lock: an
// endpoint, a designer edit elsewhere and a component's API answer
// meanwhile. The same holds for a step run.
TEST(RunsWithoutLock, ALongRunHoldsBackNoOtherRequest) {
  Fixture f;
  ReleaseAtEnd release{*f.gate};
  f.gate->Arm();
  std::atomic<bool> answered{false};
  platform::Response slow;
  std::thread runner([&] {
    slow = f.c.Serve("POST", "/shop/slow", "{}");
    answered = true;
  });
  f.gate->WaitInside(1);
  EXPECT_EQ(f.c.Serve("POST", "/shop/echo", R"({"a":1})").body, "{\"a\":1}\n");
  EXPECT_EQ(Call(f.c, "node/update-label", f.Label(f.draftEchoID)).status, 200);
  EXPECT_EQ(Call(f.c, "application/create", R"({"nameCN":"新","nameEN":"fresh","kind":"api"})").status, 200);
  EXPECT_EQ(f.c.Serve("POST", "/frame/_plugins/fakecomp/api/x", "{}").status, 200);
  EXPECT_FALSE(answered.load());
  f.gate->Release();
  runner.join();
  EXPECT_EQ(slow.status, 200) << slow.body;

  // A step run that waits.
  const std::string stepped = f.Gated(f.draftID, "stepped");
  auto init = Call(f.c, "/frame/api/runtime/step/init", fmt::format(R"({{"handlerID":"{}","inputJSON":"{{}}"}})", stepped));
  ASSERT_EQ(init.status, 200) << init.body;
  f.gate->Arm();
  std::thread stepper([&] {
    auto next = Call(f.c, "/frame/api/runtime/step/next", fmt::format(R"({{"sessionID":"{}"}})", Member(init, "sessionID")));
    EXPECT_EQ(next.status, 200) << next.body;
  });
  f.gate->WaitInside(1);
  EXPECT_EQ(f.c.Serve("POST", "/shop/echo", R"({"a":2})").body, "{\"a\":2}\n");
  EXPECT_EQ(Call(f.c, "node/update-label", f.Label(f.draftEchoID)).status, 200);
  f.gate->Release();
  stepper.join();
}

// An edit naming a chart whose run goes on without the lock waits for the
// run, holding no lock meanwhile; removing a running endpoint's handler is
// such an edit, and so is a label edit of a chart being stepped through.
TEST(RunsWithoutLock, AnEditOfTheRunningChartWaitsForItsRuns) {
  Fixture f;
  ReleaseAtEnd release{*f.gate};
  f.gate->Arm();
  std::atomic<bool> released{false}, deleted{false};
  std::thread runner([&] { EXPECT_EQ(f.c.Serve("POST", "/shop/slow", "{}").status, 200); });
  f.gate->WaitInside(1);
  const HandlerPtr slow = f.c.app->GetHandler(f.slowID);
  std::thread deleter([&] {
    auto r = Call(f.c, "handler/delete", fmt::format(R"({{"handlerID":"{}"}})", f.slowID));
    EXPECT_EQ(r.status, 200) << r.body;
    // Only once the run has ended: its count given back. (Its caller may
    // get the reply after the delete's.)
    EXPECT_TRUE(released.load());
    EXPECT_EQ(slow->detachedRuns.load(), 0);
    deleted = true;
  });
  ASSERT_TRUE(test_support::WaitUntil([&] { return slow->drainWaiters.load() > 0; }));
  EXPECT_EQ(f.c.Serve("POST", "/shop/echo", R"({"a":1})").status, 200);
  EXPECT_EQ(Call(f.c, "node/update-label", f.Label(f.draftEchoID)).status, 200);
  EXPECT_FALSE(deleted.load());
  released = true;
  f.gate->Release();
  runner.join();
  deleter.join();
  EXPECT_FALSE(f.c.app->GetHandler(f.slowID));
  EXPECT_EQ(f.c.Serve("POST", "/shop/slow", "{}").status, 404);

  // A chart being stepped through.
  const std::string stepped = f.Gated(f.draftID, "stepped");
  auto init = Call(f.c, "/frame/api/runtime/step/init", fmt::format(R"({{"handlerID":"{}","inputJSON":"{{}}"}})", stepped));
  ASSERT_EQ(init.status, 200) << init.body;
  f.gate->Arm();
  std::atomic<bool> stepReleased{false};
  std::thread stepper([&] {
    Call(f.c, "/frame/api/runtime/step/next", fmt::format(R"({{"sessionID":"{}"}})", Member(init, "sessionID")));
  });
  f.gate->WaitInside(1);
  const HandlerPtr h = f.c.app->GetHandler(stepped);
  std::thread editor([&] {
    EXPECT_EQ(Call(f.c, "node/update-label", f.Label(stepped)).status, 200);
    // Only once the step has ended; its caller may be answered after this.
    EXPECT_TRUE(stepReleased.load());
    EXPECT_EQ(h->detachedRuns.load(), 0);
  });
  ASSERT_TRUE(test_support::WaitUntil([&] { return h->drainWaiters.load() > 0; }));
  stepReleased = true;
  f.gate->Release();
  stepper.join();
  editor.join();
}

// A published application's chart is not edited: every route that edits a
// handler's chart, core route or plug-in API, refuses it before anything
// changes (409), and its endpoint answers as before; reads answer.
TEST(PublishedChart, EveryEditRouteRefusesItAndReadsAnswer) {
  std::string folder = (std::filesystem::temp_directory_path() / "dadared-published.XXXXXX").string();
  ASSERT_TRUE(mkdtemp(folder.data()));
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{folder};
  auto dudoda = std::make_shared<plugin::dbexecutorplugin::dbexec::dudodaPlugin>(folder);
  Core c = Core::Make(true, plugin::server::CompiledInPlugins(dudoda));
  const std::string appID = c.NewApplication("shop");
  const std::string hID = c.NewEchoHandler(appID, "order");
  const std::string innerID = c.NewEchoHandler(appID, "inner", true);
  c.PublishAndStart(appID);
  const auto storedChart = [&] {
    auto row = c.db->QueryRow("SELECT chart_data FROM handler_info WHERE id = ?", {hID});
    return row ? row->values[0].as_string() : std::string();
  };
  const std::string stored = storedChart();
  const std::string inMemory = *c.app->GetHandler(hID)->Chart->MarshalJSON();
  const auto run = [&] { return c.Serve("POST", "/shop/order", R"({"a":1})").body; };
  const std::string answer = run();
  ASSERT_EQ(answer, "{\"a\":1}\n");

  const std::string h = fmt::format(R"("handlerID":"{}")", hID);
  const std::string node = h + R"(,"nodeId":"__start__")";
  struct Case {
    const char* family;
    std::string path, members;
  };
  const std::string plugins = "/frame/_plugins/";
  const Case edits[] = {
      {"node", "node/add", h + R"(,"sourceNodeId":"__start__","nodeKind":"Process")"},
      {"node", "node/update-label", node + R"(,"label":"起")"},
      {"node", "node/update-meta", node + R"(,"meta":{"x":1})"},
      {"node", "node/create-executor", node + R"(,"pluginName":"computeexecutor")"},
      {"node", "node/clear-executor", node},
      {"node", "node/delete", h + R"(,"nodeId":"__end__")"},
      {"node", "node/connect", h + R"(,"sourceNodeId":"__start__","targetNodeId":"__end__")"},
      {"node", "node/disconnect", h + R"(,"sourceNodeId":"__start__")"},
      {"data contract", "dc/add-field", h + R"(,"parentPath":"data","fieldName":"n","fieldType":3)"},
      {"data contract", "dc/add-subdefinor",
       h + R"(,"parentPath":"data","name":"o","definorType":"object","inputType":1,"executorID":"__start__","dcfieldholderKey":"k")"},
      {"data contract", "dc/delete-node", h + R"(,"path":"data.a","executorID":"__start__","dcfieldholderKey":"k")"},
      {"data contract", "dc/begin-session", h + R"(,"executorID":"__start__","dcfieldholderKey":"k")"},
      {"data contract", "dc/commit-session", h + R"(,"executorID":"__start__","dcfieldholderKey":"k","finalPath":"data")"},
      {"data contract", "dc/cancel-session", h + R"(,"executorID":"__start__","dcfieldholderKey":"k")"},
      {"condition test", "condition/_test/add", node + R"(,"conditionId":"c1")"},
      {"condition test", "condition/_test/delete", node + R"(,"conditionId":"c1")"},
      {"end plug-in", plugins + "webapiendexecutorplugin/api/end/setoutput", h + R"(,"nodeId":"__end__","path":"data")"},
      {"call plug-in", plugins + "callsubflowexecutorplugin/api/subflow/setnodecalls", node + R"(,"calls":[])"},
      {"call plug-in", plugins + "callsubflowexecutorplugin/api/dc/gen-from-spec",
       h + R"(,"parentPath":"data","name":"x","spec":{},"executorID":"__start__","dcfieldholderKey":"k")"},
      {"condition plug-in", plugins + "conditionexecutor/api/AddCondition", node + R"(,"label":"甲")"},
      {"compute plug-in", plugins + "computeexecutor/api/AddTask", node + R"(,"kind":"number")"},
      {"querier plug-in", plugins + "zedu.querier/api/querier/SetPrimaryTable", node + R"(,"table":"t")"},
      {"saver plug-in", plugins + "zedu.saver/api/saver/addinsertfield", node},
      {"deleter plug-in", plugins + "zedu.deleter/api/condition/AddCondition", node + R"(,"type":"f2dv")"},
  };
  for (const Case& k : edits) {
    SCOPED_TRACE(std::string(k.family) + " " + k.path);
    ExpectJSONError(Call(c, k.path, "{" + k.members + "}"), 409, "应用已发布，不能修改流程图");
    EXPECT_EQ(storedChart(), stored);
    EXPECT_EQ(*c.app->GetHandler(hID)->Chart->MarshalJSON(), inMemory);
    EXPECT_EQ(run(), answer);
  }
  const Case reads[] = {
      {"chart", "chart/chartjson", h},
      {"chart", "chart/validate-flow", h},
      {"chart", "chart/getnodeinfo", node},
      {"data contract", "dc/tree", h},
      {"end plug-in", plugins + "webapiendexecutorplugin/api/end/info", h + R"(,"nodeId":"__end__")"},
      {"call plug-in", plugins + "callsubflowexecutorplugin/api/subflow/list", h},
  };
  for (const Case& k : reads) {
    SCOPED_TRACE(std::string(k.family) + " " + k.path);
    auto r = Call(c, k.path, "{" + k.members + "}");
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // Its handlers keep their own rules: removing one nothing calls is not an
  // edit of a chart (and the table manager is no application's).
  EXPECT_EQ(Call(c, "handler/delete", fmt::format(R"({{"handlerID":"{}"}})", innerID)).status, 200);
  EXPECT_EQ(Call(c, plugins + "dudoda/api/table/create", R"({"table_name":"t"})").status, 200);
  EXPECT_EQ(storedChart(), stored);
}

}  // namespace
}  // namespace core
