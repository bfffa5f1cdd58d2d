// One run of a compute node with ten tasks (total_i = a * b + i, float
// outputs) on a loaded board: the kept plan, the root snapshot of every task,
// evaluation and the writes into the board.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "datacontract/data_board.h"
#include "flowchart/flowchartexecutors/valueprocessexecutor/compute_executor.h"

namespace {

namespace vpe = flowchart::flowchartexecutors::valueprocessexecutor;
namespace dc = datacontract;

// The smallest backend the executor can be built on. The benchmark declares its inputs on this
// contract and makes the board from it too, so formulas and data refer to the same fields.
struct Backend : flowchart::flowchartcontract::NodeBackend {
  std::shared_ptr<dc::DataContract> contract = dc::NewDataContract();
  std::shared_ptr<dc::DataContract> DataContract() const override { return contract; }
  std::string NodeID() const override { return "calc"; }
  int64_t Version() const override { return 0; }
};

void BM_ComputeTenTasks(benchmark::State& state) {
  auto backend = std::make_shared<Backend>();
  const auto root = backend->contract->ParamDefinor();
  for (const char* f : {"a", "b"}) {
    (void)root.AddParam("in", "in", f, dc::FieldType_Float, dc::ParamInputType_UserInput);
  }
  vpe::ComputeExecutor e(backend);
  e.SetSpec(vpe::NewValueSpec());
  for (int i = 0; i < 10; ++i) {
    // The new spec already holds one task, so the first round takes that one and the other nine
    // add theirs, which makes ten.
    const std::string id = i == 0 ? e.GetTasks().front()->ID : *e.AddTask("compute");
    // Operands go into the task's root group. Position -1 appends, so the three land at 0, 1 and
    // 2, the indexes the Set calls use. With a = 2 and b = 3, task 4 computes 2 * 3 + 4 = 10 into
    // total4.
    const std::string key = (*e.GetTaskSpec(id))->_rootGroupKey();
    (void)e.AddOperand(key, -1, vpe::OperandKind_Field, "");
    (void)e.SetOperandField(key, 0, "data.a");
    (void)e.AddOperand(key, -1, vpe::OperandKind_Field, "*");
    (void)e.SetOperandField(key, 1, "data.b");
    (void)e.AddOperand(key, -1, vpe::OperandKind_Const, "+");
    (void)e.SetOperandConst(key, 2, i);
    (void)e.SetOutput(id, "data", "total" + std::to_string(i), "float");
  }
  // The set-up calls above discard their results, so this check, made before timing starts, is
  // what reports a badly built spec.
  if (!e.ValidateDetail().empty()) {
    state.SkipWithError(e.ValidateDetail().front().c_str());
    return;
  }
  // Context and board are made once and shared by all iterations, which keeps loading the JSON out
  // of the timing. From the second run on, the outputs are written to a board that has been
  // through a run already.
  flowchart::flowchartcontract::ExecutionContext ctx;
  ctx.DataContract = backend->contract;
  ctx.DataBoard = backend->contract->NewDataBoard();
  (void)ctx.DataBoard->LoadData(R"({"a":2,"b":3,"name":"bench","tags":["x","y"]})");
  for (auto _ : state) {
    auto r = e.Execute(ctx);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ComputeTenTasks);

}  // namespace
