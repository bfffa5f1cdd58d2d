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
// The shape of every value of a level is fixed by its configuration: its
// records, rows and results are flat vectors, a record's values at the
// slots of the level's names (Records), the rows bound at the statements'
// columns, the rows read back at the returned columns. Maps are made once,
// at the end, for the board.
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

#include <algorithm>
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

// A level's records in one run, flat: record r holds the value of slot s
// at cell(r, s) when has(r, s) (a null held is a value; a slot not held is
// no entry of the record). The slots are the level's names
// (CompiledLevel::names) and then the run's own (the fields of the
// definor that the configuration does not name, LevelPlan::extraNames).
struct Records {
  size_t width = 0;
  size_t count = 0;
  std::vector<platform::Value> cells;
  std::vector<char> held;

  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  // Room for `more` records beyond those held, growing as Add would (by
  // doubling), so that reserving parent by parent stays linear.
  void Reserve(size_t more) {
    const size_t need = (count + more) * width;
    if (need <= cells.capacity()) return;
    const size_t room = std::max(need, 2 * cells.capacity());
    cells.reserve(room);
    held.reserve(room);
  }
  // A new record holding nothing; its index.
  size_t Add() {
    cells.resize(cells.size() + width);
    held.resize(held.size() + width, 0);
    return count++;
  }
  // Forgets the last record.
  void DropLast() {
    cells.resize(cells.size() - width);
    held.resize(held.size() - width);
    --count;
  }
  bool Has(size_t r, int slot) const { return slot >= 0 && held[r * width + static_cast<size_t>(slot)]; }
  const platform::Value* Find(size_t r, int slot) const {
    return Has(r, slot) ? &cells[r * width + static_cast<size_t>(slot)] : nullptr;
  }
  platform::Value* FindMutable(size_t r, int slot) {
    return Has(r, slot) ? &cells[r * width + static_cast<size_t>(slot)] : nullptr;
  }
  void Set(size_t r, int slot, platform::Value v) {
    const size_t at = r * width + static_cast<size_t>(slot);
    cells[at] = std::move(v);
    held[at] = 1;
  }
};

// One record of a level: a record of its own or a merged one.
struct RecordRef {
  const Records* records = nullptr;
  size_t index = 0;
  const platform::Value* Find(int slot) const { return records->Find(index, slot); }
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

  // Every name a record of the level is read or written by (its fields,
  // match and dynamic keys, child aliases, sub-savers, the values passed
  // down from it), sorted: a record's slots. The indices below are slots.
  std::vector<std::string> slotNames;
  int SlotOf(std::string_view name) const;

  // A record value that goes into a column: put into its stored form.
  // Fields first, then the dynamic keys.
  struct Written {
    int slot;
    std::string column;
    datacontract::FieldType type;
    int alias = -1;  // the alias whose value it is (-1: none)
  };
  std::vector<Written> written;
  // Where a record's value for each match column comes from: its dynamic
  // key, else the field of the column (its DC field, else the column's
  // name), else the WHERE's constant.
  struct MatchColumn {
    std::string column;
    int dynamicSlot = -1;  // none
    int slot = -1;
    std::optional<platform::Value> constant;
  };
  std::vector<MatchColumn> matchColumns;
  size_t slice = 1;  // records per match SELECT and per INSERT
  // The WHERE is made only of "column = dynamic key" conditions joined by
  // AND, each key compared with its own column alone (its match column's
  // dynamic key): when every record of a slice holds a value of every
  // match column, the rows the WHERE finds with the slice's values are the
  // rows its records match, and its match SELECT is the records' match
  // alone, a text fixed by their number (SelectByShape).
  bool whereIsMatch = false;

  // The INSERT: its columns with their defaults in stored form.
  platform::Status insertReady;  // no column, or a default its column cannot take
  struct InsertColumn {
    const SaverFieldConfig* field;
    std::optional<platform::Value> stored;  // the default, as the column stores it
    int slot = -1;                          // the record's value (-1: a constant, or no DC field)
    int alias = -1;                         // the passed-down value it takes (aliases), or -1
  };
  std::vector<InsertColumn> inserts;
  std::string insertInto;  // INTO "t" ("a", "b") VALUES
  std::string insertRow;   // (?, ?)

