// Comparing an existing table of the file with its model table.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "zedu/database/db.h"
#include "zedu/database/schema.h"

namespace zedu::database {

// What convergence must do to one existing table.
struct TableDiff {
  // The table must be rebuilt into the model's shape.
  bool rebuild = false;
  // Columns to add, in model order (when no rebuild is needed).
  std::vector<migrateFieldConfig> addColumns;
  // Columns to rename in place, file name -> model name (when no rebuild is
  // needed).
  std::vector<std::pair<std::string, std::string>> renameColumns;
  // For a rebuild: each model column that keeps stored values, with the file
  // column they come from (its own name, or the name it was renamed from).
  std::vector<std::pair<std::string, std::string>> sources;
  // File columns that no model column takes and that may not go: a rebuild
  // would lose them.
  std::vector<std::string> keptColumns;
};

// Whether a file column that no model column takes may leave the file.
using ColumnDropRule = std::function<bool(const std::string& column)>;

// Whether the file's table holds at least one row.
using RowsProbe = std::function<platform::Result<bool>()>;

// Compares the model table with the file's columns. Refuses a new column
// that is NOT NULL without a default while the table holds rows
// (`holdsRows`, asked only then; without it the table counts as holding
// rows), since they could not be filled; on an empty table such a column
// comes with a rebuild. A column renamed in the model keeps its stored values: in place
// when its new name is free in the file, otherwise through a rebuild.
// A file column the model lacks makes the table be rebuilt without it, unless
// `may_drop` (when given) says it must stay: then it alone asks for nothing and
// is listed in keptColumns.
// `keysDiffer` (the file declares other foreign keys than the model) asks
// for a rebuild too; so does a new column that ADD COLUMN cannot add (a
// default that is not a constant, NOT NULL with the default NULL).
platform::Result<TableDiff> _diffTable(const Schema& schema, const std::vector<_physicalColumn>& physCols,
                                       const ColumnDropRule& may_drop = nullptr, bool keysDiffer = false,
                                       const RowsProbe& holdsRows = nullptr);

// Same type (letter case and surrounding blanks ignored), NOT NULL flag,
// primary-key flag and default text (trimmed, case counting).
bool _sameColumnDefinition(const migrateFieldConfig& f, const _physicalColumn& p);

}  // namespace zedu::database
