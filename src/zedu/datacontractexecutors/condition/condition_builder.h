// The design-time editor of one condition list, and the SQL made from it.
//
// The designer edits a list one small step at a time: add an empty item,
// set its column, operator, value or key, its connector, or add a group and
// edit inside it through the group's own builder (found by the group's key).
// Items are addressed by the number (seq) their builder handed out. While it
// edits, the builder tells its owner through WhereCondCallbacks which columns
// it starts or stops using and which dynamic keys to register, and asks the
// owner for a column's type.
//
// Names and connectors are checked before they enter the list, and checked
// again where BuildConditionSQL writes them into SQL text, so a stored
// configuration edited by hand cannot change what a statement does. Values
// only ever travel as parameters.
//
// A builder belongs to one executor and is edited on designer requests; it
// has no lock. Edits never fail visibly: refusals go to the sticky error,
// which the node APIs clear before an edit and read after it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"
#include "zedu/database/db.h"
#include "zedu/datacontractexecutors/condition/query_condition.h"
#include "zedu/datacontractexecutors/stored_form.h"

namespace zedu::datacontractexecutors::condition {

// What the owner of a builder supplies; an empty function is skipped.
struct WhereCondCallbacks {
  // A dynamic key starts (true) or stops (false) being used; a key whose
  // field cannot take the type refuses to start.
  std::function<platform::Status(const std::string& key, const std::string& fieldType, bool registered)>
      OnDCFieldRegisterState;
  // A column starts (true) or stops (false) being used.
  std::function<void(const std::string& table, const std::string& column, bool used)> OnDBFieldUseRecord;
  // The column's type word ("id", "string", ... "unknown"), or an error.
  std::function<platform::Result<std::string>(const std::string& table, const std::string& column)> OnCheckDBField;
  // The table whose column a parent-field item's parent field names, when
  // the runs read that column from the table itself (a sub-deleter's
  // parent); empty when they do not. Such a column's use is recorded too.
  std::function<std::string()> ParentTable;
};

// How deep condition groups may nest. Every group is a parenthesised level
// of the statement's WHERE, and SQLite's parser gives up at about a hundred
// (a saver's or a sub-deleter's statement wraps the list in levels of its
// own), so a designer is stopped well before.
inline constexpr int kMaxGroupDepth = 32;

// The SQL text of a condition list with its parameters in placeholder order.
struct ConditionSQL {
  std::string Text;
  std::vector<platform::Value> Params;
};

class QuerierConditionBuilder {
 public:
  // An empty list with logic operator "AND". `db` (may be null) is the
  // business database, which outlives every builder.
  QuerierConditionBuilder(zedu::database::DB* db, std::string executorID);

  void SetPrimaryTable(std::string table) { primaryTable_ = std::move(table); }
  const std::string& PrimaryTable() const { return primaryTable_; }
  zedu::database::DB* GetDB() const { return db_; }
  const std::string& ExecutorID() const { return executorID_; }
  void SetWhereCondCallbacks(std::shared_ptr<const WhereCondCallbacks> callbacks) { callbacks_ = std::move(callbacks); }

  // --- Adding items; each returns the new seq. ---
  int64_t LazyAddF2VCondition();
  int64_t LazyAddF2DVCondition();
  int64_t LazyAddF2PCondition();
  int64_t LazyAddF2FCondition();
  // A new group with its own builder; (0, "") when the connector is refused
  // or the group would nest deeper than kMaxGroupDepth.
  std::pair<int64_t, std::string> LazyAddGroup(const std::string& logic);
  // The builder of the group with that key, at any depth; nullptr when none.
  std::shared_ptr<QuerierConditionBuilder> GetGroupByKey(std::string_view key) const;

