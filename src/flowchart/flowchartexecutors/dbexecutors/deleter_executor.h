// The executor of a deleter node: its tree is the node's deleter, stored as
// the node's configuration {"deleter": ...} (db_node_executor.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "flowchart/flowchartexecutors/dbexecutors/db_node_executor.h"
#include "zedu/datacontractexecutors/deleter.h"

namespace flowchart::flowchartexecutors::dbexecutors {

class DeleterExecutor final : public DbNodeExecutor<zedu::datacontractexecutors::Deleter>, public fcc::DatabaseWriter {
 public:
  using DbNodeExecutor::DbNodeExecutor;

  // Rebuilds the tree from {"deleter": ...}; see the restore sequence in the
  // source.
  platform::Status LoadConfig(const platform::MapPtr& config) override;
  // The items of the tree's WHERE lists that every run would refuse (an
  // incomplete item, a parent field with no parent level); a missing WHERE
  // list is the run's to report.
  platform::Status Validate() const override { return tree_ ? tree_->ValidateItems() : platform::Ok(); }
};

}  // namespace flowchart::flowchartexecutors::dbexecutors
