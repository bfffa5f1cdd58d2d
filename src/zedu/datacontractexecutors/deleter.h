// The deleter of a process node: it deletes the rows of one business table
// that its WHERE matches, after its sub-deleters have deleted the child rows
// of those rows (children before parents), and can read the deleted rows
// back (RETURNING) into a list of the node's data contract.
//
// A tree is designed one small step at a time through the Lazy* editors,
// which keep the data contract and the column usage records in step with
// it; a failed editor leaves the sticky first error, which the design API
// clears before an edit and reads after it (runs do not look at it: a
// refused editor changed nothing). The tree is stored as a
// DeleterConfig under the node's configuration and rebuilt from it.
//
// Every table, column and alias name the statements carry is checked again
// against the identifier rule where the SQL is built, operators come only
// from the vocabulary, and values only travel as parameters. A DELETE is
// never widened: an empty IN list matches nothing, a condition that cannot
// be rendered fails the run, and a level whose parent deletes nothing
// deletes nothing.
//
// A tree is shared by the design API and the runs of its node; the
// application core keeps edits and runs apart. Execute only reads it.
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
#include "datacontract/field_type.h"
#include "datacontract/param_definor.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/value.h"
#include "zedu/database/db.h"
#include "zedu/database/field_usage.h"
#include "zedu/datacontractexecutors/condition/condition_builder.h"
#include "zedu/datacontractexecutors/stored_form.h"

namespace zedu::datacontractexecutors {

class Deleter;

// The refusal of a NOT IN with an empty list in a deleter's WHERE: it would
// exclude nothing and so delete every row. Edits are refused with the words
// a run would fail with.
platform::Error emptyNotInRefusal(std::string_view field);

// One returning field: a column read back from the deleted rows, and the
// data-contract field that receives it.
struct DeleteFieldConfig {
  std::string DBFieldName;         // the column
  std::string ResultsetFieldName;  // the DC field
  datacontract::FieldType ValueType = datacontract::FieldType_Unknown;
  zedu::database::FieldUsage Usage = zedu::database::UsageReturning();
  int64_t _createSeq = 0;
};

// One parent-field injection of a sub-deleter: its RETURNING carries the
// column "PI_" + ParentDCField so returned child rows find their parent rows.
struct DeleterParentFieldConfig {
  std::string ParentTable;
  std::string ParentDBField;
  std::string ParentDCField;
  int64_t Seq = 0;
  // Whether one use of the parent's column was counted for the injection
  // ("use_counted", written only when set). Injections stored before uses
  // were counted lack it and give back nothing when they go.
  bool UseCounted = false;
};

struct subDeleterConfig {
  std::string StructField;              // the sub-deleter's name
  std::shared_ptr<Deleter> SubDeleter;  // the child
  Deleter* ParentRef = nullptr;         // the owner (not owned)
  int64_t _createSeq = 0;
};

struct DeleterConfig;

// A stored returning field.
struct DeleterFieldConfigDTO {
  std::string DBField;  // "db_field"
  std::string DCField;  // "dc_field"
  zedu::database::FieldUsage Usage;  // "usage"
  int FieldType = 0;    // "field_type"
  int64_t Seq = 0;      // "seq"
};

// A stored sub-deleter.
struct SubDeleterConfigDTO {
  std::string StructField;                  // "struct_field"
  std::shared_ptr<DeleterConfig> Deleter;   // "deleter", left out when absent
  std::string DcfieldholderKey;             // "dcfieldholderKey", left out when empty
  int64_t Seq = 0;                          // "seq"
};

// The stored configuration of a deleter and its sub-tree.
struct DeleterConfig {
  std::string InputPath;           // "input_path", left out when empty
  std::string ReturningFieldName;  // "returning_field_name", left out when empty
  std::string PrimaryTable;        // "primary_table"
  std::vector<DeleterFieldConfigDTO> Fields;  // "fields": null when empty
  std::string Where;               // "where": the builder's stored form as raw JSON; empty = none
  std::vector<SubDeleterConfigDTO> SubDeleters;      // "sub_deleters", left out when empty
  std::vector<DeleterParentFieldConfig> ParentFields;  // "parent_fields", left out when empty
  std::string DcfieldholderKey;    // "dcfieldholderKey", left out when empty
  bool IsSubDeleter = false;       // "is_sub_deleter"
  int64_t NextSeq = 0;             // "next_seq"

