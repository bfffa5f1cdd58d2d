/*
 * Produces a run's output by reading one data board node as JSON. LoadConfig and SetOutputPath
 * store a trimmed path, and OutputPath hands it to the other methods. Validate checks that path
 * against the data contract at design level, while Execute relies on the board alone.
 */
#include "flowchart/flowchartexecutors/endexecutor/end_executor.h"

#include "datacontract/data_board.h"
#include "platform/trim_space.h"
#include "platform/gofmt.h"

namespace flowchart::flowchartexecutors::endexecutor {

using platform::Errorf;
using platform::Quote;
using platform::Result;
using platform::Status;

// An empty stored path means "data" to Config, Execute and Validate alike, since each reads it
// through here.
std::string EndExecutor::OutputPath() const { return outputPath_.empty() ? "data" : outputPath_; }

platform::MapPtr EndExecutor::Config() const { return platform::MakeMap({{"outputPath", OutputPath()}}); }

Result<std::string> EndExecutor::Execute(fcc::ExecutionContext& ctx) const {
  if (!ctx.DataBoard) return Errorf("执行上下文或数据板为空");
  // The JSON goes into the context; the string returned below stays empty on success.
  TRY_ASSIGN(ctx.Output, ctx.DataBoard->GetNodeJSON(OutputPath()));
  return std::string();
}

Status EndExecutor::LoadConfig(const platform::MapPtr& config) {
  // Resetting first keeps a reload from holding on to an earlier path. A missing member, a value
  // that is no string and a blank string all end as "data", while " result " becomes "result".
  outputPath_ = "data";
  if (!config) return platform::Ok();
  auto it = config->find("outputPath");
  if (it == config->end() || !it->second.is_string()) return platform::Ok();
  std::string_view path = platform::TrimSpace(it->second.as_string());
  if (!path.empty()) outputPath_.assign(path);
  return platform::Ok();
}

Status EndExecutor::SetOutputPath(std::string_view path) {
  path = platform::TrimSpace(path);
  // Unlike LoadConfig, a blank path is an error here, and the stored path stays as it was.
  if (path.empty()) return Errorf("输出节点路径不能为空");
  outputPath_.assign(path);
  return platform::Ok();
}

Status EndExecutor::Validate() const {
  const std::string path = OutputPath();
  auto dc = backend_ ? backend_->DataContract() : nullptr;
  if (!dc) return Errorf("结束节点执行器缺少数据合约上下文");
  auto node = dc->ParamDefinorFromPath(path);
  if (!node) return Errorf("输出节点 {} 在数据合约中不存在：{}", Quote(path), node.error());
  // The output node itself may be an array; nothing above it may.
  auto parent = node->GetParentDefinor();
  // Climbs one parent at a time until the lookup fails or gives an empty definor. For c inside b
  // inside a, b is tested first and then a; an array at either refuses the path.
  while (parent && *parent) {
    if (parent->GetDefinorType() == datacontract::ParamDefinorType_Array) {
      return Errorf("输出节点 {} 的上级路径中不能包含数组", Quote(path));
    }
    parent = parent->GetParentDefinor();
  }
  return platform::Ok();
}

// A null configuration still yields a usable executor, because LoadConfig then falls back to
// "data".
Result<std::shared_ptr<fcc::Executor>> EndExecutorFactory::Create(const platform::MapPtr& config,
                                                                  std::shared_ptr<fcc::NodeBackend> backend) {
  auto executor = std::make_shared<EndExecutor>(std::move(backend));
  (void)executor->LoadConfig(config);  // never fails
  return executor;
}

Result<std::shared_ptr<fcc::Executor>> EndExecutorFactory::NewDefault(std::shared_ptr<fcc::NodeBackend> backend) {
  return std::make_shared<EndExecutor>(std::move(backend));
}

}  // namespace flowchart::flowchartexecutors::endexecutor
