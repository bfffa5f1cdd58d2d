// The executor of condition nodes: at run time it returns the label of the
// first of its branches whose expression holds (empty for the default
// branch); at design time it holds the node's Conditioner, which the
// plug-in's API edits, and stores it as the node's configuration:
//   {"conditioner": {"branches": [{"label": text, "root": group JSON}, ...]}}
//
// Runs of one chart may execute at the same time and only read the
// branches. The conditioner is made on first use, by a run or a design edit;
// a mutex makes sure two runs never both make it. Design edits hold the
// application's exclusive lock, so they never overlap a run.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "flowchart/flowchart/condition_id_provider.h"
#include "flowchart/flowchartcontract/executor.h"
#include "flowchart/flowchartexecutors/conditionexecutor/conditioner.h"

namespace flowchart::flowchartexecutors::conditionexecutor {

inline constexpr std::string_view kConditionExecutorName = "conditionexecutor";

class ConditionExecutor final : public fcc::Executor, public ::flowchart::flowchart::conditionIDProvider {
 public:
  explicit ConditionExecutor(std::shared_ptr<fcc::ConditionNodeBackend> backend) : Backend(std::move(backend)) {}

  // Unregisters the branches' labels (refusals ignored), releases their
  // data-contract registrations and drops the conditioner.
  void Clear() override;
  // nullptr while there is no conditioner; else {"conditioner": {...}}.
  platform::MapPtr Config() const override;
  platform::Result<std::string> Execute(fcc::ExecutionContext& ctx) const override;
  // Installs the conditioner stored under "conditioner"; without that key
  // nothing changes. A configuration that does not read leaves the executor
  // as it was ("反序列化条件配置失败：%w", "恢复条件配置失败：%w").
  platform::Status LoadConfig(const platform::MapPtr& config) override;
  std::string Name() const override { return std::string(kConditionExecutorName); }
  fcc::NodeKind NodeKind() const override { return fcc::Condition; }
  // The strict messages of every branch, one per line.
  platform::Status Validate() const override;

  // The branch labels in order; empty without a conditioner.
  std::vector<std::string> ConditionIDs() const override;
  std::vector<std::string> UnconditionedIDs() const override;
  // The conditioner, made on first use.
  platform::Result<std::shared_ptr<Conditioner>> GetConditioner();

  const std::shared_ptr<fcc::ConditionNodeBackend> Backend;

 private:
  std::shared_ptr<Conditioner> current() const;
  std::shared_ptr<Conditioner> getOrMake() const;

  mutable std::mutex mu_;  // guards conditioner_ (the pointer, not what it points to)
  mutable std::shared_ptr<Conditioner> conditioner_;
};

class ConditionExecutorFactory : public fcc::ExecutorFactory {
 public:
  std::string Category() const override { return ""; }
  // Requires a ConditionNodeBackend ("条件执行器需要 ConditionNodeBackend，但收到 %T").
  platform::Result<std::shared_ptr<fcc::Executor>> Create(const platform::MapPtr& config,
                                                          std::shared_ptr<fcc::NodeBackend> backend) override;
  std::string DisplayName() const override { return "条件判断"; }
  platform::Result<std::shared_ptr<fcc::Executor>> NewDefault(std::shared_ptr<fcc::NodeBackend> backend) override;
  fcc::NodeKind NodeKind() const override { return fcc::Condition; }
};

// The conditioner a new executor makes: no branches, the back-end's contract.
std::shared_ptr<Conditioner> NewConditioner(std::shared_ptr<datacontract::DataContract> dc,
                                            std::shared_ptr<fcc::ConditionNodeBackend> backend);

}  // namespace flowchart::flowchartexecutors::conditionexecutor