  // --- Editing items. A seq that names no item of the kind, a column the
  // owner's table model lacks, an operator or value that the runs could not
  // use, and a dynamic key whose field cannot take the column's type are
  // refused into the sticky error, leaving the item as it was. ---
  void LazySetGroupLogic(int64_t seq, const std::string& logic);
  void LazySetF2VConditionLogic(int64_t seq, const std::string& logic);
  void LazySetF2DVConditionLogic(int64_t seq, const std::string& logic);
  void LazySetF2PConditionLogic(int64_t seq, const std::string& logic);
  void LazySetF2FConditionLogic(int64_t seq, const std::string& logic);
  void LazySetF2VConditionTableField(int64_t seq, const std::string& table, const std::string& column);
  void LazySetF2DVConditionTableField(int64_t seq, const std::string& table, const std::string& column);
  void LazySetF2PConditionTableField(int64_t seq, const std::string& table, const std::string& column);
  void LazySetF2VConditionField(int64_t seq, const std::string& column);
  void LazySetF2DVConditionField(int64_t seq, const std::string& column);
  void LazySetF2FLeft(int64_t seq, const std::string& table, const std::string& column);
  void LazySetF2FRight(int64_t seq, const std::string& table, const std::string& column);
  void LazySetF2VConditionOperator(int64_t seq, const std::string& op);
  void LazySetF2DVConditionOperator(int64_t seq, const std::string& op);
  void LazySetF2PConditionOperator(int64_t seq, const std::string& op);
  void LazySetF2FOperator(int64_t seq, const std::string& op);
  void LazySetF2VConditionValue(int64_t seq, platform::Value value);
  void LazySetF2DVConditionKey(int64_t seq, const std::string& key);
  void LazySetF2PConditionParentField(int64_t seq, const std::string& parentField);
  // Removes the item, releasing what it used; a removed group's builder
  // stays registered under its key.
  void LazyRemoveCondition(int64_t seq);
  // Empties the list, then releases every item, last to first; the counter
  // and the group builders are kept.
  void LazyClearConditions();
  // Puts back the item of this builder's own list that has the seq of
  // `previous` as it was before an edit: what the current item uses is
  // released and what the earlier one used is recorded again. A group keeps
  // its current items and takes back only its connector.
  void RestoreCondition(const QueryCondition& previous);
  // A copy of the item of this builder's own list with that seq.
  std::optional<QueryCondition> FindCondition(int64_t seq) const;

  // --- Reading ---
  // "条件[%d]校验失败：%w" for the first top-level item that fails.
  platform::Status Validate() const;
  int GetCompleteConditionCount() const;
  int LazyConditionCount() const { return static_cast<int>(group_.Conditions.size()); }
  // The top-level list as it stands (groups as last synchronised).
  const ConditionList& GetConditions() const { return group_.Conditions; }
  const ConditionList& GetAllConditions() const { return group_.Conditions; }
  // The (table, column) pairs whose use the owner releases when it clears.
  std::vector<TableField> GetRegisteredFields() const { return collectConditionFields(group_.Conditions); }
  // The stored form, after bringing the group items up to their builders.
  ConditionBuilderConfig ToConfig();
  // Restores the list and counter and makes a builder for every group; no
  // callback fires.
  void FromConfig(const ConditionBuilderConfig& cfg);
  const std::optional<platform::Error>& Error() const { return err_; }
  void ClearError() { err_.reset(); }
  const std::string& LogicOp() const { return group_.LogicOp; }
  int64_t NextSeq() const { return nextSeq_; }

  // The list as an SQL boolean expression with "?" placeholders. Items with
  // no table use `defaultTable`; dynamic values are looked up by key and
  // parent values (may be null) by parent field name. Incomplete top-level
  // items are left out. Every name, operator and connector written into the
  // text is checked again here. With `types`, each value compared with a
  // column is put into the form that column stores (stored_form.h), a value
  // it cannot hold refused; without them values are bound as they are.
  platform::Result<ConditionSQL> BuildConditionSQL(std::string_view defaultTable,
                                                   const platform::Map& dynamicValues,
                                                   const platform::Map* passedValues,
                                                   const TableColumnTypes* types = nullptr) const;

 private:
  std::shared_ptr<QuerierConditionBuilder> NewGroupBuilder(const std::string& logicOp) const;
  // The first item of the list with that seq when it is of kind T; else
  // nullptr, the refusal in the sticky error.
  template <class T>
  T* Find(int64_t seq);
  void Use(const std::string& table, const std::string& column, bool used) const;
  // The use of an f2p item's parent field, where the owner reads it from a
  // table (ParentTable).
  void UseParent(const std::string& parentField, bool used) const;
  platform::Status Register(const std::string& key, const std::string& fieldType, bool registered) const;
  void Unregister(const QueryCondition& item) const;
  void Reregister(const QueryCondition& item) const;
  // Checks a table and a column name; a refusal goes to the sticky error.
  bool CheckNames(const std::string& table, const std::string& column);
  // Asks the owner for the column (in the builder's primary table when
  // `table` is empty) and its type word; a column it lacks is refused into
  // the sticky error (false). Without a checker `type` stays empty.
  bool CheckColumn(const std::string& table, const std::string& column, std::optional<std::string>& type);
  void SetF2FSide(int64_t seq, const std::string& table, const std::string& column, bool left);
  bool CheckConnector(const std::string& logic);
  void SyncSubGroups();
  template <class T>
  void SetLogic(int64_t seq, const std::string& logic);
  template <class T>
  void SetOperator(int64_t seq, const std::string& op);
  template <class T>
  void SetTableField(int64_t seq, const std::string& table, const std::string& column, bool clearTypeWithoutChecker);