  // The UPDATE of a matched row: the columns it writes.
  platform::Status updateReady;  // no column to write
  struct UpdateColumn {
    std::string key;     // the DC field
    std::string column;  // quoted
    bool fromParent;     // a record without a value keeps the row's own
    int slot = -1;
    int alias = -1;
  };
  std::vector<UpdateColumn> updates;

  // The returned columns quoted and joined by ", ", the RETURNING clause
  // of them ("" for none), the columns and the DC field each goes to in a
  // result record (empty: none).
  std::string returnedList;
  std::string returning;
  std::vector<std::string> returned;
  std::vector<std::string> returnedNames;
  // The column of a batch UPDATE's rows that holds their id: the returned
  // one, else one it adds after them.
  size_t updateIdColumn = 0;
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
  // The row key (the id every table has, unique) as one of the match
  // columns and as an INSERT column: their indices, or -1.
  int keyMatch = -1;
  int keyInsert = -1;

  // Every dynamic key the WHERE's conditions read, sorted: the only values
  // of the board a run reads for them.
  std::vector<std::string> dynamicKeyNames;
  // The dynamic keys of the WHERE, under which the top level's results are
  // matched to their parent rows on the board, and their slots.
  std::vector<std::string> matchNames;
  std::vector<int> matchSlots;

  // The values passed down into this level from its parent rows: the child
  // aliases of its parent fields, in order, and their slots.
  std::vector<std::string> aliases;
  std::vector<int> aliasSlots;
  // A match key or a dynamic key reads a value passed down: the level is
  // planned on the writer once the values are in.
  bool keysReadAliases = false;
  // The dynamic keys that only the WHERE's conditions on their own column
  // use: a slice's match SELECT may narrow them to its records' values.
  std::vector<std::pair<std::string, int>> narrowable;

  // The sub-savers, in order.
  struct Sub {
    std::string structField;
    int slot = -1;  // the parent record's slot that says it has child records
    // One per parent field of the sub-saver: the value of its parent
    // struct field in the parent's result row, which is a dynamic key the
    // record holds, else a returned column (-1: none), else the record's.
    struct Passed {
      int parentSlot = -1;
      bool parentIsSub = false;  // the parent field names a sub-saver: only the record's own counts
      int alias = 0;             // the sub-level's alias it fills
      bool dynamic = false;
      int returnedAt = -1;
    };
    std::vector<Passed> passed;
    std::unique_ptr<CompiledLevel> level;
  };
  std::vector<Sub> subs;

