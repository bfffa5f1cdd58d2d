// Test organization:
//   ConditionPluginTest   initialisation; request checking; the node lookup; each
//                         route over a real chart's condition node: branches
//                         built with comparisons and read back, refusals that
//                         leave nothing behind, fields, segments, test
//                         evaluation; which replies ask for a save
#include "plugin/conditionexecutorplugin/condexec/condition_executor_plugin.h"

#include <gtest/gtest.h>

#include "flowchart/flowchart/fake_executors.h"
#include "flowchart/flowchart/flow_chart.h"
#include "platform/gofmt.h"
#include "platform/json.h"

namespace plugin::conditionexecutorplugin::condexec {
namespace {

using flowchart::flowchart::testing::FakeRegistry;

// The core's executor lookup over one chart, as handler "h1".
struct ChartBackend : fcc::ComponentBackend, plugincontract::ExecutorBackend {
  // Part of the interface that the routes tested here do not need, so it finds no owner.
  // GetConditionNodeBackend likewise returns a plain error.
  std::optional<fcc::ExecutorOwner> LookupExecutor(const std::string&) const override { return std::nullopt; }
  platform::Result<std::shared_ptr<fcc::ConditionNodeBackend>> GetConditionNodeBackend(const std::string&,
                                                                                        const std::string&) override {
    return platform::Errorf("unused");
  }
  platform::Result<std::shared_ptr<fcc::Executor>> GetExecutor(const std::string& handlerID,
                                                               const std::string& nodeID) override {
    // The checks go from handler to node to executor, because each needs the one before. Their
    // messages reach the client unchanged in a 400 reply, as the lookup cases below expect.
    if (handlerID != "h1") return platform::Errorf("Handler {} 不存在", platform::Quote(handlerID));
    auto node = chart->GetNode(nodeID);
    if (!node) return platform::Errorf("节点 {} 不存在", platform::Quote(nodeID));
    if (!node->GetExecutor()) return platform::Errorf("节点 {} 未设置执行器", platform::Quote(nodeID));
    return node->GetExecutor();
  }
  // Set at the end of SetUp and released in TearDown; GetExecutor dereferences it for handler
  // "h1", so it must be set by then.
  std::shared_ptr<flowchart::flowchart::FlowChart> chart;
};

// The parts of a response that the tests compare, copied out so that they outlive the response
// object.
struct Reply {
  int status;
  std::string body;
  // The X-Persist header, by which a route asks the core to save; the tests expect it empty for
  // reads and refusals.
  std::string persist;
};

// Calls the plug-in's handler directly, with no server and no core in between, over a chart that
// has one condition node "c". That leaves the X-Persist header visible to the tests.
class ConditionPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin_ = std::make_shared<conditionExecutorPlugin>();
    // Must come before CreateExecutor("conditionexecutor") below, which finds the plug-in through
    // this registry by its name.
    ASSERT_TRUE(fakes_.registry->Register(plugin_, plugin_->Name()));
    auto chart = fakes_.NewChart();
    ASSERT_TRUE(chart->End()->CreateExecutor("end"));
    auto c = chart->Start()->AddCondition("c", "判断");
    // Gives the node its default entry, so it has one next node from the start, and /Branches
    // lists an entry with an empty label before any branch is added.
    c->ConnectDefaultTo("__end__");
    ASSERT_TRUE(c->CreateExecutor("conditionexecutor"));
    auto root = chart->DataContract()->ParamDefinor();
    // This makes the first registration of "age". The rollback test relies on it when it expects
    // exactly one registration after a refused request.
    ASSERT_TRUE(root.AddParam("o", "o", "age", datacontract::FieldType_Int, datacontract::ParamInputType_UserInput));
    ASSERT_TRUE(root.AddParam("o", "o", "name", datacontract::FieldType_String, datacontract::ParamInputType_UserInput));
    backend_->chart = chart;
  }
  // The plug-in keeps the back-end, which keeps the chart, whose registry
  // keeps the plug-in.
  void TearDown() override { backend_->chart.reset(); }

