// The step-run routes: the manifest, the execution plan, a session run step
// by step and to its end, failing nodes, a runtime that is not ready, and a
// session dropped for idleness.
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/router_setup.h"
#include "fake_plugins.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchart/step_session.h"
#include "plugin/frameplugin/frame/frame_plugin.h"
#include "route_client.h"

namespace core {
namespace {

using testing::Call;
using testing::Core;
using testing::ExpectJSON;
using testing::ExpectJSONError;
using testing::FakePluginBase;
using testing::Member;
namespace fcc = flowchart::flowchartcontract;

// Execute fails with a fixed text, and RunStepByStep searches the failed step's reply for that
// text, so the two have to change together.
class FailingExecutor : public testing::NopExecutor {
 public:
  FailingExecutor() : NopExecutor(fcc::Process) {}
  platform::Result<std::string> Execute(fcc::ExecutionContext&) const override { return platform::Errorf("坏了"); }
};

// A process-node plug-in whose executor fails every run.
class FailingPlugin : public FakePluginBase<plugincontract::NodeExecutorPlugin> {
 public:
  // The first argument is the name a request gives as pluginName to node/create-executor, as
  // RunStepByStep does.
  FailingPlugin() : FakePluginBase("failer", nullptr) {}
  plugincontract::PluginKind PluginKind() const override { return plugincontract::NodeExecutor; }
  std::string Category() const override { return "测试"; }
  std::string DisplayName() const override { return "失败"; }
  fcc::NodeKind NodeKind() const override { return fcc::Process; }
  platform::Result<std::shared_ptr<fcc::Executor>> Create(const platform::MapPtr&, std::shared_ptr<fcc::NodeBackend>) override {
    return std::make_shared<FailingExecutor>();
  }
  // Gives the same executor as Create, so the node fails whichever of the two the core calls.
  platform::Result<std::shared_ptr<fcc::Executor>> NewDefault(std::shared_ptr<fcc::NodeBackend>) override {
    return std::make_shared<FailingExecutor>();
  }
};

// A process node that writes the business database as far as the core can
// tell; it writes nothing.
class WriterExecutor : public testing::NopExecutor, public fcc::DatabaseWriter {
 public:
  WriterExecutor() : NopExecutor(fcc::Process) {}
};

// Its executor differs from a plain NopExecutor just in the DatabaseWriter base, so the lane test
// below turns on the executor's type and not on a real write.
class WriterPlugin : public FakePluginBase<plugincontract::NodeExecutorPlugin> {
 public:
  WriterPlugin() : FakePluginBase("writer", nullptr) {}
  plugincontract::PluginKind PluginKind() const override { return plugincontract::NodeExecutor; }
  std::string Category() const override { return "写入测试"; }
  std::string DisplayName() const override { return "写入"; }
  fcc::NodeKind NodeKind() const override { return fcc::Process; }
  platform::Result<std::shared_ptr<fcc::Executor>> Create(const platform::MapPtr&, std::shared_ptr<fcc::NodeBackend>) override {
    return std::make_shared<WriterExecutor>();
  }
  platform::Result<std::shared_ptr<fcc::Executor>> NewDefault(std::shared_ptr<fcc::NodeBackend>) override {
    return std::make_shared<WriterExecutor>();
  }
};

// Runtime routes go to Call as full paths built on this prefix, while design routes such as
// node/add are passed in short form.
const std::string kRuntime = "/frame/api/runtime/";

// Splices `more` in as raw JSON right after the handler ID, so a non-empty value must begin with a
// comma; nothing is escaped. For example, id h with `,"nodeId":"n"` gives
// {"handlerID":"h","nodeId":"n"}. The doubled braces are fmt's way to write a literal brace.
std::string hBody(const std::string& id, const std::string& more = "") {
  return fmt::format(R"({{"handlerID":"{}"{}}})", id, more);
}
std::string sBody(const std::string& id) { return fmt::format(R"({{"sessionID":"{}"}})", id); }

struct StepFixture {
  // Must stay the first member: members are initialised in declaration order, and the initialisers
  // of appID and echoID both call into c, the second also using appID.
  Core c = Core::Make(true, {std::make_shared<FailingPlugin>(), std::make_shared<WriterPlugin>(),
                             std::make_shared<plugin::frameplugin::frame::framePlugin>()});
  std::string appID = c.NewApplication("shop");
  std::string echoID = c.NewEchoHandler(appID, "echo");

