// How a saver tree runs, in three parts on two threads.
//
// Made once (CompiledSaver, saver_compile.cpp): everything that depends only
// on the configuration and the table model — per level the checks of its
// names, its match shape (columns, dynamic keys, the WHERE's constants in
// stored form, the columns' types), which record values go into which
// column in which stored form, the INSERT and UPDATE columns with their
// defaults in stored form, the RETURNING clause and where each returned
// column goes, and the heads of its statement texts.
//
// Before the writer, on the request's thread (LevelPlan, saver_execute.cpp):
// a level's records in their stored forms, their match keys, the records
// merged by key, the match SELECTs with their arguments and, per merged
// record, the row its INSERT binds and the row its UPDATE binds. A child
// level is planned from its records as they stand; the values its parent
// rows pass down come from rows the writer reads back, so they are filled
// in on the writer (a level whose match keys read one of them, or whose
// planning failed, is planned there again once they are in).
//
// On the writer (saver_write.cpp): what needs the database and nothing
// else: the match SELECTs, the split into updates and inserts by the
// precomputed keys, the statements (held prepared per level, slice size and
// kept columns, bound straight from the plan), the rows read back, and the
// values passed down to the levels below.
//
// After the writer, on the request's thread again (saver_execute.cpp): the
// rows read back are paired with the records, in input order, and written
// into the board.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "zedu/database/connection.h"
#include "zedu/datacontractexecutors/saver.h"

namespace zedu::datacontractexecutors {

// What a level's match keys are made of: the WHERE's columns and its
// dynamic key map.
struct MatchShape {
  std::vector<std::string> columns;
  std::map<std::string, std::string> dynamicKeys;  // column -> dynamic key
  // The constant an "=" condition of the WHERE compares a column with (a
  // null for "IS NULL"), in the column's stored form: every row the WHERE
  // finds holds it there, so it is the value matched for that column when
  // the record holds none of its own.
  std::map<std::string, platform::Value> constants;
  // The declared type of each column of the table.
  ColumnTypes types;
  // The same under the table's name, for the WHERE's conditions.
  TableColumnTypes whereTypes;
};

// One level of a saver tree, made once.
struct CompiledLevel {
  std::shared_ptr<const Saver> saver;
  uint64_t statements = 0;  // the owner of its held statements
  // The table and the columns by the identifier rule and the table model,
  // and the WHERE's constants in stored form; given by a run where the
  // level would make its first statement.
  platform::Status names;
  platform::Status shapeReady;
  MatchShape shape;
  bool matches = false;  // a WHERE with top-level conditions: existing rows are looked for
  std::string table;     // the primary table, quoted

  // A record value that goes into a column: put into its stored form.
  // Fields first, then the dynamic keys.
  struct Written {
    std::string key;
    std::string column;
    datacontract::FieldType type;
  };
  std::vector<Written> written;
  // Where a record's value for each match column comes from: its dynamic
  // key, else the field of the column (its DC field, else the column's
  // name), else the WHERE's constant.
  struct MatchColumn {
    std::string column;
    std::string dynamicKey;  // empty: none
    std::string key;
    std::optional<platform::Value> constant;
  };
  std::vector<MatchColumn> matchColumns;
  size_t slice = 1;  // records per match SELECT and per INSERT

  // The INSERT: its columns with their defaults in stored form.
  platform::Status insertReady;  // no column, or a default its column cannot take
  struct InsertColumn {
    const SaverFieldConfig* field;
    std::optional<platform::Value> stored;  // the default, as the column stores it
    int alias = -1;                         // the passed-down value it takes (aliases), or -1
  };
  std::vector<InsertColumn> inserts;
  std::string insertHead;  // INSERT INTO "t" ("a", "b") VALUES
  std::string insertRow;   // (?, ?)

  // The UPDATE of a matched row: the columns it writes.
  platform::Status updateReady;  // no column to write
  struct UpdateColumn {
    std::string key;     // the DC field
    std::string column;  // quoted
    bool fromParent;     // a record without a value keeps the row's own
    int alias = -1;
  };
  std::vector<UpdateColumn> updates;

