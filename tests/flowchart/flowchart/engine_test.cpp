// Test organization:
//   EngineTest   whole runs (start -> end, through process and condition
//                nodes), run errors (unknown branch, missing default, crash,
//                failing end executor, invalid chart, required input, step
//                limit), and runs of one chart that overlap
#include "flowchart/flowchart/engine.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "flowchart/flowchart/fake_executors.h"
#include "flowchart/flowchart/flow_chart.h"
#include "platform/json.h"

namespace flowchart::flowchart {
namespace {

using testing::Fake;
using testing::FakeExecutor;
using testing::FakeRegistry;
using testing::Msg;

// The number at data.x of the run's board.
double X(fcc::ExecutionContext& ctx) {
  auto data = platform::ParseJson(*ctx.DataBoard->GetNodeJSON("data"));
  return data->as_map()->at("x").ToDouble();
}

// Writes `value` at data.<field>.
testing::RunFn Write(std::string field, platform::Value value) {
  return [field, value](fcc::ExecutionContext& ctx) -> platform::Result<std::string> {
    TRY(ctx.DataBoard->SetNodeData("data." + field, value));
    return std::string();
  };
}

class EngineTest : public ::testing::Test {
 protected:
  // start -> [a] -> end with start and end executors.
  std::shared_ptr<FlowChart> Chart() {
    auto chart = fakes_.NewChart();
    EXPECT_TRUE(chart->Start()->CreateExecutor("start"));
    EXPECT_TRUE(chart->End()->CreateExecutor("end"));
    return chart;
  }

  // Runs the chart with `input`; the output or the error's text.
  std::string Run(const std::shared_ptr<FlowChart>& chart, std::string input) {
    auto engine = NewEngine(chart);
    if (!engine) return engine.error().message();
    (*engine)->SetInput(std::move(input));
    if (auto st = (*engine)->Execute(); !st) return st.error().message();
    auto out = (*engine)->OutputJSON();
    return out ? std::string(*out) : "<none>";
  }

  // start -> c {default -> small, big -> large} -> end, branching on data.x.
  std::shared_ptr<FlowChart> Branching() {
    auto chart = Chart();
    auto c = chart->Start()->AddCondition("c", "C");
    EXPECT_TRUE(c->CreateExecutor("cond"));
    Fake(c)->run = [](fcc::ExecutionContext& ctx) -> platform::Result<std::string> {
      return std::string(X(ctx) > 10 ? "big" : "");
    };
    EXPECT_TRUE(c->RegisterConditionID("big"));
    auto small = c->AddDefault("small", "Small");
    EXPECT_TRUE(small->CreateExecutor("proc"));
    Fake(small)->run = Write("size", "small");
    small->ConnectTo("__end__");
    auto large = c->AddBranch("large", "Large", "big");
    EXPECT_TRUE(large->CreateExecutor("proc"));
    Fake(large)->run = Write("size", "large");
    large->ConnectTo("__end__");
    EXPECT_EQ(Msg(chart->Error()), "ok");
    return chart;
  }

