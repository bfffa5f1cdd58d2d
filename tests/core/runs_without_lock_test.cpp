// Runs that may wait for data.db go on without the App's lock, so that a
// long one holds back no other request; an edit of their own chart waits
// for them; and a published application's chart is not edited at all.
//
//   Plans       - which runs may wait for data.db: a chart with a writing
//                 node, or calling a flow that has one
//   LongRun     - while such a run waits, endpoints, edits elsewhere and a
//                 component's API answer; so do step runs
//   EditWaits   - an edit naming the running chart waits for its runs; a
//                 request queued behind a removal of its handler finds no
//                 endpoint
//   Published   - every route family's edits of a published application's
//                 chart are refused before anything changes; reads answer
//   Convergence - a run that must first follow a table edit leaves the
//                 loop; a run on the loop may not wait, and an edit landing
//                 after its way was chosen is no busy; table edits converge
//                 at once and the table manager's reads take no lock
//   Bounds      - an edit refused anyway does not wait for runs; the waits
//                 of a design request for the design lock and for runs end
//                 at its bound with 503
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/run_plan.h"
#include "core/save_wrappers.h"
#include "fake_plugins.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchart/flow_node.h"
#include "flowchart/flowchart/step_session.h"
#include "flowchart/flowchartexecutors/callsubflowexecutor/call_sub_flow_executor.h"
#include "plugin/dbexecutorplugin/dbexec/dudoda_plugin.h"
#include "plugin/frameplugin/frame/frame_plugin.h"
#include "plugin/server/compiled_plugins.h"
#include "route_client.h"
#include "support/wait.h"
#include "zedu/database/connection.h"
#include "zedu/database/test_support.h"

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

// A node-executor plug-in whose every node runs an `Exec` made with the
// shared `State`.
template <class Exec, class State>
class OneExecutorPlugin : public FakePluginBase<plugincontract::NodeExecutorPlugin> {
 public:
  OneExecutorPlugin(std::string name, std::string category, std::string display, std::shared_ptr<State> state)
      : FakePluginBase(std::move(name), nullptr),
        category_(std::move(category)),
        display_(std::move(display)),
        state_(std::move(state)) {}
  plugincontract::PluginKind PluginKind() const override { return plugincontract::NodeExecutor; }
  std::string Category() const override { return category_; }
  std::string DisplayName() const override { return display_; }
  fcc::NodeKind NodeKind() const override { return fcc::Process; }
  platform::Result<std::shared_ptr<fcc::Executor>> Create(const platform::MapPtr&,
                                                          std::shared_ptr<fcc::NodeBackend>) override {
    return std::make_shared<Exec>(state_);
  }
  platform::Result<std::shared_ptr<fcc::Executor>> NewDefault(std::shared_ptr<fcc::NodeBackend>) override {
    return std::make_shared<Exec>(state_);
  }

 private:
  std::string category_;
  std::string display_;
  std::shared_ptr<State> state_;
};

class GatePlugin : public OneExecutorPlugin<GateExecutor, Gate> {
 public:
  explicit GatePlugin(std::shared_ptr<Gate> gate) : OneExecutorPlugin("gate", "测试/闸", "闸", std::move(gate)) {}
};

// What a database reader's runs saw, and whether its table edit is still to
// be followed.
struct ReaderState {
  std::atomic<bool> mustConverge{false};
  std::atomic<bool> ranOnLoop{false};        // the last run's bound had passed already
  std::atomic<bool> mayWaitUntilLater{false};  // the last run's bound was ahead
};

// An executor that reads the business database as far as the core can tell.
class ReaderExecutor : public testing::NopExecutor, public fcc::DatabaseUser {
 public:
  explicit ReaderExecutor(std::shared_ptr<ReaderState> state) : NopExecutor(fcc::Process), state_(std::move(state)) {}
  bool MustConverge() const override { return state_->mustConverge.load(); }
  platform::Result<std::string> Execute(fcc::ExecutionContext&) const override {
    const bool ahead = zedu::database::WaitDeadline::CurrentDeadline() > std::chrono::steady_clock::now();
    state_->mayWaitUntilLater = ahead;
    state_->ranOnLoop = !ahead;
    return std::string();
  }

 private:
  std::shared_ptr<ReaderState> state_;
};

class ReaderPlugin : public OneExecutorPlugin<ReaderExecutor, ReaderState> {
 public:
  explicit ReaderPlugin(std::shared_ptr<ReaderState> state)
      : OneExecutorPlugin("reader", "测试/读", "读", std::move(state)) {}
};