  // Sends one request through the plug-in's handler. The back-end is handed over on the first call
  // that allows it, so a test can pass init = false before that to see how an uninitialised
  // plug-in replies.
  Reply Call(std::string_view path, std::string body, bool init = true) {
    if (init && !inited_) {
      EXPECT_TRUE(plugin_->DesInit(backend_));
      inited_ = true;
    }
    // The handler is made once and kept. It may be made before DesInit has run and must still work
    // afterwards, so it has to look for the back-end at each request and not when it is created.
    if (!api_) api_ = plugin_->APIHandler();
    platform::Request req;
    req.method = "PUT";  // any method
    req.path = std::string(path);
    req.body = std::move(body);
    platform::Response resp;
    api_(req, resp);
    // The plain-text 404 reply is left out, since it does not carry the JSON content type.
    if (resp.status != 404) {
      EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json; charset=utf-8");
    }
    return {resp.status, resp.body, std::string(resp.headers.Get("X-Persist"))};
  }

  // The comma is added only when there is something after it: Node() gives
  // {"handlerID":"h1","nodeId":"c"}, and Node(R"("index":1)") gives the same with ,"index":1
  // before the closing brace.
  std::string Node(std::string_view extra = "") {
    return std::string(R"({"handlerID":"h1","nodeId":"c")") + (extra.empty() ? "" : ",") + std::string(extra) + "}";
  }

  FakeRegistry fakes_;
  std::shared_ptr<conditionExecutorPlugin> plugin_;
  std::shared_ptr<ChartBackend> backend_ = std::make_shared<ChartBackend>();
  platform::Handler api_;
  // Keeps DesInit to one call per test, since each test gets its own fixture object.
  bool inited_ = false;
};

// The value of X-Persist expected after a successful change to the chart.
constexpr const char* kSaved = R"({"saveflowchart":true})";

TEST_F(ConditionPluginTest, InitialisationAndFactory) {
  EXPECT_TRUE(plugin_->RunInit(nullptr));
  EXPECT_TRUE(plugin_->DesInit(nullptr));  // nothing kept, no failure
  ASSERT_EQ(NewPlugins().size(), 1u);
  EXPECT_EQ(NewPlugins()[0]->Name(), "conditionexecutor");
}

TEST_F(ConditionPluginTest, RequestChecksAndLookup) {
  // Has to be the first call in this test: the next one initialises the plug-in, and the fixture
  // has no way back.
  EXPECT_EQ(Call("/ConditionIDs", Node(), false).body,
            "{\"error\":\"框架上下文未初始化，无法获取条件节点 backend\"}\n");
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    int status;
    const char* reply;
  };
  // Some rows hold two mistakes to fix the order of the checks: with an unknown handler and an
  // empty label, the label is reported. An index of 1.5 is refused, not cut to 1. The default
  // entry shows up in /Branches but not in /ConditionIDs, since it has no ID.
  const Case cases[] = {
      {"empty body", "/ConditionIDs", "", 400, R"({"error":"无效的请求 JSON"})"},
      {"not an object", "/Branches", "[1]", 400, R"({"error":"无效的请求 JSON"})"},
      {"index as text", "/SegmentRemove", Node(R"("index":"1")"), 400, R"({"error":"无效的请求 JSON"})"},
      {"index not whole", "/SegmentRemove", Node(R"("index":1.5)"), 400, R"({"error":"无效的请求 JSON"})"},
      {"data not an object", "/Evaluate", R"({"root":{},"data":[1]})", 400, R"({"error":"无效的请求 JSON"})"},
      {"label before lookup", "/AddCondition", R"({"handlerID":"nope","label":""})", 400,
       R"({"error":"分支 label 不能为空"})"},
      {"unknown handler", "/ConditionIDs", R"({"handlerID":"nope","nodeId":"c"})", 400,
       R"({"error":"Handler \"nope\" 不存在"})"},
      {"node of another kind", "/AddCondition", R"({"handlerID":"h1","nodeId":"__end__","label":"a"})", 400,
       R"({"error":"节点 \"__end__\" 未使用条件执行器"})"},
      {"node without executor", "/Branches", R"({"handlerID":"h1","nodeId":"__start__"})", 400,
       R"({"error":"节点 \"__start__\" 未设置执行器"})"},
      {"no branches yet", "/ConditionIDs", Node(), 200, R"({"ids":[]})"},
      {"default entry only", "/Branches", Node(), 200,
       R"({"branches":[{"label":"","root":{"type":"group","logic":"and","children":[]}}]})"},
      {"unknown path", "/Nope", Node(), 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, std::string(c.reply) + "\n");
    // Holds for the successful rows as well: reading IDs or branches must not ask for a save.
    EXPECT_EQ(r.persist, "");
  }
}