  bool isSubSlot(int slot) const {
    for (const auto& s : subs)
      if (s.slot == slot) return true;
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
  Records records;                      // in input order, in stored form
  std::vector<std::string> extraNames;  // the names of the slots past the level's own
  std::vector<size_t> parentOf;         // per record of a child level: its parent record
  platform::Map dynamicValues;          // as read from the board
  platform::Status error;               // a failure of planning, given where the level starts

  // Values pass down into it from its parent's rows (filled on the writer).
  bool pending = false;
  // ...and it is planned again once they are in.
  bool replan = false;

  // How its rows are read (ReadRecords): the fields read, each at its
  // slot with the default that stands in for a missing value, and the name
  // under which a parent row holds them.
  struct ReadField {
    int slot;
    const platform::Value* defaultValue;
  };
  std::vector<ReadField> reads;
  std::string rowName;

  const std::string& SlotName(int slot) const {
    const size_t own = level->slotNames.size();
    return static_cast<size_t>(slot) < own ? level->slotNames[static_cast<size_t>(slot)]
                                           : extraNames[static_cast<size_t>(slot) - own];
  }

  std::vector<std::string> keys;  // per record
  // The records merged by key, in the order of each key's first record;
  // those of a key several records share are laid over each other in
  // `combined` (their sub-saver slots left out).
  std::vector<size_t> mergedFirst;
  std::vector<int> mergedCombined;  // per merged record: its record in `combined`, or -1
  Records combined;
  std::vector<size_t> mergedOf;  // per record
  std::unordered_map<std::string_view, size_t> mergedByKey;  // views of `keys`
  size_t mergedCount() const { return mergedFirst.size(); }
  RecordRef mergedRecord(size_t j) const {
    if (mergedCombined[j] >= 0) return {&combined, static_cast<size_t>(mergedCombined[j])};
    return {&records, mergedFirst[j]};
  }
  const std::string& mergedKey(size_t j) const { return keys[mergedFirst[j]]; }

  // The match SELECTs: a text made for the run, or one fixed by the
  // number of records (made only when the statement is prepared).
  struct Select {
    std::string text;  // empty: by shape
    size_t records = 0;
    std::vector<platform::Value> args;
    uint64_t hash = 0;
  };
  std::vector<Select> selects;

  // Per merged record, what its INSERT and its UPDATE bind: a row of values
  // per statement column.
  std::vector<platform::Value> insertCells;  // merged × inserts
  std::vector<int> insertError;              // per merged record: its failure in `errors`, or -1
  std::vector<platform::Error> errors;
  std::vector<platform::Value> updateCells;  // merged × updates (null where kept)
  std::string kept;                          // merged × updates: '1' where the row keeps its own
  std::vector<int> missing;                  // per merged record: the first update column it lacks, or -1
  // Every merged record names its row by its key, and one INSERT writes
  // them all: the writer runs that INSERT first, the key's uniqueness
  // standing for the match SELECTs, which run only if it is refused.
  bool insertFirst = false;
  std::span<const platform::Value> insertRow(size_t j) const {
    const size_t w = level->inserts.size();
    return std::span<const platform::Value>(insertCells).subspan(j * w, w);
  }
  std::string_view keptOf(size_t j) const {
    const size_t w = level->updates.size();
    return std::string_view(kept).substr(j * w, w);
  }

  struct Child {
    const CompiledLevel::Sub* sub = nullptr;
    std::unique_ptr<LevelPlan> plan;
    std::vector<char> ownsAlias;  // per child record and alias: the record holds its own value
    platform::Status exported;    // whether its results can be written into the board
  };
  std::vector<Child> children;

  // --- What the writer found ---
  std::vector<size_t> toUpdate, toInsert;  // merged records
  // Per toUpdate u: the ids of the rows its key found, idValues[idFrom[u],
  // idFrom[u + 1]).
  std::vector<platform::Value> idValues;
  std::vector<size_t> idFrom;
  std::span<const platform::Value> idsOf(size_t u) const {
    return std::span<const platform::Value>(idValues).subspan(idFrom[u], idFrom[u + 1] - idFrom[u]);
  }
  std::vector<int> statementOf;  // per merged record: -1 the UPDATEs, else its INSERT slice
  // The rows read back, the updated ones first: their values (one per
  // returned column), their keys (from the match columns as the rows hold
  // them now), which statement read them (as statementOf), where among that
  // statement's rows, and the merged record each was written for where the
  // statement tells (-1 where its key and place must: an INSERT's RETURNING
  // gives no order).
  std::vector<platform::Value> returnedValues;
  std::vector<std::string> returnedKeys;
  std::vector<int> returnedBy;
  std::vector<size_t> returnedAt;
  std::vector<int> returnedFor;
  size_t returnedCount() const { return returnedKeys.size(); }
  const platform::Value& returnedValue(size_t row, size_t column) const {
    return returnedValues[row * level->returned.size() + column];
  }

  // Rows paired with records (Pair): per returned row, the merged record it
  // was written for, whose dynamic keys it takes (-1: none known); per
  // record, its row (-1: none).
  bool paired = false;
  std::vector<int> sources;
  std::vector<int> pairing;
};

// The functions of a run, with the saver's private members at hand.
class SaverRun {
 public:
  // --- Made once ---
  static std::unique_ptr<CompiledLevel> CompileLevel(const Saver& s, bool withSubs);
  // The INSERT of `rows` rows, with the level's RETURNING or without.
  // `orAbort`: one that fails whatever conflict handling the table declares.
  static std::string InsertText(const CompiledLevel& l, size_t rows, bool returning, bool orAbort = false);
  static std::string UpdateText(const CompiledLevel& l, std::string_view kept, size_t rows);
  // The UPDATE of one table row by its id: the values of the columns not
  // kept, then the id.
  static std::string UpdateOneText(const CompiledLevel& l, std::string_view kept);
  // The SELECT of the returned columns of the rows of one id.
  static std::string ReturnedText(const CompiledLevel& l);
  // The match SELECT of `records` with those dynamic values.
  static platform::Result<SaverStatement> SelectStatement(const CompiledLevel& l, std::span<const RecordRef> records,
                                                          const platform::Map& dynamicValues);
  // The match SELECT of `n` records that each hold a value of every match
  // column, under a WHERE made only of their match (whereIsMatch).
  static std::string SelectByShape(const CompiledLevel& l, size_t n);
  // What the record's INSERT binds into `out` (one value per insert
  // column); with `deferAliases` a value passed down that the record does
  // not hold yet is left for the writer.
  static platform::Status InsertRow(const CompiledLevel& l, RecordRef record, bool deferAliases,
                                    std::span<platform::Value> out);
  // Merged record j's INSERT value of column `column`, from `record`.
  static void InsertCell(LevelPlan& p, size_t j, size_t column, RecordRef record);
  // Merged record j's UPDATE row, from `record`.
  static void UpdateRow(LevelPlan& p, size_t j, RecordRef record, bool deferAliases);
  // One row of an UPDATE: the plan's row it binds and the id of the table
  // row it writes.
  using UpdateTarget = std::pair<size_t, const platform::Value*>;
  // Calls `each` with the UPDATEs of `members` (rows to update, `ids(u)`
  // the table rows member u found) in the order they run: per set of kept
  // columns, per slice of target rows; `keptOf(j)` is row j's kept columns.
  static platform::Status UpdateBatches(
      std::span<const size_t> members, const std::function<std::string_view(size_t)>& keptOf,
      const std::function<std::span<const platform::Value>(size_t)>& ids,
      const std::function<platform::Status(std::string_view, std::span<const UpdateTarget>)>& each);
  // A record's value for a match column.
  static const platform::Value* MatchValue(const CompiledLevel::MatchColumn& m, RecordRef record);
  static std::string MatchKey(const CompiledLevel& l, RecordRef record);

