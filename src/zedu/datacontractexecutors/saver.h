// The saver: the rows of one object or array node of a handler's data
// contract written into one table of the business database.
//
// For each row the saver inserts a new table row or, when it has a WHERE and
// a table row already matches, updates that row; chosen columns are read back
// (RETURNING) into the row's fields, and so is every column an update leaves
// alone (an ID column is written on insert only): a row is answered, and
// handed to later nodes, as the table holds it. A sub-saver writes the child rows of a
// child array of every written row, with values passed down from the parent
// row. Each level sends at most three statements whatever the number of rows:
// one SELECT for the rows that already exist, one batch UPDATE (one CASE per
// column) and one batch INSERT. A run is one write transaction: all of its
// rows are written, or none.
//
// The designer builds a saver one small step at a time (the Lazy*
// operations), each keeping the data contract's registrations and the column
// usage records in step. A failed step stores its error as the saver's sticky
// error; the next steps do nothing until it is cleared. Runs do not look at
// it: a refused step changed nothing. The saver is stored
// as a SaverConfig in its node's configuration and rebuilt from it.
//
// The table and every column are checked again by the identifier rule where
// a statement is written, and the table must be one of the table model's;
// values only travel as parameters.
//
// Threads: the application core keeps design requests (exclusive) and runs
// (shared) apart. Execute changes nothing in the saver, so runs may overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "datacontract/data_board.h"
#include "datacontract/param_definor.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/value.h"
#include "zedu/database/db.h"
#include "zedu/database/field_usage.h"
#include "zedu/database/schema.h"
#include "zedu/datacontractexecutors/condition/condition_builder.h"
#include "zedu/datacontractexecutors/stored_form.h"

namespace zedu::datacontractexecutors {

// A JSON member that may be absent: a present null is a value.
struct presentValue {
  std::optional<platform::Value> v;
  platform::Status DecodeJson(std::string_view json);
};

// One column of a saver. ResultsetFieldName is the DC field (on a
// parent-passed field, the child alias).
struct SaverFieldConfig : zedu::database::FieldConfig {
  std::optional<platform::Value> DefaultValue;
  zedu::database::FieldUsage UseType;
  int64_t _createSeq = 0;

  // The field's structural check by its source.
  platform::Status Validate() const;
};

struct ParentFieldConfig {
  std::string ParentStructField;  // the key in the parent row
  std::string ChildAlias;         // the key in every child row
};

class Saver;

struct subSaverConfig {
  std::string StructField;  // the child array's name in the saver's rows
  std::shared_ptr<Saver> SubSaver;
  int64_t _createSeq = 0;
};

// --- The stored configuration ---

struct SaverFieldConfigDTO {
  std::string DBField;  // "db_field"
  std::string DCField;  // "dc_field"
  zedu::database::FieldUsage Usage;
  int FieldType = 0;
  std::optional<platform::Value> DefaultValue;
  int64_t Seq = 0;
};

struct SaverConfig;

struct SubSaverConfigDTO {
  std::string StructField;
  std::vector<ParentFieldConfig> ParentFields;
  std::shared_ptr<SaverConfig> Saver;  // "saver"; may be absent
  std::string DcfieldholderKey;
  int64_t Seq = 0;
};

struct SaverConfig {
  std::string DefinerPath;
  std::string PrimaryTable;
  std::vector<SaverFieldConfigDTO> Fields;
  std::optional<condition::ConditionBuilderConfig> Where;
  std::vector<SubSaverConfigDTO> SubSavers;
  std::vector<ParentFieldConfig> ParentFields;
  std::string DcfieldholderKey;
  bool IsSubSaver = false;
  int64_t NextSeq = 0;

  platform::Result<std::string> MarshalJSON() const;
  platform::Status Write(platform::JsonWriter& w) const;
  platform::Status UnmarshalJSON(std::string_view data);
  // As a member of another JSON record (a sub-level's configuration).
  platform::Status DecodeJson(std::string_view data) { return UnmarshalJSON(data); }
};

// One statement of a level: the text and its arguments in placeholder order.
struct SaverStatement {
  std::string Text;
  std::vector<platform::Value> Args;
};

// What every run of a saver tree makes the same way, made once
// (Saver::Compile; saver_plan.h), and the parts of a run (saver_plan.h).
struct CompiledSaver;
struct CompiledLevel;
struct LevelPlan;
class SaverRun;

class Saver : public std::enable_shared_from_this<Saver> {
  struct Private {};