TEST_F(ConditionPluginTest, BuildBranchesAndReadThemBack) {
  // The child of type "mystery" is dropped without a warning, which is why two children are
  // expected when the branch is read back.
  auto r = Call("/AddCondition", Node(R"("label":"adult","root":{"type":"group","logic":"or","children":[
      {"type":"f2v","field":"data.age","op":"≥","value":18},
      {"type":"group","conn":"or","children":[{"type":"f2f","left":"data.name","op":"=","right":"data.name"}]},
      {"type":"mystery"}]})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\",\"warnings\":null}\n");
  EXPECT_EQ(r.persist, kSaved);
  // An empty root group is accepted: the branch is added and the problem is reported as a warning,
  // not as an error.
  r = Call("/AddCondition", Node(R"("label":"all","root":{"type":"group","logic":"and","children":[]})"));
  EXPECT_EQ(r.body, "{\"status\":\"ok\",\"warnings\":[\"条件组不能为空\"]}\n");
  EXPECT_EQ(Call("/AddCondition", Node(R"("label":"bare")")).status, 200);  // no root: an empty branch
  // The label doubles as the condition ID, so a second "all" is refused, and the list below still
  // has it once.
  EXPECT_EQ(Call("/AddCondition", Node(R"("label":"all")")).body, "{\"error\":\"条件 ID \\\"all\\\" 重复\"}\n");
  EXPECT_EQ(Call("/ConditionIDs", Node()).body, "{\"ids\":[\"adult\",\"all\",\"bare\"]}\n");

  auto branches = platform::ParseJson(Call("/Branches", Node()).body);
  ASSERT_TRUE(branches);
  // This and the references below point into the parsed reply, so branches must stay alive and
  // unchanged while they are used.
  const auto& list = *branches->as_map()->at("branches").as_list();
  // The default entry comes first, followed by the three added branches, so "adult" is at index 1.
  ASSERT_EQ(list.size(), 4u);
  const auto& adult = *list[1].as_map();
  EXPECT_EQ(adult.at("label").as_string(), "adult");
  const auto& root = *adult.at("root").as_map();
  EXPECT_EQ(root.at("logic").as_string(), "and");  // the page's logic is not taken
  const auto& children = *root.at("children").as_list();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(platform::ToJson(children[0]),
            R"({"conn":"and","field":"data.age","fieldType":"int","op":"≥","type":"f2v","value":18})");
  EXPECT_EQ(children[1].as_map()->at("conn").as_string(), "or");
  EXPECT_EQ(root.at("fieldRefCount").as_map()->at("data.age").ToDouble(), 1);

  // Segments of the nested group; the page keeps "groupid" to go down and
  // "parentGroupid" to come back.
  auto top = platform::ParseJson(Call("/GetGroup", Node(R"("branchLabel":"adult","groupid":"")")).body);
  const std::string rootKey = top->as_map()->at("groupid").as_string();
  EXPECT_EQ(top->as_map()->at("parentGroupid").as_string(), "");
  EXPECT_EQ(top->as_map()->at("status").as_string(), "ok");
  // The key that /Branches calls dcfieldholderKey is the same one that the group routes accept as
  // groupid.
  const std::string innerKey = children[1].as_map()->at("dcfieldholderKey").as_string();
  auto inner = platform::ParseJson(Call("/GetGroup", Node(R"("branchLabel":"adult","groupid":")" + innerKey + "\"")).body);
  EXPECT_EQ(inner->as_map()->at("parentGroupid").as_string(), rootKey);

  struct Step {
    const char* path;
    std::string extra;
    const char* reply;  // "" for {"status":"ok"}
  };
  // The steps share one chart and must run in this order. The new f2v lands at index 1, behind the
  // f2f already in the inner group, and the next four steps edit it there. The last three are
  // refused: "all" has no segment 0, segment 1 of the root is a group and takes no value, and
  // "nope" does not exist.
  const Step steps[] = {
      {"/SegmentAdd", R"("branchLabel":"adult","groupid":")" + innerKey + R"(","type":"f2v","index":-1)",
       R"({"groupid":"","status":"ok"})"},
      {"/SegmentSetField", R"("branchLabel":"adult","groupid":")" + innerKey + R"(","index":1,"fieldPath":"data.age")", ""},
      {"/SegmentSetOp", R"("branchLabel":"adult","groupid":")" + innerKey + R"(","index":1,"op":"<")", ""},
      {"/SegmentSetValue", R"("branchLabel":"adult","groupid":")" + innerKey + R"(","index":1,"value":65)", ""},
      {"/SegmentToggleConn", R"("branchLabel":"adult","groupid":")" + innerKey + R"(","index":1)", ""},
      {"/SegmentRemove", R"("branchLabel":"all","groupid":"","index":0)", R"({"error":"条件段索引 0 越界"})"},
      {"/SegmentSetValue", R"("branchLabel":"adult","index":1,"value":1)", R"({"error":"条件段 1 不是 f2v 类型，不能设值"})"},
      {"/SegmentAdd", R"("branchLabel":"nope","type":"f2v")", R"({"error":"分支 \"nope\" 不存在"})"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.path) + " " + s.extra);
    auto reply = Call(s.path, Node(s.extra));
    // Status and header follow from the expected text: a reply with "error" must be a 400 that
    // asks for no save, and the others a 200 that does.
    const bool ok = std::string_view(s.reply).find("error") == std::string_view::npos;
    EXPECT_EQ(reply.body, std::string(s.reply[0] ? s.reply : R"({"status":"ok"})") + "\n");
    EXPECT_EQ(reply.status, ok ? 200 : 400);
    EXPECT_EQ(reply.persist, ok ? kSaved : "");
  }
  // Reads the group again, because the earlier result is a parsed copy that the steps did not
  // touch.
  inner = platform::ParseJson(Call("/GetGroup", Node(R"("branchLabel":"adult","groupid":")" + innerKey + "\"")).body);
  // One toggle has left "conn" at "or". The type stays empty, as /SegmentSetField was given a path
  // only.
  EXPECT_EQ(platform::ToJson(inner->as_map()->at("children").as_list()->at(1)),
            R"({"conn":"or","field":"data.age","fieldType":"","op":"\u003c","type":"f2v","value":65})");

  // The first removal changes the chart and asks for a save; the second no longer finds the branch
  // and reports an error.
  EXPECT_EQ(Call("/RemoveCondition", Node(R"("label":"bare")")).persist, kSaved);
  EXPECT_EQ(Call("/RemoveCondition", Node(R"("label":"bare")")).body, "{\"error\":\"分支 \\\"bare\\\" 不存在\"}\n");
}