  ConditionGroup group_;  // the list and its logic operator
  zedu::database::DB* db_ = nullptr;  // not owned; the business DB lives as long as the process
  std::string executorID_;
  std::optional<platform::Error> err_;
  std::string primaryTable_;
  std::shared_ptr<const WhereCondCallbacks> callbacks_;
  int64_t nextSeq_ = 0;
  int depth_ = 0;  // how many groups hold this builder's list (0: the top-level list)
  std::map<std::string, std::shared_ptr<QuerierConditionBuilder>, std::less<>> subBuilders_;
};

// The deleter's and the saver's views of a builder: a subset of the
// operations, and a check that also refuses an empty list.
class DeleterConditionBuilder {
 public:
  DeleterConditionBuilder(zedu::database::DB* db, std::string executorID);
  // A view of an existing builder (a group's, as a rule).
  static DeleterConditionBuilder Wrap(std::shared_ptr<QuerierConditionBuilder> inner, std::string executorID) {
    DeleterConditionBuilder w(nullptr, "");
    w.builder_ = std::move(inner);
    w.executorID_ = std::move(executorID);
    return w;
  }

  int64_t LazyAddF2VCondition() { return builder_->LazyAddF2VCondition(); }
  int64_t LazyAddF2DVCondition() { return builder_->LazyAddF2DVCondition(); }
  int64_t LazyAddF2PCondition() { return builder_->LazyAddF2PCondition(); }
  std::pair<int64_t, std::string> LazyAddGroup(const std::string& logic) { return builder_->LazyAddGroup(logic); }
  std::optional<DeleterConditionBuilder> GetGroupByKey(std::string_view key) const;
  void LazySetGroupLogic(int64_t seq, const std::string& l) { builder_->LazySetGroupLogic(seq, l); }
  void LazySetF2VConditionLogic(int64_t seq, const std::string& l) { builder_->LazySetF2VConditionLogic(seq, l); }
  void LazySetF2DVConditionLogic(int64_t seq, const std::string& l) { builder_->LazySetF2DVConditionLogic(seq, l); }
  void LazySetF2PConditionLogic(int64_t seq, const std::string& l) { builder_->LazySetF2PConditionLogic(seq, l); }
  void LazySetF2VConditionTableField(int64_t seq, const std::string& t, const std::string& c) {
    builder_->LazySetF2VConditionTableField(seq, t, c);
  }
  void LazySetF2DVConditionTableField(int64_t seq, const std::string& t, const std::string& c) {
    builder_->LazySetF2DVConditionTableField(seq, t, c);
  }
  void LazySetF2PConditionTableField(int64_t seq, const std::string& t, const std::string& c) {
    builder_->LazySetF2PConditionTableField(seq, t, c);
  }
  void LazySetF2VConditionOperator(int64_t seq, const std::string& op) { builder_->LazySetF2VConditionOperator(seq, op); }
  void LazySetF2DVConditionOperator(int64_t seq, const std::string& op) {
    builder_->LazySetF2DVConditionOperator(seq, op);
  }
  void LazySetF2PConditionOperator(int64_t seq, const std::string& op) { builder_->LazySetF2PConditionOperator(seq, op); }
  void LazySetF2VConditionValue(int64_t seq, platform::Value v) { builder_->LazySetF2VConditionValue(seq, std::move(v)); }
  void LazySetF2DVConditionKey(int64_t seq, const std::string& k) { builder_->LazySetF2DVConditionKey(seq, k); }
  void LazySetF2PConditionParentField(int64_t seq, const std::string& p) {
    builder_->LazySetF2PConditionParentField(seq, p);
  }
  void LazyRemoveCondition(int64_t seq) { builder_->LazyRemoveCondition(seq); }
  void LazyClearConditions() { builder_->LazyClearConditions(); }
  const ConditionList& GetConditions() const { return builder_->GetConditions(); }
  std::vector<TableField> GetRegisteredFields() const { return builder_->GetRegisteredFields(); }
  ConditionBuilderConfig ToConfig() { return builder_->ToConfig(); }
  void FromConfig(const ConditionBuilderConfig& cfg) { builder_->FromConfig(cfg); }
  void SetPrimaryTable(std::string t) { builder_->SetPrimaryTable(std::move(t)); }
  void SetWhereCondCallbacks(std::shared_ptr<const WhereCondCallbacks> cb) { builder_->SetWhereCondCallbacks(std::move(cb)); }
  std::optional<platform::Error> Error() const {
    if (!builder_) return std::nullopt;
    return builder_->Error();
  }
  void ClearError() { builder_->ClearError(); }
  // The inner check, then "未设置任何WHERE条件" when no item is complete.
  platform::Status Validate() const;
  // The wrapped builder (for the deleter's own SQL and its listings).
  const std::shared_ptr<QuerierConditionBuilder>& Inner() const { return builder_; }

