// The querier: part of a handler's data contract turned into SELECT
// statements against the business database, with the rows written back into
// a run's data board.
//
// A querier reads one primary table with optional joins, WHERE conditions,
// ordering and a row limit, and fills an array of the data contract (its
// output) with one element per row. A sub-querier fills a child array of its
// parent's rows: all parent rows of a level are served by one statement (a
// UNION ALL of one SELECT per parent row), each child row carrying its
// parent's values in "PI_<name>" columns so that it can be tied back. All
// statements of one run read one snapshot of the file (DB::ReadSnapshot), so
// child rows come from the commit their parents come from.
//
// The designer builds a querier one small step at a time (the Lazy*
// operations); each step keeps the data contract's registrations and the
// column usage records in step with the querier. A failed step stores its
// error as the querier's sticky error and the next steps do nothing until
// the error is cleared; the design API clears it before each edit and reads
// it after. Runs do not look at it: a refused step changed nothing. The querier is stored as a QuerierConfig in its node's
// configuration and rebuilt from it when the chart is loaded.
//
// Every table, column, join kind and sort direction is checked again where a
// statement is written, and every alias is written as an escaped quoted
// name, so a configuration edited by hand cannot change what a statement
// does; values only travel as parameters.
//
// Threads: a querier is edited by design requests and run by endpoint runs;
// the application core's lock keeps the two apart (designs exclusive, runs
// shared). Execute changes nothing in the querier, so runs may overlap.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datacontract/data_board.h"
#include "datacontract/param_definor.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/value.h"
#include "zedu/database/db.h"
#include "zedu/database/schema.h"
#include "zedu/datacontractexecutors/condition/condition_builder.h"

namespace zedu::datacontractexecutors {

using condition::ConditionBuilderConfig;
using condition::ConditionList;
using condition::QuerierConditionBuilder;

// One output column; also a parent-passed field of a sub-querier, where
// Table and DBFieldName name the parent's column and ResultsetFieldName the
// parent's output field whose value is passed down.
struct SelectFieldConfig : zedu::database::FieldConfig {
  std::string Table;
  int64_t _createSeq = 0;  // 0 for a field added without a number
};

struct JoinConfig {
  std::string Type;  // "inner", "left" or "right"
  std::string Table;
  std::shared_ptr<QuerierConditionBuilder> OnConditionBuilder;  // never null
  int64_t _createSeq = 0;
};

struct OrderByConfig {
  std::string Field;
  std::string Order;  // "ASC" or "DESC"
  std::string Table;
  int64_t Seq = 0;
};

class Querier;

struct subQuerierConfig {
  std::string StructField;  // the child array's name in the parent's rows
  std::shared_ptr<Querier> SubQuerier;
  int64_t _createSeq = 0;
};

// --- The stored configuration ---

struct SelectFieldConfigDTO {
  std::string Table;    // "table"
  std::string DBField;  // "db_field"
  std::string DCField;  // "dc_field"
  int64_t Seq = 0;      // "seq", left out when 0
  int ValueType = 0;    // "value_type", left out when 0
};

struct JoinConfigDTO {
  std::string Type;
  std::string Table;
  std::optional<ConditionBuilderConfig> On;  // "on"; null when absent
  int64_t Seq = 0;
};

struct QuerierConfig;

struct SubQuerierConfigDTO {
  std::string StructField;
  std::vector<SelectFieldConfig> ParentFields;
  std::shared_ptr<QuerierConfig> Querier;  // "querier"; may be absent
  std::string DcfieldholderKey;
  int64_t Seq = 0;
};

struct QuerierConfig {
  std::string PrimaryTable;
  std::vector<std::string> Tables;
  std::vector<SelectFieldConfigDTO> Fields;
  std::vector<JoinConfigDTO> Joins;
  std::optional<ConditionBuilderConfig> Where;
  ConditionList Having;
  std::vector<OrderByConfig> OrderBy;
  std::optional<int64_t> Limit;
  std::optional<int64_t> Offset;
  std::vector<std::string> GroupBy;
  std::vector<SelectFieldConfig> ParentFields;
  std::vector<SubQuerierConfigDTO> SubQueriers;
  std::string InputPath;
  std::string OutputFieldName;
  std::string DcfieldholderKey;
  bool IsSubQuerier = false;
  int64_t NextSeq = 0;