TEST_F(ConditionPluginTest, RefusedComparisonLeavesNoBranch) {
  // The second comparison reads a field the contract lacks: 400 with the
  // builder's error, and neither the branch, its condition ID nor the first
  // comparison's registration stays.
  auto r = Call("/AddCondition", Node(R"("label":"x","root":{"type":"group","children":[
      {"type":"f2v","field":"data.age","op":"=","value":1},
      {"type":"f2v","field":"data.missing","op":"=","value":1}]})"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"获取字段 \\\"missing\\\" 失败：字段 missing 不存在\"}\n");
  EXPECT_EQ(r.persist, "");
  EXPECT_EQ(Call("/ConditionIDs", Node()).body, "{\"ids\":[]}\n");
  auto age = backend_->chart->DataContract()->ParamDefinor().GetParam("age");
  // The one left is the registration from SetUp. A second would mean that the first comparison,
  // valid by itself, was not undone when the next one failed.
  EXPECT_EQ((*age)->Registrations().size(), 1u);
  auto c = std::dynamic_pointer_cast<flowchart::flowchart::ConditionNode>(backend_->chart->GetNode("c"));
  EXPECT_EQ(c->NextNodes().size(), 1u);  // the default entry only
  // A nested group validates its comparisons.
  r = Call("/AddCondition", Node(R"("label":"x","root":{"type":"group","children":[
      {"type":"group","children":[{"type":"f2v","field":"data.name","op":">","value":1}]}]})"));
  // ">" does not apply to the string field "name". The comparison sits one level down, so the
  // check has to descend into groups, and the error again cancels the whole branch.
  EXPECT_EQ(r.body, "{\"error\":\"操作符 \\\"\\u003e\\\" 不适用于字段类型 string\"}\n");
  // The same label can then be added.
  EXPECT_EQ(Call("/AddCondition", Node(R"("label":"x")")).status, 200);
}