 public:
  Saver(Private, std::string executorID);
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;

  // --- Model and life cycle ---
  static std::shared_ptr<Saver> LazyNewSaver(std::string executorID);
  Saver& SetSaverDB(std::shared_ptr<zedu::database::DB> db);
  void InjectDB(const std::shared_ptr<zedu::database::DB>& db);
  Saver& SetSaverPrimaryTable(const std::string& table);
  Saver& SetSaverParamDefinor(const datacontract::ParamDefinor& pd);
  void SetDebug(bool on) { isDebug_ = on; }
  // While one lives, no saver writes debug lines on the calling thread:
  // statements built to be checked rather than run report no run.
  class QuietDebug {
   public:
    QuietDebug();
    ~QuietDebug();
    QuietDebug(const QuietDebug&) = delete;
    QuietDebug& operator=(const QuietDebug&) = delete;
    static bool Active();
  };
  const std::optional<platform::Error>& Error() const { return err_; }
  Saver& ClearError() {
    err_.reset();
    return *this;
  }
  bool CheckReady();
  void ReleaseUsage();
  void Clear();
  platform::Status Begin();
  platform::Status Commit();
  platform::Status Rollback();
  // This saver or the first one found depth first with that holder key.
  std::shared_ptr<Saver> GetSaverByKey(std::string_view key);
  // The columns the WHERE uses (sorted, unique).
  std::vector<std::string> getWhereFields() const;
  SaverConfig ToConfig() const;
  Saver& FromConfig(const SaverConfig* cfg);

  // --- Design-time editing ---
  int64_t LazyAddFieldInserted();
  int64_t LazyAddFieldReturning();
  int64_t LazyAddFieldFromParent();
  int64_t LazyAddDefaultField();
  Saver& LazySetInsertedFieldName(int64_t seq, const std::string& column);
  Saver& LazySetReturningFieldName(int64_t seq, const std::string& column);
  Saver& LazySetParentFieldName(int64_t seq, const std::string& column);
  Saver& LazySetDefaultFieldName(int64_t seq, const std::string& column);
  Saver& LazySetInsertedDCField(int64_t seq, const std::string& name, datacontract::FieldType ft);
  Saver& LazySetReturningDCField(int64_t seq, const std::string& name, datacontract::FieldType ft);
  Saver& LazySetParentStructField(int64_t seq, const std::string& name, datacontract::FieldType ft);
  Saver& LazyClearInsertedFieldName(int64_t seq);
  Saver& LazyClearReturningFieldName(int64_t seq);
  Saver& LazyClearParentFieldName(int64_t seq);
  Saver& LazyClearDefaultFieldName(int64_t seq);
  Saver& LazyClearInsertedDCField(int64_t seq);
  Saver& LazyClearReturningDCField(int64_t seq);
  Saver& LazyClearParentStructField(int64_t seq);
  Saver& LazyRemoveField(int64_t seq);
  Saver& LazySetReturning(int64_t seq, bool on);
  Saver& LazySetHasDefault(int64_t seq, bool on, std::optional<platform::Value> value);
  // The new sub-saver's seq and holder key; (0, "") when refused.
  std::pair<int64_t, std::string> LazyAddSubSaver(const std::string& name);
  Saver& LazyRemoveSubSaver(int64_t index);
  Saver& LazyAddParentField(const std::string& parentField, const std::string& childAlias);
  // Removes the mapping of `parentField`; refused while one of this saver's
  // parent-passed fields still reads its alias.
  Saver& LazyRemoveParentField(const std::string& parentField);
  std::shared_ptr<condition::QuerierConditionBuilder> LazyUseWhere();
  void LazyDropWhere();