  // The JSON form, members in their fixed order.
  platform::Result<std::string> MarshalJSON() const;
  platform::Status Write(platform::JsonWriter& w) const;
  // Reads the JSON form; "where", "having" and each "on" are decoded after
  // the rest.
  platform::Status UnmarshalJSON(std::string_view data);
  // As a member of another JSON record (a sub-level's configuration).
  platform::Status DecodeJson(std::string_view data) { return UnmarshalJSON(data); }
};

// Writes a parent-field record {"name","struct_field","type","table"}.
void WriteParentField(platform::JsonWriter& w, const SelectFieldConfig& f);

// The rows of one level with the results of its sub-queriers.
struct querierExecResult {
  std::vector<platform::MapPtr> data;
  std::vector<std::pair<std::string, std::shared_ptr<querierExecResult>>> subResults;
  // Per row of `data` (or empty when no row had one), the columns the
  // database gave NULL in, before their type's zero stood in: a parent whose
  // link is NULL has no child rows.
  std::vector<std::vector<std::string>> nullColumns;
};

// One statement of a level: the text and its arguments in placeholder order.
struct QuerierStatement {
  std::string Text;
  std::vector<platform::Value> Args;
};

// A level of a querier tree as its runs use it, made from the configuration
// and the table model once (Querier::Compile) and kept by the node's
// executor until either changes: the statement's names checked and written
// around what changes from run to run (the passed values' columns, the
// joins' ON and the WHERE), and the types values are bound in. A name that
// cannot be written is kept as the error a statement built then reports, at
// the point where it would have been met.
struct CompiledQuerierLevel {
  const Querier* querier = nullptr;
  std::string select;                        // "SELECT " and the select columns
  bool anyColumn = false;                    // whether `select` holds a column
  std::string from;                          // " FROM " and the primary table
  std::optional<platform::Error> headError;  // of the select columns or the primary table
  struct Join {
    std::string text;  // " INNER JOIN " and the table, before its ON
    std::optional<platform::Error> error;
  };
  std::vector<Join> joins;
  std::string tail;  // " ORDER BY …" and " LIMIT n"
  // A statement with parent values may be a compound SELECT, whose ORDER BY
  // can only name its result columns: each SELECT of it also carries every
  // sort column the level does not select, under a hidden alias (a name
  // with a blank, which no field can take), and `parentTail` orders by
  // those aliases. They never reach the level's rows.
  std::vector<std::string> hiddenSortColumns;  // "t"."c" AS "order by n"
  std::vector<std::string> hiddenAliases;
  std::string parentTail;
  // Per ORDER BY item, the result column it orders by and whether it is
  // descending: how rows read by several statements are ordered here.
  std::vector<std::pair<std::string, bool>> sortColumns;
  std::optional<platform::Error> tailError;
  TableColumnTypes types;  // of the tables the level reads; empty without a DB
  // For each select field's DC name (the first field of that name), its
  // column type: what a NULL the database gives stands in as
  // (convertDBValue).
  std::map<std::string, datacontract::FieldType, std::less<>> aliasTypes;
  std::vector<CompiledQuerierLevel> subs;  // one per sub-querier, in order
};

struct CompiledQuerier {
  const zedu::database::DB* db = nullptr;
  int64_t revision = 0;  // of the DB's model when it was made
  CompiledQuerierLevel root;

  // Whether it was made from `q` (its tree, as it stands unless edited
  // since) against the model its DB has now.
  bool Current(const Querier& q) const;
};

class Querier : public std::enable_shared_from_this<Querier> {
  struct Private {};

 public:
  Querier(Private, std::string executorID);
  Querier(const Querier&) = delete;
  Querier& operator=(const Querier&) = delete;

