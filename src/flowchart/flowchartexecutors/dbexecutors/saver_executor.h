// The executor of a saver node: it owns the node's saver tree, takes the
// business database from the database component (component 2), stores the
// tree's configuration members at the top level of the node's configuration
// and runs the tree against each run's board.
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
#include "zedu/datacontractexecutors/saver.h"

namespace flowchart::flowchartexecutors::dbexecutors {

inline constexpr std::string_view kSaverExecutorName = "zedu.saver";

class SaverExecutor final : public fcc::Executor, public fcc::ComponentAwareExecutor {
 public:
  explicit SaverExecutor(std::shared_ptr<fcc::NodeBackend> backend) : backend_(std::move(backend)) {}

  // --- Executor ---
  // Releases the tree's column usage, clears and drops it, and removes every
  // registration of the node from the data contract.
  void Clear() override;
  // The tree's stored configuration members; an empty map without a tree.
  platform::MapPtr Config() const override;
  // Brings data.db up to the table model, then runs the tree.
  platform::Result<std::string> Execute(fcc::ExecutionContext& ctx) const override;
  // Rebuilds the tree from its stored members; a restored saver prints its
  // debug lines.
  platform::Status LoadConfig(const platform::MapPtr& config) override;
  std::string Name() const override { return std::string(kSaverExecutorName); }
  fcc::NodeKind NodeKind() const override { return fcc::Process; }
  platform::Status Validate() const override;

  // --- ComponentAwareExecutor: asks for the database component ---
  fcc::ComponentRequest GetComponents() override;

  // --- Design time ---
  // The tree's root, made empty (with the executor's DB) when there is none.
  std::shared_ptr<zedu::datacontractexecutors::Saver> GetSaver();
  // The summary view of the member with that holder key (empty: the root);
  // "未找到 saverkey[%s]对应的保存器" when none has it.
  platform::Result<std::string> GetSaverInfo(const std::string& key);
  // That member's stored configuration as JSON indented by two spaces.
  platform::Result<std::string> GetSaverConfigJSON(const std::string& key);
  // Binds the root to the data-contract node at `path`; an unresolvable path
  // is ignored and a refusal stays as the saver's sticky error.
  void SetDefinerPath(const std::string& path);

  const std::shared_ptr<zedu::datacontractexecutors::Saver>& Root() const { return zeduSaver_; }
  const std::shared_ptr<fcc::NodeBackend>& Backend() const { return backend_; }
  const std::shared_ptr<zedu::database::DB>& DB() const { return db_; }

 private:
  platform::Result<std::shared_ptr<zedu::datacontractexecutors::Saver>> findMember(const std::string& key);

  std::shared_ptr<fcc::NodeBackend> backend_;
  std::shared_ptr<zedu::database::DB> db_;
  std::shared_ptr<zedu::datacontractexecutors::Saver> zeduSaver_;
};

}  // namespace flowchart::flowchartexecutors::dbexecutors