  // --- Views and validation ---
  std::string GetSaverInfo() const;
  std::string GetSaverFieldsAndSubSavers() const;
  std::string GetSaverConditions() const;
  // Whether the member of the tree holding `holderKey` uses the field `name`
  // of the object or array at `parentPath`: a record field, a sub-saver or
  // a dynamic value of its WHERE.
  bool UsesContractField(std::string_view parentPath, std::string_view name, std::string_view holderKey) const;
  std::string GetParentFieldInfo() const;
  std::string GetParentFieldOptions() const;
  platform::Status ValidateField(int64_t seq) const;
  platform::Status Validate() const;
  // Every default value of this level (a constant or a field's default) in
  // the form its column stores now (stored_form.h): the first one the
  // column cannot take, named by its column. Sub-savers are not looked at.
  platform::Status CheckDefaults() const;

  // --- Running ---
  // What every run of this tree makes the same way, made once from the
  // configuration and the table model as they are now: for each level its
  // statement texts and column lists, its match shape, its columns' types
  // and its RETURNING. An edit of the tree makes it stale, and so does a
  // new revision of the DB's model (CompiledSaver::Current); the node's
  // executor keeps one and makes it again when the tree was edited.
  std::shared_ptr<const CompiledSaver> Compile() const;
  // A run on the board: each level's records are read and planned on the
  // calling thread (values in their stored forms, match keys, statements
  // and their arguments), the writer runs only the statements (one unit of
  // the DB's writer: all or nothing), and the rows read back are paired
  // with the records and written into the board after it, on the calling
  // thread again. Without `compiled` (or with one of another tree) the
  // tree is compiled for this run.
  platform::Status Execute(const std::shared_ptr<datacontract::DataBoard>& board) const;
  platform::Status Execute(const std::shared_ptr<datacontract::DataBoard>& board, const CompiledSaver& compiled) const;

  // The statements of one level, exposed for their tests and for the proof of
  // a node's statements before publishing (statement_check.h). The match SELECT
  // reads the match columns (in getWhereFields order), then the row's id.
  platform::Result<SaverStatement> buildMatchQuery(const std::vector<platform::Map>& records,
                                                   const platform::Map& dynamicValues) const;
  // The UPDATEs of the records to update: record i's values into the rows
  // `ids[i]` names (the rows of its match key that the match SELECT found),
  // joined by id against a list of the records' values, one statement per
  // slice of rows and per set of columns whose stored value the records keep.
  platform::Result<std::vector<SaverStatement>> buildUpdateSQL(const std::vector<platform::Map>& records,
                                                               const std::vector<std::vector<platform::Value>>& ids) const;
  platform::Result<SaverStatement> buildBatchInsertSQLWithReturning(const std::vector<platform::Map>& records) const;
  // The level's writing alone (its sub-savers are not run), as one unit of
  // the writer: the result records, one per input record, in input order.
  platform::Result<std::vector<platform::MapPtr>> executeWithConflictMode(std::vector<platform::Map> records,
                                                                          const platform::Map& dynamicValues) const;
  // Runs a planned run's statements as one unit of the DB's writer.
  platform::Status writePlan(LevelPlan& plan) const;

  // --- Accessors ---
  const std::string& DcfieldholderKey() const { return dcfieldholderKey_; }
  const std::string& ExecutorID() const { return executorID_; }
  const std::string& PrimaryTable() const { return primaryTable_; }
  const std::shared_ptr<zedu::database::DB>& DB() const { return db_; }
  const datacontract::ParamDefinor& ParamDefinor() const { return paramDefinor_; }
  const std::vector<SaverFieldConfig>& Fields() const { return fields_; }
  const std::vector<subSaverConfig>& SubSavers() const { return subSavers_; }
  const std::vector<ParentFieldConfig>& ParentFields() const { return parentFields_; }
  const std::shared_ptr<condition::QuerierConditionBuilder>& WhereBuilder() const { return whereBuilder_; }
  bool IsSubSaver() const { return isSubSaver_; }
  bool IsDebug() const { return isDebug_; }
  int64_t NextSeq() const { return _nextSeq; }
  std::shared_ptr<Saver> Parent() const { return parent_.lock(); }