  // --- Creating, selecting, binding ---
  static std::shared_ptr<Querier> LazyNewQuerier(std::string executorID);
  bool IsSubQuerier() const { return isSubQuerier_; }
  // This querier or the first one found depth first with that holder key.
  std::shared_ptr<Querier> GetQuerierByKey(std::string_view key);
  void LazySetQuerierDB(std::shared_ptr<zedu::database::DB> db);
  void LazySetQuerierPrimaryTable(const std::string& table);
  void LazySetQuerierTables(const std::vector<std::string>& tables);
  void LazySetQuerierInputDefinor(const datacontract::ParamDefinor& pd, const std::string& outputFieldName);
  bool ValidateTable(std::string_view table) const;

  // --- Select fields ---
  int64_t LazyAddField();
  void LazySetFieldDBField(int64_t seq, const std::string& table, const std::string& column);
  void LazySetFieldDCField(int64_t seq, const std::string& dcName, datacontract::FieldType ft);
  void LazyClearFieldDBField(int64_t seq);
  void LazyClearFieldDCField(int64_t seq);
  void LazyRemoveField(int64_t seq);
  void AddField(const std::string& table, const std::string& column, const std::string& dcName);

  // --- WHERE, joins, order items, limit ---
  std::shared_ptr<QuerierConditionBuilder> LazyUseWhere();
  void LazyDropWhere();
  int64_t LazyAddJoin();
  void LazySetJoinType(int64_t seq, const std::string& type);
  void LazySetJoinTable(int64_t seq, const std::string& table);
  std::shared_ptr<QuerierConditionBuilder> LazyJoinConditionBuilder(int64_t seq) const;
  void LazyRemoveJoin(int64_t seq);
  int64_t LazyAddOrderBy();
  void LazySetOrderByField(int64_t seq, const std::string& table, const std::string& column);
  void LazySetOrderByOrder(int64_t seq, const std::string& order);
  void LazyRemoveOrderBy(int64_t seq);
  void LazySetLimit(int64_t limit);

  // --- Sub-queriers ---
  // The new sub-querier's seq and holder key; (0, "") when refused.
  std::pair<int64_t, std::string> LazyAddSubQuerier(const std::string& fieldName);
  void LazySetSubQuerierTable(int64_t seq, const std::string& table);
  void LazyAddSubQuerierParentField(int64_t seq, const std::string& table, const std::string& column,
                                    const std::string& dcName);
  void LazyRemoveSubQuerierParentField(int64_t seq, const std::string& dcName);
  void LazyRemoveSubQuerier(int64_t index);
  void RemoveSubQuerierBySeq(int64_t seq);

  // --- Model, readiness, storing ---
  void InjectDB(const std::shared_ptr<zedu::database::DB>& db);
  bool CheckReady();
  const std::optional<platform::Error>& Error() const { return err_; }
  // The querier's own error, its WHERE builder's and its joins' ON builders'.
  void ClearError();
  // Releases every column usage of the tree (nothing without a DB).
  void ReleaseUsage();
  // Empties the querier in place (see the file comment of querier.cpp).
  void Clear();
  QuerierConfig ToConfig() const;
  Querier& RestoreFromConfig(const QuerierConfig* cfg);
  platform::Status Validate() const;

  // --- Running ---
  // What the runs of the tree as it stands take from its configuration and
  // the table model (see CompiledQuerierLevel).
  std::shared_ptr<const CompiledQuerier> Compile() const;
  // Runs the tree for one run and writes its rows into the board; returns
  // the top level's rows with the child rows merged in. Without `compiled`
  // (or with one of another tree) the tree is compiled for this run.
  platform::Result<std::vector<platform::MapPtr>> Execute(const std::shared_ptr<datacontract::DataBoard>& board) const;
  platform::Result<std::vector<platform::MapPtr>> Execute(const std::shared_ptr<datacontract::DataBoard>& board,
                                                          const CompiledQuerier& compiled) const;
  // The statement of this level for the passed-value maps (none: one SELECT
  // without parent columns). With `types` (levelColumnTypes), each value of
  // the WHERE and the joins' ON is bound in the form its column stores.
  platform::Result<QuerierStatement> BuildStatement(const platform::Map& dynamicValues,
                                                    const std::vector<platform::Map>& passedValues,
                                                    const TableColumnTypes* types = nullptr) const;
  // The column types of the tables this level reads (its primary table and
  // joined tables), from the table model; empty without a DB.
  TableColumnTypes levelColumnTypes() const;

