// Test organization:
//   ComputeEngineRunTest   start -> compute -> end through the flow engine with
//                          the shipped components injected by the chart: an
//                          array task grouped by the outer array with every
//                          reducer, and a chart refused before its run starts
#include <gtest/gtest.h>

#include "fixture.h"
#include "flowchart/flowchart/engine.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchartexecutors/arrayprocesscomponent/processor.h"
#include "flowchart/flowchartexecutors/endexecutor/end_executor.h"
#include "flowchart/flowchartexecutors/startexecutor/start_executor.h"
#include "flowchart/flowchartexecutors/stringprocesscomponent/processor.h"
#include "flowchart/flowchartexecutors/typeconvertcomponent/converter.h"
#include "support/run_chart.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor {
namespace {

using namespace testing;

// Drives a start, compute and end chart through the flow engine and compares the complete JSON or
// error text that comes back. The constructor fills both registries before it creates the chart
// that receives them, then keeps the compute node's executor so that a test can give it a spec. A
// test adds fields to the chart's contract, sets the spec and calls Run. Set-up failures are only
// recorded, because gtest's ASSERT macros cannot be used in a constructor, so each test first
// asserts that compute is set.
struct Engine {
  std::shared_ptr<flowchart::FlowChart> chart;
  std::shared_ptr<ComputeExecutor> compute;

  Engine() {
    auto executors = fcc::NewExecutorRegistry();
    EXPECT_TRUE(executors->Register(std::make_shared<startexecutor::StartExecutorFactory>(), "start"));
    EXPECT_TRUE(executors->Register(std::make_shared<endexecutor::EndExecutorFactory>(), "end"));
    EXPECT_TRUE(executors->Register(std::make_shared<ComputeExecutorFactory>(), "computeexecutor"));
    auto components = fcc::NewComponentRegistry();
    EXPECT_TRUE(components->Register(3, std::make_shared<typeconvertcomponent::Converter>(), "t"));
    EXPECT_TRUE(components->Register(4, std::make_shared<stringprocesscomponent::Processor>(), "s"));
    EXPECT_TRUE(components->Register(5, std::make_shared<arrayprocesscomponent::Processor>(), "a"));
    chart = flowchart::NewFlowChart("t", executors, components);
    EXPECT_TRUE(chart->Start()->CreateExecutor("start"));
    EXPECT_TRUE(chart->End()->CreateExecutor("end"));
    chart->Start()->ConnectTo(chart->End()->ID());
    auto node = chart->Start()->AddNext("calc", "计算");
    EXPECT_TRUE(node && node->CreateExecutor("computeexecutor"));
    compute = std::dynamic_pointer_cast<ComputeExecutor>(node->GetExecutor());
  }