 private:
  void setError(platform::Error e) { err_ = std::move(e); }
  void setError(std::unexpected<platform::Error> e) { err_ = std::move(e).error(); }
  bool isDesigned() const { return !fields_.empty() || whereBuilder_ != nullptr; }
  bool _ensureReady(std::string_view op);
  SaverFieldConfig* _fieldBySeq(int64_t seq);
  const SaverFieldConfig* fieldByColumn(std::string_view column) const;
  const SaverFieldConfig* fieldByDC(std::string_view dc) const;
  // The path of the member `name` of this saver's records (its own fields,
  // sub-savers and contract members), if it has one.
  std::optional<std::string> childRecordField(std::string_view name) const;
  // Whether a use of this level other than `except` reads the field `name`
  // of its node (a field written from it, a dynamic key of the WHERE), or
  // fills it (a field read back into it): the registration those uses share
  // stays while one of them is left.
  bool readsField(std::string_view name, const SaverFieldConfig* except = nullptr) const;
  bool fillsField(std::string_view name, const SaverFieldConfig* except = nullptr) const;
  // Releases the field's column and the registrations no other use of this
  // level keeps.
  void _unregisterField(const SaverFieldConfig& f);
  // `v` as the field's default: refused when the field's column (its type
  // in the table model now, else the field's own type) cannot take it.
  platform::Status checkDefaultValue(const SaverFieldConfig& f, const platform::Value& v) const;
  // The type of the DC field `dcField` of this saver's records, as a child
  // alias passes it down: the contract's, else the field's, else string.
  datacontract::FieldType passedDownType(std::string_view dcField) const;
  // How a sub-saver registers a child alias: it writes the field into every
  // child record, over what the record held.
  static constexpr auto kPassedDown = static_cast<datacontract::ParamInputType>(
      datacontract::ParamInputType_ProcessorFilled | datacontract::ParamInputType_PassedDown);
  int64_t addField(std::string_view op, zedu::database::FieldUsage usage);
  Saver& setFieldName(int64_t seq, const std::string& column, int kind);
  Saver& setDCField(int64_t seq, const std::string& name, datacontract::FieldType ft, int kind);
  Saver& clearFieldName(int64_t seq, int kind);
  Saver& clearDCField(int64_t seq, int kind);
  std::optional<std::string> _checkParentFieldReferenced(std::string_view dc) const;
  std::pair<int64_t, std::string> _lazyAddSubSaver(const std::string& name);
  void removeSubSaverAt(size_t index);

  // Running (saver_execute.cpp and saver_plan.h).
  friend class SaverRun;
  // The dynamic values the WHERE of `level` (this saver's) reads, without
  // nulls; none without a WHERE.
  platform::Map matchValues(const CompiledLevel& level, const std::shared_ptr<datacontract::DataBoard>& board) const;
  std::map<std::string, std::string> buildDynamicKeyMap() const;
  // Whether the UPDATE of a matched row writes the field's column (it does
  // not write an ID column, nor a constant).
  bool updateWrites(const SaverFieldConfig& f) const;
  platform::Status checkNames() const;
  void debug(const std::string& line) const;
  // The same, formatted only when debugging is on (the arguments are built
  // before the check: a costly one wants an isDebug_ guard of its own).
  template <typename... Args>
  void debugf(fmt::format_string<Args...> format, Args&&... args) const {
    if (isDebug_) debug(fmt::format(format, std::forward<Args>(args)...));
  }

  std::string primaryTable_;
  std::vector<ParentFieldConfig> parentFields_;
  std::optional<platform::Error> err_;
  bool isDebug_ = false;
  std::shared_ptr<condition::QuerierConditionBuilder> whereBuilder_;
  std::vector<SaverFieldConfig> fields_;
  std::vector<subSaverConfig> subSavers_;
  datacontract::ParamDefinor paramDefinor_;
  std::string dcfieldholderKey_;
  std::string executorID_;
  std::weak_ptr<Saver> parent_;
  bool isSubSaver_ = false;
  int64_t _nextSeq = 0;
  std::shared_ptr<zedu::database::DB> db_;
  std::shared_ptr<const condition::WhereCondCallbacks> callbacks_;
};

// Calls `fn` for every condition of the builder's list and, depth first, of
// its groups' lists (groups themselves excluded); changes nothing.
void forEachWhereCondition(const condition::QuerierConditionBuilder& b,
                           const std::function<void(const condition::QueryCondition&)>& fn);

// The text of a value in a match key; numbers compare by value (a whole
// floating-point number within 64 bits prints as the integer it equals).
std::string matchKeyText(const platform::Value& v);

}  // namespace zedu::datacontractexecutors
