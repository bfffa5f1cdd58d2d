// One whole run of a flow, as an endpoint request runs it, so that changes to
// the engine, the data board or the built-in executors can be compared:
//   BM_RunStartEnd        start -> end with a 1 KB body (engine over a plan)
//   BM_EndpointStartEnd   the same through the endpoint handler, reply included
//   BM_RunTenProcesses    start -> ten process nodes -> end
//   BM_NewEnginePlan      validating and analysing the chart, which a cached
//                         plan saves every run
#include <benchmark/benchmark.h>

#include <string>

#include "flowchart/flowchart/engine.h"
#include "flowchart/flowchart/flow_chart.h"
#include "flowchart/flowchartexecutors/endexecutor/end_executor.h"
#include "flowchart/flowchartexecutors/startexecutor/start_executor.h"

namespace {

namespace fc = flowchart::flowchart;
namespace fcc = flowchart::flowchartcontract;

// A process executor that does nothing: the engine's own cost per node.
struct NoOp : fcc::Executor {
  void Clear() override {}
  platform::MapPtr Config() const override { return nullptr; }
  platform::Result<std::string> Execute(fcc::ExecutionContext&) const override { return std::string(); }
  platform::Status LoadConfig(const platform::MapPtr&) override { return platform::Ok(); }
  std::string Name() const override { return "noop"; }
  fcc::NodeKind NodeKind() const override { return fcc::Process; }
  platform::Status Validate() const override { return platform::Ok(); }
};

struct NoOpFactory : fcc::ExecutorFactory {
  std::string Category() const override { return "bench"; }
  platform::Result<std::shared_ptr<fcc::Executor>> Create(const platform::MapPtr&,
                                                          std::shared_ptr<fcc::NodeBackend>) override {
    return std::shared_ptr<fcc::Executor>(std::make_shared<NoOp>());
  }
  std::string DisplayName() const override { return "noop"; }
  platform::Result<std::shared_ptr<fcc::Executor>> NewDefault(std::shared_ptr<fcc::NodeBackend> b) override {
    return Create(nullptr, std::move(b));
  }
  fcc::NodeKind NodeKind() const override { return fcc::Process; }
};

// About 1 KB of JSON: a flat order with a list of items.
std::string Body() {
  std::string body = R"({"orderId":"6f1c2a34-8f0e-4c1b-9a57-2b1d3e4f5a6b","customer":"张三","note":"<urgent>","items":[)";
  for (int i = 0; body.size() < 960; ++i) {
    if (i > 0) body += ',';
    body += R"({"sku":"SKU-)" + std::to_string(1000 + i) + R"(","qty":)" + std::to_string(i + 1) +
            R"(,"price":12.5,"tags":["a","b"]})";
  }
  body += "]}";
  return body;
}

// start -> [processes ×n] -> end with the built-in start and end executors.
std::shared_ptr<fc::FlowChart> Chart(int processes) {
  auto registry = fcc::NewExecutorRegistry();
  (void)registry->Register(std::make_shared<flowchart::flowchartexecutors::startexecutor::StartExecutorFactory>(),
                           "start");
  (void)registry->Register(std::make_shared<flowchart::flowchartexecutors::endexecutor::EndExecutorFactory>(), "end");
  (void)registry->Register(std::make_shared<NoOpFactory>(), "noop");
  auto chart = fc::NewFlowChart("bench", registry, fcc::NewComponentRegistry());
  (void)chart->Start()->CreateExecutor("start");
  (void)chart->End()->CreateExecutor("end");
  std::shared_ptr<fc::linearNode> last = chart->Start();
  for (int i = 0; i < processes; ++i) {
    auto p = last->AddNext("p" + std::to_string(i), "处理");
    (void)p->CreateExecutor("noop");
    last = p;
  }
  last->ConnectTo("__end__");
  return chart;
}

// One run as the core's run function makes it: an engine over the plan, the
// body as input, the output copied out.
platform::Result<std::string> RunOnce(const std::shared_ptr<const fc::EnginePlan>& plan, std::string_view body) {
  fc::FlowEngine engine(plan);
  engine.SetInput(std::string(body));
  TRY(engine.Execute());
  auto out = engine.OutputJSON();
  return out ? std::string(*out) : std::string("{}");
}

void RunBench(benchmark::State& state, int processes) {
  auto plan = *fc::NewEnginePlan(Chart(processes));
  const std::string body = Body();
  for (auto _ : state) {
    auto out = RunOnce(plan, body);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_RunStartEnd(benchmark::State& state) { RunBench(state, 0); }
BENCHMARK(BM_RunStartEnd);

void BM_RunTenProcesses(benchmark::State& state) { RunBench(state, 10); }
BENCHMARK(BM_RunTenProcesses);

void BM_EndpointStartEnd(benchmark::State& state) {
  auto plan = *fc::NewEnginePlan(Chart(0));
  auto handler = flowchart::flowchartexecutors::startexecutor::NewEndpointHandler(
      [plan](std::string_view body) { return RunOnce(plan, body); });
  platform::Request req;
  req.method = "POST";
  req.path = "/bench/echo";
  req.body = Body();
  platform::Response resp;
  for (auto _ : state) {
    resp.Reset();
    handler(req, resp);
    if (resp.status != 200) state.SkipWithError("endpoint failed");
    benchmark::DoNotOptimize(resp.body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * req.body.size()));
}
BENCHMARK(BM_EndpointStartEnd);

void BM_NewEnginePlan(benchmark::State& state) {
  auto chart = Chart(10);
  for (auto _ : state) benchmark::DoNotOptimize(fc::NewEnginePlan(chart));
}
BENCHMARK(BM_NewEnginePlan);

}  // namespace
