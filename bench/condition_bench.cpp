// One condition node's choice, as a run makes it: a branch of five
// comparisons (number, text, bool, time, float; joined by and/or) over a
// board of twenty fields, through the executor's Execute.
//   BM_ConditionExecute   the branch holds; every comparison runs
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "datacontract/data_board.h"
#include "flowchart/flowchartexecutors/conditionexecutor/condition_executor.h"
#include "platform/json.h"

namespace {

namespace ce = flowchart::flowchartexecutors::conditionexecutor;
namespace fcc = flowchart::flowchartcontract;

constexpr const char* kBranch = R"({"conditioner":{"branches":[{"label":"hit","root":{"type":"group","logic":"and",
  "dcfieldholderKey":"k","children":[
  {"type":"f2v","field":"data.f0","fieldType":"int","op":"≥","value":10,"conn":"and"},
  {"type":"f2v","field":"data.f1","fieldType":"string","op":"=","value":"text-1","conn":"and"},
  {"type":"f2v","field":"data.f2","fieldType":"bool","op":"=","value":true,"conn":"and"},
  {"type":"f2v","field":"data.f3","fieldType":"time","op":"≥","value":"2024-01-01 00:00:00","conn":"or"},
  {"type":"f2v","field":"data.f16","fieldType":"float","op":"<","value":1000.5,"conn":"and"}]}}]}})";

void BM_ConditionExecute(benchmark::State& state) {
  // Twenty fields f0..f19 cycling through number, text, bool and time.
  auto dc = datacontract::NewDataContract();
  auto root = dc->ParamDefinor();
  std::string input = "{";
  for (int i = 0; i < 20; ++i) {
    const std::string name = fmt::format("f{}", i);
    datacontract::FieldType ft = datacontract::FieldType_Float;
    std::string value = fmt::format("{}", 10 + i);
    switch (i % 4) {
      case 1: ft = datacontract::FieldType_String, value = fmt::format(R"("text-{}")", i); break;
      case 2: ft = datacontract::FieldType_Bool, value = "true"; break;
      case 3: ft = datacontract::FieldType_String, value = R"("2024-05-01T08:00:00+08:00")"; break;
      default: break;
    }
    (void)root.AddParam("in", "in", name, ft, datacontract::ParamInputType_UserInput);
    input += fmt::format(R"({}"{}":{})", i ? "," : "", name, value);
  }
  input += "}";
  auto board = dc->NewDataBoard();
  if (!board->LoadData(input)) state.SkipWithError("board");

  ce::ConditionExecutor executor(nullptr);
  if (!executor.LoadConfig(platform::ParseJson(kBranch)->as_map())) state.SkipWithError("config");
  fcc::ExecutionContext ctx{dc, board, "", ""};
  for (auto _ : state) {
    auto label = executor.Execute(ctx);
    if (!label || *label != "hit") state.SkipWithError("wrong branch");
    benchmark::DoNotOptimize(label);
  }
}
BENCHMARK(BM_ConditionExecute);

}  // namespace
