// The executor of a querier node: its tree is the node's querier, stored as
// the node's configuration {"querier": ...} (db_node_executor.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "flowchart/flowchartexecutors/dbexecutors/db_node_executor.h"
#include "zedu/datacontractexecutors/querier.h"

namespace flowchart::flowchartexecutors::dbexecutors {

class QuerierExecutor final : public DbNodeExecutor<zedu::datacontractexecutors::Querier>,
                              public fcc::TableNamer {
 public:
  using DbNodeExecutor::DbNodeExecutor;

  // Whether a level of the tree reads `table` (FROM or JOIN).
  bool NamesTable(std::string_view table) const override;

  // Rebuilds the tree from {"querier": ...}: the input definor, the primary
  // table and the joined tables first, then the rest of the tree.
  platform::Status LoadConfig(const platform::MapPtr& config) override;

  // The node's statements proved against data.db, then the tree compiled
  // for the runs to come (a publish makes it once).
  platform::Status CheckStatements() const override;

 protected:
  // Runs the tree with what it was compiled into (CompiledSlot).
  platform::Status RunTree(const std::shared_ptr<datacontract::DataBoard>& board) const override;
  void TreeChanged() override { compiled_.Reset(); }

 private:
  CompiledSlot<zedu::datacontractexecutors::CompiledQuerier> compiled_;
};

}  // namespace flowchart::flowchartexecutors::dbexecutors
