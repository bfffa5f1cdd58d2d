// The chart, executor, node-editing and data-contract routes of the flowchart
// editor: main paths, every error of each route as case tables, the reply
// bytes the console reads, and the chart stored after each saved edit.
#include <span>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_plugins.h"
#include "flowchart/flowchart/flow_chart.h"
#include "plugin/frameplugin/frame/frame_plugin.h"
#include "route_client.h"

namespace core {
namespace {

using testing::Call;
using testing::Core;
using testing::ExpectJSON;
using testing::ExpectJSONError;
using testing::ExpectPlainError;
using testing::FakeComponentPlugin;
using testing::FakePluginBase;
using testing::Member;
using testing::NopExecutor;
namespace fcc = flowchart::flowchartcontract;

// A process-node plug-in whose executor does nothing.
class NopProcessPlugin : public FakePluginBase<plugincontract::NodeExecutorPlugin> {
 public:
  explicit NopProcessPlugin(std::string name) : FakePluginBase(std::move(name), nullptr) {}
  plugincontract::PluginKind PluginKind() const override { return plugincontract::NodeExecutor; }
  std::string Category() const override { return "测试/" + Name(); }
  std::string DisplayName() const override { return "空操作 " + Name(); }
  // The node kind decides where the plug-in can be used: chart/getexecutors lists it for
  // "Process", and node/create-executor accepts it on a process node.
  fcc::NodeKind NodeKind() const override { return fcc::Process; }
  platform::Result<std::shared_ptr<fcc::Executor>> Create(const platform::MapPtr&,
                                                          std::shared_ptr<fcc::NodeBackend>) override {
    // The configuration and the node back-end are ignored, and each call returns a new executor,
    // so nodes do not share one.
    return std::make_shared<NopExecutor>(fcc::Process);
  }
  platform::Result<std::shared_ptr<fcc::Executor>> NewDefault(std::shared_ptr<fcc::NodeBackend>) override {
    return std::make_shared<NopExecutor>(fcc::Process);
  }
};

// One core with one application and one handler, whose ID goes into the request bodies. Each test
// builds its own, so edits do not carry over. Most tests edit through the routes, then compare the
// live chart from chart() with the database row from stored().
struct ChartFixture {
  Core c;
  std::string appID, hID;

