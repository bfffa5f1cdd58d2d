#include "flowchart/flowchartexecutors/startexecutor/start_executor.h"

#include "datacontract/data_board.h"
#include "platform/json.h"

namespace flowchart::flowchartexecutors::startexecutor {

using platform::Errorf;
using platform::Result;

platform::MapPtr StartExecutor::Config() const { return std::make_shared<platform::Map>(); }

Result<std::string> StartExecutor::Execute(fcc::ExecutionContext& ctx) const {
  if (!ctx.DataBoard) return Errorf("DataBoard 未就绪");
  TRY(ctx.DataBoard->LoadData(ctx.Input.empty() ? std::string_view("{}") : std::string_view(ctx.Input)));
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

void WriteEndpointOutput(platform::Response& resp, std::string_view output) {
  // The output is read and written again, so the reply is compact JSON in
  // the server's own form whatever the output's layout was; anything that is
  // not JSON becomes the empty object.
  std::string json = "{}";
  if (!output.empty()) {
    if (auto value = platform::ParseJson(output)) json = platform::ToJson(*value);
  }
  json += '\n';
  resp.WriteJSON(200, std::move(json));
}

platform::Handler NewEndpointHandler(fcc::ExecuteChart run) {
  return [run = std::move(run)](platform::Request& req, platform::Response& resp) {
    if (req.body_error) {
      resp.WriteError("读取请求体失败", 400);
      return;
    }
    auto output = run(req.body);
    if (!output) {
      resp.WriteError("执行失败：" + output.error().message(), 500);
      return;
    }
    WriteEndpointOutput(resp, *output);
  };
}

}  // namespace flowchart::flowchartexecutors::startexecutor
