// The request path of a published endpoint without the transport: root
// dispatch, the shared lock, the start plug-in's handler, the run of a
// start -> end chart and the reply, for the body the HTTP benchmark posts.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/app.h"
#include "core/build_all_handler.h"
#include "flowchart/flowchart/flow_chart.h"

namespace {

struct EchoServer {
  std::shared_ptr<core::App> app;
  platform::Handler root;

  EchoServer() {
    auto built = core::BuildAllHandler(nullptr, {});
    app = built->app;
    root = built->handler;
    core::App::WriteLock lock(*app);
    auto appID = app->CreateApplication("基准测试", "bench", "", plugincontract::AppKindAPI);
    auto hID = app->CreateHandler(*appID, "回显", "echo", "");
    app->GetHandler(*hID)->Chart->Start()->ConnectTo("__end__");
    (void)app->PublishApplication(*appID, 1, "v1.0.0");
    (void)app->StartApplication(*appID);
  }
};

void BM_EchoEndpoint(benchmark::State& state) {
  static EchoServer server;
  platform::Request req;
  platform::Response resp;
  for (auto _ : state) {
    req.Reset();
    req.method = "POST";
    req.path = "/bench/echo";
    req.body = R"({"a":2,"b":3,"name":"bench","tags":["x","y"]})";
    resp.Reset();
    server.root(req, resp);
    if (resp.status != 200) state.SkipWithError("endpoint did not answer 200");
    benchmark::DoNotOptimize(resp.body.data());
  }
}
BENCHMARK(BM_EchoEndpoint)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
