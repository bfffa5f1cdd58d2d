// The table model's own spelling of a table name that a designer gives.
//
// SQLite compares table names without regard to ASCII letter case, so
// "ORDERS" and "orders" name one table of data.db. The model, its column
// look-ups and the usage records know each table by one spelling only: an
// editor that takes a table name stores that spelling, so that what it
// accepted is what every later look-up finds.
#pragma once

#include <string>
#include <string_view>

#include "zedu/database/db.h"

namespace zedu::datacontractexecutors {

// The name under which the model of `db` holds the table SQLite would take
// `table` for; `table` itself without a DB or when the model has no such
// table.
std::string modelTableName(const zedu::database::DB* db, std::string_view table);

}  // namespace zedu::datacontractexecutors
