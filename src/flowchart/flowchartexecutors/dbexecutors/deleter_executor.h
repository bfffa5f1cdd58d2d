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
  // What every run of the tree would refuse: a level without a WHERE list
  // or with an empty one, an incomplete item, a parent field with no parent
  // level, a dynamic key the data contract does not carry.
  platform::Status Validate() const override {
    if (!tree_) return platform::Ok();
    TRY(tree_->ValidateItems());
    return zedu::datacontractexecutors::CheckRunInputs(*tree_);
  }
};

}  // namespace flowchart::flowchartexecutors::dbexecutors