  platform::Result<std::string> MarshalJSON() const;
  void WriteJson(platform::JsonWriter& w) const;
  platform::Status UnmarshalJSON(std::string_view data);
  // For the record decoder: a nested "deleter" member.
  platform::Status DecodeJson(std::string_view data) { return UnmarshalJSON(data); }
};

class Deleter : public std::enable_shared_from_this<Deleter> {
 public:
  // A new empty top-level deleter with a fresh holder key.
  static std::shared_ptr<Deleter> LazyNewDeleter(std::string executorID);

  Deleter(const Deleter&) = delete;
  Deleter& operator=(const Deleter&) = delete;

  // --- Life cycle ---
  // Sets the DB on this deleter and every sub-deleter (allowed when designed).
  void InjectDB(const std::shared_ptr<zedu::database::DB>& db);
  const std::optional<platform::Error>& Error() const { return err_; }
  Deleter& ClearError() {
    err_.reset();
    return *this;
  }
  // Whether DB, table and input definor are set; records the first missing.
  bool CheckReady();
  // Releases the column usages that the tree holds. It changes nothing else,
  // except that the injections no longer hold their uses, so that a later
  // Clear or removal does not give them back a second time.
  void ReleaseUsage();
  // Empties the deleter (see the source for what a sub-deleter keeps).
  void Clear();
  platform::Status Begin();
  platform::Status Commit();
  platform::Status Rollback();
  // This deleter or the first member of its tree, depth first, with the key.
  std::shared_ptr<Deleter> GetDeleterByKey(std::string_view key);
  bool IsSubDeleter() const { return isSubDeleter_; }
  std::string GetDefinerPath() const { return inputParamDefinor_ ? inputParamDefinor_.GetParamNamePath() : ""; }
  const std::string& GetDcfieldholderKey() const { return dcfieldholderKey_; }
  void SetDcfieldholderKey(std::string key) { dcfieldholderKey_ = std::move(key); }
  const std::string& PrimaryTable() const { return primaryTable_; }
  const std::string& ExecutorID() const { return executorID_; }
  const datacontract::ParamDefinor& InputDefinor() const { return inputParamDefinor_; }
  Deleter* Parent() const { return parent_; }
  const std::vector<DeleteFieldConfig>& Fields() const { return fields_; }
  const std::vector<subDeleterConfig>& SubDeleters() const { return subDeleters_; }
  const std::vector<DeleterParentFieldConfig>& ParentFields() const { return parentFields_; }
  const std::shared_ptr<zedu::database::DB>& DB() const { return db_; }
  // Parent-field injections of a sub-deleter; failures go to the sticky error.
  Deleter& AddParentField(const std::string& parentTable, const std::string& parentDBField,
                          const std::string& parentDCField);
  Deleter& RemoveParentField(const std::string& parentDCField);
  DeleterConfig ToConfig();
  // Rebuilds the content from a stored configuration; failures go to the
  // sticky error.
  Deleter& RestoreFromConfig(const DeleterConfig* cfg);
  // The whole tree against the table model.
  platform::Status Validate();

  // --- Design-time editors ---
  Deleter& LazySetDeleterDB(const std::shared_ptr<zedu::database::DB>& db);
  Deleter& LazySetDeleterPrimaryTable(const std::string& table);
  Deleter& LazySetDeleterInputDefinor(const datacontract::ParamDefinor& pd);
  Deleter& LazySetDeleterReturningFieldName(const std::string& name);
  Deleter& LazyClearDeleterReturningFieldName() { return LazySetDeleterReturningFieldName(""); }
  int64_t LazyAddFieldReturning();
  Deleter& LazySetReturningFieldName(int64_t seq, const std::string& column);
  Deleter& LazySetReturningDCField(int64_t seq, const std::string& dcField, datacontract::FieldType valueType);
  Deleter& LazyClearReturningFieldName(int64_t seq);
  Deleter& LazyClearReturningDCField(int64_t seq);
  Deleter& LazyRemoveField(int64_t seq);
  // The WHERE builder, made on first use; nullopt when it cannot be made.
  std::optional<condition::DeleterConditionBuilder> LazyUseWhere();
  Deleter& LazyDropWhere();
  // (seq, the new sub-deleter's holder key), or (0, "").
  std::pair<int64_t, std::string> LazyAddSubDeleter(const std::string& name);
  Deleter& LazySetSubDeleterTable(int64_t seq, const std::string& table);
  Deleter& LazyRemoveSubDeleter(int index);
  Deleter& RemoveSubDeleterBySeq(int64_t seq);
  bool HasWhere() const { return whereBuilder_.has_value(); }
  const std::optional<condition::DeleterConditionBuilder>& WhereBuilder() const { return whereBuilder_; }