  // --- Before the writer ---
  // The records of the tree whose top level is `p`: the top level's from
  // the rows of its definor's node on the board, each level's children's
  // from the rows they hold (into `p.children`, which PlanChildren then
  // plans).
  static platform::Status ReadRecords(LevelPlan& p, const std::shared_ptr<datacontract::DataBoard>& board);
  // `maps` as the records of level `p` (for the statements built alone).
  static void RecordsFromMaps(LevelPlan& p, const std::vector<platform::Map>& maps);
  // Plans the level from its records and dynamic values.
  static platform::Status PlanLevel(LevelPlan& p);
  // Plans the levels below `p` (its records planned) from their records.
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
  // A record as a map (for debug lines).
  static platform::Map RecordMap(const LevelPlan& p, RecordRef record);

 private:
  static platform::Status WriteChild(zedu::database::Connection& conn, LevelPlan& parent, LevelPlan::Child& c);
  static std::optional<platform::Value> PassedValue(const LevelPlan& parent, size_t record,
                                                    const CompiledLevel::Sub::Passed& passed);
  // Makes the plan of each level below `p` and, for `p` and them, what
  // reading a row takes (the fields read, their slots and defaults).
  static void PrepareToRead(LevelPlan& p);
  // Reads `row` into a new record of `p` (whose parent record is `parent`,
  // kNoParent at the top) with its children's records; a row without any
  // value is left out (the first one's place in `emptyRow`).
  static constexpr size_t kNoParent = SIZE_MAX;
  static void ReadRow(LevelPlan& p, const platform::Map& row, size_t parent, size_t& position,
                      std::optional<size_t>& emptyRow, platform::Status& failure);
  // A group of rows of which `kept` had values and one (`emptyRow`) none:
  // the run is refused.
  static void RefuseEmpty(const LevelPlan& p, const std::optional<size_t>& emptyRow, size_t kept,
                          platform::Status& failure);
};

// Appends one value's part of a match key (saver_compile.cpp).
void appendKeyPart(std::string& key, const platform::Value& v);

}  // namespace zedu::datacontractexecutors
