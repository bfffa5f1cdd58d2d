// Test organization:
//   ValidationTest   the graph checks in their order, then the executor checks
#include <gtest/gtest.h>

#include "flowchart/flowchart/fake_executors.h"
#include "flowchart/flowchart/flow_chart.h"

namespace flowchart::flowchart {
namespace {

using testing::Fake;
using testing::FakeRegistry;
using testing::Msg;

// Chart gives both end nodes executors before `build` runs, so a case that only draws links can
// still pass the full Validate.
class ValidationTest : public ::testing::Test {
 protected:
  // A chart with start and end executors; `build` adds the rest.
  std::shared_ptr<FlowChart> Chart(const std::function<void(FlowChart&)>& build) {
    auto chart = fakes_.NewChart();
    EXPECT_TRUE(chart->Start()->CreateExecutor("start"));
    EXPECT_TRUE(chart->End()->CreateExecutor("end"));
    build(*chart);
    return chart;
  }

  FakeRegistry fakes_;
};

// Each row holds the text expected from the graph check alone and from the full check. Graph
// faults give the same text in both, because Validate reports them before it looks at executors.
// The texts differ just where the graph is sound and an executor is missing or refuses.
TEST_F(ValidationTest, Cases) {
  struct Case {
    const char* name;
    std::function<void(FlowChart&)> build;
    const char* wantFlow;
    const char* want;
  };
  const Case kCases[] = {
      {"fresh chart", [](FlowChart&) {}, "Start 节点无法到达 End 节点", "Start 节点无法到达 End 节点"},
      {"start to end", [](FlowChart& c) { c.Start()->ConnectTo("__end__"); }, "ok", "ok"},
      {"stored error first",
       [](FlowChart& c) {
         // The links are complete, so the stored error is the sole reason for failure; its text
         // comes back unchanged.
         c.Start()->ConnectTo("__end__");
         c.setError(platform::Error("stored"));
       },
       "stored", "stored"},
      {"dead end hides later faults",
       [](FlowChart& c) {
         // Two nodes are faulty: A has no way on and U has no link at all. Start still reaches End
         // by the default branch, so the fault named is A's, and U goes unmentioned.
         auto cond = c.Start()->AddCondition("c", "C");
         cond->ConnectDefaultTo("__end__");
         (void)cond->RegisterConditionID("k");
         cond->AddBranch("a", "A", "k");
         c.registerNode(std::make_shared<ProcessNode>("u", "U"));
       },
       "从节点 \"A\" 出发无法到达 End 节点", "从节点 \"A\" 出发无法到达 End 节点"},
      {"unreachable node",
       [](FlowChart& c) {
         c.Start()->ConnectTo("__end__");
         c.registerNode(std::make_shared<ProcessNode>("u", "U"));
         // U leads to End but nothing leads to U. It has no executor either, yet Validate still
         // names the graph fault.
         std::dynamic_pointer_cast<ProcessNode>(c.GetNode("u"))->ConnectTo("__end__");
       },
       "节点 \"U\" 无法从 Start 节点到达", "节点 \"U\" 无法从 Start 节点到达"},
      {"loop without way out",
       [](FlowChart& c) {
         auto a = c.Start()->AddNext("a", "A");
         // B leads back to A, so neither gets to End; the text names Start, not A or B.
         a->AddNext("b", "B")->ConnectTo("a");
       },
       "Start 节点无法到达 End 节点", "Start 节点无法到达 End 节点"},
      {"loop through a condition with a way out",
       [](FlowChart& c) {
         auto a = c.Start()->AddNext("a", "A");
         a->CreateExecutor("proc");
         auto cond = a->AddCondition("c", "C");
         cond->CreateExecutor("cond");
         cond->ConnectDefaultTo("__end__");
         (void)cond->RegisterConditionID("again");
         cond->ConnectBranchTo("again", "a");
       },
       "ok", "ok"},
      {"registered branch without target",
       [](FlowChart& c) {
         auto cond = c.Start()->AddCondition("c", "C");
         cond->ConnectDefaultTo("__end__");
         (void)cond->RegisterConditionID("k");
       },
       "条件节点 \"C\" 的条件 \"k\" 已注册但未连接路径", "条件节点 \"C\" 的条件 \"k\" 已注册但未连接路径"},
      {"default branch without target",
       [](FlowChart& c) {
         auto cond = c.Start()->AddCondition("c", "C");
         (void)cond->RegisterConditionID("k");
         cond->ConnectBranchTo("k", "__end__");
       },
       "条件节点 \"C\" 的默认分支未连接", "条件节点 \"C\" 的默认分支未连接"},
      {"node without executor",
       [](FlowChart& c) { c.Start()->AddNext("a", "A")->ConnectTo("__end__"); }, "ok", "节点 \"A\" 未设置执行器"},
      {"executor refuses its settings",
       [](FlowChart& c) {
         auto a = c.Start()->AddNext("a", "A");
         a->ConnectTo("__end__");
         a->CreateExecutor("proc");
         // The text set here comes back after the node's name. ValidateFlow stays ok because it
         // does not report executor errors.
         Fake(a)->validateError = "字段缺失";
       },
       "ok", "节点 \"A\" 校验失败：字段缺失"},
      {"the start executor's own check is never asked",
       [](FlowChart& c) {
         c.Start()->ConnectTo("__end__");
         // Both ends hold an error, yet the one reported belongs to End.
         Fake(c.Start())->validateError = "never asked";
         Fake(c.End())->validateError = "end refuses";
       },
       "ok", "End 节点校验失败：end refuses"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto chart = Chart(c.build);
    EXPECT_EQ(Msg(chart->ValidateFlow()), c.wantFlow);
    EXPECT_EQ(Msg(chart->Validate()), c.want);
  }
}

// The chart comes straight from the registry because Chart would supply the executors under test.
// Each executor added uncovers the next gap, in the order A, Start, End, so the inner node is
// checked ahead of the two ends.
TEST_F(ValidationTest, MissingExecutorsOfStartAndEnd) {
  auto chart = fakes_.NewChart();
  chart->Start()->AddNext("a", "A")->ConnectTo("__end__");
  EXPECT_EQ(Msg(chart->ValidateFlow()), "ok");
  EXPECT_EQ(Msg(chart->Validate()), "节点 \"A\" 未设置执行器");
  ASSERT_TRUE(chart->GetNode("a")->CreateExecutor("proc"));
  EXPECT_EQ(Msg(chart->Validate()), "Start 节点未设置执行器");
  ASSERT_TRUE(chart->Start()->CreateExecutor("start"));
  EXPECT_EQ(Msg(chart->Validate()), "End 节点未设置执行器");
}

}  // namespace
}  // namespace flowchart::flowchart
