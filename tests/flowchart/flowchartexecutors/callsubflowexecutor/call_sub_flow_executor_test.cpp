// Test organization:
//   PayloadTest        input modes, the effective field map, projection of
//                      objects and lists, writing results into containers
//   CallSubFlowTest    whole and mapped calls through real charts and a test
//                      back-end, failures of called flows, nesting depth,
//                      SetCalls / GetCalls, validation, settings, Clear
#include "flowchart/flowchartexecutors/callsubflowexecutor/call_sub_flow_executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "flowchart/flowchart/fake_executors.h"
#include "datacontract/data_board.h"
#include "flowchart/flowchart/analyzer.h"
#include "flowchart/flowchart/engine.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchartexecutors/callsubflowexecutor/call_payload.h"
#include "flowchart/flowchartexecutors/endexecutor/end_executor.h"
#include "flowchart/flowchartexecutors/startexecutor/start_executor.h"
#include "platform/json.h"

namespace flowchart::flowchartexecutors::callsubflowexecutor {
namespace {

namespace fc = ::flowchart::flowchart;
using fc::FlowChart;
using fc::testing::Fake;
using fc::testing::FakeFactory;
using fc::testing::Msg;
using platform::Value;

// Contract nodes registered with kRead are the ones a chart expects as input, and those with
// kWrite are filled while it runs. The difference matters to validation: of Multiplier's three
// fields, qty and price count as inputs that a mapping has to cover, while mapping onto the kWrite
// field total is refused.
constexpr auto kRead = datacontract::ParamInputType_UserInput;
constexpr auto kWrite = datacontract::ParamInputType_ProcessorFilled;

// Folds success and failure into one string, so a single EXPECT_EQ covers both. The "error: "
// prefix keeps a failure from being mistaken for a payload, and some tests search for the word
// "error" to tell that a run succeeded.
std::string Text(const platform::Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); }

// Pairs are in source, target order: {"a", "b"} reads field a and writes field b. The blanks in a
// path are kept as given, so the cases can check how the code under test trims them.
std::vector<FieldMap> Entries(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  std::vector<FieldMap> out;
  for (const auto& [from, to] : pairs) out.push_back({from, to});
  return out;
}

// --- payloads ---

class PayloadTest : public ::testing::Test {
 protected:
  // Builds a contract that is narrower than the data loaded into the board: order declares only a,
  // yet the loaded order also holds b.c and a null n. LoadData has to accept this, because the
  // payload cases read those undeclared fields back.
  void SetUp() override {
    auto root = dc_->ParamDefinor();
    auto order = *root.AddSubDefinor("r", "h", "order", datacontract::ParamDefinorType_Object, kRead);
    ASSERT_TRUE(order.AddParam("r", "h", "a", datacontract::FieldType_Float, kRead));
    auto items = *root.AddSubDefinor("r", "h", "items", datacontract::ParamDefinorType_Array, kRead);
    ASSERT_TRUE(items.AddParam("r", "h", "sku", datacontract::FieldType_String, kRead));
    // The two containers are declared without fields and are absent from the loaded JSON, so they
    // hold nothing until ApplyOutput writes to them.
    ASSERT_TRUE(root.AddSubDefinor("c", "h", "result", datacontract::ParamDefinorType_Object, kWrite));
    ASSERT_TRUE(root.AddSubDefinor("c", "h", "rows", datacontract::ParamDefinorType_Array, kWrite));
    board_ = dc_->NewDataBoard();
    auto st = board_->LoadData(R"({"order":{"a":1,"b":{"c":"deep"},"n":null},"items":[{"sku":"x"},{"sku":"y"}]})");
    ASSERT_TRUE(st) << st.error().message();
  }

