// The end executor: decides what a run returns, the JSON of one object or
// array node of the run's data board (its output path, the whole board
// "data" by default), which it writes into the run's context.
//
// Settings: {"outputPath": path}. The path is read by runs and replaced by
// the design API; the application core keeps the two apart.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "flowchart/flowchartcontract/executor.h"
#include "flowchart/flowchartcontract/output_path_provider.h"

namespace flowchart::flowchartexecutors::endexecutor {

namespace fcc = ::flowchart::flowchartcontract;

inline constexpr std::string_view kEndExecutorName = "webapiendexecutorplugin";

class EndExecutor final : public fcc::Executor, public fcc::OutputPathProvider {
 public:
  explicit EndExecutor(std::shared_ptr<fcc::NodeBackend> backend) : backend_(std::move(backend)) {}

  // Sets the output path back to "data".
  void Clear() override { outputPath_ = "data"; }
  // {"outputPath": path}.
  platform::MapPtr Config() const override;
  // Writes the JSON of the output node into ctx.Output.
  platform::Result<std::string> Execute(fcc::ExecutionContext& ctx) const override;
  // Takes "outputPath" when it is text that is not blank (trimmed); "data"
  // otherwise. Never fails.
  platform::Status LoadConfig(const platform::MapPtr& config) override;
  std::string Name() const override { return std::string(kEndExecutorName); }
  fcc::NodeKind NodeKind() const override { return fcc::End; }
  // The path must name an object or array node of the contract with no
  // array above it.
  platform::Status Validate() const override;

  // The output path ("data" when empty).
  std::string OutputPath() const override;
  // Sets the trimmed path; a blank one is refused with "输出节点路径不能为空".
  // The contract is not consulted (Validate does that).
  platform::Status SetOutputPath(std::string_view path);

 private:
  std::string outputPath_ = "data";
  std::shared_ptr<fcc::NodeBackend> backend_;
};

class EndExecutorFactory : public fcc::ExecutorFactory {
 public:
  std::string Category() const override { return ""; }
  // A new end executor with the settings loaded; never fails.
  platform::Result<std::shared_ptr<fcc::Executor>> Create(const platform::MapPtr& config,
                                                          std::shared_ptr<fcc::NodeBackend> backend) override;
  std::string DisplayName() const override { return "结果输出"; }
  // A new end executor with output path "data".
  platform::Result<std::shared_ptr<fcc::Executor>> NewDefault(std::shared_ptr<fcc::NodeBackend> backend) override;
  fcc::NodeKind NodeKind() const override { return fcc::End; }
};

}  // namespace flowchart::flowchartexecutors::endexecutor