  // The RETURNING clause ("" for none), its columns and the DC field each
  // goes to in a result record (empty: none).
  std::string returning;
  std::vector<std::string> returned;
  std::vector<std::string> returnedNames;
  // Per match column, the returned column a result's key reads (-1: none).
  std::vector<int> keyColumns;
  // Per returned column, the INSERT column that writes it (-1: none) and
  // its declared type. When every returned column is written, an INSERT
  // whose bound values SQLite keeps as they are (saver_write.cpp) answers
  // its rows from them, without RETURNING.
  std::vector<int> returnedInsert;
  std::vector<datacontract::FieldType> returnedTypes;
  bool insertMayAnswer = false;
  std::string selectHead;  // SELECT "c", "id" FROM "t" WHERE

  // The dynamic keys of the WHERE, under which the top level's results are
  // matched to their parent rows on the board.
  std::vector<std::string> matchNames;

  // The values passed down into this level from its parent rows: the child
  // aliases of its parent fields, in order.
  std::vector<std::string> aliases;
  // Per entry of `written`, the alias whose value it is (-1: none).
  std::vector<int> writtenAlias;
  // A match key or a dynamic key reads a value passed down: the level is
  // planned on the writer once the values are in.
  bool keysReadAliases = false;
  // The dynamic keys that only the WHERE's conditions on their own column
  // use: a slice's match SELECT may narrow them to its records' values.
  std::vector<std::string> narrowable;

  // The sub-savers, in order.
  struct Sub {
    std::string structField;
    // One per parent field of the sub-saver: the value of its parent
    // struct field in the parent's result row, which is a dynamic key the
    // record holds, else a returned column (-1: none), else the record's.
    struct Passed {
      std::string parentField;
      int alias = 0;  // the sub-level's alias it fills
      bool dynamic = false;
      int returnedAt = -1;
    };
    std::vector<Passed> passed;
    std::unique_ptr<CompiledLevel> level;
  };
  std::vector<Sub> subs;

  bool isSubField(std::string_view key) const {
    for (const auto& s : subs)
      if (s.structField == key) return true;
    return false;
  }
};

struct CompiledSaver {
  const zedu::database::DB* db = nullptr;
  int64_t revision = 0;  // of the DB's model when it was made
  CompiledLevel root;

  // Whether it was made from `saver` (its tree, as it stands unless edited
  // since) against the model its DB has now.
  bool Current(const Saver& saver) const;
};

// One level of one run.
struct LevelPlan {
  const CompiledLevel* level = nullptr;
  std::vector<platform::Map> records;  // in input order, in stored form
  platform::Map dynamicValues;         // as read from the board
  platform::Status error;              // a failure of planning, given where the level starts

  // Values pass down into it from its parent's rows (filled on the writer).
  bool pending = false;
  // ...and it is planned again once they are in.
  bool replan = false;

  std::vector<std::string> keys;  // per record
  // The records merged by key, in the order of each key's first record;
  // `combined` when several records share the key.
  struct Merged {
    size_t first;
    std::optional<platform::Map> combined;
  };
  std::vector<Merged> merged;
  std::vector<size_t> mergedOf;  // per record
  std::unordered_map<std::string, size_t> mergedByKey;
  const platform::Map& mergedRecord(size_t j) const {
    return merged[j].combined ? *merged[j].combined : records[merged[j].first];
  }
  const std::string& mergedKey(size_t j) const { return keys[merged[j].first]; }

  struct Select {
    std::string text;
    std::vector<platform::Value> args;
    uint64_t hash = 0;
  };
  std::vector<Select> selects;

  // Per merged record: what its INSERT and its UPDATE bind.
  struct Row {
    std::vector<platform::Value> insert;  // one value per insert column
    std::optional<platform::Error> insertError;
    std::vector<platform::Value> update;  // one value per update column (null where kept)
    std::string kept;                     // per update column: '1' where the row keeps its own
    std::string missing;                  // the first update field the record lacks
  };
  std::vector<Row> rows;

  struct Child {
    const CompiledLevel::Sub* sub = nullptr;
    std::unique_ptr<LevelPlan> plan;
    std::vector<size_t> parentOf;  // per child record, the parent record it belongs to
    std::vector<char> ownsAlias;   // per child record and alias: the record holds its own value
    platform::Status exported;     // whether its results can be written into the board
  };
  std::vector<Child> children;