  // Declared before the board, so it is destroyed after it. A new instance is made for each test,
  // which lets ApplyOutput write to the board without affecting the other payload tests.
  std::shared_ptr<datacontract::DataContract> dc_ = datacontract::NewDataContract();
  std::shared_ptr<datacontract::DataBoard> board_;
};

// Exact "whole" and "map" decide the mode whatever the field map holds. The other strings tried,
// "" and "Whole", fall back on the entries: a non-empty field map means Map, an empty or absent
// one means Whole. The match is therefore case-sensitive, and {"Whole", a to b} ends up as Map.
TEST_F(PayloadTest, Modes) {
  struct Case {
    const char* mode;
    std::optional<std::vector<FieldMap>> fieldMap;
    InputMode want;
  };
  const Case kCases[] = {
      {"whole", Entries({{"a", "b"}}), InputMode::Whole},
      {"map", std::nullopt, InputMode::Map},
      {"", Entries({{"a", "b"}}), InputMode::Map},
      {"", std::vector<FieldMap>{}, InputMode::Whole},
      {"Whole", Entries({{"a", "b"}}), InputMode::Map},
      {"Whole", std::nullopt, InputMode::Whole},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(_inputMode(InputSpec{c.mode, "data", c.fieldMap}), c.want);
  }
}

TEST_F(PayloadTest, Projection) {
  // Copies the map into a value of its own, because the parsed document is a temporary that ends
  // with this statement while the cases below keep reading from it.
  const platform::Map source = *platform::ParseJson(R"({"a":1,"b":{"c":"deep"},"n":null,"l":[1]})")->as_map();
  struct Case {
    const char* name;
    std::vector<FieldMap> fieldMap;
    const char* want;
  };
  // An entry whose target lies above another entry's target contributes no value of its own. With
  // b to x and b.c to x.y the result is {"x":{"y":"deep"}}; copying b as well would have left c
  // under x. In the last row a goes to x and x.y, and b to x.y.z, so just the deepest entry
  // delivers data. Equal targets are different: the later one replaces the earlier. Source paths
  // are trimmed, and a path with an index such as l.0 counts as a missing field.
  const Case kCases[] = {
      {"flat and nested", Entries({{"a", "x"}, {" b.c ", "y.z"}, {"l", "list"}}),
       R"({"list":[1],"x":1,"y":{"z":"deep"}})"},
      {"a parent entry only anchors", Entries({{"b", "x"}, {"b.c", "x.y"}}), R"({"x":{"y":"deep"}})"},
      {"the later of equal targets wins", Entries({{"a", "x"}, {"b.c", "x"}}), R"({"x":"deep"})"},
      {"null is copied", Entries({{"n", "x"}}), R"({"x":null})"},
      {"nothing to map", {}, "{}"},
      {"missing source", Entries({{"zz", "x"}}), "error: 缺少字段 \"zz\""},
      {"lists are not entered", Entries({{"l.0", "x"}}), "error: 缺少字段 \"l.0\""},
      {"empty target segment", Entries({{"a", "x..y"}}), "error: 目标字段路径 \"x..y\" 不合法"},
      {"blank target", Entries({{"a", "  "}}), "error: 目标字段路径不能为空"},
      {"target through a value", Entries({{"a", "x"}, {"a", "x.y"}}), R"({"x":{"y":1}})"},
      {"every entry above a deeper one only anchors", Entries({{"a", "x"}, {"b", "x.y.z"}, {"a", "x.y"}}),
       R"({"x":{"y":{"z":{"c":"deep"}}}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto projected = _projectObjectNested(source, c.fieldMap);
    // The projection yields a map rather than a string, so Text does not fit; the same "error: "
    // form is built here. The expected JSON has its keys sorted, which is why list comes before x
    // although it is mapped last.
    EXPECT_EQ(projected ? platform::ToJson(Value(*projected)) : "error: " + projected.error().message(), c.want);
  }
}

TEST_F(PayloadTest, BuildPayload) {
  struct Case {
    const char* name;
    InputSpec in;
    const char* want;
  };
  // An empty mode without entries takes the source as it stands, including fields the contract
  // does not declare. Mapping a list projects element by element, so no entries give one empty
  // object per item: two items become [{},{}]. Errors count the items from 1, so the first element
  // lacking n is reported as item 1. A blank source path counts as not configured.
  const Case kCases[] = {
      {"whole object", {"whole", "data.order", std::nullopt}, R"({"a":1,"b":{"c":"deep"},"n":null})"},
      {"whole list", {"", "data.items", std::nullopt}, R"([{"sku":"x"},{"sku":"y"}])"},
      {"mapped object", {"", "data.order", Entries({{"b.c", "v"}})}, R"({"v":"deep"})"},
      {"mapped list", {"map", "data.items", Entries({{"sku", "code"}})}, R"([{"code":"x"},{"code":"y"}])"},
      {"map without entries", {"map", "data.items", std::nullopt}, "[{},{}]"},
      {"element without the field", {"map", "data.items", Entries({{"n", "x"}})},
       "error: 输入源 data.items 第 1 项：缺少字段 \"n\""},
      {"no source", {"whole", " ", std::nullopt}, "error: 未配置输入源路径"},
      {"unknown source", {"whole", "data.nope", std::nullopt}, "error: 读取输入源 data.nope 失败：节点不存在：data.nope"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(_buildPayload(*board_, c.in)), c.want);
  }
}

// The writes share one board, so their order matters. The container result is filled with {}
// first, and the later {"x":1} is expected to be refused. The container path is trimmed before
// use, as the first call with its surrounding blanks shows.
TEST_F(PayloadTest, ApplyOutput) {
  EXPECT_EQ(Msg(_applyOutput(*board_, {" data.result ", false}, "{}")), "ok");
  EXPECT_EQ(*board_->GetNodeJSON("data.result"), "{}");
  // Looking for the prefix with rfind at position 0 tests "starts with". The board's own reason
  // follows the prefix and is deliberately left out of the comparison.
  EXPECT_EQ(Msg(_applyOutput(*board_, {"data.result", false}, R"({"x":1})")).rfind("写入输出容器 data.result 失败：", 0),
            0u);
  EXPECT_EQ(Msg(_applyOutput(*board_, {"data.rows", false}, R"([{"x":1},{"x":2}])")), "ok");
  EXPECT_EQ(*board_->GetNodeJSON("data.rows"), R"([{"x":1},{"x":2}])");
  // By now data.rows is already filled, yet null and broken JSON get messages of their own instead
  // of the write failure. The returned text is thus examined before the board is touched, and
  // keeping that order keeps these messages.
  EXPECT_EQ(Msg(_applyOutput(*board_, {"data.rows", false}, "null")), "内部流程返回结果为空");
  EXPECT_EQ(Msg(_applyOutput(*board_, {"", false}, "{}")), "未配置输出容器路径");
  EXPECT_EQ(Msg(_applyOutput(*board_, {"data.rows", false}, "{")), "返回结果不是合法 JSON：unexpected end of JSON input");
}

// --- calls through charts ---

// The core's side for the tests: internal flows by handler ID, run through
// the real engine; node IDs known to belong to application "app".
struct TestBackend : fcc::FlowExecutorBackend, fcc::ComponentBackend {
  // Derives the signature from the registered chart at the time of the query instead of storing
  // one, so a test can change a chart's contract or output path and the next validation sees it.
  // An unknown handler is an error, which Validate passes on unchanged.
  platform::Result<fcc::FlowSignature> GetFlowSignature(const std::string& handlerID) const override {
    auto it = flows.find(handlerID);
    if (it == flows.end()) return platform::Errorf("Handler {} 不存在", handlerID);
    const auto& chart = it->second;
    // The pointer form of dynamic_cast gives null when the end executor provides no output path,
    // and the signature then falls back on the contract root "data".
    auto* end = dynamic_cast<fcc::OutputPathProvider*>(chart->End()->GetExecutor().get());
    fcc::FlowSignature sig;
    sig.HandlerID = handlerID;
    // Handlers not listed in apps belong to "app", the same owner that LookupExecutor reports for
    // known nodes. A test creates a foreign flow by adding an entry, as Validate does with "app2".
    sig.ApplicationID = apps.contains(handlerID) ? apps.at(handlerID) : "app";
    sig.OutputPath = end ? end->OutputPath() : "data";
    // Requires OutputPath to name a node of the chart's contract, since the lookup and the schema
    // are dereferenced without a check. Validate therefore declares data.rows in its list flow
    // before pointing the end executor at it.
    sig.OutputSchema = *(*chart->DataContract()->ParamDefinorFromPath(sig.OutputPath)).SerializeStructure();
    const auto required = fc::AnalyzeFlowchartInputs(*chart);
    // Takes the path of each analyzed input, whatever need says. The paths carry the data prefix,
    // as in data.qty, whereas mapping targets are written without it.
    for (const auto& [path, need] : *required) sig.InputFields.push_back(path);
    return sig;
  }
  // An unknown handler already fails here, before there is something to run, so its message
  // reaches the caller without the prefix that a failing run gets.
  platform::Result<fcc::ExecuteChart> ResolveFlowExecute(const std::string& handlerID) const override {
    auto it = flows.find(handlerID);
    if (it == flows.end()) return platform::Errorf("Handler {} 不存在", handlerID);
    // Copies the shared pointer for the lambda to capture, so a runner that was handed out keeps
    // its chart alive even if the entry in flows is replaced.
    auto chart = it->second;
    return fcc::ExecuteChart([chart](std::string_view body) -> platform::Result<std::string> {
      // Each invocation gets its own engine. The nesting test depends on it: there a chart is
      // started again while its outer run is still going on.
      auto engine = fc::NewEngine(chart);
      if (!engine) return platform::Wrapf(engine.error(), "创建执行引擎失败：{}", engine.error());
      (*engine)->SetInput(std::string(body));
      // Passes the engine's error on unwrapped, so the text set by the failing node follows
      // directly after the prefix of the calling executor.
      TRY((*engine)->Execute());
      auto out = (*engine)->OutputJSON();
      return out ? std::string(*out) : std::string("{}");
    });
  }
  // Reports an owner just for IDs that a test has put into known. An empty result is how the tests
  // play a node the core has not heard of.
  std::optional<fcc::ExecutorOwner> LookupExecutor(const std::string& executorID) const override {
    if (!known.contains(executorID)) return std::nullopt;
    return fcc::ExecutorOwner{"app", 1};
  }

  std::map<std::string, std::shared_ptr<FlowChart>> flows;
  std::map<std::string, std::string> apps;
  std::set<std::string> known;
};

class CallSubFlowTest : public ::testing::Test {
 protected:
  // The order counts: Multiplier creates start, end and proc executors by name, so the factories
  // have to be registered before it is called. Both back-end pointers refer to the same object, so
  // flows and ownership are set up in one place.
  void SetUp() override {
    factory_->FlowBackend = backend_;
    factory_->CompBackend = backend_;
    ASSERT_TRUE(registry_->Register(std::make_shared<startexecutor::StartExecutorFactory>(), "start"));
    ASSERT_TRUE(registry_->Register(std::make_shared<endexecutor::EndExecutorFactory>(), "end"));
    ASSERT_TRUE(registry_->Register(factory_, "callsubflowexecutorplugin"));
    ASSERT_TRUE(registry_->Register(proc_, "proc"));
    backend_->flows["mul"] = Multiplier();
  }

  // The executors of the charts hold the back-end, which holds the charts.
  void TearDown() override { backend_->flows.clear(); }

  // Uses EXPECT rather than ASSERT because a function that returns a value cannot hold the ASSERT
  // macros. The executor registry is shared by the charts of a test; the component registry is new
  // for each chart.
  std::shared_ptr<FlowChart> NewChart() {
    auto chart = fc::NewFlowChart("c", registry_, fcc::NewComponentRegistry());
    EXPECT_TRUE(chart->Start()->CreateExecutor("start"));
    EXPECT_TRUE(chart->End()->CreateExecutor("end"));
    return chart;
  }

  // An internal flow: total = qty * price (both required).
  std::shared_ptr<FlowChart> Multiplier() {
    auto chart = NewChart();
    auto t = chart->Start()->AddNext("t", "乘");
    t->ConnectTo("__end__");
    EXPECT_TRUE(t->CreateExecutor("proc"));
    // The lambda stands in for a processor: it reads the whole board, multiplies and stores the
    // total, so qty 3 and price 2 give 6. It captures nothing and reaches the data through the
    // context, so it adds no reference back to the chart.
    Fake(t)->run = [](fcc::ExecutionContext& ctx) -> platform::Result<std::string> {
      auto data = platform::ParseJson(*ctx.DataBoard->GetNodeJSON("data"));
      const auto& m = *data->as_map();
      // This is the tests' way to make a called flow fail while it runs, after its input was
      // accepted.
      if (m.at("qty").ToDouble() < 0) return platform::Errorf("数量不能为负");
      TRY(ctx.DataBoard->SetNodeData("data.total", m.at("qty").ToDouble() * m.at("price").ToDouble()));
      return std::string();
    };
    // Registering qty and price as kRead makes them inputs of the flow's signature. Registering
    // total as kWrite keeps it out, which the case mapping onto total in Validate relies on.
    auto root = chart->DataContract()->ParamDefinor();
    EXPECT_TRUE(root.AddParam("t", "h", "qty", datacontract::FieldType_Float, kRead));
    EXPECT_TRUE(root.AddParam("t", "h", "price", datacontract::FieldType_Float, kRead));
    EXPECT_TRUE(root.AddParam("t", "h", "total", datacontract::FieldType_Float, kWrite));
    return chart;
  }

  // start -> call -> end; data.order {qty, price} read by the call node,
  // data.result and data.second object containers.
  std::shared_ptr<FlowChart> Caller() {
    auto chart = NewChart();
    auto call = chart->Start()->AddInternalCall("call", "调用");
    call->ConnectTo("__end__");
    EXPECT_EQ(Msg(call->CreateExecutor("callsubflowexecutorplugin")), "ok");
    auto root = chart->DataContract()->ParamDefinor();
    auto order = *root.AddSubDefinor("call", "in", "order", datacontract::ParamDefinorType_Object, kRead);
    EXPECT_TRUE(order.AddParam("call", "in", "qty", datacontract::FieldType_Float, kRead));
    EXPECT_TRUE(order.AddParam("call", "in", "price", datacontract::FieldType_Float, kRead));
    // The containers are registered under the holder keys c1 and c2, matching the call IDs that
    // most tests use, while the fields read by the node share the key "in".
    EXPECT_TRUE(root.AddSubDefinor("call", "c1", "result", datacontract::ParamDefinorType_Object, kWrite));
    EXPECT_TRUE(root.AddSubDefinor("call", "c2", "second", datacontract::ParamDefinorType_Object, kWrite));
    // Without this entry the owner of the node cannot be determined, and Validate fails even for a
    // node without calls.
    backend_->known.insert("call");
    return chart;
  }

  // Casting to a reference throws std::bad_cast if the node holds another kind of executor, so a
  // wrong setup ends the test instead of giving a null pointer. The node must hold an executor
  // already.
  static CallSubFlowExecutor& Exec(const std::shared_ptr<FlowChart>& chart, const std::string& node = "call") {
    return dynamic_cast<CallSubFlowExecutor&>(*chart->GetNode(node)->GetExecutor());
  }

  // Fixes the merged flag at false. The settings test, which needs it true, builds its NodeCall
  // directly.
  static NodeCall Call(std::string id, std::string target, InputSpec in, std::string container) {
    return NodeCall{std::move(id), std::move(target), std::move(in), OutputSpec{std::move(container), false}};
  }

  // Runs the chart as internal flow "caller".
  std::string Run(const std::shared_ptr<FlowChart>& chart, std::string input) {
    // Stores the chart in the back-end, replacing an earlier "caller". This closes a ring of
    // shared pointers, since the chart's executor holds the back-end; TearDown breaks it by
    // emptying flows.
    backend_->flows["caller"] = chart;
    auto run = *backend_->ResolveFlowExecute("caller");
    return Text(run(input));
  }

  std::shared_ptr<TestBackend> backend_ = std::make_shared<TestBackend>();
  // Kept by its concrete type so that SetUp can fill in the back-ends and the last test can call
  // Create directly. The registry gets the same object, not a second factory.
  std::shared_ptr<CallSubFlowFactory> factory_ = std::make_shared<CallSubFlowFactory>();
  std::shared_ptr<FakeFactory> proc_ = std::make_shared<FakeFactory>("proc", fcc::Process);
  std::shared_ptr<fcc::ExecutorRegistry> registry_ = fcc::NewExecutorRegistry();
};

// The called flow returns its whole board, so the container receives the inputs as well as the
// total: order {qty 3, price 2} comes back as {price 2, qty 3, total 6}. The second half replaces
// the single call by two. The first maps n and p onto qty and price, giving 4 * 5 = 20, the second
// passes order whole, giving 1 * 1 = 1.
TEST_F(CallSubFlowTest, WholeAndMappedInput) {
  auto chart = Caller();
  auto calls = Exec(chart).SetCalls({Call("c1", "mul", {"whole", "data.order", std::nullopt}, "data.result")});
  ASSERT_TRUE(calls) << calls.error().message();
  ASSERT_EQ(Msg(chart->Validate()), "ok");
  EXPECT_EQ(Run(chart, R"({"order":{"qty":3,"price":2}})"),
            R"({"order":{"price":2,"qty":3},"result":{"price":2,"qty":3,"total":6}})");

  // Mapped: the call's input is built from other names.
  auto root = chart->DataContract()->ParamDefinor();
  auto src = *root.AddSubDefinor("call", "in", "src", datacontract::ParamDefinorType_Object, kRead);
  ASSERT_TRUE(src.AddParam("call", "in", "n", datacontract::FieldType_Float, kRead));
  ASSERT_TRUE(src.AddParam("call", "in", "p", datacontract::FieldType_Float, kRead));
  ASSERT_TRUE(Exec(chart).SetCalls(
      {Call("c1", "mul", {"", "data.src", Entries({{"n", "qty"}, {"p", "price"}})}, "data.result"),
       Call("c2", "mul", {"whole", "data.order", std::nullopt}, "data.second")}));
  ASSERT_EQ(Msg(chart->Validate()), "ok");
  EXPECT_EQ(Run(chart, R"({"order":{"qty":1,"price":1},"src":{"n":4,"p":5}})"),
            R"({"order":{"price":1,"qty":1},"result":{"price":5,"qty":4,"total":20},"second":{"price":1,"qty":1,"total":1},)"
            R"("src":{"n":4,"p":5}})");
}

TEST_F(CallSubFlowTest, RunFailures) {
  auto chart = Caller();
  auto& exec = Exec(chart);
  const std::string input = R"({"order":{"qty":3,"price":2}})";

  // The called flow fails.
  ASSERT_TRUE(exec.SetCalls({Call("c1", "mul", {"whole", "data.order", std::nullopt}, "data.result")}));
  // The negative quantity fails inside the called flow; the expected text is the caller's prefix
  // with the handler ID, followed by the inner message.
  EXPECT_EQ(Run(chart, R"({"order":{"qty":-1,"price":2}})"), "error: 调用内部流程 mul 失败：数量不能为负");

  // Two calls writing one container: the board refuses the second.
  ASSERT_TRUE(exec.SetCalls({Call("c1", "mul", {"whole", "data.order", std::nullopt}, "data.result"),
                             Call("c2", "mul", {"whole", "data.order", std::nullopt}, "data.result")}));
  // Two prefixes are stacked here: the outer one names the flow whose output was being merged, the
  // inner one comes from _applyOutput and names the container.
  EXPECT_EQ(Run(chart, input).rfind("error: 调用内部流程 mul 融合输出失败：写入输出容器 data.result 失败：", 0), 0u);

  // A flow that returns null.
  auto nothing = NewChart();
  nothing->Start()->ConnectTo("__end__");
  backend_->flows["nothing"] = nothing;
  ASSERT_TRUE(exec.SetCalls({Call("c1", "nothing", {"whole", "data.order", std::nullopt}, "data.result")}));
  // Built by hand so that Execute can be called without an engine around it. The same context and
  // board serve the remaining steps of this test.
  fcc::ExecutionContext ctx;
  ctx.DataContract = chart->DataContract();
  ctx.DataBoard = chart->DataContract()->NewDataBoard();
  ASSERT_TRUE(ctx.DataBoard->LoadData(input));
  EXPECT_EQ(Text(exec.Execute(ctx)), "");  // "{}" from a flow that yields an empty board
  // The flow connects start straight to end and so answers its input: the container ends up with a
  // copy of order, keys sorted. The empty string checked before is the executor's own result, not
  // the flow's output.
  EXPECT_EQ(*ctx.DataBoard->GetNodeJSON("data.result"), R"({"price":2,"qty":3})");

  // An unknown target and a call without mapping.
  ASSERT_TRUE(exec.SetCalls({Call("c1", "ghost", {"whole", "data.order", std::nullopt}, "data.result")}));
  EXPECT_EQ(Text(exec.Execute(ctx)), "error: Handler ghost 不存在");
  // Loading a null configuration drops the mappings but leaves the node's list of calls, so c1
  // still points at ghost. The error now speaks of the missing mapping, which shows that the
  // mapping is looked up before the target is resolved.
  ASSERT_TRUE(exec.LoadConfig(nullptr));
  EXPECT_EQ(Text(exec.Execute(ctx)), "error: 调用 c1 缺少映射配置");
}

TEST_F(CallSubFlowTest, NestingIsLimited) {
  // An internal flow that calls itself.
  auto loop = NewChart();
  auto call = loop->Start()->AddInternalCall("self", "自调用");
  call->ConnectTo("__end__");
  ASSERT_TRUE(call->CreateExecutor("callsubflowexecutorplugin"));
  ASSERT_TRUE(loop->DataContract()->ParamDefinor().AddSubDefinor("self", "c1", "out",
                                                                 datacontract::ParamDefinorType_Object, kWrite));
  // Registered before SetCalls and Validate because the chart is its own target: validation asks
  // the back-end for the signature of this very flow.
  backend_->flows["loop"] = loop;
  backend_->known.insert("self");
  ASSERT_TRUE(Exec(loop, "self").SetCalls({Call("c1", "loop", {"whole", "data", std::nullopt}, "data.out")}));
  ASSERT_EQ(Msg(loop->Validate()), "ok");

  auto run = *backend_->ResolveFlowExecute("loop");
  auto out = run("{}");
  ASSERT_FALSE(out);
  const std::string& msg = out.error().message();
  EXPECT_TRUE(msg.ends_with("调用内部流程 loop 失败：内部调用嵌套超过 32 层")) << msg;
  size_t wraps = 0;
  // Counts the wrappers by searching again one position past each match. Every level that fails
  // adds this prefix once in front of the inner message.
  for (size_t pos = msg.find("调用内部流程 loop 失败："); pos != std::string::npos;
       pos = msg.find("调用内部流程 loop 失败：", pos + 1)) {
    ++wraps;
  }
  // The outermost run is started directly and counts as no call. With the limit of 32 from the
  // message, calls 1 to 32 go ahead and the 33rd is refused; the refusal is wrapped like other
  // failures, which makes 33 prefixes.
  EXPECT_EQ(wraps, static_cast<size_t>(kMaxCallDepth) + 1);
  // The depth count is back to zero afterwards: a flow that does not nest runs.
  auto caller = Caller();
  ASSERT_TRUE(Exec(caller).SetCalls({Call("c1", "mul", {"whole", "data.order", std::nullopt}, "data.result")}));
  EXPECT_EQ(Run(caller, R"({"order":{"qty":1,"price":1}})").find("error"), std::string::npos);
}

TEST_F(CallSubFlowTest, DataPassedByCallsIsBounded) {
  // start -> end: answers its input.
  auto echo = NewChart();
  echo->Start()->ConnectTo("__end__");
  backend_->flows["echo"] = echo;
  // Six calls of echo, each taking the caller's whole data (with what the
  // calls before wrote) into data.o<i>: the data doubles at each call.
  auto chart = NewChart();
  auto call = chart->Start()->AddInternalCall("call", "调用");
  call->ConnectTo("__end__");
  ASSERT_EQ(Msg(call->CreateExecutor("callsubflowexecutorplugin")), "ok");
  backend_->known.insert("call");
  std::vector<NodeCall> calls;
  // Each round declares its container under the same ID as its call. The node makes the calls in
  // list order, so call i already sees what calls 1 to i - 1 wrote: the data grows by factors 2,
  // 4, 8 and so on up to 64.
  for (int i = 1; i <= 6; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(chart->DataContract()->ParamDefinor().AddSubDefinor("call", "c" + n, "o" + n,
                                                                    datacontract::ParamDefinorType_Object, kWrite));
    calls.push_back(Call("c" + n, "echo", {"whole", "data", std::nullopt}, "data.o" + n));
  }
  ASSERT_TRUE(Exec(chart).SetCalls(calls));
  ASSERT_EQ(Msg(chart->Validate()), "ok");

  // From 1 KiB, 64 KiB of data.
  const std::string small = Run(chart, R"({"s":")" + std::string(1024, 'x') + R"("})");
  EXPECT_EQ(small.find("error"), std::string::npos) << small.substr(0, 200);
  // Six doublings of 1024 characters give 64 * 1024 characters of payload, and the field names and
  // punctuation come on top, hence strictly greater.
  EXPECT_GT(small.size(), 64u * 1024);
  // From 1 MiB: the first five calls move 62 MiB in and out; the sixth
  // would take 32 MiB more in.
  static_assert(62 * ((size_t{1} << 20) + 100) < kMaxCallBytes && 94 * (size_t{1} << 20) > kMaxCallBytes);
  const std::string large = Run(chart, R"({"s":")" + std::string(size_t{1} << 20, 'x') + R"("})");
  // Each call counts its data twice, going in and coming out: 2 * (1 + 2 + 4 + 8 + 16) = 62 MiB
  // after five calls, still under 64. The 32 MiB of the sixth would bring 94. Comparing the first
  // 300 characters keeps the report short should the run succeed and return megabytes.
  EXPECT_EQ(large.substr(0, 300), "error: 调用内部流程 echo 失败：内部调用在本次运行中传入和返回的数据超过 67108864 字节的上限");
}

TEST_F(CallSubFlowTest, SetAndGetCalls) {
  auto chart = Caller();
  auto& exec = Exec(chart);
  auto node = std::dynamic_pointer_cast<fc::InternalCallNode>(chart->GetNode("call"));
  EXPECT_TRUE(exec.GetCalls().empty());

  // An empty call ID is replaced by a generated one, different for each call, and the stored list
  // is returned so the caller learns it. An ID of blanks is not empty and is kept as it is. Empty
  // mappings are accepted here, since checking them is left to Validate.
  auto stored = exec.SetCalls({Call("", "mul", {"whole", "data.order", std::nullopt}, "data.result"),
                               Call("", "mul", {}, ""), Call("  ", "mul", {}, "")});
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_TRUE((*stored)[0].CallID.starts_with("call-"));
  EXPECT_NE((*stored)[0].CallID, (*stored)[1].CallID);
  EXPECT_EQ((*stored)[2].CallID, "  ");
  ASSERT_EQ(node->GetCalledFlows().size(), 3u);
  // SetCalls writes to two places, the node's list of calls and the executor's mappings, tied
  // together by the call ID. The checks on both sides make sure they agree.
  EXPECT_EQ(node->GetCalledFlows()[0].CallID, (*stored)[0].CallID);
  auto calls = exec.GetCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Input.SourcePath, "data.order");
  EXPECT_EQ(calls[0].Output.ContainerPath, "data.result");

  // Refusals change nothing.
  EXPECT_EQ(Msg(exec.SetCalls({Call("a", " ", {}, "")}).error()), "目标内部流程不能为空");
  EXPECT_EQ(Msg(exec.SetCalls({Call("a", "x", {}, ""), Call("a", "y", {}, "")}).error()), "存在重复的 callId \"a\"");
  EXPECT_EQ(node->GetCalledFlows().size(), 3u);
  EXPECT_EQ(exec.mappings().size(), 3u);

  // A mapping of a call the node no longer has is not listed; a call
  // without mapping is listed empty.
  node->SetCalledFlows({{"other", "mul"}, {(*stored)[0].CallID, "mul"}});
  // The result follows the order of the node's list: "other" comes first with an empty mapping,
  // then the stored call with its own.
  calls = exec.GetCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Input.Mode, "");
  EXPECT_FALSE(calls[0].Input.FieldMap);
  EXPECT_EQ(calls[1].Output.ContainerPath, "data.result");

