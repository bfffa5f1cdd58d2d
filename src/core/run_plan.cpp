#include "core/run_plan.h"

#include "flowchart/flowchart/flow_chart.h"

namespace core {

std::shared_ptr<const RunPlan> CurrentRunPlan(const App& app, Handler& handler) {
  const uint64_t generation = app.designGeneration();
  std::lock_guard<std::mutex> lock(handler.planMu);
  if (handler.plan && handler.plan->generation == generation) return handler.plan;
  auto plan = std::make_shared<RunPlan>();
  plan->generation = generation;
  auto engine = flowchart::flowchart::NewEnginePlan(handler.Chart);
  if (engine) {
    plan->engine = std::move(*engine);
  } else {
    plan->error = platform::Error(fmt::format("创建执行引擎失败：{}", engine.error()), engine.error());
  }
  handler.plan = plan;
  return plan;
}

platform::Result<std::string> RunHandlerChart(const App& app, Handler& handler, std::string input) {
  const std::shared_ptr<const RunPlan> plan = CurrentRunPlan(app, handler);
  if (plan->error) return std::unexpected(*plan->error);
  flowchart::flowchart::FlowEngine engine(plan->engine);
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