// A database reader as the real ones run: it brings data.db up to a table
// edit first (EnsureSchema) when one is to be followed, then reads. Armed,
// its next run first makes a table edit itself: one that lands between the
// choice of where the run goes and the run.
struct AligningState {
  zedu::database::testing::TempDir dir;
  std::shared_ptr<zedu::database::DB> db = zedu::database::testing::OpenDB(dir.File("data.db"));
  std::atomic<bool> editFirst{false};
  AligningState() {
    EXPECT_TRUE(db->EnsureTable("t"));
    EXPECT_TRUE(db->EnsureSchema());
  }
};

class AligningReader : public testing::NopExecutor, public fcc::DatabaseUser {
 public:
  explicit AligningReader(std::shared_ptr<AligningState> state) : NopExecutor(fcc::Process), state_(std::move(state)) {}
  bool MustConverge() const override { return state_->db->AlignedRevision() != state_->db->Revision(); }
  platform::Result<std::string> Execute(fcc::ExecutionContext&) const override {
    if (state_->editFirst.exchange(false)) {
      zedu::database::FieldInfo note;
      note.Name = note.StructField = "note";
      note.ValueType = datacontract::FieldType_String;
      TRY(state_->db->EnsureFieldEx("t", note));
    }
    if (MustConverge()) TRY(state_->db->EnsureSchema());
    TRY(state_->db->Query("SELECT count(*) FROM t"));
    return std::string();
  }

 private:
  std::shared_ptr<AligningState> state_;
};

class AligningPlugin : public OneExecutorPlugin<AligningReader, AligningState> {
 public:
  explicit AligningPlugin(std::shared_ptr<AligningState> state)
      : OneExecutorPlugin("aligning", "测试/对齐", "对齐", std::move(state)) {}
};

// The application "shop", published and running: "echo" (start -> end),
// "slow" (start -> gate -> end), "look" (start -> reader -> end) and "align"
// (start -> aligning reader -> end); the
// application "draft" in design with its echo "d"; a component plug-in with
// an API.
struct Fixture {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<ReaderState> reader = std::make_shared<ReaderState>();
  std::shared_ptr<AligningState> aligning = std::make_shared<AligningState>();
  std::shared_ptr<FakeAPI> componentAPI = std::make_shared<FakeAPI>();
  Core c = Core::Make(true, {std::make_shared<GatePlugin>(gate), std::make_shared<ReaderPlugin>(reader),
                             std::make_shared<AligningPlugin>(aligning),
                             std::make_shared<FakeComponentPlugin>("fakecomp", 20001, componentAPI),
                             std::make_shared<plugin::frameplugin::frame::framePlugin>()});
  std::string shopID = c.NewApplication("shop");
  std::string echoID = c.NewEchoHandler(shopID, "echo");
  std::string slowID = Gated(shopID, "slow");
  std::string lookID = Gated(shopID, "look", false, "reader");
  std::string alignID = Gated(shopID, "align", false, "aligning");
  std::string draftID = c.NewApplication("draft");
  std::string draftEchoID = c.NewEchoHandler(draftID, "d");

  Fixture() { c.PublishAndStart(shopID); }