  std::string Run(std::string input) { return test_support::RunChart(chart, std::move(input)); }
};

TEST(ComputeEngineRunTest, GroupedAggregationsWithEveryReducer) {
  Engine e;
  ASSERT_TRUE(e.compute);
  auto dc = e.chart->DataContract();
  AddField(dc, "data.orders[].no", dcn::FieldType_String);
  AddField(dc, "data.orders[].items[].name", dcn::FieldType_String);
  AddField(dc, "data.orders[].items[].price", dcn::FieldType_Float);
  // Written by step s1 rather than read from the request, hence the false. It comes after the
  // input fields so that items is first registered as input.
  AddField(dc, "data.orders[].items[].half", dcn::FieldType_Int, false);
  // Each row holds the reducer, the output field on the order and that field's type. Max goes into
  // a long field so that a fractional result has to be rounded on the way out.
  const char* outs[][3] = {{"Sum", "sum", "float"},     {"Avg", "avg", "float"}, {"Min", "min", "float"},
                           {"Max", "max", "long"},      {"Count", "n", "int"},   {"Join", "names", "string"},
                           {"DistinctCount", "kinds", "int"}};
  std::string numAggs, strAggs;
  for (const auto& o : outs) {
    AddField(dc, std::string("data.orders[].") + o[1], dcn::FieldTypeFromStr(o[2]), false);
    // Doubled braces are literal JSON braces for fmt. Slot 3 is empty except for Join, whose
    // separator is a field of the order itself, so each order joins with its own "no".
    std::string agg = fmt::format(
        R"({{"id":"{1}","fn":"{0}",{3}"output":{{"mode":"new","containerPath":"data.orders","field":"{1}","fieldType":"{2}"}}}})",
        o[0], o[1], o[2], std::string(o[0]) == "Join" ? R"("arg":{"kind":"field","path":"data.orders.no"},)" : "");
    // Reducers over names belong to the string step, the others to the compute step. The type
    // alone cannot decide this: DistinctCount writes an int but counts the texts.
    std::string& list = std::string(o[2]) == "string" || std::string(o[0]) == "DistinctCount" ? strAggs : numAggs;
    list += (list.empty() ? "" : ",") + agg;
  }
  // One task walks the inner array in two steps. Step s1 halves the price, stores it in "half" and
  // feeds numAggs; s2 only reads the name, has no output of its own and feeds strAggs. Spec paths
  // carry no "[]", unlike the paths given to AddField.
  e.compute->SetSpec(SpecOf(fmt::format(
      R"({{"tasks":[{{"id":"arr","kind":"array","arrayPath":"data.orders.items","steps":[)"
      R"({{"id":"s1","kind":"compute","output":{{"mode":"new","containerPath":"data.orders.items","field":"half","fieldType":"int"}},)"
      R"("formula":{{"root":{{"dcfieldholderKey":"k1","operands":[{{"op":"+","sign":"+","kind":"field","path":"data.orders.items.price"}},)"
      R"({{"op":"/","sign":"+","kind":"const","const":2}}]}}}},"aggs":[{}]}},)"
      R"({{"id":"s2","kind":"string","str":{{"root":{{"dcfieldholderKey":"k2","operands":[{{"kind":"field","path":"data.orders.items.name"}}]}}}},"aggs":[{}]}}]}}]}})",
      numAggs, strAggs)));
  ASSERT_EQ(e.compute->ValidateDetail(), Messages{});
  // The reducers see the unrounded halves: 2.5 - 0.5 + 1.25 gives the sum 3.25, while the stored
  // halves 3, -1 and 1 would give 3. Max 2.5 becomes 3 in its long field, and Avg is 3.25 / 3. The
  // second order has its own results, so nothing carries over between groups.
  EXPECT_EQ(e.Run(R"({"orders":[{"no":"+","items":[{"name":"a","price":5},{"name":"b","price":-1},{"name":"a","price":2.5}]},)"
                  R"({"no":"-","items":[{"name":"c","price":3}]}]})"),
            R"({"orders":[{"avg":1.0833333333333333,"items":[{"half":3,"name":"a","price":5},{"half":-1,"name":"b","price":-1},)"
            R"({"half":1,"name":"a","price":2.5}],"kinds":2,"max":3,"min":-0.5,"n":3,"names":"a+b+a","no":"+","sum":3.25},)"
            R"({"avg":1.5,"items":[{"half":2,"name":"c","price":3}],"kinds":1,"max":2,"min":1.5,"n":1,"names":"c","no":"-","sum":1.5}]})");
  // Item results are halves (price / 2), item outputs rounded to int, the
  // long output of Max rounded half away from zero. An order without items:
  // Avg refuses the empty list and fails the run.
  EXPECT_EQ(e.Run(R"({"orders":[{"no":"x","items":[]}]})"),
            "第 1 个任务执行失败：汇聚 Avg 失败：数组为空，无法计算平均");
}

TEST(ComputeEngineRunTest, ConfigurationFaultStopsTheRunBeforeItStarts) {
  Engine e;
  ASSERT_TRUE(e.compute);
  // No spec was set, so the node still has its initial one, whose first task lacks both a formula
  // and an output. Both faults are reported together, one per line, under the node name given in
  // Engine.
  EXPECT_EQ(e.Run(R"({"a":1})"),
            "流程图未就绪：节点 \"计算\" 校验失败：第 1 个任务：顶层算式不能为空\n第 1 个任务：输出目标未设置");
}

}  // namespace
}  // namespace flowchart::flowchartexecutors::valueprocessexecutor