 private:
  std::shared_ptr<QuerierConditionBuilder> builder_;
  std::string executorID_;
};

class SaverConditionBuilder {
 public:
  SaverConditionBuilder(zedu::database::DB* db, std::string executorID);
  // A view of an existing builder (a group's, as a rule).
  static SaverConditionBuilder Wrap(std::shared_ptr<QuerierConditionBuilder> inner, std::string executorID) {
    SaverConditionBuilder w(nullptr, "");
    w.builder_ = std::move(inner);
    w.executorID_ = std::move(executorID);
    return w;
  }

  int64_t LazyAddF2VCondition() { return builder_->LazyAddF2VCondition(); }
  int64_t LazyAddF2DVCondition() { return builder_->LazyAddF2DVCondition(); }
  std::pair<int64_t, std::string> LazyAddGroup(const std::string& logic) { return builder_->LazyAddGroup(logic); }
  std::optional<SaverConditionBuilder> GetGroupByKey(std::string_view key) const;
  void LazySetGroupLogic(int64_t seq, const std::string& l) { builder_->LazySetGroupLogic(seq, l); }
  void LazySetF2VConditionLogic(int64_t seq, const std::string& l) { builder_->LazySetF2VConditionLogic(seq, l); }
  void LazySetF2DVConditionLogic(int64_t seq, const std::string& l) { builder_->LazySetF2DVConditionLogic(seq, l); }
  void LazySetF2VConditionOperator(int64_t seq, const std::string& op) { builder_->LazySetF2VConditionOperator(seq, op); }
  void LazySetF2DVConditionOperator(int64_t seq, const std::string& op) {
    builder_->LazySetF2DVConditionOperator(seq, op);
  }
  void LazySetF2VConditionField(int64_t seq, const std::string& c) { builder_->LazySetF2VConditionField(seq, c); }
  void LazySetF2DVConditionField(int64_t seq, const std::string& c) { builder_->LazySetF2DVConditionField(seq, c); }
  void LazySetF2VConditionValue(int64_t seq, platform::Value v) { builder_->LazySetF2VConditionValue(seq, std::move(v)); }
  void LazySetF2DVConditionKey(int64_t seq, const std::string& k) { builder_->LazySetF2DVConditionKey(seq, k); }
  void LazyRemoveCondition(int64_t seq) { builder_->LazyRemoveCondition(seq); }
  void LazyClearConditions() { builder_->LazyClearConditions(); }
  const ConditionList& GetConditions() const { return builder_->GetConditions(); }
  const ConditionList& GetAllConditions() const { return builder_->GetAllConditions(); }
  std::vector<TableField> GetRegisteredFields() const { return builder_->GetRegisteredFields(); }
  platform::Result<ConditionSQL> BuildConditionSQL(std::string_view defaultTable, const platform::Map& dynamicValues,
                                                   const platform::Map* passedValues,
                                                   const TableColumnTypes* types = nullptr) const {
    return builder_->BuildConditionSQL(defaultTable, dynamicValues, passedValues, types);
  }
  ConditionBuilderConfig ToConfig() { return builder_->ToConfig(); }
  void FromConfig(const ConditionBuilderConfig& cfg) { builder_->FromConfig(cfg); }
  void SetPrimaryTable(std::string t) { builder_->SetPrimaryTable(std::move(t)); }
  void SetWhereCondCallbacks(std::shared_ptr<const WhereCondCallbacks> cb) { builder_->SetWhereCondCallbacks(std::move(cb)); }
  std::optional<platform::Error> Error() const {
    if (!builder_) return std::nullopt;
    return builder_->Error();
  }
  void ClearError() { builder_->ClearError(); }
  // The inner check, then "未设置任何WHERE条件" when no item is complete.
  platform::Status Validate() const;
  const std::shared_ptr<QuerierConditionBuilder>& Inner() const { return builder_; }

 private:
  std::shared_ptr<QuerierConditionBuilder> builder_;
  std::string executorID_;
};

}  // namespace zedu::datacontractexecutors::condition
