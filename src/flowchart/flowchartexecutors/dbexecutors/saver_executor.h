// The executor of a saver node: its tree is the node's saver, whose
// configuration members stand at the top level of the node's configuration
// (db_node_executor.h).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "flowchart/flowchartexecutors/dbexecutors/db_node_executor.h"
#include "zedu/datacontractexecutors/saver.h"

namespace flowchart::flowchartexecutors::dbexecutors {

class SaverExecutor final : public DbNodeExecutor<zedu::datacontractexecutors::Saver>,
                            public fcc::DatabaseWriter,
                            public fcc::RowInserter {
 public:
  using DbNodeExecutor::DbNodeExecutor;

  // Whether a level of the tree inserts into `table` without writing
  // `column`.
  bool LeavesOutColumn(std::string_view table, std::string_view column) const override;

  // Rebuilds the tree from the configuration's top-level members; a definer
  // path that does not resolve is left unbound.
  platform::Status LoadConfig(const platform::MapPtr& config) override;

  // Binds the root to the data-contract node at `path`; an unresolvable path
  // is ignored and a refusal stays as the saver's sticky error.
  void SetDefinerPath(const std::string& path);

  // The node's statements proved against data.db, then the tree compiled
  // for the runs to come (a publish makes it once).
  platform::Status CheckStatements() const override;

 protected:
  // Runs the tree with what it was compiled into: made when first needed
  // (at a publish, or by the first run), again after an edit of the tree or
  // of the table model.
  platform::Status RunTree(const std::shared_ptr<datacontract::DataBoard>& board) const override;
  void TreeChanged() override;

 private:
  std::shared_ptr<const zedu::datacontractexecutors::CompiledSaver> Compiled() const;

  mutable std::mutex compiledMu_;
  mutable std::shared_ptr<const zedu::datacontractexecutors::CompiledSaver> compiled_;  // guarded by compiledMu_
};

}  // namespace flowchart::flowchartexecutors::dbexecutors