  // --- What the writer found ---
  std::vector<size_t> toUpdate, toInsert;       // merged records
  std::vector<std::vector<platform::Value>> ids;  // per toUpdate: the rows its key found
  std::vector<int> statementOf;                 // per merged record: -1 the UPDATEs, else its INSERT slice
  // The rows read back, the updated ones first: their values (one per
  // returned column), their keys, which statement read them (as
  // statementOf) and where among that statement's rows.
  std::vector<platform::Value> returnedValues;
  std::vector<std::string> returnedKeys;
  std::vector<int> returnedBy;
  std::vector<size_t> returnedAt;
  size_t returnedCount() const { return returnedKeys.size(); }
  const platform::Value& returnedValue(size_t row, size_t column) const {
    return returnedValues[row * level->returned.size() + column];
  }

  // Rows paired with records (Pair): per returned row, the merged record
  // whose dynamic keys it takes; per record, its row (-1: none).
  bool paired = false;
  std::vector<size_t> sources;
  std::vector<int> pairing;
};

// The functions of a run, with the saver's private members at hand.
class SaverRun {
 public:
  // --- Made once ---
  static std::unique_ptr<CompiledLevel> CompileLevel(const Saver& s, bool withSubs);
  // The INSERT of `rows` rows, with the level's RETURNING or without.
  static std::string InsertText(const CompiledLevel& l, size_t rows, bool returning);
  static std::string UpdateText(const CompiledLevel& l, std::string_view kept, size_t rows);
  // The match SELECT of `records` with those dynamic values.
  static platform::Result<SaverStatement> SelectStatement(const CompiledLevel& l, std::span<const platform::Map* const> records,
                                                          const platform::Map& dynamicValues);
  // What the record's INSERT binds; with `deferAliases` a value passed down
  // that the record does not hold yet is left for the writer.
  static platform::Status InsertRow(const CompiledLevel& l, const platform::Map& record, bool deferAliases,
                                    std::vector<platform::Value>& out);
  static void InsertCell(const CompiledLevel& l, size_t column, const platform::Map& record, LevelPlan::Row& row);
  static void UpdateRow(const CompiledLevel& l, const platform::Map& record, bool deferAliases, LevelPlan::Row& row);
  // One row of an UPDATE: the plan's row it binds and the id of the table
  // row it writes.
  using UpdateTarget = std::pair<size_t, const platform::Value*>;
  // Calls `each` with the UPDATEs of `members` (rows to update, `ids[u]`
  // the table rows member u found) in the order they run: per set of kept
  // columns, per slice of target rows.
  static platform::Status UpdateBatches(const std::vector<LevelPlan::Row>& rows,
                                        std::span<const size_t> members,
                                        const std::vector<std::vector<platform::Value>>& ids,
                                        const std::function<platform::Status(std::string_view, std::span<const UpdateTarget>)>& each);
  // A record's value for a match column.
  static const platform::Value* MatchValue(const CompiledLevel::MatchColumn& m, const platform::Map& record);
  static std::string MatchKey(const CompiledLevel& l, const platform::Map& record);

  // --- Before the writer ---
  // Plans the level from its records and dynamic values.
  static platform::Status PlanLevel(LevelPlan& p);
  // Plans the levels below `p` (its records planned) from its records.
  static void PlanChildren(LevelPlan& p, const std::shared_ptr<datacontract::DataBoard>& board);

  // --- On the writer ---
  static platform::Status Write(zedu::database::Connection& conn, LevelPlan& p);

  // --- Pairing, on either ---
  static void Pair(LevelPlan& p);

  // --- After the writer ---
  // The level's result rows, one per record in input order, its children's
  // written into the board (when `board` is set) and into them.
  static platform::Result<std::vector<platform::MapPtr>> Assemble(LevelPlan& p,
                                                                  const std::shared_ptr<datacontract::DataBoard>& board);

 private:
  static platform::Status WriteChild(zedu::database::Connection& conn, LevelPlan& parent, LevelPlan::Child& c);
  static std::optional<platform::Value> PassedValue(const LevelPlan& parent, size_t record,
                                                    const CompiledLevel::Sub::Passed& passed);
};

// Appends one value's part of a match key (saver_compile.cpp).
void appendKeyPart(std::string& key, const platform::Value& v);

}  // namespace zedu::datacontractexecutors