TEST_F(ConditionPluginTest, UpdateAndFields) {
  // The update below needs an existing branch, so an empty one is added first.
  ASSERT_EQ(Call("/AddCondition", Node(R"("label":"a")")).status, 200);
  // The new root brings its own key "k", which the /AddField request further down passes as well.
  auto r = Call("/UpdateCondition", Node(R"("label":"a","root":{"type":"group","logic":"and","dcfieldholderKey":"k",
      "children":[{"type":"f2v","field":"data.age","op":"≥","value":18,"conn":"and"}]})"));
  EXPECT_EQ(r.body, "{\"status\":\"ok\",\"warnings\":null}\n");
  EXPECT_EQ(r.persist, kSaved);
  EXPECT_EQ(Call("/UpdateCondition", Node(R"("label":"","root":{})")).body, "{\"error\":\"分支 label 不能为空\"}\n");
  // A branch's root must be a group; a bare comparison is refused here, although /Evaluate accepts
  // one.
  EXPECT_EQ(Call("/UpdateCondition", Node(R"("label":"a","root":{"type":"f2v"})")).body,
            "{\"error\":\"根表达式应为 group 类型\"}\n");

  // The raw string needs the delimiter x because its content includes )" after varchar(20, which
  // would end a plain raw string early.
  r = Call("/AddField", Node(R"x("dcfieldholderKey":"k","parentPath":"data","fieldName":"city","fieldType":"varchar(20)")x"));
  EXPECT_EQ(r.body, "{\"path\":\"data.city\",\"status\":\"ok\"}\n");
  EXPECT_EQ(r.persist, kSaved);
  // Checked on the chart's contract itself and not on the reply: varchar(20) is stored as the
  // string type, and the new field can be found by its name.
  EXPECT_EQ((*backend_->chart->DataContract()->ParamDefinor().GetParam("city"))->GetFieldType(),
            datacontract::FieldType_String);
  EXPECT_EQ(Call("/AddField", Node(R"("dcfieldholderKey":"k","parentPath":"data","fieldName":"x","fieldType":"money")")).body,
            "{\"error\":\"不支持的字段类型: money\"}\n");
  // The request leaves out dcfieldholderKey, and the message lists all three required members
  // whichever of them is missing.
  EXPECT_EQ(Call("/AddField", Node(R"("parentPath":"data","fieldName":"x","fieldType":"int")")).body,
            "{\"error\":\"fieldName/parentPath/dcfieldholderKey 不能为空\"}\n");
}

TEST_F(ConditionPluginTest, TestEvaluation) {
  const std::string adult = R"({"type":"f2v","field":"data.age","fieldType":"int","op":"\u2265","value":18})";
  EXPECT_EQ(Call("/Evaluate", R"({"root":)" + adult + R"(,"data":{"age":"20"}})").body, "{\"result\":true}\n");
  // A root of the wrong shape gets past the request check and fails during evaluation, hence 500.
  // A "data" that is not an object is already refused with 400.
  auto failed = Call("/Evaluate", R"({"root":[1],"data":{}})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.starts_with("{\"error\":\"求值失败：")) << failed.body;

  struct Case {
    const char* name;
    std::string body;
    const char* reply;
  };
  // The operator is written "≥", so ">=" is unknown. This gives the cases below a branch that
  // reliably fails to evaluate.
  const std::string bad = R"({"type":"f2v","field":"data.age","op":">=","value":1})";
  // Branches are tried in order. One that fails is recorded with its error and the next is tried;
  // the first that holds ends the run, so the faulty "c" behind it is missing from the results.
  // With age 5, 5 ≥ 18 is false and "open" matches. Without branches, "results" is null and not an
  // empty list.
  const Case cases[] = {
      {"first fails, second holds",
       R"({"data":{"age":20},"branches":[{"label":"a","root":)" + bad + R"(},{"label":"b","root":)" + adult + "}]}",
       R"({"matched":"b","results":[{"error":"未知的比较运算符：\"\u003e=\"","label":"a"},{"label":"b","matched":true}]})"},
      {"none holds", R"({"data":{"age":5},"branches":[{"label":"b","root":)" + adult + "}]}",
       R"({"matched":"","results":[{"label":"b","matched":false}]})"},
      {"stops at the first that holds",
       R"({"data":{"age":20},"branches":[{"label":"b","root":)" + adult + R"(},{"label":"c","root":)" + bad + "}]}",
       R"({"matched":"b","results":[{"label":"b","matched":true}]})"},
      {"no branches", R"({"data":{}})", R"({"matched":"","results":null})"},
      {"branch without root holds like an empty group",
       R"({"data":{"age":5},"branches":[{"label":"b","root":)" + adult + R"(},{"label":"open"}]})",
       R"({"matched":"open","results":[{"label":"b","matched":false},{"label":"open","matched":true}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("/SimulateExecute", c.body);
    // The status is 200 even when a branch fails to evaluate, because the error belongs to that
    // branch's result; /Evaluate answers 500 instead.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(c.reply) + "\n");
  }
}

}  // namespace
}  // namespace plugin::conditionexecutorplugin::condexec