  explicit ChartFixture(PluginList more = {}) {
    // Registered as "nopb" before "nopa" on purpose for the tests: the list of executors is
    // expected in the order of the names, which this order of registration would not give by
    // itself.
    more.push_back(std::make_shared<NopProcessPlugin>("nopb"));
    more.push_back(std::make_shared<NopProcessPlugin>("nopa"));
    more.push_back(std::make_shared<plugin::frameplugin::frame::framePlugin>());
    c = Core::Make(true, std::move(more));
    // The application comes first because the handler is created under its ID.
    appID = c.NewApplication("shop");
    hID = c.NewEchoHandler(appID, "order");
  }
  // The body {"handlerID": ..., <members>}.
  std::string body(const std::string& members = "") const {
    // The members are pasted in as raw text, without braces of their own: "nodeId":"x" gives
    // {"handlerID":"<hID>","nodeId":"x"}. Being raw, they may hold wrong types or repeat a key,
    // which the error tables use.
    return members.empty() ? fmt::format(R"({{"handlerID":"{}"}})", hID)
                           : fmt::format(R"({{"handlerID":"{}",{}}})", hID, members);
  }
  platform::Response call(const std::string& route, const std::string& members = "") {
    return Call(c, route, body(members));
  }
  // Looked up again on each call, so the test sees the chart that the handler holds at that
  // moment.
  FlowChartPtr chart() const { return c.app->GetHandler(hID)->Chart; }
  std::string stored() {
    // Reads the column straight from the database, so it shows what was really written and not
    // what the core has in memory.
    auto row = c.db->QueryRow("SELECT chart_data FROM handler_info WHERE id = ?", {hID});
    EXPECT_TRUE(row);
    return row->values[0].as_string();
  }
  // Adds a node through the route; its ID.
  std::string add(const std::string& source, const std::string& kind, const std::string& conditionID = "") {
    // The condition ID is sent even when it is empty. It matters when the source is a condition
    // node, where it names the branch that the new node goes on.
    auto r = call("node/add", fmt::format(R"("sourceNodeId":"{}","nodeKind":"{}","conditionId":"{}")", source, kind,
                                          conditionID));
    // The body is printed on failure because it holds the route's error text.
    EXPECT_EQ(r.status, 200) << r.body;
    return Member(r, "nodeId");
  }
};

TEST(ChartRoutes, ChartJSONBytes) {
  ChartFixture f;
  const std::string p = f.add("__start__", "Process");
  // Set on the chart directly, not through node/update-meta. The key dc_sessions must not appear
  // in the reply: only x and y are expected in the node's meta. The whole number stays 10 and the
  // fraction stays 2.5.
  f.chart()->SetNodeMetaData(p, {{"x", 10}, {"y", 2.5}, {"dc_sessions", platform::Value::NewMap()}});
  // Adding p after the start put it between start and end, so the start points to p and p to
  // __end__. The node p has no executor, so its pluginName is left out and its execName is empty.
  // The placeholder {0} stands for p in both places.
  ExpectJSON(f.call("chart/chartjson"),
             fmt::format(R"({{"name":"order中文","description":"","dataContract":{{"name":"data","kind":"object",)"
                         R"("registrations":[{{"dcfieldholderKey":"system","executorId":"system","inputType":2}}]}},)"
                         R"("nodes":[{{"id":"__start__","label":"开始","execName":"__start__","nodeKind":"Start",)"
                         R"("pluginName":"webapistartexecutorplugin","pluginDisplayMode":"sidebar",)"
                         R"("nextNode":{{"targetNodeId":"{0}"}}}},)"
                         R"({{"id":"__end__","label":"结束","execName":"webapiendexecutorplugin","nodeKind":"End",)"
                         R"("pluginName":"webapiendexecutorplugin","pluginDisplayMode":"sidebar",)"
                         R"("execConfig":{{"outputPath":"data"}}}},)"
                         R"({{"id":"{0}","label":"执行","execName":"","nodeKind":"Process","pluginDisplayMode":"sidebar",)"
                         R"("nextNode":{{"targetNodeId":"__end__"}},"meta":{{"x":10,"y":2.5}}}}]}})",
                         p));
}

TEST(ChartRoutes, ReadRoutes) {
  ChartFixture f;
  const std::string p = f.add("__start__", "Process");
  struct Case {
    const char* route;
    std::string body;
    int status;
    std::string want;  // the plain error, or the JSON reply
  };
  // The cases show rules that are easy to break. The node kind is matched by exact case, so
  // "process" finds nothing and gives an empty list, not an error. chart/components does not read
  // its body, and with no component plug-in it answers null, not []. For node/validate-executor, a
  // body that cannot be read comes before an unknown handler, then an unknown node, then a node
  // without an executor.
  const Case cases[] = {
      {"chart/chartjson", "", 400, "请求格式错误"},
      {"chart/chartjson", R"({"handlerID":"nope"})", 404, "Handler 不存在"},
      {"chart/validate-flow", f.body(), 200, R"({"status":"ok"})"},
      {"chart/getnodeinfo", f.body(R"("nodeId":"nope")"), 404, "节点不存在"},
      {"chart/getnodeinfo", f.body(fmt::format(R"("nodeId":"{}")", p)), 200,
       fmt::format(R"({{"hasExecutor":false,"nodeId":"{}","nodeKind":"Process"}})", p)},
      {"chart/getnodeinfo", f.body(R"("nodeId":"__start__")"), 200,
       R"({"displayMode":"sidebar","hasExecutor":true,"hasSpa":true,"nodeId":"__start__","nodeKind":"Start",)"
       R"("pluginName":"webapistartexecutorplugin"})"},
      {"chart/getexecutors", f.body(R"("nodeKind":"process")"), 200, "[]"},
      {"chart/getexecutors", f.body(R"("nodeKind":"Process")"), 200,
       R"([{"pluginName":"nopa","displayName":"空操作 nopa","nodeKind":"Process","displayMode":"modal","hasSpa":false,)"
       R"("iconPath":""},{"pluginName":"nopb","displayName":"空操作 nopb","nodeKind":"Process","displayMode":"modal",)"
       R"("hasSpa":false,"iconPath":""}])"},
      {"chart/getexecutors", R"({"handlerID":"nope","nodeKind":"Process"})", 404, "Handler 不存在"},
      {"chart/components", "not json", 200, "null"},
      {"node/validate-executor", "", 400, "请求格式错误"},
      {"node/validate-executor", R"({"handlerID":"nope"})", 404, "Handler 不存在"},
      {"node/validate-executor", f.body(R"("nodeId":"nope")"), 404, "节点不存在"},
      {"node/validate-executor", f.body(fmt::format(R"("nodeId":"{}")", p)), 400, "节点未设置执行器"},
      {"node/validate-executor", f.body(R"("nodeId":"__end__")"), 200, R"({"status":"ok"})"},
  };
  for (const Case& k : cases) {
    // Several cases share a route, so a failure message needs the body as well to tell them apart.
    SCOPED_TRACE(std::string(k.route) + " " + k.body);
    auto r = Call(f.c, k.route, k.body);
    if (k.status == 200) {
      // Replies come in three forms: JSON on success, a JSON error from node/validate-executor,
      // and a plain text error from the other routes.
      ExpectJSON(r, k.want);
    } else if (std::string(k.route) == "node/validate-executor") {
      ExpectJSONError(r, k.status, k.want);
    } else {
      ExpectPlainError(r, k.status, k.want);
    }
  }
  // A start that leads nowhere fails the connectivity check.
  ExpectJSON(f.call("node/disconnect", R"("nodeId":"__start__")"), R"({"status":"ok"})");
  // The flow passed this check in the table above, so the cut link is what makes it fail now. Only
  // the status and the content type are compared, not the wording.
  auto broken = f.call("chart/validate-flow");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

// A component whose page tree holds only the given files.
class PagedComponent : public FakeComponentPlugin {
 public:
  // The files are not copied: the span points to the caller's array, which must outlive the
  // plug-in. The two arrays below have static storage, so they do.
  PagedComponent(std::string name, int id, std::span<const platform::EmbeddedFile> files)
      : FakeComponentPlugin(std::move(name), id), files_(files) {}
  platform::Result<std::optional<platform::EmbeddedDir>> SPAFS() const override {
    // The result can be an error, a success without pages, or a success with pages; the explicit
    // optional selects the last. A plain FakeComponentPlugin is reported with hasSpa false.
    return std::optional<platform::EmbeddedDir>(platform::EmbeddedDir(files_));
  }

 private:
  std::span<const platform::EmbeddedFile> files_;
};

// A page tree with app.js is reported as a module, so both hasSpa and hasModule are true.
constexpr platform::EmbeddedFile kModulePage[] = {{"app.js", "export function mount() {}", ""}};
// A tree with only index.html still counts as pages, so hasSpa is true, but hasModule is false.
constexpr platform::EmbeddedFile kStaticPage[] = {{"index.html", "<p>static</p>", ""}};

TEST(ChartRoutes, ComponentsSortedWithWellKnownNames) {
  // The IDs are given as 3, 2, 7, 8 so that the ascending order in the reply has to come from
  // sorting.
  ChartFixture f({std::make_shared<FakeComponentPlugin>("typeconv", 3), std::make_shared<FakeComponentPlugin>("db", 2),
                  std::make_shared<PagedComponent>("mod", 7, kModulePage),
                  std::make_shared<PagedComponent>("static", 8, kStaticPage)});
  // ID 2 has a well-known name and label. The others get names made from the number, as 3 gives
  // Component_3, and the plug-in's own name appears only in pluginName.
  ExpectJSON(Call(f.c, "chart/components", ""),
             R"([{"id":2,"name":"WellKnownDB","label":"数据库","pluginName":"db","kind":"Component",)"
             R"("displayMode":"modal","hasSpa":false,"hasModule":false,"iconPath":""},)"
             R"({"id":3,"name":"Component_3","label":"组件 3","pluginName":"typeconv","kind":"Component",)"
             R"("displayMode":"modal","hasSpa":false,"hasModule":false,"iconPath":""},)"
             R"({"id":7,"name":"Component_7","label":"组件 7","pluginName":"mod","kind":"Component",)"
             R"("displayMode":"modal","hasSpa":true,"hasModule":true,"iconPath":""},)"
             R"({"id":8,"name":"Component_8","label":"组件 8","pluginName":"static","kind":"Component",)"
             R"("displayMode":"modal","hasSpa":true,"hasModule":false,"iconPath":""}])");
}

TEST(ChartRoutes, CreateAndClearExecutor) {
  ChartFixture f;
  const std::string p = f.add("__start__", "Process");
  const std::string node = fmt::format(R"("nodeId":"{}")", p);
  // The plug-in "nopa" exists, so the unknown node is the only thing that can be refused here.
  ExpectPlainError(f.call("node/create-executor", R"("nodeId":"nope","pluginName":"nopa")"), 404, "节点不存在");
  // An end-node plug-in does not fit a process node. The refusal comes from the chart as a 500,
  // and only the route's prefix is compared because the rest is the chart's own wording.
  auto wrongKind = f.call("node/create-executor", node + R"(,"pluginName":"webapiendexecutorplugin")");
  EXPECT_EQ(wrongKind.status, 500);
  EXPECT_TRUE(wrongKind.body.starts_with("创建执行器失败：")) << wrongKind.body;
  auto unknown = f.call("node/create-executor", node + R"(,"pluginName":"nope")");
  EXPECT_TRUE(unknown.body.starts_with("创建执行器失败：")) << unknown.body;

  // Taken after the refusals and just before the edit that succeeds, so the comparison below shows
  // that this edit caused a write.
  const std::string before = f.stored();
  ExpectJSON(f.call("node/create-executor", node + R"(,"pluginName":"nopa")"), R"({"status":"ok"})");
  EXPECT_EQ(f.chart()->GetNode(p)->GetPluginName(), "nopa");
  // The executor is found by the ID of its node, and the index must lead from there to the
  // handler.
  EXPECT_EQ(f.c.app->GetHandlerIDByExecutorID(p), f.hID);
  EXPECT_NE(f.stored(), before);
  // Being different from before is not enough; the row must equal the live chart's JSON exactly.
  EXPECT_EQ(f.stored(), *f.chart()->MarshalJSON());
  ExpectJSON(f.call("node/validate-executor", node), R"({"status":"ok"})");

  ExpectJSON(f.call("node/clear-executor", node), R"({"status":"ok"})");
  // Checked on the live chart, and then the row is compared again, since clearing is an edit that
  // has to be saved too.
  EXPECT_FALSE(f.chart()->GetNode(p)->GetExecutor());
  EXPECT_EQ(f.stored(), *f.chart()->MarshalJSON());

  // A condition node whose branch leads to a node other than End keeps its
  // executor state.
  const std::string cond = f.add("__start__", "Condition");
  ExpectJSON(f.call("condition/_test/add", fmt::format(R"("nodeId":"{}","conditionId":"c1")", cond)), R"({"status":"ok"})");
  // The branch c1 must lead to a node other than End for the refusal below, so a process node is
  // put on it.
  f.add(cond, "Process", "c1");
  auto refused = f.call("node/clear-executor", fmt::format(R"("nodeId":"{}")", cond));
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(refused.body.starts_with("清除执行器失败：")) << refused.body;
}

TEST(NodeRoutes, ErrorsAndRefusals) {
  ChartFixture f;
  const std::string p = f.add("__start__", "Process");
  const std::string cond = f.add(p, "Condition");
  // Taken after the two nodes were added, so it already holds them. No case below may change it.
  const std::string before = f.stored();
  struct Case {
    const char* route;
    std::string members;
    int status;
    std::string want;  // whole message, or its beginning for the chart's own refusals (500)
  };
  // The chart is start -> p -> cond, and many refusals depend on that. Connecting the start to End
  // is refused here, where it already leads to p; in RefusedEditLeavesTheStoredChart, where it
  // leads to End, the same request goes through. The order of the checks shows too: a missing
  // condition ID gives 400 even though the node "nope" does not exist, and 404 appears only once
  // an ID is sent. For deletion an empty ID means the default condition.
  const Case cases[] = {
      {"node/add", R"("sourceNodeId":"nope","nodeKind":"Process")", 404, "源节点不存在"},
      {"node/add", R"("sourceNodeId":"__start__","nodeKind":"Start")", 400, "不支持的节点类型"},
      {"node/add", R"("sourceNodeId":"__start__","nodeKind":"process")", 400, "不支持的节点类型"},
      {"node/add", R"("sourceNodeId":"__end__","nodeKind":"Process")", 400, "不支持的源节点类型"},
      {"node/add", fmt::format(R"("sourceNodeId":"{}","nodeKind":"Process","conditionId":"nope")", cond), 500,
       "创建节点失败："},
      {"node/delete", R"("nodeId":"nope")", 404, "节点不存在"},
      {"node/delete", R"("nodeId":"__start__")", 400, "不支持的节点类型"},
      {"node/delete", R"("nodeId":"__end__")", 400, "不支持的节点类型"},
      {"node/connect", R"("sourceNodeId":"nope","targetNodeId":"__end__")", 404, "源节点不存在"},
      {"node/connect", fmt::format(R"("sourceNodeId":"{}","targetNodeId":"__start__")", p), 400, "不能连接到开始节点"},
      {"node/connect", R"("sourceNodeId":"__end__","targetNodeId":"__end__")", 400, "不支持的源节点类型"},
      {"node/connect", R"("sourceNodeId":"__start__","targetNodeId":"__end__")", 500, "连线失败："},
      {"node/connect", fmt::format(R"("sourceNodeId":"{}","targetNodeId":"nope")", cond), 500, "连线失败："},
      {"node/disconnect", R"("nodeId":"nope")", 404, "节点不存在"},
      {"node/disconnect", R"("nodeId":"__end__")", 400, "不支持的节点类型"},
      {"node/update-label", R"("nodeId":"nope","label":"x")", 404, "节点不存在"},
      {"node/update-meta", fmt::format(R"("nodeId":"{}","meta":"abc")", p), 400, "请求格式错误"},
      {"node/update-meta", fmt::format(R"("nodeId":"{}","meta":[1,2])", p), 400, "请求格式错误"},
      {"node/update-meta", fmt::format(R"("nodeId":"{}","meta":1)", p), 400, "请求格式错误"},
      {"condition/_test/add", R"("nodeId":"nope")", 400, "条件 ID 不能为空"},
      {"condition/_test/delete", R"("nodeId":"nope")", 400, "默认条件不能删除"},
      {"condition/_test/add", R"("nodeId":"nope","conditionId":"c")", 404, "节点不存在"},
      {"condition/_test/add", fmt::format(R"("nodeId":"{}","conditionId":"c")", p), 400, "非条件节点"},
      {"condition/_test/delete", fmt::format(R"("nodeId":"{}","conditionId":"c")", p), 400, "非条件节点"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.route) + " " + k.members);
    auto r = f.call(k.route, k.members);
    // A 500 carries the chart's own wording after the route's prefix, so only the beginning is
    // compared. The other errors are compared whole.
    if (k.status == 500) {
      EXPECT_EQ(r.status, 500);
      EXPECT_TRUE(r.body.starts_with(k.want)) << r.body;
      EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    } else {
      ExpectPlainError(r, k.status, k.want);
    }
  }
  // Every editing route must refuse a broken body and an unknown handler in the same way.
  for (const char* route : {"node/add", "node/delete", "node/connect", "node/disconnect", "node/update-label",
                            "node/update-meta", "condition/_test/add", "condition/_test/delete"}) {
    SCOPED_TRACE(route);
    ExpectPlainError(Call(f.c, route, "{"), 400, "请求格式错误");
    // The condition ID is included so that the condition routes cannot stop at their check for an
    // empty one; the unknown handler is left as the only reason to refuse.
    ExpectPlainError(Call(f.c, route, R"({"handlerID":"nope","conditionId":"c"})"), 404, "Handler 不存在");
  }
  EXPECT_EQ(f.stored(), before);  // no refused edit was stored
}

TEST(NodeRoutes, EditsAreStored) {
  ChartFixture f;
  // Uses call and not add, because the whole reply is compared below and not only the ID.
  auto added = f.call("node/add", R"("sourceNodeId":"__start__","nodeKind":"Process")");
  ASSERT_EQ(added.status, 200);
  const std::string p = Member(added, "nodeId");
  EXPECT_EQ(p.size(), 36u);
  EXPECT_EQ(added.body, fmt::format("{{\"nodeId\":\"{}\",\"status\":\"ok\"}}\n", p));
  auto start = std::dynamic_pointer_cast<flowchart::flowchart::StartNode>(f.chart()->Start());
  // The new node was inserted after the start, so the start must now lead to it. The ASSERT stops
  // the test here if it does not, as later steps build on this chain.
  ASSERT_EQ(start->Next()->ID(), p);
  EXPECT_EQ(f.chart()->GetNode(p)->Label(), "执行");
  EXPECT_EQ(f.stored(), *f.chart()->MarshalJSON());

  // A condition node after the process node takes its successor (End) as
  // its default branch.
  const std::string cond = f.add(p, "Condition");
  // The cast is needed to reach NextNodes, which gives the branches of a condition node.
  auto condition = std::dynamic_pointer_cast<flowchart::flowchart::ConditionNode>(f.chart()->GetNode(cond));
  ASSERT_EQ(condition->NextNodes().size(), 1u);
  // The branch refers to its target through a weak pointer, so it has to be locked before use.
  EXPECT_EQ(condition->NextNodes()[0].Node.lock()->ID(), "__end__");
  EXPECT_EQ(condition->Label(), "条件");

  // An internal-call node comes with the built-in executor and an index entry.
  const std::string call = f.add("__start__", "InternalCall");
  EXPECT_EQ(f.chart()->GetNode(call)->Label(), "内部调用");
  // No node/create-executor request was made for this node, so the index entry must come from
  // node/add itself.
  EXPECT_EQ(f.c.app->GetHandlerIDByExecutorID(call), f.hID);
  auto info = f.call("chart/getnodeinfo", fmt::format(R"("nodeId":"{}")", call));
  // Only this member is searched for, because the rest of the reply is covered in ReadRoutes.
  EXPECT_NE(info.body.find(R"("hasExecutor":true)"), std::string::npos) << info.body;

  // Branches by hand: a connected one cannot go until it is cut.
  const std::string condNode = fmt::format(R"("nodeId":"{}")", cond);
  ExpectJSON(f.call("condition/_test/add", condNode + R"(,"conditionId":"c1")"), R"({"status":"ok"})");
  // The same ID a second time is refused and not ignored, unlike a field that is added twice with
  // the same type to the data contract.
  auto dup = f.call("condition/_test/add", condNode + R"(,"conditionId":"c1")");
  EXPECT_EQ(dup.status, 500);
  EXPECT_TRUE(dup.body.starts_with("添加条件失败：")) << dup.body;
  const std::string onBranch = f.add(cond, "Process", "c1");
  // The node on the new branch is linked to End by hand, through node/connect, which gives that
  // route a case that succeeds.
  ExpectJSON(f.call("node/connect", fmt::format(R"("sourceNodeId":"{}","targetNodeId":"__end__")", onBranch)),
             R"({"status":"ok"})");
  // The branch c1 still leads to the process node, so it cannot be removed. The same request
  // succeeds a few lines below, after the link has been cut.
  auto connected = f.call("condition/_test/delete", condNode + R"(,"conditionId":"c1")");
  EXPECT_EQ(connected.status, 500);
  EXPECT_TRUE(connected.body.starts_with("删除条件失败：")) << connected.body;
  // A branch that the node does not have is answered with ok, not with an error. The cut that
  // counts is the next one, for c1.
  ExpectJSON(f.call("node/disconnect", condNode + R"(,"conditionId":"nope")"), R"({"status":"ok"})");
  ExpectJSON(f.call("node/disconnect", condNode + R"(,"conditionId":"c1")"), R"({"status":"ok"})");
  ExpectJSON(f.call("condition/_test/delete", condNode + R"(,"conditionId":"c1")"), R"({"status":"ok"})");
  // Deleting an unknown condition is accepted as well, so a repeated delete does not fail.
  ExpectJSON(f.call("condition/_test/delete", condNode + R"(,"conditionId":"unknown")"), R"({"status":"ok"})");

  // Labels (not the end node's) and layout metadata.
  ExpectJSON(f.call("node/update-label", fmt::format(R"("nodeId":"{}","label":"算")", p)), R"({"status":"ok"})");
  // The request is answered with ok but has no effect: the end node's label is checked below and
  // is still the original one.
  ExpectJSON(f.call("node/update-label", R"("nodeId":"__end__","label":"x")"), R"({"status":"ok"})");
  EXPECT_EQ(f.chart()->GetNode(p)->Label(), "算");
  EXPECT_EQ(f.chart()->End()->Label(), "结束");
  ExpectJSON(f.call("node/update-meta", fmt::format(R"("nodeId":"{}","meta":{{"x":1,"y":[2]}})", p)), R"({"status":"ok"})");
  // Metadata for an unknown node is accepted, whereas node/update-label answers 404 for the same
  // node ID.
  ExpectJSON(f.call("node/update-meta", R"("nodeId":"nope","meta":{"x":1})"), R"({"status":"ok"})");
  // Metadata is merged by key at the top level: after {"x":1,"y":[2]}, sending {"y":3} keeps x and
  // replaces the whole of y, which gives {"x":1,"y":3}.
  ExpectJSON(f.call("node/update-meta", fmt::format(R"("nodeId":"{}","meta":{{"y":3}})", p)), R"({"status":"ok"})");
  auto meta = f.chart()->GetNodeMetaData(p);
  // The pointer is dereferenced for the JSON text below, so a missing entry has to stop the test
  // here.
  ASSERT_TRUE(meta);
  EXPECT_EQ(platform::ToJson(platform::Value(meta)), R"({"x":1,"y":3})");

  // Deleting relinks the parents to the successor.
  ExpectJSON(f.call("node/delete", fmt::format(R"("nodeId":"{}")", onBranch)), R"({"status":"ok"})");
  // The chain was start -> call -> p. Without the call node, the start must lead to p again.
  ExpectJSON(f.call("node/delete", fmt::format(R"("nodeId":"{}")", call)), R"({"status":"ok"})");
  EXPECT_EQ(start->Next()->ID(), p);
  // The node must be gone from the chart's lookup as well, not only unlinked from the chain.
  EXPECT_FALSE(f.chart()->GetNode(call));
  EXPECT_EQ(f.stored(), *f.chart()->MarshalJSON());
}

// A refused edit changes neither the chart nor what its endpoint answers:
// the refusal stays visible to the designer until the next edit, and runs
// go on as before.
TEST(NodeRoutes, RefusedEditLeavesTheStoredChart) {
  ChartFixture f;
  // Taken before any edit, so it is the row as the handler's creation left it.
  const std::string stored = f.stored();
  struct Case {
    const char* route;
    const char* members;
    std::string refusal;  // the reply
    std::string sticky;   // the beginning of what the designer's check shows
  };
  // The designer's check shows the chart's message without the route's prefix, which is why the
  // two texts are given separately. The second case names a plug-in that is not registered.
  const Case cases[] = {
      {"node/connect", R"("sourceNodeId":"__start__","targetNodeId":"nope")", "连线失败：目标节点 \"nope\" 不存在",
       "目标节点 \"nope\" 不存在"},
      {"node/create-executor", R"("nodeId":"__start__","pluginName":"nope")", "创建执行器失败：", "创建执行器 \"nope\" 失败"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.route);
    auto refused = f.call(k.route, k.members);
    EXPECT_EQ(refused.status, 500);
    EXPECT_TRUE(refused.body.starts_with(k.refusal)) << refused.body;
    // The same check that the designer uses now reports the refusal, although the refused edit was
    // not stored.
    auto check = f.call("chart/validate-flow");
    EXPECT_EQ(check.status, 400);
    EXPECT_TRUE(check.body.starts_with(k.sticky)) << check.body;
  }
  // Compared after both refusals, so neither of them may have reached the database.
  EXPECT_EQ(f.stored(), stored);
  // The next edit that goes through ends the refusal for the designer too.
  ExpectJSON(f.call("node/connect", R"("sourceNodeId":"__start__","targetNodeId":"__end__")"), R"({"status":"ok"})");
  // Nothing in the chart had to be repaired: the successful edit alone is enough to clear the
  // message.
  ExpectJSON(f.call("chart/validate-flow"), R"({"status":"ok"})");
}

// The save wrapper stores the chart of the handler the route edited,
// whatever the letter case of the key naming it; two spellings are refused.
TEST(SaveWrapper, HandlerIDInAnySpelling) {
  ChartFixture f;
  const std::string p = f.add("__start__", "Process");
  // The key is spelled HandlerID here and HANDLERID in the next request. The second one goes to a
  // data-contract route, so the rule is tested on two groups of routes.
  auto label = Call(f.c, "node/update-label", fmt::format(R"({{"HandlerID":"{}","nodeId":"{}","label":"算"}})", f.hID, p));
  ExpectJSON(label, R"({"status":"ok"})");
  auto field = Call(f.c, "dc/add-field",
                    fmt::format(R"({{"HANDLERID":"{}","parentPath":"data","fieldName":"n","fieldType":3}})", f.hID));
  ExpectJSON(field, R"({"path":"data.n","status":"ok"})");
  // An edit that the route made but the wrapper failed to save would leave the row behind the live
  // chart.
  EXPECT_EQ(f.stored(), *f.chart()->MarshalJSON());
  // Equality alone would also hold if the label had reached neither side, so the new label is
  // looked for in the row itself.
  EXPECT_NE(f.stored().find("算"), std::string::npos);

  const std::string stored = f.stored();
  // Both spellings carry the same ID, so there is no conflict between the values; the repeated key
  // itself is the reason for the refusal.
  auto twice = Call(f.c, "node/update-label",
                    fmt::format(R"({{"handlerID":"{0}","handlerid":"{0}","nodeId":"{1}","label":"x"}})", f.hID, p));
  EXPECT_EQ(twice.status, 400) << twice.body;
  // The error is JSON, while this route's own answer to a malformed body is plain text, as
  // ErrorsAndRefusals shows.
  EXPECT_TRUE(Member(twice, "error").starts_with("请求格式错误")) << twice.body;
  // The label from the first request must still be there: the refusal has to come before the edit,
  // not after it.
  EXPECT_EQ(f.chart()->GetNode(p)->Label(), "算");
  EXPECT_EQ(f.stored(), stored);
}

TEST(DataContractRoutes, TreeAndEdits) {
  ChartFixture f;
  // A new contract has no fields below its root, and the tree is then [] and not null.
  ExpectJSON(f.call("dc/tree"), R"({"tree":[]})");
  // The field b is added before a, so that the tree below can show that its entries are ordered by
  // key.
  ExpectJSON(f.call("dc/add-field", R"("parentPath":"data","fieldName":"b","fieldType":2)"),
             R"({"path":"data.b","status":"ok"})");
  ExpectJSON(f.call("dc/add-subdefinor", R"("parentPath":"data","name":"a","definorType":"object","inputType":1,)"
                                         R"("executorID":"__start__","dcfieldholderKey":"k")"),
             R"({"path":"data.a","status":"ok"})");
  ExpectJSON(f.call("dc/add-field", R"("parentPath":"data.a","fieldName":"x","fieldType":3)"),
             R"({"path":"data.a.x","status":"ok"})");
  ExpectJSON(f.call("dc/add-subdefinor", R"("parentPath":"data","name":"list","definorType":"array","inputType":1,)"
                                         R"("executorID":"__start__","dcfieldholderKey":"k")"),
             R"({"path":"data.list","status":"ok"})");
  // The order is a, b, list, not the order of adding. The object has type 0 and the array type 1.
  // Both have isLeaf false, and the empty array has no children member at all.
  ExpectJSON(f.call("dc/tree"),
             R"({"tree":[{"key":"a","label":"a","type":0,"children":[{"key":"x","label":"x","type":3,"isLeaf":true,)"
             R"("path":"data.a.x"}],"isLeaf":false,"path":"data.a"},{"key":"b","label":"b","type":2,"isLeaf":true,)"
             R"("path":"data.b"},{"key":"list","label":"list","type":1,"isLeaf":false,"path":"data.list"}]})");
  EXPECT_EQ(f.stored(), *f.chart()->MarshalJSON());
  // Adding a field that exists with the same type is not an error. The table below sends the same
  // name with type 6 and is refused, since string and bool differ.
  ExpectJSON(f.call("dc/add-field", R"("parentPath":"data","fieldName":"b","fieldType":2)"),
             R"({"path":"data.b","status":"ok"})");

  struct Case {
    const char* route;
    std::string members;
    int status;
    std::string want;  // whole message, or its beginning for 500
    bool json;
  };
  // body() already puts in a valid handlerID, so the first case sends that key twice, the second
  // time as a number. The flag at the end tells the form of the error: dc/tree and dc/add-field
  // answer in plain text, the other routes in JSON. The case with "Array" shows that definorType
  // is matched by exact case. Deleting "data" is refused because that path has no parent.
  const Case cases[] = {
      {"dc/tree", R"("handlerID":1)", 400, "请求格式错误", false},
      {"dc/add-field", R"("parentPath":"data","fieldType":2)", 400, "字段名不能为空", false},
      {"dc/add-field", R"("parentPath":"data.nope","fieldName":"x","fieldType":2)", 400, "父路径 \"data.nope\" 无效: ", false},
      {"dc/add-field", R"("parentPath":"data","fieldName":"z","fieldType":0)", 400, "添加字段失败: 添加的参数类型应该是已知的", false},
      {"dc/add-field", R"("parentPath":"data","fieldName":"b","fieldType":6)", 400,
       "添加字段失败: 字段 data.b 已经存在，类型为 string，与要创建的类型 bool 不一致，添加出错", false},
      {"dc/add-field", R"("parentPath":"data","fieldName":"c.d","fieldType":2)", 400, "字段名 \"c.d\" 不能包含 .", false},
      {"dc/add-field", R"("parentPath":"data","fieldName":".","fieldType":2)", 400, "字段名 \".\" 不能包含 .", false},
      {"dc/add-field", R"("parentPath":"data","fieldName":"z","fieldType":99)", 400, "不支持的字段类型 99", false},
      {"dc/add-field", R"("parentPath":"data","fieldName":"z","fieldType":8)", 400, "不支持的字段类型 8", false},
      {"dc/add-field", R"("parentPath":"data","fieldName":"z","fieldType":-1)", 400, "不支持的字段类型 -1", false},
      {"dc/add-field", R"("parentPath":"data","fieldName":"a","fieldType":2)", 400, "添加字段失败: ", false},
      {"dc/add-subdefinor", R"("parentPath":"data","executorID":"e","dcfieldholderKey":"k","definorType":"array")", 400,
       "路径名不能为空", true},
      {"dc/add-subdefinor", R"("parentPath":"data","name":"x.y","executorID":"e","dcfieldholderKey":"k","definorType":"object")",
       400, "路径名 \"x.y\" 不能包含 .", true},
      {"dc/add-subdefinor", R"("parentPath":"data","name":"n","dcfieldholderKey":"k","definorType":"array")", 400,
       "executorID 和 dcfieldholderKey 不能为空", true},
      {"dc/add-subdefinor", R"("parentPath":"data","name":"n","executorID":"e","dcfieldholderKey":"k","definorType":"Array")",
       400, "不支持的 definorType: Array", true},
      {"dc/add-subdefinor", R"("parentPath":"nope","name":"n","executorID":"e","dcfieldholderKey":"k","definorType":"array")",
       400, "父路径 \"nope\" 无效: ", true},
      {"dc/add-subdefinor", R"("parentPath":"data","name":"a","executorID":"e","dcfieldholderKey":"k","definorType":"array")",
       400, "新建子路径失败: ", true},
      {"dc/delete-node", R"("path":"data.a","executorID":"e")", 400, "path/executorID/dcfieldholderKey 不能为空", true},
      {"dc/delete-node", R"("path":"data","executorID":"e","dcfieldholderKey":"k")", 400, "路径格式无效", true},
      {"dc/delete-node", R"("path":"nope.a","executorID":"e","dcfieldholderKey":"k")", 400, "父路径 \"nope\" 无效: ", true},
      {"dc/begin-session", R"("executorID":"e")", 400, "executorID 和 dcfieldholderKey 不能为空", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.route) + " " + k.members);
    auto r = f.call(k.route, k.members);
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), k.json ? "application/json; charset=utf-8" : "text/plain; charset=utf-8");
    const std::string message = k.json ? Member(r, "error") : r.body;
    EXPECT_TRUE(message.starts_with(k.want)) << r.body;
    // A message that ends in a colon and a space is followed by details from the contract, so only
    // its beginning was compared above. The others must match to the end. Plain errors carry a
    // trailing newline, and the JSON member does not.
    if (k.status == 400 && !k.want.ends_with(": ")) {
      EXPECT_EQ(message, k.want + (k.json ? "" : "\n"));
    }
  }
  for (const char* route : {"dc/tree", "dc/add-field"}) {
    // The field name is sent so that the check for an empty name in dc/add-field cannot answer
    // before the handler is looked up.
    ExpectPlainError(Call(f.c, route, R"({"handlerID":"nope","fieldName":"x"})"), 404, "Handler 不存在");
  }
  for (const char* route : {"dc/add-subdefinor", "dc/delete-node", "dc/begin-session", "dc/commit-session",
                            "dc/cancel-session"}) {
    // One body holds every field that any of the five routes requires, so the unknown handler is
    // the only thing left to refuse.
    ExpectJSONError(Call(f.c, route,
                         R"({"handlerID":"nope","name":"n","path":"data.a","executorID":"e","dcfieldholderKey":"k",)"
                         R"("definorType":"array"})"),
                    404, "Handler 不存在");
    ExpectJSONError(Call(f.c, route, ""), 400, "请求格式错误");
  }

  // One holder's use goes; a node left without users goes with it.
  ExpectJSON(f.call("dc/delete-node", R"("path":"data.list","executorID":"__start__","dcfieldholderKey":"k")"),
             R"({"status":"ok"})");
  // The array had a single user, __start__ with key k, so removing that use must remove the node
  // from the tree.
  auto tree = f.call("dc/tree");
  EXPECT_EQ(tree.body.find("data.list"), std::string::npos) << tree.body;
}

