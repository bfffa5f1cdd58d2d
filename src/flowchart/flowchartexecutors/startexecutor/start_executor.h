// The start executor: the flow's entry. It loads the run's request body into
// the run's data board, and it builds the HTTP handler of a published
// endpoint, which reads the body, runs the flow and replies with its output.
//
// The body travels with the run (ExecutionContext::Input), not in the
// executor, which every run of a chart shares: the executor has no state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "flowchart/flowchartcontract/executor.h"
#include "flowchart/flowchartcontract/web_api_adapter.h"
#include "platform/http.h"

namespace flowchart::flowchartexecutors::startexecutor {

namespace fcc = ::flowchart::flowchartcontract;

class StartExecutor final : public fcc::Executor, public fcc::WebAPIAdapter {
 public:
  void Clear() override {}
  // An empty map: the start node stores no settings.
  platform::MapPtr Config() const override;
  // Loads the run's input ("{}" when empty) into the board; "DataBoard 未就绪"
  // without a board, the board's own error when the input cannot be loaded.
  platform::Result<std::string> Execute(fcc::ExecutionContext& ctx) const override;
  platform::Status LoadConfig(const platform::MapPtr&) override { return platform::Ok(); }
  std::string Name() const override { return "__start__"; }
  fcc::NodeKind NodeKind() const override { return fcc::Start; }
  platform::Status Validate() const override { return platform::Ok(); }

  // The endpoint's handler around `run`; never fails.
  platform::Result<platform::Handler> BuildHandler(fcc::ExecuteChart run) override;
};

// Makes start executors; they have no settings, so both ways make the same.
class StartExecutorFactory : public fcc::ExecutorFactory {
 public:
  std::string Category() const override { return ""; }
  platform::Result<std::shared_ptr<fcc::Executor>> Create(const platform::MapPtr& config,
                                                          std::shared_ptr<fcc::NodeBackend> backend) override;
  std::string DisplayName() const override { return "开始"; }
  platform::Result<std::shared_ptr<fcc::Executor>> NewDefault(std::shared_ptr<fcc::NodeBackend> backend) override;
  fcc::NodeKind NodeKind() const override { return fcc::Start; }
};

// The handler of one published endpoint. For each request: 400 "读取请求体失败"
// when the body could not be read, 500 "执行失败：" and the run's error when
// the run fails (both plain text), else 200 with the run's output and a line
// feed (see WriteEndpointOutput).
platform::Handler NewEndpointHandler(fcc::ExecuteChart run);

// Writes a run's output as the endpoint's 200 JSON reply: "{}" when it is
// empty or not JSON, otherwise the output as it is. Outputs are written by
// the server's own JSON writer (compact, sorted keys, escaped text), so the
// reply is not read and written again.
void WriteEndpointOutput(platform::Response& resp, std::string output);

// Writes a failed run as the endpoint's reply: 500 "执行失败：" and the error.
void WriteEndpointFailure(platform::Response& resp, const platform::Error& error);

}  // namespace flowchart::flowchartexecutors::startexecutor