  ASSERT_TRUE(exec.SetCalls({}));
  EXPECT_TRUE(node->GetCalledFlows().empty());
  EXPECT_TRUE(exec.mappings().empty());
  // Without calls the configuration is null again, as opposed to an object with an empty list.
  EXPECT_EQ(exec.Config(), nullptr);
}

TEST_F(CallSubFlowTest, Validate) {
  auto chart = Caller();
  auto& exec = Exec(chart);
  auto node = std::dynamic_pointer_cast<fc::InternalCallNode>(chart->GetNode("call"));
  // ASSERT_TRUE returns from the lambda alone, so a failed SetCalls is recorded but the case still
  // goes on to Validate.
  auto set = [&](std::vector<NodeCall> calls) { ASSERT_TRUE(exec.SetCalls(std::move(calls))); };
  auto whole = [](std::string source = "data.order") { return InputSpec{"whole", std::move(source), std::nullopt}; };
  // The field map is set even for an empty list, and the mode is "map", so mapped({}) means a
  // mapping that covers nothing and not a whole input.
  auto mapped = [](std::vector<FieldMap> entries) { return InputSpec{"map", "data.order", std::move(entries)}; };
  // An internal flow of another application, one returning a list, and one
  // whose output is data.rows of its contract.
  auto other = NewChart();
  other->Start()->ConnectTo("__end__");
  backend_->flows["other"] = other;
  backend_->apps["other"] = "app2";
  auto lister = NewChart();
  lister->Start()->ConnectTo("__end__");
  ASSERT_TRUE(lister->DataContract()->ParamDefinor().AddSubDefinor("x", "h", "rows",
                                                                   datacontract::ParamDefinorType_Array, kWrite));
  ASSERT_TRUE(dynamic_cast<endexecutor::EndExecutor&>(*lister->End()->GetExecutor()).SetOutputPath("data.rows"));
  backend_->flows["lister"] = lister;

  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* want;
  };
  // The cases run in order on one executor, and each sets its own calls first. The last one
  // empties known, so a later case expecting "ok" would fail on the owner check. One problem is
  // reported at a time: with nothing mapped, both inputs of mul are uncovered and the message
  // names data.price.
  const Case kCases[] = {
      {"no calls", [&] { set({}); }, "ok"},
      {"whole", [&] { set({Call("c1", "mul", whole(), "data.result")}); }, "ok"},
      {"count mismatch", [&] { set({Call("c1", "mul", whole(), "data.result")}); node->SetCalledFlows({}); },
       "节点配置了 0 个内部调用，但映射配置有 1 条"},
      {"mapping without ID",
       [&] { ASSERT_TRUE(exec.LoadConfig(platform::MakeMap({{"mappings", platform::MakeList({platform::MakeMap({})})}}))); },
       "存在缺少 callId 的映射配置"},
      {"unknown target", [&] { set({Call("c1", "ghost", whole(), "data.result")}); }, "Handler ghost 不存在"},
      {"other application", [&] { set({Call("c1", "other", whole(), "data.result")}); },
       "内部流程 other 不属于当前应用，内部流程只能在本应用内调用"},
      {"no source", [&] { set({Call("c1", "mul", whole(" "), "data.result")}); }, "未配置输入源路径"},
      {"source not in contract", [&] { set({Call("c1", "mul", whole("data.x"), "data.result")}); },
       "输入源路径 \"data.x\" 在数据合约中不存在：节点不存在：data.x"},
      {"entry without source", [&] { set({Call("c1", "mul", mapped(Entries({{" ", "qty"}})), "data.result")}); },
       "存在未填写输入源字段的输入映射"},
      {"entry without target", [&] { set({Call("c1", "mul", mapped(Entries({{"qty", ""}})), "data.result")}); },
       "存在未填写目标字段的输入映射"},
      {"target with root", [&] { set({Call("c1", "mul", mapped(Entries({{"qty", " data.qty"}})), "data.result")}); },
       "输入映射目标 \"data.qty\" 不应带 data 前缀"},
      {"target not an input", [&] { set({Call("c1", "mul", mapped(Entries({{"qty", "total"}})), "data.result")}); },
       "输入字段 \"data.total\" 不在内部流程的输入字段中"},
      {"input not covered", [&] { set({Call("c1", "mul", mapped(Entries({{"qty", "qty"}})), "data.result")}); },
       "内部流程的输入字段 \"data.price\" 未被输入映射覆盖"},
      {"empty map", [&] { set({Call("c1", "mul", mapped({}), "data.result")}); },
       "内部流程的输入字段 \"data.price\" 未被输入映射覆盖"},
      {"fully mapped",
       [&] { set({Call("c1", "mul", mapped(Entries({{"qty", "qty"}, {"price", "price"}})), "data.result")}); }, "ok"},
      {"no container", [&] { set({Call("c1", "mul", whole(), " ")}); }, "未配置输出容器路径"},
      {"container at the root", [&] { set({Call("c1", "mul", whole(), " data ")}); },
       "输出容器不能是数据合约根 data：运行时根节点已存有输入数据，请另选挂载节点"},
      {"container not in contract", [&] { set({Call("c1", "mul", whole(), "data.nope")}); },
       "输出容器路径 \"data.nope\" 在数据合约中不存在：节点不存在：data.nope"},
      {"list into an object", [&] { set({Call("c1", "lister", whole(), "data.result")}); },
       "输出容器路径 \"data.result\" 应为数组节点，与内部流程返回值不一致"},
      {"node unknown to the core", [&] { set({}); backend_->known.clear(); },
       "无法确定调用方所属应用，请重新打开流程图后再校验"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.setup();
    EXPECT_EQ(Msg(exec.Validate()), c.want);
  }

  // The three executors show the order of the checks. A missing node back-end is reported first;
  // with a node but neither of the others, the missing flow back-end is named; the missing core
  // context comes up when just that one is absent.
  CallSubFlowExecutor orphan(nullptr, backend_, backend_);
  EXPECT_EQ(Msg(orphan.Validate()), "调用执行器缺少节点后台");
  CallSubFlowExecutor unresolved(std::dynamic_pointer_cast<fcc::InternalCallNodeBackend>(node->NewBackend()), nullptr,
                                 nullptr);
  EXPECT_EQ(Msg(unresolved.Validate()), "调用执行器缺少内部流程解析后端");
  CallSubFlowExecutor noCore(std::dynamic_pointer_cast<fcc::InternalCallNodeBackend>(node->NewBackend()), backend_,
                             nullptr);
  EXPECT_EQ(Msg(noCore.Validate()), "框架上下文未初始化，无法确定调用方所属应用");
}

