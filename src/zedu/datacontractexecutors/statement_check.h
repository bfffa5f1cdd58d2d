// A node's statements proven against the business database without being
// run: what publishing asks of every querier, saver and deleter.
//
// Each check of the editors covers a case someone thought of; SQLite, which
// runs the statements, knows them all (a column of a table the FROM does not
// name, a table or column gone from the file, a join that no longer joins
// what its ON reads). So every statement a tree would send is built by the
// builders its runs use, with placeholders for the values a run binds, and
// prepared against data.db's schema (sqlite3_prepare_v2), then thrown away:
// nothing is executed and nothing is written. A statement that does not
// prepare would fail every run that reaches it.
//
// A statement its builder refuses to make is left out: the run reports that
// refusal in its own words, and the tree's own validation covers what it can.
// Values play no part in whether a statement prepares: each dynamic key a
// condition names and each value passed down from a parent row stands as
// one placeholder (a run may bind a list where the check binds one value,
// which changes the number of "?" and nothing else).
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"
#include "zedu/database/db.h"
#include "zedu/datacontractexecutors/deleter.h"
#include "zedu/datacontractexecutors/querier.h"
#include "zedu/datacontractexecutors/saver.h"

namespace zedu::datacontractexecutors {

// One statement a tree would send: the part of the tree it belongs to, as a
// designer names it ("查询器的 SELECT", "子保存器 \"lines\" 的 INSERT"), and its
// text.
struct PlannedStatement {
  std::string Part;
  std::string Text;
  // Set instead of a text when every run would be refused before the
  // statement is sent, for a reason of the design (a constant its column
  // cannot take): publishing is refused with it.
  std::string Refusal = {};
};

// The statements of a whole tree, a member before its sub-members.
std::vector<PlannedStatement> PlannedStatements(const Querier& q);
std::vector<PlannedStatement> PlannedStatements(const Saver& s);
std::vector<PlannedStatement> PlannedStatements(const Deleter& d);

// Prepares each statement once against the schema of `db`'s file as last
// committed, reading double-quoted names as the runs' connection does (a name
// that matches no column is an error, never a text), on a read-only handle
// opened for the check. The first statement SQLite refuses gives
// "<part>：<SQLite's message>", a planned refusal "<part>：<refusal>".
// Nothing to check without a connection.
platform::Status PrepareStatements(zedu::database::DB& db, const std::vector<PlannedStatement>& statements);

// One INSERT a saver tree would send: its part, named as a PlannedStatement's
// is, its table and the columns it writes.
struct PlannedInsert {
  std::string Part;
  std::string Table;
  std::vector<std::string> Columns;
};

// The INSERTs of a whole saver tree, a member before its sub-members.
std::vector<PlannedInsert> PlannedInserts(const Saver& s);

// A statement prepares whatever it leaves out, but a row that leaves out a
// column declared NOT NULL without a default is refused by every insert.
// Reads each table's declaration from `db`'s file as last committed
// (PRAGMA table_info) and refuses the first INSERT that leaves out such a
// column: "<part>：表 t 的字段 c 不可空且没有默认值…". A column SQLite fills
// itself (an INTEGER PRIMARY KEY) is never required. Nothing to check
// without a connection.
platform::Status CheckRequiredColumns(zedu::database::DB& db, const std::vector<PlannedInsert>& inserts);

}  // namespace zedu::datacontractexecutors