  // A handler Start -> <node of kind> -> End; the node's ID in `node`.
  std::string handlerWith(const std::string& nameEN, const std::string& kind, std::string& node) {
    const std::string id = c.NewEchoHandler(appID, nameEN);
    auto added = Call(c, "node/add", hBody(id, fmt::format(R"(,"sourceNodeId":"__start__","nodeKind":"{}")", kind)));
    // An ASSERT macro would not compile here, since it returns void from a function that returns a
    // string. After a failed add the helper therefore carries on, and the printed body explains
    // the later failures.
    EXPECT_EQ(added.status, 200) << added.body;
    node = Member(added, "nodeId");
    return id;
  }
};

TEST(StepRoutes, ManifestAndExecutionPlan) {
  StepFixture f;
  const std::string none = R"({"available":false,"buttons":[]})";
  // The manifest route answers an undecodable body and an unknown handler alike, with an empty
  // button list. The execution-plan route below turns the same two mistakes into a 400 and a 404.
  ExpectJSON(Call(f.c, "chart/runtime-manifest", "not json"), none);
  ExpectJSON(Call(f.c, "chart/runtime-manifest", hBody("nope")), none);
  ExpectJSON(Call(f.c, "chart/runtime-manifest", hBody(f.echoID)),
             R"({"available":true,"buttons":[{"key":"stepRun","label":"分步执行","endpoint":"/runtime/execution-plan"}]})");

  ExpectJSON(Call(f.c, kRuntime + "execution-plan", hBody(f.echoID)), R"({"requiredInputs":{},"templateJSON":{}})");
  ExpectJSONError(Call(f.c, kRuntime + "execution-plan", ""), 400, "请求格式错误");
  ExpectJSONError(Call(f.c, kRuntime + "execution-plan", hBody("nope")), 404, "Handler 不存在");
  std::string node;
  const std::string broken = f.handlerWith("broken", "Process", node);  // a process node without executor
  auto r = Call(f.c, kRuntime + "execution-plan", hBody(broken));
  EXPECT_EQ(r.status, 400);
  // Checks just the prefix, so the validation detail that follows it can be reworded without
  // breaking the test.
  EXPECT_TRUE(Member(r, "error").starts_with("流程图校验失败：")) << r.body;
}

TEST(StepRoutes, RunStepByStep) {
  StepFixture f;
  const std::string run = kRuntime + "step/";
  struct Case {
    const char* name;
    std::string route, body;
    int status;
    std::string error;
  };
  // The first row combines an empty input with an unknown handler: getting 400 and not 404 shows
  // that the input is checked first. The third row sends usable input with the same handler ID and
  // so reaches the 404. An unknown session is a 400, not a 404.
  const Case errors[] = {
      {"empty input before the handler", "init", hBody("nope", R"(,"inputJSON":"")"), 400, "输入数据不能为空"},
      {"undecodable", "init", "[", 400, "请求格式错误"},
      {"unknown handler", "init", hBody("nope", R"(,"inputJSON":"{}")"), 404, "Handler 不存在"},
      {"unknown session", "next", sBody("nope"), 400, "会话不存在或已过期"},
      {"unknown session to the end", "complete", sBody("nope"), 400, "会话不存在或已过期"},
      {"undecodable reset", "reset", "", 400, "请求格式错误"},
  };
  for (const Case& k : errors) {
    SCOPED_TRACE(k.name);
    ExpectJSONError(Call(f.c, run + k.route, k.body), k.status, k.error);
  }
  // Resetting a session that does not exist succeeds, unlike next and complete, so a client may
  // reset twice without an error.
  ExpectJSON(Call(f.c, run + "reset", sBody("nope")), R"({"ok":true})");

  // Start -> End finishes in the first step.
  auto echo = Call(f.c, run + "init", hBody(f.echoID, R"(,"inputJSON":"{\"a\":1}")"));
  // The ID is generated per session, so it is read from the reply and put into the expected text
  // below. The input itself is JSON inside a JSON string, hence the escaped quotes in the request.
  const std::string echoSession = Member(echo, "sessionID");
  EXPECT_EQ(echoSession.size(), 32u);
  // With no node between Start and End, init alone reports finished and endOutput. The log holds
  // just the Start entry; End gets none here.
  ExpectJSON(echo, fmt::format(R"({{"dataBoard":{{"a":1}},"endOutput":{{"a":1}},"finished":true,"logs":[{{"step":1,)"
                               R"("nodeId":"__start__","nodeLabel":"开始","nodeKind":"Start","status":"success",)"
                               R"("branchInfo":"数据已加载"}}],"sessionID":"{}"}})",
                               echoSession));

  // Start -> internal call -> End, one step at a time.
  std::string call;
  const std::string hID = f.handlerWith("stepped", "InternalCall", call);
  auto init = Call(f.c, run + "init", hBody(hID, R"(,"inputJSON":"{\"b\":\"<\"}")"));
  const std::string sid = Member(init, "sessionID");
  ExpectJSON(init, fmt::format(R"({{"dataBoard":{{"b":"\u003c"}},"finished":false,"logs":[{{"step":1,"nodeId":"__start__",)"
                               R"("nodeLabel":"开始","nodeKind":"Start","status":"success","branchInfo":"数据已加载"}}],)"
                               R"("sessionID":"{}"}})",
                               sid));
  // The call node leads straight to End, so running it already sets finished and endOutput,
  // although End has not been logged yet. A step returns its one entry as `log`, where init
  // returns an array named `logs`.
  ExpectJSON(Call(f.c, run + "next", sBody(sid)),
             fmt::format(R"({{"dataBoard":{{"b":"\u003c"}},"endOutput":{{"b":"\u003c"}},"finished":true,"log":{{"step":2,"nodeId":"{}",)"
                         R"("nodeLabel":"内部调用","nodeKind":"InternalCall","status":"success"}}}})",
                         call));
  // Another next on the finished run is still accepted and logs End as step 3, with the data board
  // and output unchanged.
  ExpectJSON(Call(f.c, run + "next", sBody(sid)),
             R"({"dataBoard":{"b":"\u003c"},"endOutput":{"b":"\u003c"},"finished":true,"log":{"step":3,"nodeId":"__end__",)"
             R"("nodeLabel":"结束","nodeKind":"End","status":"success","branchInfo":"执行完成"}})");
  // The run is already at its end, so complete has nothing left to execute; it returns the whole
  // log from step 1, which next does not.
  auto all = Call(f.c, run + "complete", sBody(sid));
  EXPECT_EQ(all.status, 200);
  EXPECT_NE(all.body.find(R"("logs":[{"step":1,)"), std::string::npos) << all.body;
  EXPECT_NE(all.body.find(R"({"step":3,"nodeId":"__end__")"), std::string::npos) << all.body;
  EXPECT_EQ(all.body.find(R"("step":4)"), std::string::npos) << all.body;  // a finished run takes no more steps
  ExpectJSON(Call(f.c, run + "reset", sBody(sid)), R"({"ok":true})");
  // After the reset the ID gets the same reply as one that never existed.
  ExpectJSONError(Call(f.c, run + "next", sBody(sid)), 400, "会话不存在或已过期");

  // A node that fails is reported in its log entry, and ends the session:
  // the next step only logs the end node.
  std::string failing;
  const std::string failID = f.handlerWith("failing", "Process", failing);
  // The node needs an executor before init can accept the chart: a process node without one fails
  // validation, as the broken handler in ManifestAndExecutionPlan shows.
  ExpectJSON(Call(f.c, "node/create-executor", hBody(failID, fmt::format(R"(,"nodeId":"{}","pluginName":"failer")", failing))),
             R"({"status":"ok"})");
  auto started = Call(f.c, run + "init", hBody(failID, R"(,"inputJSON":"{}")"));
  ASSERT_EQ(started.status, 200) << started.body;
  auto failed = Call(f.c, run + "next", sBody(Member(started, "sessionID")));
  // The request itself succeeds even though the node failed; a client has to look at the status in
  // the log entry.
  EXPECT_EQ(failed.status, 200);
  // The pattern stops at the opening quote of the error, and the next check finds the executor's
  // message anywhere in the body, so text wrapped around the message does not matter.
  EXPECT_NE(failed.body.find(R"("status":"error","error":")"), std::string::npos) << failed.body;
  EXPECT_NE(failed.body.find("坏了"), std::string::npos) << failed.body;
  // A failed run is finished but has no endOutput, which is what tells it from a run that reached
  // its end normally.
  EXPECT_EQ(failed.body.find("endOutput"), std::string::npos) << failed.body;
  EXPECT_NE(failed.body.find(R"("finished":true)"), std::string::npos) << failed.body;
  auto after = Call(f.c, run + "next", sBody(Member(started, "sessionID")));
  EXPECT_NE(after.body.find(R"("finished":true,"log":{"step":3,"nodeId":"__end__")"), std::string::npos) << after.body;
  // A session that cannot start.
  ExpectJSON(Call(f.c, "node/disconnect", hBody(failID, R"(,"nodeId":"__start__")")), R"({"status":"ok"})");
  // With __start__ disconnected, init itself is refused, so no step is needed to find out that the
  // chart cannot run.
  auto refused = Call(f.c, run + "init", hBody(failID, R"(,"inputJSON":"{}")"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(Member(refused, "error").starts_with("流程图未就绪：")) << refused.body;
}

// A step run whose chart only reads runs where it is reached (an event-loop
// thread), so that it never queues behind saves; one whose chart may write
// data.db is left to a worker of the database lane, by handler (init) and
// by session (next, complete).
TEST(StepRoutes, OnlyRunsThatMayWriteGoToTheDatabaseLane) {
  StepFixture f;
  std::string node;
  const std::string writing = f.handlerWith("writing", "Process", node);
  auto made = Call(f.c, "node/create-executor", hBody(writing, fmt::format(R"(,"nodeId":"{}","pluginName":"writer")", node)));
  ASSERT_EQ(made.status, 200) << made.body;
  ASSERT_EQ(Call(f.c, "node/connect", hBody(writing, fmt::format(R"(,"sourceNodeId":"{}","targetNodeId":"__end__")", node))).status, 200);

  // As an event-loop thread serves it: whether the handler left its work.
  const auto onLoop = [&](const std::string& route, const std::string& body) {
    platform::Request req;
    req.method = "POST";
    EXPECT_TRUE(platform::SetRequestTarget(req, kRuntime + route));
    req.body = body;
    // Makes the handler believe it is on an event-loop thread, the condition under which it may
    // hand its work back in resp.deferred instead of running it.
    req.on_event_loop = true;
    platform::Response resp;
    f.c.root(req, resp);
    const bool left = resp.deferred != nullptr;
    // The deferred work is run below in the place of a lane worker, so the flag must be off by
    // then, or the work would still see an event-loop request.
    req.on_event_loop = false;
    // Takes the work out of the response before calling it, so resp no longer holds it while the
    // work fills in that same response.
    if (auto work = std::exchange(resp.deferred, nullptr)) work(req, resp);
    EXPECT_EQ(resp.status, 200) << resp.body;
    // When nothing was left, both sides are false and the lane does not matter; when work was
    // left, the check holds only if the lane is kDatabase.
    EXPECT_EQ(left, resp.lane == platform::Response::Lane::kDatabase && left);
    return std::make_pair(left, Member(resp, "sessionID"));
  };
  // The session from each init feeds the following call, so the second decision has to come from
  // the session's chart, as that body names no handler.
  const auto [echoLeft, echoSession] = onLoop("step/init", hBody(f.echoID, R"(,"inputJSON":"{}")"));
  EXPECT_FALSE(echoLeft);
  EXPECT_FALSE(onLoop("step/complete", sBody(echoSession)).first);
  const auto [writeLeft, writeSession] = onLoop("step/init", hBody(writing, R"(,"inputJSON":"{}")"));
  EXPECT_TRUE(writeLeft);
  EXPECT_TRUE(onLoop("step/next", sBody(writeSession)).first);
}

TEST(StepRoutes, IdleSessionIsDropped) {
  StepFixture f;
  auto t = std::chrono::steady_clock::now();
  // The clock reads t by reference, so adding to t moves the session manager's time without
  // sleeping. It is installed before init so that the session's times come from it from the start.
  f.c.app->StepSessionMgr()->TEST_SetClock([&] { return t; });
  std::string call;
  const std::string hID = f.handlerWith("stepped", "InternalCall", call);
  auto init = Call(f.c, kRuntime + "step/init", hBody(hID, R"(,"inputJSON":"{}")"));
  const std::string sid = Member(init, "sessionID");
  // One second short of the timeout the session still answers. The next jump is the timeout plus
  // one second after that step, so the session has expired by then.
  t += flowchart::flowchart::kStepSessionIdleTimeout - std::chrono::seconds(1);
  EXPECT_EQ(Call(f.c, kRuntime + "step/next", sBody(sid)).status, 200);
  t += flowchart::flowchart::kStepSessionIdleTimeout + std::chrono::seconds(1);
  ExpectJSONError(Call(f.c, kRuntime + "step/next", sBody(sid)), 400, "会话不存在或已过期");
}

TEST(StepRoutes, RuntimeNotReady) {
  auto frame = std::make_shared<plugin::frameplugin::frame::framePlugin>();
  auto app = App::NewApp(nullptr, fcc::NewExecutorRegistry(), fcc::NewComponentRegistry());
  Core c;
  c.app = app;
  c.root = SetupAllRouter(*app, {frame}, frame);
  // The empty body could not be decoded either, so a 503 instead of a 400 shows that readiness is
  // checked before the body.
  for (const char* route : {"step/init", "step/next", "step/complete"}) {
    ExpectJSONError(Call(c, kRuntime + route, ""), 503, "运行时未初始化");
  }
  // Reset needs no runtime and still answers ok.
  ExpectJSON(Call(c, kRuntime + "step/reset", sBody("x")), R"({"ok":true})");
}

}  // namespace
}  // namespace core
