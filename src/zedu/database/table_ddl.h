// The SQL that defines a table of the model: one column's definition and
// the CREATE TABLE statement with its foreign keys and unique constraints.
//
// Every identifier is double-quoted. Foreign keys and unique constraints
// name their columns by field name and the referenced table by struct name
// (as registration writes them); a name that matches no field name is then
// looked up as a column or table name, which is how keys added at run time
// name them.
#pragma once

#include <compare>
#include <string>
#include <vector>

#include "platform/error.h"
#include "zedu/database/schema.h"

namespace zedu::database {

// Whether the column counts as NOT NULL: its name in lower case is "id", or
// it is declared so.
bool _tableFieldNotNull(const migrateFieldConfig& f);

// Whether a table that holds rows can be given the column as a new one: a
// NOT NULL column needs a default to fill those rows with. Convergence asks
// it of every column new to a stored table that holds rows, and the table
// editors ask it first, so that an edit the file could not take is refused
// when it is made. A table without rows takes the column either way.
platform::Status _newColumnFillable(const migrateFieldConfig& f);

// "name TYPE [PRIMARY KEY] [NOT NULL] [DEFAULT literal]". Fails only for a
// default that is not a single SQL literal.
platform::Result<std::string> generateColumnDefinition(const migrateFieldConfig& f);

// A foreign key with its names resolved to columns and a table of the file.
struct ResolvedForeignKey {
  std::vector<std::string> columns;     // the table's own columns
  std::string refTable;                 // the referenced table's name
  std::vector<std::string> refColumns;  // the referenced columns, in the same order
  friend auto operator<=>(const ResolvedForeignKey&, const ResolvedForeignKey&) = default;
};

// Resolves `fk` of `schema` against the whole model, as the CREATE TABLE
// statement declares it.
platform::Result<ResolvedForeignKey> _resolveForeignKey(const Schema& schema, const foreignKeyInfo& fk,
                                                       const std::vector<Schema>& model);

// The CREATE TABLE IF NOT EXISTS statement of `schema`; `model` is the whole
// model, where referenced tables are looked up.
platform::Result<std::string> generateCreateTable(const Schema& schema, const std::vector<Schema>& model);

// The index convergence gives a foreign key's columns, so that the rows
// referencing a parent row (a sub-querier's or a sub-deleter's, SQLite's own
// check when a parent row goes) are found without reading the whole table:
// "zedu_fk;<table>;<column>[;<column>...]". No table or column name the
// model accepts holds a ';', so the name never clashes with a table's and
// names exactly one table's columns; the prefix tells these indexes from
// any other.
std::string _foreignKeyIndexName(std::string_view table, const std::vector<std::string>& columns);
bool _isForeignKeyIndexName(std::string_view name);

// "CREATE INDEX IF NOT EXISTS" with the index's name, on the table's
// columns.
std::string generateCreateForeignKeyIndex(std::string_view table, const std::vector<std::string>& columns);

}  // namespace zedu::database