  // --- Condition checks ---
  platform::Status ValidateConditions(bool strict) const;
  // Every level's WHERE list, strictly, as a run checks it before it
  // deletes: a level without a WHERE list or with an empty one, and the
  // first item a run would refuse. What the chart check refuses a deleter
  // for.
  platform::Status ValidateItems() const;
  platform::Status ValidateConditionBySeq(int64_t seq, bool strict) const;
  // The same check for the item with that seq among the items of one list
  // itself (a group's builder, as a rule), nested groups not searched.
  platform::Status ValidateConditionInList(const condition::ConditionList& list, int64_t seq, bool strict) const;

  // --- Views (JSON texts) ---
  std::string GetDeleterInfo() const;
  std::string GetDeleterFields() const;
  std::string GetDeleterConditions();
  // Whether the member of the tree holding `holderKey` uses the field `name`
  // of the object or array at `parentPath`: a returning field, the returning
  // list, a sub-deleter, a parent field or a dynamic value of its WHERE.
  bool UsesContractField(std::string_view parentPath, std::string_view name, std::string_view holderKey) const;
  std::string GetParentFieldOptions() const;
  std::string GetSubDeleterParentFieldOptions() const;
  std::string GetSubDeleterParentReturningStatus() const;

  // --- Run ---
  // Deletes the rows of the whole tree, children first, and writes the
  // returned rows into the board.
  platform::Status Execute(const std::shared_ptr<datacontract::DataBoard>& board) const;

  // One statement: its text (empty when the level deletes nothing) and its
  // arguments in placeholder order.
  struct Statement {
    std::string Text;
    std::vector<platform::Value> Args;
  };
  // The statement of this member for the given dynamic values (the parent
  // is the member's own).
  platform::Result<Statement> BuildDeleteStatement(const platform::Map& dynamicValues) const;

 private:
  explicit Deleter(std::string executorID);

  struct deleterExecResult {
    std::vector<platform::MapPtr> data;
    std::vector<std::pair<std::string, std::shared_ptr<deleterExecResult>>> subResults;
  };
  // A rendered WHERE: blocked means the member deletes nothing.
  struct renderedWhere {
    std::string Text;
    std::vector<platform::Value> Args;
    bool Blocked = false;
  };

  bool designed() const { return !fields_.empty() || whereBuilder_.has_value() || !subDeleters_.empty(); }
  bool _ensureReady(std::string_view op);
  void fail(platform::Error e) { err_ = std::move(e); }
  DeleteFieldConfig* findField(int64_t seq);
  void _unregisterField(const DeleteFieldConfig& f);
  // Whether an item of the WHERE reads the dynamic key.
  bool readsDynamicKey(std::string_view key) const;
  void _addFieldRestore(const std::string& column, const std::string& dcField, int64_t seq,
                        datacontract::FieldType valueType);
  std::pair<int64_t, std::string> _lazyAddSubDeleter(const std::string& name);
  void _setSubDeleterReturningFieldName(const std::string& name);
  void setReturningListIn(const datacontract::ParamDefinor& host, const std::string& name);
  std::shared_ptr<const condition::WhereCondCallbacks> makeCallbacks();
  void removeSubDeleterAt(size_t index);
  // Gives back the column uses counted for the injections, each once.
  void releaseInjectionUsage();
  std::vector<condition::TableField> collectConditionFieldsNow() const;
  void _injectDB(const std::shared_ptr<zedu::database::DB>& db);
  // The WHERE list with every group's items as its builder holds them now.
  condition::ConditionList currentConditions() const;
  platform::Status _validateCondition(const condition::QueryCondition& c, bool strict) const;
  platform::Status _validateParentFieldType(const condition::FieldToParentFieldCondition& c) const;
  platform::Status _validateFieldValueType(const condition::FieldToValueCondition& c) const;
  platform::Result<datacontract::FieldType> columnType(std::string_view table, std::string_view column) const;
  platform::Status validateTree(bool strictConditions) const;
  // Whether an injection of the parent's field `dc` rides in this member's
  // rows (as "PI_" and its name).
  bool injectsParentField(std::string_view dc) const;