  // A handler start -> gate (or another plug-in's node) -> end, with its row
  // and stored chart.
  std::string Gated(const std::string& appID, const std::string& nameEN, bool internal = false,
                    const std::string& pluginName = "gate") {
    const std::string id = c.NewEchoHandler(appID, nameEN, internal);
    const HandlerPtr h = c.app->GetHandler(id);
    h->Chart->Start()->Disconnect();
    auto node = h->Chart->Start()->AddNext(pluginName + "-" + nameEN, "闸");
    EXPECT_TRUE(node);
    node->ConnectTo(h->Chart->End()->ID());
    EXPECT_TRUE(node->CreateExecutor(pluginName));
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


// A request reaching a running endpoint while the removal of its handler
// waits for the handler's runs is left for a worker, which takes the lock
// for it; when the removal has gone first, the request finds no endpoint and
// is answered as one that came after (the removal cleared the flow's
// executors: a saver run on it answered 500 "Saver 未初始化").
TEST(RunsWithoutLock, ARequestQueuedBehindTheRemovalOfItsHandlerFindsNoEndpoint) {
  Fixture f;
  ReleaseAtEnd release{*f.gate};
  f.gate->Arm();
  std::thread runner([&] { EXPECT_EQ(f.c.Serve("POST", "/shop/slow", "{}").status, 200); });
  f.gate->WaitInside(1);
  const HandlerPtr slow = f.c.app->GetHandler(f.slowID);
  std::thread deleter([&] {
    auto r = Call(f.c, "handler/delete", fmt::format(R"({{"handlerID":"{}"}})", f.slowID));
    EXPECT_EQ(r.status, 200) << r.body;
  });
  ASSERT_TRUE(test_support::WaitUntil([&] { return slow->drainWaiters.load() > 0; }));
  platform::Request req;
  req.method = "POST";
  ASSERT_TRUE(platform::SetRequestTarget(req, "/shop/slow"));
  req.body = "{}";
  platform::Response resp;
  req.on_event_loop = true;
  f.c.root(req, resp);
  req.on_event_loop = false;
  auto work = std::exchange(resp.deferred, nullptr);
  ASSERT_TRUE(work);
  f.gate->Release();
  runner.join();
  deleter.join();
  ASSERT_FALSE(f.c.app->GetHandler(f.slowID));
  // The worker comes to it only now.
  work(req, resp);
  EXPECT_EQ(resp.status, 404) << resp.body;
}


// A second request on a session whose step runs without the lock waits for
// that step holding no lock. Were it to hold the lock shared while it waits
// (as a run of a chart an edit waits for does), an edit would wait for it,
// the step could not pin the flow it calls next, and every request would
// wait for good.
TEST(RunsWithoutLock, ARequestWaitingForItsSessionHoldsNoLock) {
  Fixture f;
  ReleaseAtEnd release{*f.gate};
  const std::string inner = f.c.NewEchoHandler(f.draftID, "inner", true);
  const std::string caller = f.Gated(f.draftID, "caller");  // start -> gate -> call inner -> end
  const HandlerPtr h = f.c.app->GetHandler(caller);
  auto out = Call(f.c, "dc/add-subdefinor",
                  fmt::format(R"({{"handlerID":"{}","parentPath":"data","name":"out","definorType":"object",)"
                              R"("inputType":2,"executorID":"setup","dcfieldholderKey":"out"}})",
                              caller));
  ASSERT_EQ(out.status, 200) << out.body;
  {
    App::WriteLock lock(*f.c.app);
    auto gate = std::dynamic_pointer_cast<flowchart::flowchart::ProcessNode>(h->Chart->GetNode("gate-caller"));
    ASSERT_TRUE(gate);
    gate->Disconnect();
    auto call = gate->AddInternalCall("call-inner", "调用");
    ASSERT_TRUE(call);
    call->ConnectTo(h->Chart->End()->ID());
    ASSERT_TRUE(call->CreateExecutor("callsubflowexecutorplugin"));
    f.c.app->RegisterExecutorID(caller, call->ID());
    auto executor = std::dynamic_pointer_cast<flowchart::flowchartexecutors::callsubflowexecutor::CallSubFlowExecutor>(
        call->GetExecutor());
    ASSERT_TRUE(executor);
    flowchart::flowchartexecutors::callsubflowexecutor::NodeCall target;
    target.TargetHandlerID = inner;
    target.Input.Mode = "whole";
    target.Input.SourcePath = "data";
    target.Output.ContainerPath = "data.out";
    ASSERT_TRUE(executor->SetCalls({target}));
  }
  auto init = Call(f.c, "/frame/api/runtime/step/init", fmt::format(R"({{"handlerID":"{}","inputJSON":"{{}}"}})", caller));
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string session = fmt::format(R"({{"sessionID":"{}"}})", Member(init, "sessionID"));
  // A step request looks its session up three times: to choose its lane, to
  // find the chart, and just before it waits for the session.
  std::atomic<int> lookups{0};
  f.c.app->StepSessionMgr()->TEST_SetClock([&] {
    ++lookups;
    return std::chrono::steady_clock::now();
  });

  f.gate->Arm();
  std::thread first([&] {
    auto all = Call(f.c, "/frame/api/runtime/step/complete", session);
    EXPECT_EQ(all.status, 200) << all.body;
    EXPECT_NE(all.body.find(R"("nodeId":"call-inner","nodeLabel":"调用","nodeKind":"InternalCall","status":"success")"),
              std::string::npos)
        << all.body;
  });
  f.gate->WaitInside(1);
  // An edit of the chart waits for its runs: new ones keep the lock.
  h->drainWaiters.fetch_add(1);
  const int before = lookups.load();
  std::thread second([&] { EXPECT_EQ(Call(f.c, "/frame/api/runtime/step/next", session).status, 200); });
  ASSERT_TRUE(test_support::WaitUntil([&] { return lookups.load() >= before + 3; }));
  // Another edit takes the lock meanwhile.
  std::atomic<bool> edited{false};
  std::thread other([&] {
    EXPECT_EQ(Call(f.c, "node/update-label", f.Label(f.draftEchoID)).status, 200);
    edited = true;
  });
  ASSERT_TRUE(test_support::WaitUntil([&] { return edited.load(); }));
  f.gate->Release();
  first.join();
  h->drainWaiters.fetch_sub(1);
  second.join();
  other.join();
  f.c.app->StepSessionMgr()->TEST_SetClock({});
}

// A run whose chart uses the database while a table edit is still to be
// followed may wait for the writer: it leaves the event loop for a worker,
// where its bound is ahead of it; otherwise it runs where it arrived, with
// a bound that has passed (nothing it does may wait there).
// Serves POST `path` {} as the server does, first on an event-loop thread;
// whether the run left the loop. The reply must be 200.
bool ServeOnLoop(Fixture& f, const char* path) {
  platform::Request req;
  req.method = "POST";
  EXPECT_TRUE(platform::SetRequestTarget(req, path));
  req.body = "{}";
  req.on_event_loop = true;
  platform::Response resp;
  f.c.root(req, resp);
  const bool left = bool(resp.deferred);
  req.on_event_loop = false;
  if (auto work = std::exchange(resp.deferred, nullptr)) work(req, resp);
  EXPECT_EQ(resp.status, 200) << resp.body;
  return left;
}

TEST(RunsWithoutLock, ARunWithATableEditToFollowLeavesTheLoop) {
  Fixture f;
  const auto serve = [&](const char* path) { return ServeOnLoop(f, path); };
  EXPECT_FALSE(serve("/shop/look"));
  EXPECT_TRUE(f.reader->ranOnLoop.load());
  f.reader->mustConverge = true;
  EXPECT_TRUE(serve("/shop/look"));
  EXPECT_TRUE(f.reader->mayWaitUntilLater.load());
  EXPECT_FALSE(serve("/shop/echo"));
  f.reader->mustConverge = false;
  EXPECT_FALSE(serve("/shop/look"));
}

// A table edit that lands after a run was sent to the loop (the file was up
// to the model then) and before its node runs: the run reads the file as it
// stands and answers, rather than a busy it never met; the edit is followed
// by the next run, which leaves the loop for it.
TEST(RunsWithoutLock, ARunOnTheLoopReadsTheFileAsItStandsWhenAnEditLandsMeanwhile) {
  Fixture f;
  const auto serve = [&] { return ServeOnLoop(f, "/shop/align"); };
  const auto& db = f.aligning->db;
  f.aligning->editFirst = true;
  EXPECT_FALSE(serve());  // ran on the loop, the edit made inside it
  EXPECT_NE(db->AlignedRevision(), db->Revision());
  EXPECT_TRUE(serve());  // the edit to follow sends the next run to a worker, which follows it
  EXPECT_EQ(db->AlignedRevision(), db->Revision());
  EXPECT_FALSE(serve());
}

// The table manager: an edit brings data.db along before it answers, and its
// reads take no lock of the App (they answer while a design change holds
// the design lock) and keep the cached run plans.
TEST(RunsWithoutLock, TableEditsConvergeAtOnceAndTheirReadsTakeNoLock) {
  const zedu::database::testing::TempDir folder;
  auto dudoda = std::make_shared<plugin::dbexecutorplugin::dbexec::dudodaPlugin>(folder.path());
  Core c = Core::Make(true, plugin::server::CompiledInPlugins(dudoda));
  const std::string api = "/frame/_plugins/dudoda/api/";
  ASSERT_EQ(Call(c, api + "table/create", R"({"table_name":"orders"})").status, 200);
  auto added = Call(c, api + "table/addfield", R"({"table_name":"orders","field_name":"note","field_type":2})");
  ASSERT_EQ(added.status, 200) << added.body;
  const auto db = dudoda->DB();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->AlignedRevision(), db->Revision());
  auto columns = db->Query("SELECT name FROM pragma_table_info('orders')");
  ASSERT_TRUE(columns);
  EXPECT_EQ(columns->rows.size(), 2u);  // id, note: in the file already

  const App::DesignLock design(*c.app);
  const uint64_t generation = c.app->designGeneration();
  platform::Request req;
  req.method = "GET";
  ASSERT_TRUE(platform::SetRequestTarget(req, api + "tables"));
  platform::Response resp;
  test_support::ServeAsServer(c.root, req, resp);
  EXPECT_EQ(resp.status, 200) << resp.body;
  EXPECT_NE(resp.body.find("orders"), std::string::npos);
  auto fields = Call(c, api + "table/fields", R"({"table_name":"orders"})");
  EXPECT_EQ(fields.status, 200) << fields.body;
  EXPECT_EQ(c.app->designGeneration(), generation);
}

// An edit that its route refuses anyway (a published application's chart)
// is answered at once, though a run of that chart is in flight: it does not
// wait for the run first.
TEST(RunsWithoutLock, ARefusedEditDoesNotWaitForRuns) {
  Fixture f;
  ReleaseAtEnd release{*f.gate};
  f.gate->Arm();
  std::thread runner([&] { EXPECT_EQ(f.c.Serve("POST", "/shop/slow", "{}").status, 200); });
  f.gate->WaitInside(1);
  const std::string named = fmt::format(R"({{"handlerID":"{}","executorID":"__start__","dcfieldholderKey":"k"}})", f.slowID);
  for (const auto& [route, body] : {std::pair{std::string("node/update-label"), f.Label(f.slowID)},
                                    std::pair{std::string("dc/begin-session"), named}}) {
    SCOPED_TRACE(route);
    ExpectJSONError(Call(f.c, route, body), 409, "应用已发布，不能修改流程图");
  }
  EXPECT_EQ(f.c.app->GetHandler(f.slowID)->drainWaiters.load(), 0);
  f.gate->Release();
  runner.join();
}

// A design request waits for the design lock, and for the runs of the chart
// it names, only until its bound: then it answers 503 with Retry-After, and
// its route has not run.
TEST(RunsWithoutLock, DesignWaitsEndAtTheRequestsBound) {
  Fixture f;
  ReleaseAtEnd release{*f.gate};
  std::atomic<int> ran{0};
  const platform::Handler route = [&](platform::Request&, platform::Response&) { ++ran; };
  const auto call = [&](const platform::Handler& h, const std::string& body) {
    platform::Request req;
    req.method = "POST";
    req.body = body;
    platform::Response resp;
    const zedu::database::WaitDeadline passed(std::chrono::steady_clock::now());
    h(req, resp);
    EXPECT_EQ(resp.status, 503) << resp.body;
    EXPECT_EQ(resp.headers.Get("Retry-After"), "1");
  };
  const std::string names = fmt::format(R"({{"handlerID":"{}"}})", f.draftEchoID);

  // Another design change holds the design lock.
  {
    const App::DesignLock design(*f.c.app);
    std::thread other([&] {
      call(withWriteLock(*f.c.app, route), names);
      call(withDesignLock(*f.c.app, route), "{}");
    });
    other.join();
  }

  // A run of the named chart goes on (a step held at the gate).
  const std::string stepped = f.Gated(f.draftID, "stepped");
  auto init = Call(f.c, "/frame/api/runtime/step/init", fmt::format(R"({{"handlerID":"{}","inputJSON":"{{}}"}})", stepped));
  ASSERT_EQ(init.status, 200) << init.body;
  f.gate->Arm();
  std::thread stepper([&] {
    Call(f.c, "/frame/api/runtime/step/next", fmt::format(R"({{"sessionID":"{}"}})", Member(init, "sessionID")));
  });
  f.gate->WaitInside(1);
  call(withWriteLock(*f.c.app, route), fmt::format(R"({{"handlerID":"{}"}})", stepped));
  EXPECT_EQ(f.c.app->GetHandler(stepped)->drainWaiters.load(), 0);
  f.gate->Release();
  stepper.join();
  EXPECT_EQ(ran.load(), 0);
}

// A published application's chart is not edited: every route that edits a
// handler's chart, core route or plug-in API, refuses it before anything
// changes (409), and its endpoint answers as before; reads answer.
TEST(PublishedChart, EveryEditRouteRefusesItAndReadsAnswer) {
  const zedu::database::testing::TempDir folder;
  auto dudoda = std::make_shared<plugin::dbexecutorplugin::dbexec::dudodaPlugin>(folder.path());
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