  // --- Views (JSON text) ---
  std::string GetQuerierInfo() const;
  std::string GetQuerierFieldsAndSubQueriers() const;
  std::string GetQuerierConditions() const;
  // Whether the member of the tree holding `holderKey` uses the field `name`
  // of the object or array at `parentPath`: a result field, a sub-querier,
  // the result list, or a dynamic value of its WHERE or joins.
  bool UsesContractField(std::string_view parentPath, std::string_view name, std::string_view holderKey) const;
  std::string GetQuerierJoins() const;
  std::string GetParentFieldOptions() const;

  // --- Accessors ---
  const std::string& DcfieldholderKey() const { return dcfieldholderKey_; }
  // Gives the querier the holder key it was stored with, before a restore
  // registers anything under it.
  void SetDcfieldholderKey(std::string key) { dcfieldholderKey_ = std::move(key); }
  const std::string& ExecutorID() const { return executorID_; }
  const std::string& PrimaryTable() const { return primaryTable_; }
  const std::vector<std::string>& Tables() const { return tables_; }
  const std::shared_ptr<zedu::database::DB>& DB() const { return db_; }
  const datacontract::ParamDefinor& InputDefinor() const { return inputParamDefinor_; }
  const datacontract::ParamDefinor& OutputDefinor() const { return outputParamDefinor_; }
  const std::string& OutputFieldName() const { return outputFieldName_; }
  const std::map<std::string, std::vector<SelectFieldConfig>, std::less<>>& Fields() const { return fields_; }
  const std::vector<JoinConfig>& Joins() const { return joins_; }
  const std::vector<OrderByConfig>& OrderBy() const { return orderBy_; }
  const std::optional<int64_t>& Limit() const { return limit_; }
  const std::vector<subQuerierConfig>& SubQueriers() const { return subQueriers_; }
  const std::vector<SelectFieldConfig>& ParentFields() const { return parentFields_; }
  const std::shared_ptr<QuerierConditionBuilder>& WhereBuilder() const { return whereBuilder_; }
  int64_t NextSeq() const { return _nextSeq; }
  std::shared_ptr<Querier> Parent() const { return parent_.lock(); }

 private:
  void setError(platform::Error e) { err_ = std::move(e); }
  void setError(std::unexpected<platform::Error> e) { err_ = std::move(e).error(); }
  bool hasError() const { return err_.has_value(); }
  bool _ensureReady(std::string_view op);
  bool _isConfigured() const;
  std::shared_ptr<QuerierConditionBuilder> _newConditionBuilder(const std::string& primaryTable) const;
  SelectFieldConfig* _findFieldBySeq(int64_t seq);
  JoinConfig* _findJoinBySeq(int64_t seq);
  OrderByConfig* _findOrderByBySeq(int64_t seq);
  int _findSubQuerierBySeq(int64_t seq) const;
  const SelectFieldConfig* findFieldByDC(std::string_view dc, const SelectFieldConfig* except) const;
  // Whether the parent passes this level the field `dc` (a link of its rows).
  bool passesParentField(std::string_view dc) const;
  // Moves the field (found by address) to the end of the list of `table`.
  SelectFieldConfig* moveField(const SelectFieldConfig* f, const std::string& table);
  void eraseField(const SelectFieldConfig* f);
  void _unregisterField(const SelectFieldConfig& f);
  // Whether an item of the WHERE or of a join's ON reads the dynamic key.
  bool readsDynamicKey(std::string_view key) const;
  std::optional<std::string> _checkParentFieldReferenced(std::string_view dc) const;
  std::pair<int64_t, std::string> _lazyAddSubQuerier(const std::string& fieldName);
  void releaseJoinsAndOrders();
  void _addFieldRestore(const std::string& table, const std::string& column, const std::string& dc, int64_t seq,
                        datacontract::FieldType ft);