  FakeRegistry fakes_;
};

TEST_F(EngineTest, StartToEnd) {
  auto chart = Chart();
  chart->Start()->ConnectTo("__end__");
  auto engine = *NewEngine(chart);
  EXPECT_FALSE(engine->OutputJSON());
  engine->SetInput(R"({"b":[1,2],"a":"<x>"})");
  ASSERT_TRUE(engine->begin());
  stepResult result;
  ASSERT_EQ(Msg(engine->step(result)), "ok");
  EXPECT_EQ(result.nodeID, "__start__");
  EXPECT_TRUE(engine->finished());
  EXPECT_EQ(*engine->OutputJSON(), R"({"a":"\u003cx\u003e","b":[1,2]})");
  // An empty body loads as an empty object.
  EXPECT_EQ(Run(chart, ""), "{}");
}

TEST_F(EngineTest, AnEngineRunsOnce) {
  auto chart = Chart();
  chart->Start()->ConnectTo("__end__");
  const std::string refused = "流程引擎只能运行一次，请为新的运行创建新的引擎";
  struct Case {
    const char* name;
    bool beginFirst;
  };
  for (const Case& c : {Case{"begin then Execute", true}, Case{"Execute twice", false}}) {
    SCOPED_TRACE(c.name);
    auto engine = *NewEngine(chart);
    engine->SetInput(R"({"a":1})");
    if (c.beginFirst) ASSERT_TRUE(engine->begin());
    else ASSERT_EQ(Msg(engine->Execute()), "ok");
    EXPECT_EQ(Msg(engine->Execute()), refused);
    EXPECT_EQ(Msg(engine->begin()), refused);
    // The first run still holds its input.
    EXPECT_EQ(engine->context()->Input, R"({"a":1})");
  }
}

TEST_F(EngineTest, ThroughProcessNodes) {
  auto chart = Chart();
  auto a = chart->Start()->AddNext("a", "A");
  ASSERT_TRUE(a->CreateExecutor("proc"));
  Fake(a)->run = Write("total", 6);
  auto b = a->AddNext("b", "B");
  ASSERT_TRUE(b->CreateExecutor("proc"));
  Fake(b)->run = Write("note", "done");
  b->ConnectTo("__end__");
  EXPECT_EQ(Run(chart, R"({"a":2,"b":3})"), R"({"a":2,"b":3,"note":"done","total":6})");
}

TEST_F(EngineTest, ConditionChoosesTheBranch) {
  auto chart = Branching();
  EXPECT_EQ(Run(chart, R"({"x":5})"), R"({"size":"small","x":5})");
  EXPECT_EQ(Run(chart, R"({"x":50})"), R"({"size":"large","x":50})");

  Fake(chart->GetNode("c"))->run = [](fcc::ExecutionContext&) -> platform::Result<std::string> {
    return std::string("zzz");
  };
  EXPECT_EQ(Run(chart, R"({"x":5})"), "条件节点 \"c\" 返回的 conditionID \"zzz\" 未找到");
}

TEST_F(EngineTest, RunErrors) {
  struct Case {
    const char* name;
    testing::RunFn run;
    const char* want;
  };
  const Case kCases[] = {
      {"executor error", [](fcc::ExecutionContext&) -> platform::Result<std::string> { return platform::Errorf("坏了"); },
       "坏了"},
      {"exception", [](fcc::ExecutionContext&) -> platform::Result<std::string> { throw std::runtime_error("boom"); },
       "节点 \"p\" 执行时崩溃：boom"},
      {"anything thrown", [](fcc::ExecutionContext&) -> platform::Result<std::string> { throw 42; },
       "节点 \"p\" 执行时崩溃：未知异常"},
  };
  auto chart = Chart();
  auto p = chart->Start()->AddNext("p", "P");
  p->ConnectTo("__end__");
  ASSERT_TRUE(p->CreateExecutor("proc"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fake(p)->run = c.run;
    EXPECT_EQ(Run(chart, "{}"), c.want);
  }
}

TEST_F(EngineTest, FailingEndExecutor) {
  auto chart = Chart();
  chart->Start()->ConnectTo("__end__");
  Fake(chart->End())->run = [](fcc::ExecutionContext&) -> platform::Result<std::string> {
    return platform::Errorf("no output");
  };
  auto engine = *NewEngine(chart);
  ASSERT_TRUE(engine->begin());
  stepResult result;
  EXPECT_EQ(Msg(engine->step(result)), "no output");
  EXPECT_EQ(Msg(result.err), "no output");
  EXPECT_EQ(result.nodeID, "__start__");
  EXPECT_FALSE(engine->finished());
}

TEST_F(EngineTest, ChartsThatCannotRun) {
  EXPECT_EQ(Run(Chart(), "{}"), "流程图未就绪：Start 节点无法到达 End 节点");

  // The run's board requires what the chart reads before anything writes it.
  auto chart = Chart();
  auto p = chart->Start()->AddNext("p", "P");
  p->ConnectTo("__end__");
  ASSERT_TRUE(p->CreateExecutor("proc"));
  ASSERT_TRUE(chart->DataContract()->ParamDefinor().AddParam("p", "h", "x", datacontract::FieldType_Float,
                                                             datacontract::ParamInputType_UserInput));
  EXPECT_EQ((*NewEnginePlan(chart))->requiredFields(), (datacontract::RequiredFields{{"data.x", true}}));
  EXPECT_EQ(Run(chart, R"({"x":1})"), R"({"x":1})");
  EXPECT_EQ(Run(chart, R"({"y":1})"), "节点 data 缺少必需字段：x");
}

TEST_F(EngineTest, BranchFaultsThatValidationKeepsOut) {
  // Engines over plans of charts that would not validate.
  auto chart = Branching();
  auto c = std::dynamic_pointer_cast<ConditionNode>(chart->GetNode("c"));
  auto plan = std::make_shared<const EnginePlan>(chart, datacontract::RequiredFields{});

  c->DisconnectDefault();
  FlowEngine noDefault(plan);
  noDefault.SetInput(R"({"x":1})");
  EXPECT_EQ(Msg(noDefault.Execute()), "条件节点 \"c\" 的默认分支未设置");

  c->DisconnectBranch("big");
  FlowEngine noTarget(plan);
  noTarget.SetInput(R"({"x":50})");
  EXPECT_EQ(Msg(noTarget.Execute()), "执行状态异常：当前节点为空");

  chart->Start()->Disconnect();
  FlowEngine noNext(plan);
  EXPECT_EQ(Msg(noNext.Execute()), "Start 节点 \"__start__\" 没有后续节点");
}

TEST_F(EngineTest, StepLimit) {
  // start -> a -> c {default -> end, again -> a}, always "again".
  auto chart = Chart();
  auto a = chart->Start()->AddNext("a", "A");
  ASSERT_TRUE(a->CreateExecutor("proc"));
  auto c = a->AddCondition("c", "C");
  ASSERT_TRUE(c->CreateExecutor("cond"));
  int64_t runs = 0;
  Fake(c)->run = [&runs](fcc::ExecutionContext&) -> platform::Result<std::string> {
    ++runs;
    return std::string("again");
  };
  c->ConnectDefaultTo("__end__");
  ASSERT_TRUE(c->RegisterConditionID("again"));
  c->ConnectBranchTo("again", "a");
  EXPECT_EQ(Run(chart, "{}"), "执行步数超过上限 100000，流程可能陷入死循环");
  EXPECT_EQ(runs, (kMaxRunSteps - 1) / 2);  // the start step, then a and c in turn
}

TEST_F(EngineTest, RunsStartedByANodeShareTheStepLimit) {
  // start -> a -> end, run by the node p of start -> p -> c {default -> end,
  // again -> p}, always "again": each round takes p, the inner run's start
  // and a, and c, 4 steps of one bound. Each inner run counted on its own,
  // a loop (or a tree) of calls would take kMaxRunSteps per call.
  auto inner = Chart();
  auto a = inner->Start()->AddNext("a", "A");
  ASSERT_TRUE(a->CreateExecutor("proc"));
  a->ConnectTo("__end__");
  int64_t innerRuns = 0;
  Fake(a)->run = [&innerRuns](fcc::ExecutionContext&) -> platform::Result<std::string> {
    ++innerRuns;
    return std::string();
  };
  auto outer = Chart();
  auto p = outer->Start()->AddNext("p", "P");
  ASSERT_TRUE(p->CreateExecutor("proc"));
  Fake(p)->run = [&inner](fcc::ExecutionContext&) -> platform::Result<std::string> {
    TRY_ASSIGN(auto engine, NewEngine(inner));
    TRY(engine->Execute());
    return std::string();
  };
  auto c = p->AddCondition("c", "C");
  ASSERT_TRUE(c->CreateExecutor("cond"));
  Fake(c)->run = [](fcc::ExecutionContext&) -> platform::Result<std::string> { return std::string("again"); };
  c->ConnectDefaultTo("__end__");
  ASSERT_TRUE(c->RegisterConditionID("again"));
  c->ConnectBranchTo("again", "p");
  EXPECT_EQ(Run(outer, "{}"), "执行步数超过上限 100000，流程可能陷入死循环");
  EXPECT_EQ(innerRuns, kMaxRunSteps / 4);

  // Each run alone has the whole bound again.
  innerRuns = 0;
  EXPECT_EQ(Run(inner, "{}"), "{}");
  EXPECT_EQ(innerRuns, 1);
}

TEST_F(EngineTest, OverlappingRunsKeepTheirOwnInput) {
  auto chart = Chart();
  auto p = chart->Start()->AddNext("p", "P");
  ASSERT_TRUE(p->CreateExecutor("proc"));
  Fake(p)->run = [](fcc::ExecutionContext& ctx) -> platform::Result<std::string> {
    TRY(ctx.DataBoard->SetNodeData("data.twice", X(ctx) * 2));
    return std::string();
  };
  p->ConnectTo("__end__");
  auto plan = *NewEnginePlan(chart);

  // Interleaved step by step on one thread.
  FlowEngine one(plan), two(plan);
  one.SetInput(R"({"x":1})");
  two.SetInput(R"({"x":2})");
  ASSERT_TRUE(one.begin());
  ASSERT_TRUE(two.begin());
  stepResult r;
  ASSERT_TRUE(one.step(r));
  ASSERT_TRUE(two.step(r));
  ASSERT_TRUE(one.step(r));
  ASSERT_TRUE(two.step(r));
  EXPECT_EQ(*one.OutputJSON(), R"({"twice":2,"x":1})");
  EXPECT_EQ(*two.OutputJSON(), R"({"twice":4,"x":2})");

  // And on threads of their own.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const int x = t * 100 + i;
        FlowEngine engine(plan);
        engine.SetInput(fmt::format(R"({{"x":{}}})", x));
        if (!engine.Execute() || *engine.OutputJSON() != fmt::format(R"({{"twice":{},"x":{}}})", 2 * x, x)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace flowchart::flowchart