  // Run.
  platform::Result<std::shared_ptr<deleterExecResult>> executeRecursive(const platform::Map& dyn) const;
  platform::Result<std::vector<platform::MapPtr>> executeCurrentLevel(const platform::Map& dyn) const;
  // The member's WHERE, its columns written under `ref`: the name by which
  // the statement refers to the member's table (empty: the table's own name).
  platform::Result<renderedWhere> buildWhereSQL(const platform::Map& dyn, std::string_view ref = {}) const;
  // The items of a list, joined by AND. With `parentRow`, a field-to-parent
  // item compares with the parent's row of that name, which an enclosing
  // EXISTS brings; without, with the rows the parent deletes.
  platform::Result<renderedWhere> renderItems(const condition::ConditionList& items, const platform::Map& dyn,
                                              std::string_view ref, std::string_view parentRow) const;
  // A WHERE with two or more field-to-parent items, at any depth: one
  // correlated EXISTS over the rows the parent deletes, the WHERE holding for
  // one of them.
  platform::Result<renderedWhere> buildLinkedWhere(const condition::ConditionList& items, const platform::Map& dyn,
                                                   std::string_view ref) const;
  // Values are bound in the form their columns store (`types`: the columns
  // of the member's table, stored_form.h).
  platform::Status _appendWhereCond(const condition::QueryCondition& item, const platform::Map& dyn,
                                    const ColumnTypes& types, renderedWhere& out, std::string_view ref,
                                    std::string_view parentRow) const;
  // A field-to-parent item: the rows whose column compares with the parent
  // field of a row that the parent deletes.
  platform::Status _appendParentCond(const condition::FieldToParentFieldCondition& item, const platform::Map& dyn,
                                     renderedWhere& out, std::string_view ref) const;
  platform::Result<std::string> getReturningClause() const;
  platform::Result<std::string> buildParentFieldInjectSQL() const;
  // The hidden RETURNING columns that tie the rows a run answers to their
  // parents: a member whose sub-deleters answer rows returns each row's key
  // (kRowKeyAlias), and a sub-deleter whose WHERE refers to its parent
  // returns, per deleted row, the keys of the rows the parent deletes for
  // which the row's references hold, each by its operator and all of them
  // as the WHERE combines them (kParentKeysAlias, a JSON list). Empty text
  // when there is none; the arguments follow the WHERE's.
  platform::Result<renderedWhere> buildPairingColumns(const platform::Map& dyn) const;
  std::vector<platform::MapPtr> processReturningResultsAll(const zedu::database::ResultSet& rs) const;
  // `parentRows`: the parent's answered rows by their keys (none at the top).
  platform::Status exportResultTreeToDataContract(
      const std::shared_ptr<datacontract::DataBoard>& board, const deleterExecResult& result,
      const std::map<std::string, platform::MapPtr>* parentRows = nullptr) const;

  std::shared_ptr<zedu::database::DB> db_;
  std::string primaryTable_;
  std::vector<DeleterParentFieldConfig> parentFields_;
  std::optional<platform::Error> err_;
  std::optional<condition::DeleterConditionBuilder> whereBuilder_;
  std::vector<DeleteFieldConfig> fields_;
  std::vector<subDeleterConfig> subDeleters_;
  datacontract::ParamDefinor inputParamDefinor_;
  datacontract::ParamDefinor returningDefinor_;
  std::string returningFieldName_;
  std::string dcfieldholderKey_;
  std::string executorID_;
  Deleter* parent_ = nullptr;
  bool isSubDeleter_ = false;
  int64_t _nextSeq = 0;
};

}  // namespace zedu::datacontractexecutors
