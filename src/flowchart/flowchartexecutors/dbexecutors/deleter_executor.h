// The executor of a deleter node: it owns the node's deleter tree, takes the
// business database from the database component (component 2), stores the
// tree as the node's configuration {"deleter": ...} and runs it against each
// run's board.
//
// The tree is shared by every run of the chart and edited by the design API;
// the application core keeps edits and runs apart. Execute only reads it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "flowchart/flowchartcontract/executor.h"
#include "flowchart/flowchartcontract/flowchart_component.h"
#include "flowchart/flowchartexecutors/dbexecutors/injected_db.h"
#include "flowchart/flowchartexecutors/dbexecutors/querier_executor.h"
#include "zedu/database/db.h"
#include "zedu/datacontractexecutors/deleter.h"

namespace flowchart::flowchartexecutors::dbexecutors {

inline constexpr std::string_view kDeleterExecutorName = "zedu.deleter";

class DeleterExecutor final : public fcc::Executor, public fcc::ComponentAwareExecutor {
 public:
  explicit DeleterExecutor(std::shared_ptr<fcc::NodeBackend> backend) : backend_(std::move(backend)) {}

  // --- Executor ---
  // Releases the tree's column usage, clears and drops it, and removes every
  // registration of the node from the data contract.
  void Clear() override;
  // {"deleter": the tree's stored configuration}, or nullptr without a tree.
  platform::MapPtr Config() const override;
  // Brings data.db up to the table model, then runs the tree.
  platform::Result<std::string> Execute(fcc::ExecutionContext& ctx) const override;
  // Rebuilds the tree from {"deleter": ...}.
  platform::Status LoadConfig(const platform::MapPtr& config) override;
  std::string Name() const override { return std::string(kDeleterExecutorName); }
  fcc::NodeKind NodeKind() const override { return fcc::Process; }
  // Always succeeds: a deleter's conditions are checked when it runs.
  platform::Status Validate() const override { return platform::Ok(); }

  // --- ComponentAwareExecutor: asks for the database component ---
  fcc::ComponentRequest GetComponents() override;

  // --- Design time ---
  // The tree's root, made empty (with the executor's DB) when there is none.
  std::shared_ptr<zedu::datacontractexecutors::Deleter> GetOrCreateDeleter();
  // The summary view of the tree member with that holder key (empty: the
  // root); "未找到 deleterkey[%s]对应的删除器" when none has it.
  platform::Result<std::string> GetDeleterInfo(const std::string& key);
  // That member's stored configuration as JSON indented by two spaces.
  platform::Result<std::string> GetDeleterConfigJSON(const std::string& key);

  const std::shared_ptr<zedu::datacontractexecutors::Deleter>& Root() const { return zeduDeleter_; }
  const std::shared_ptr<fcc::NodeBackend>& Backend() const { return backend_; }
  const std::shared_ptr<zedu::database::DB>& DB() const { return db_; }

 private:
  platform::Result<std::shared_ptr<zedu::datacontractexecutors::Deleter>> findMember(const std::string& key);

  std::shared_ptr<fcc::NodeBackend> backend_;
  std::shared_ptr<zedu::database::DB> db_;
  std::shared_ptr<zedu::datacontractexecutors::Deleter> zeduDeleter_;
};

}  // namespace flowchart::flowchartexecutors::dbexecutors
