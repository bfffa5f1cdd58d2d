#include "flowchart/flowchartexecutors/startexecutor/start_executor.h"

#include "datacontract/data_board.h"
#include "platform/json_scan.h"

namespace flowchart::flowchartexecutors::startexecutor {

using platform::Errorf;
using platform::Result;

platform::MapPtr StartExecutor::Config() const { return platform::MakeRef<platform::Map>(); }

Result<std::string> StartExecutor::Execute(fcc::ExecutionContext& ctx) const {
  if (!ctx.DataBoard) return Errorf("DataBoard 未就绪");
  // The body is not needed once read into the board: a large one is given
  // back as it is read, not kept for the whole run.
  if (ctx.Input.empty()) {
    TRY(ctx.DataBoard->LoadData("{}"));
  } else {
    TRY(ctx.DataBoard->LoadOwnedData(std::move(ctx.Input)));
  }
  std::string().swap(ctx.Input);
  return std::string();
}

Result<platform::Handler> StartExecutor::BuildHandler(fcc::ExecuteChart run) {
  return NewEndpointHandler(std::move(run));
}

Result<std::shared_ptr<fcc::Executor>> StartExecutorFactory::Create(const platform::MapPtr&,
                                                                    std::shared_ptr<fcc::NodeBackend>) {
  return std::make_shared<StartExecutor>();
}

Result<std::shared_ptr<fcc::Executor>> StartExecutorFactory::NewDefault(std::shared_ptr<fcc::NodeBackend>) {
  return std::make_shared<StartExecutor>();
}

void WriteEndpointOutput(platform::Response& resp, std::string output) {
  // A run's output is written by the server's own JSON writer (the end
  // executor's), so it already is compact JSON with sorted keys and escaped
  // text: it is checked, not read and written again. Anything that is not
  // JSON becomes the empty object.
  using platform::json_internal::ScanMode;
  if (output.empty() || !platform::json_internal::SyntaxError(output, ScanMode::kWholeText).empty()) output = "{}";
  output += '\n';
  resp.WriteJSON(200, std::move(output));
}

void WriteEndpointFailure(platform::Response& resp, const platform::Error& error) {
  resp.Reset();
  resp.WriteError("执行失败：" + error.message(), 500);
}

platform::Handler NewEndpointHandler(fcc::ExecuteChart run) {
  return [run = std::move(run)](platform::Request& req, platform::Response& resp) {
    if (req.body_error) {
      resp.WriteError("读取请求体失败", 400);
      return;
    }
    auto output = run(std::move(req.body));
    if (!output) return WriteEndpointFailure(resp, output.error());
    WriteEndpointOutput(resp, std::move(*output));
  };
}

}  // namespace flowchart::flowchartexecutors::startexecutor
