// The business database that the three database node executors receive with
// the database component when the flowchart makes them.
#pragma once

#include <memory>
#include <vector>

#include "flowchart/flowchartcontract/flowchart_component.h"
#include "zedu/database/db.h"

namespace flowchart::flowchartexecutors::dbexecutors {

// The database component's ID.
inline constexpr int kDatabaseComponentID = 2;

// The DB of the first injected component when it is a DB provider with a DB;
// the pointer shares the component's lifetime (the component owns its DB).
// Null when there is no such component.
std::shared_ptr<zedu::database::DB> InjectedDB(
    const std::vector<std::shared_ptr<::flowchart::flowchartcontract::FlowchartComponent>>& components);

}  // namespace flowchart::flowchartexecutors::dbexecutors