  // Running.
  platform::Result<platform::Map> readDynamicValuesFromInputDefinor(
      const std::shared_ptr<datacontract::DataBoard>& board) const;
  CompiledQuerierLevel compileLevel() const;
  platform::Result<std::shared_ptr<querierExecResult>> executeRecursive(
      const CompiledQuerierLevel& level, const platform::Map& dynamicValues,
      const std::vector<platform::Map>& passedValues) const;
  // The distinct passed-value maps of the parent rows whose every link value
  // is present and not NULL (0, "" and false are values like any other).
  std::vector<platform::Map> generateSubQueryPassedValues(const Querier& sub, const querierExecResult& parents,
                                                          const platform::Map& dynamicValues) const;
  // The level's rows for the passed-value maps: one statement, or, for more
  // maps than one compound SELECT may hold, one per batch of maps, the rows
  // then ordered and limited as the one statement would have.
  platform::Status executeCurrentLevel(const CompiledQuerierLevel& level, const platform::Map& dynamicValues,
                                       const std::vector<platform::Map>& passedValues, querierExecResult& out) const;
  // The level's statement (BuildStatement) from its compiled text.
  platform::Result<QuerierStatement> buildStatement(const CompiledQuerierLevel& level,
                                                    const platform::Map& dynamicValues,
                                                    const std::vector<platform::Map>& passedValues,
                                                    const TableColumnTypes* types) const;
  platform::Status buildSingleSQL(const CompiledQuerierLevel& level, const platform::Map& dynamicValues,
                                  const platform::Map* passed, const TableColumnTypes* types,
                                  QuerierStatement& out) const;
  static platform::Value convertDBValue(const CompiledQuerierLevel& level, platform::Value v, std::string_view column);
  static void mergeSubResultToCurrent(querierExecResult& parents, const std::vector<platform::MapPtr>& childRows,
                                      const subQuerierConfig& sub);
  platform::Status exportResultTreeToDataContract(const querierExecResult& res,
                                                  const std::shared_ptr<datacontract::DataBoard>& board) const;
  // A row given to the board whose link `name` to a sub-querier's rows was
  // NULL, with the value it answers there (its type's zero).
  struct nullLink {
    platform::MapPtr row;
    std::string name;
    platform::Value answered;
  };
  // The level's rows onto the board. The board files a child row into every
  // parent row holding equal link values, so a row whose link was NULL holds
  // NULL there until the levels below are filed (`nullLinks`), which then
  // puts the answered value back.
  platform::Status exportCurrentLevelToDataContract(const querierExecResult& res,
                                                    const std::shared_ptr<datacontract::DataBoard>& board,
                                                    std::vector<nullLink>& nullLinks) const;
  // Whether the result column `name` reaches the board: one of the node's
  // own registrations writes the field, whichever registration came first,
  // or its first registration is a write.
  bool isProcessorFilledField(const std::string& name) const;

  // The selectHeader.
  std::string primaryTable_;
  std::vector<JoinConfig> joins_;
  std::vector<std::string> groupBy_;
  ConditionList having_;
  std::vector<OrderByConfig> orderBy_;
  std::optional<int64_t> limit_;
  std::optional<int64_t> offset_;
  std::vector<SelectFieldConfig> parentFields_;
  std::vector<std::string> tables_;
  std::optional<platform::Error> err_;
  std::shared_ptr<QuerierConditionBuilder> whereBuilder_;

  // Table name -> its select fields; "" holds the fields without a column.
  std::map<std::string, std::vector<SelectFieldConfig>, std::less<>> fields_;
  std::vector<subQuerierConfig> subQueriers_;
  std::shared_ptr<zedu::database::DB> db_;
  std::string executorID_;
  datacontract::ParamDefinor inputParamDefinor_;
  datacontract::ParamDefinor outputParamDefinor_;
  std::string dcfieldholderKey_;
  std::string outputFieldName_;
  std::weak_ptr<Querier> parent_;
  bool isSubQuerier_ = false;
  int64_t _nextSeq = 0;
  std::shared_ptr<const condition::WhereCondCallbacks> callbacks_;
};

// Whether a value counts as a type's zero: null, false, 0, a float printing
// as "0" and empty text.
bool isZeroValue(const platform::Value& v);

// The type word of a column type code ("id" ... "time", else "unknown").
std::string fieldTypeWord(datacontract::FieldType ft);

}  // namespace zedu::datacontractexecutors
