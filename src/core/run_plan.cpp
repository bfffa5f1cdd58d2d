#include "core/run_plan.h"

#include "flowchart/flowchart/flow_chart.h"

namespace core {

// The design generation only changes while the App's lock is held
// exclusively, so a plan of the current generation is never replaced while
// a run holds the lock: runs use it without a share of their own, and
// without the mutex, which every run of a busy endpoint would otherwise
// take in turn. A plan replaced is kept until a later generation, when no
// run that could have seen it is left.
const RunPlan& CurrentRunPlan(const App& app, Handler& handler) {
  const uint64_t generation = app.designGeneration();
  if (const RunPlan* now = handler.planNow.load(std::memory_order_acquire); now && now->generation == generation) {
    return *now;
  }
  std::lock_guard<std::mutex> lock(handler.planMu);
  if (handler.plan && handler.plan->generation == generation) return *handler.plan;
  auto plan = std::make_shared<RunPlan>();
  plan->generation = generation;
  auto engine = flowchart::flowchart::NewEnginePlan(handler.Chart);
  if (engine) {
    plan->engine = std::move(*engine);
  } else {
    plan->error = platform::Error(fmt::format("创建执行引擎失败：{}", engine.error()), engine.error());
  }
  if (handler.replacedAt != generation) handler.replacedPlans.clear();
  handler.replacedAt = generation;
  if (handler.plan) handler.replacedPlans.push_back(std::move(handler.plan));
  handler.plan = std::move(plan);
  handler.planNow.store(handler.plan.get(), std::memory_order_release);
  return *handler.plan;
}

platform::Result<std::string> RunHandlerChart(const App& app, Handler& handler, std::string input) {
  const RunPlan& plan = CurrentRunPlan(app, handler);
  if (plan.error) return std::unexpected(*plan.error);
  // The plan outlives the run (see CurrentRunPlan): the engine borrows it.
  flowchart::flowchart::FlowEngine engine(
      std::shared_ptr<const flowchart::flowchart::EnginePlan>(std::shared_ptr<void>(), plan.engine.get()));
  engine.SetInput(std::move(input));
  TRY(engine.Execute());
  const auto output = engine.OutputJSON();
  if (output && output->find_first_not_of(" \t\n\r\v\f") != std::string_view::npos) return engine.TakeOutput();
  return std::string("{}");
}

fcc::ExecuteChart App::_newExecuteChart(HandlerPtr handler) {
  // The App outlives every endpoint and run function it hands out (they
  // live in its own tables and in its charts' executors).
  return [app = this, handler = std::move(handler)](std::string input) {
    return RunHandlerChart(*app, *handler, std::move(input));
  };
}

}  // namespace core