TEST(DataContractRoutes, EditingSessions) {
  ChartFixture f;
  // One holder serves the whole test. The text is pasted into bodies both for the holder and for
  // the session.
  const std::string keys = R"("executorID":"__start__","dcfieldholderKey":"k")";
  // The request names two pairs: executorID with dcfieldholderKey is the user of the new
  // container, and the session_ members name the editing session that records it. The last part of
  // the test gives them different values.
  auto sub = [&](const std::string& parent, const std::string& name) {
    return f.call("dc/add-subdefinor", fmt::format(R"("parentPath":"{}","name":"{}","definorType":"object","inputType":1,)"
                                                   R"({},"session_executorID":"__start__","session_holderKey":"k")",
                                                   parent, name, keys));
  };
  auto has = [&](const std::string& path) {
    // The closing quote is part of the search text, so looking for data.a is not satisfied by
    // data.a.b.
    return f.call("dc/tree").body.find("\"path\":\"" + path + "\"") != std::string::npos;
  };
  // Without an open session nothing is recorded, and commit changes nothing.
  ExpectJSON(sub("data", "kept"), R"({"path":"data.kept","status":"ok"})");
  ExpectJSON(f.call("dc/commit-session", keys + R"(,"finalPath":"data")"), R"({"status":"ok"})");
  EXPECT_TRUE(has("data.kept"));

  ExpectJSON(f.call("dc/begin-session", keys), R"({"status":"ok"})");
  // Two nested containers are created in one session, so that the commit below has one to keep and
  // one to drop.
  ExpectJSON(sub("data", "a"), R"({"path":"data.a","status":"ok"})");
  ExpectJSON(sub("data.a", "b"), R"({"path":"data.a.b","status":"ok"})");
  ExpectJSON(f.call("dc/commit-session", keys + R"(,"finalPath":"data.a")"), R"({"status":"ok"})");
  EXPECT_TRUE(has("data.a"));
  // The commit keeps the container named by finalPath and removes the other one that the session
  // created. Here data.a stays and data.a.b goes, although it lies below the path that is kept.
  EXPECT_FALSE(has("data.a.b"));

  ExpectJSON(f.call("dc/begin-session", keys), R"({"status":"ok"})");
  ExpectJSON(sub("data", "c"), R"({"path":"data.c","status":"ok"})");
  ExpectJSON(f.call("dc/cancel-session", keys), R"({"status":"ok"})");
  // A cancel keeps nothing that the session created, while data.a from the committed session is
  // not part of it.
  EXPECT_FALSE(has("data.c"));
  // Cancelling again finds no open session and still answers ok.
  ExpectJSON(f.call("dc/cancel-session", keys), R"({"status":"ok"})");

  // A session for a node the chart does not have keeps nothing.
  ExpectJSON(f.call("dc/begin-session", R"("executorID":"nope","dcfieldholderKey":"k")"), R"({"status":"ok"})");
  // The holder is the existing start node, and only the session names the unknown node, so the
  // container itself is created as usual.
  ExpectJSON(f.call("dc/add-subdefinor", fmt::format(R"("parentPath":"data","name":"d","definorType":"object","inputType":1,)"
                                                     R"({},"session_executorID":"nope","session_holderKey":"k")",
                                                     keys)),
             R"({"path":"data.d","status":"ok"})");
  ExpectJSON(f.call("dc/cancel-session", R"("executorID":"nope","dcfieldholderKey":"k")"), R"({"status":"ok"})");
  // If the session had been kept, the cancel would have removed data.d, as it did with data.c
  // above.
  EXPECT_TRUE(has("data.d"));
}

}  // namespace
}  // namespace core