TEST_F(CallSubFlowTest, SettingsAndClear) {
  auto chart = Caller();
  auto& exec = Exec(chart);
  // The mapping uses names that the contract does not know, which SetCalls stores without
  // complaint. In the JSON below merged appears for the second call alone, where it is true, and
  // an empty field map is written as [] so that it stays distinct from an absent one.
  ASSERT_TRUE(exec.SetCalls({Call("c1", "mul", {"map", "data.order", Entries({{"a", "b"}})}, "data.result"),
                             NodeCall{"c2", "mul", {"", "data", std::vector<FieldMap>{}}, {"data.second", true}}}));
  const std::string config = platform::ToJson(Value(exec.Config()));
  EXPECT_EQ(config,
            R"({"mappings":[{"callId":"c1","input":{"fieldMap":[{"from":"a","to":"b"}],"mode":"map","sourcePath":"data.order"},)"
            R"("output":{"containerPath":"data.result"}},{"callId":"c2","input":{"fieldMap":[],"mode":"","sourcePath":"data"},)"
            R"("output":{"containerPath":"data.second","merged":true}}]})");

  // A chart round trip keeps the settings and the calls.
  backend_->known.insert("call");
  // The restored chart uses the same executor registry, since its executors are made again by
  // factory name from the stored JSON.
  auto back = fc::NewFlowChart("c", registry_, fcc::NewComponentRegistry());
  ASSERT_TRUE(back->UnmarshalJSON(*chart->MarshalJSON()));
  EXPECT_EQ(platform::ToJson(Value(Exec(back).Config())), config);
  EXPECT_EQ(Exec(back).GetCalls().size(), 2u);

  EXPECT_EQ(Msg(exec.LoadConfig(platform::MakeMap({{"mappings", "x"}}))),
            "反序列化内部调用配置失败：json: cannot unmarshal string into field mappings of type []record");
  // The failed load left the two mappings in place: a configuration is taken over whole or not at
  // all.
  EXPECT_EQ(exec.mappings().size(), 2u);

  // Clear takes the node's registrations (and its containers) and the
  // mappings; the calls stay.
  exec.Clear();
  EXPECT_TRUE(exec.mappings().empty());
  EXPECT_EQ(exec.GetCalls().size(), 2u);
  // The container was registered by the call node alone, so releasing the node's registrations
  // removes it from the contract.
  EXPECT_FALSE(chart->DataContract()->ParamDefinorFromPath("data.result"));
  // The node still lists two calls while the mappings are gone, so validation reports the mismatch
  // until SetCalls or LoadConfig brings both sides together.
  EXPECT_EQ(Msg(exec.Validate()), "节点配置了 2 个内部调用，但映射配置有 0 条");
}

TEST_F(CallSubFlowTest, CreateNeedsAnInternalCallBackend) {
  auto chart = Caller();
  auto made = factory_->Create(nullptr, chart->Start()->NewBackend());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(),
            "调用执行器需要 InternalCallNodeBackend，实际类型 "
            "flowchart::flowchart::chartBackendT<flowchart::flowchartcontract::NodeBackend>");
  // Here the back-end fits and the configuration does not: Create loads the settings at once and
  // passes a decoding failure on instead of returning an executor.
  EXPECT_EQ(factory_->Create(platform::MakeMap({{"mappings", 1}}), chart->GetNode("call")->NewBackend())
                .error()
                .message()
                .rfind("反序列化内部调用配置失败：", 0),
            0u);
}

}  // namespace
}  // namespace flowchart::flowchartexecutors::callsubflowexecutor
