// The deleter's model: its life cycle, the parent-field injections of a
// sub-deleter and the validation of a tree (its stored configuration and
// restore are in deleter_config.cpp).
#include "zedu/datacontractexecutors/deleter.h"

#include <algorithm>

#include "platform/gofmt.h"
#include "platform/request_record.h"
#include "zedu/datacontractexecutors/helpers.h"

namespace zedu::datacontractexecutors {

using datacontract::ParamInputType_ProcessorFilled;
using datacontract::ParamInputType_UserInput;
using platform::Errorf;
using platform::Status;

// --- Life cycle ---

Deleter::Deleter(std::string executorID)
    : dcfieldholderKey_(generateDcfieldholderKey()), executorID_(std::move(executorID)) {}

// The constructor is private, which rules out make_shared. The object must be owned by a
// shared_ptr from the start, because GetDeleterByKey calls shared_from_this.
std::shared_ptr<Deleter> Deleter::LazyNewDeleter(std::string executorID) {
  return std::shared_ptr<Deleter>(new Deleter(std::move(executorID)));
}

// The whole tree gets the same DB object, so the transaction state that Begin, Commit and Rollback
// consult is common to its levels.
void Deleter::_injectDB(const std::shared_ptr<zedu::database::DB>& db) {
  db_ = db;
  for (auto& s : subDeleters_) s.SubDeleter->_injectDB(db);
}

void Deleter::InjectDB(const std::shared_ptr<zedu::database::DB>& db) { _injectDB(db); }

// Stops at the first thing missing, in the order DB, table, input definor. That error replaces the
// one held before, while success leaves an earlier error in place.
bool Deleter::CheckReady() {
  if (!db_) fail(platform::Error("数据库连接未设置"));
  else if (primaryTable_.empty()) fail(platform::Error("主表名未设置"));
  else if (!inputParamDefinor_) fail(platform::Error("输入定义器未设置"));
  else return true;
  return false;
}

// Makes the same tests as CheckReady, but puts the name of the attempted operation in front of the
// message.
bool Deleter::_ensureReady(std::string_view op) {
  if (!db_) fail(platform::Error(fmt::format("{}失败：数据库连接未设置", op)));
  else if (primaryTable_.empty()) fail(platform::Error(fmt::format("{}失败：主表名未设置", op)));
  else if (!inputParamDefinor_) fail(platform::Error(fmt::format("{}失败：输入定义器未设置", op)));
  else return true;
  return false;
}

// Works from the tree as it stands and leaves fields, conditions and sub-deleters where they are.
// Each level releases its own uses under its own table and executor ID, then passes the call down.
void Deleter::ReleaseUsage() {
  if (!db_) return;
  releaseInjectionUsage();
  for (const auto& f : fields_)
    if (!f.DBFieldName.empty()) releaseFieldUsage(db_.get(), executorID_, primaryTable_, f.DBFieldName);
  if (whereBuilder_) {
    // One release per entry: the collector keeps duplicates, so a column named by two items is
    // released twice.
    for (const auto& tf : collectConditionFieldsNow()) releaseFieldUsage(db_.get(), executorID_, tf.Table, tf.Field);
    // The parent fields, columns of the parent's table.
    if (parent_) {
      // The collected pairs hold only this side of a field-to-parent item. The parent's column
      // needs its own walk, and it is released under the parent's primary table, even for an item
      // that names no table of its own.
      const condition::ConditionList list = currentConditions();
      auto walk = [&](const condition::ConditionList& l, auto& self) -> void {
        for (const auto& item : l) {
          if (const auto* g = item.As<condition::ConditionGroup>()) self(g->Conditions, self);
          else if (const auto* p = item.As<condition::FieldToParentFieldCondition>(); p && !p->ParentField.empty())
            releaseFieldUsage(db_.get(), executorID_, parent_->primaryTable_, p->ParentField);
        }
      };
      walk(list, walk);
    }
  }
  for (auto& s : subDeleters_) s.SubDeleter->ReleaseUsage();
}

std::vector<condition::TableField> Deleter::collectConditionFieldsNow() const {
  return condition::collectConditionFields(currentConditions());
}

// Undoes what a field holds outside this object: the use of its column and its entry in the
// returning definor. The entry in fields_ stays for the caller to remove, and primaryTable_ and
// returningDefinor_ must still be set when this runs.
void Deleter::_unregisterField(const DeleteFieldConfig& f) {
  if (!f.DBFieldName.empty() && db_) releaseFieldUsage(db_.get(), executorID_, primaryTable_, f.DBFieldName);
  if (!f.ResultsetFieldName.empty() && returningDefinor_)
    (void)returningDefinor_.DelParam(dcfieldholderKey_, f.ResultsetFieldName, ParamInputType_ProcessorFilled);
}

// Takes the deleter apart from the outside in: sub-deleters, fields and conditions go while the
// table name and the definors they are registered under are still there, and those are reset
// afterwards.
void Deleter::Clear() {
  err_.reset();
  // Counting down means a removal can only shift positions already visited. The index is signed so
  // that the loop ends at -1, which is also where it starts for an empty list.
  for (int i = static_cast<int>(subDeleters_.size()) - 1; i >= 0; --i) removeSubDeleterAt(static_cast<size_t>(i));
  for (const auto& f : fields_) _unregisterField(f);
  fields_.clear();
  // Drops an error the removals may have recorded, so that it does not block the next editor.
  err_.reset();
  if (whereBuilder_) {
    // The items are cleared through the builder first; resetting the optional alone would only
    // destroy it.
    whereBuilder_->LazyClearConditions();
    whereBuilder_.reset();
  }
  primaryTable_.clear();
  _nextSeq = 0;
  // A sub-deleter stops here and keeps its definors, the name of its returning list, its
  // injections and its link to the parent.
  if (isSubDeleter_) return;
  // The returning list is deleted under both input types, with the results ignored, so a failed
  // attempt does not stop the clearing.
  if (inputParamDefinor_ && !returningFieldName_.empty()) {
    (void)inputParamDefinor_.DelParam(dcfieldholderKey_, returningFieldName_, ParamInputType_ProcessorFilled);
    (void)inputParamDefinor_.DelParam(dcfieldholderKey_, returningFieldName_, ParamInputType_UserInput);
  }
  if (inputParamDefinor_) {
    auto parent = inputParamDefinor_.GetParentDefinor();
    const std::string path = inputParamDefinor_.GetParamNamePath();
    // The last part of the path is the input's name within its parent: "order.items" gives
    // "items". A path without a dot removes nothing.
    const auto dot = path.rfind('.');
    if (parent && *parent && dot != std::string::npos) {
      const std::string name = path.substr(dot + 1);
      (void)parent->DelParam(dcfieldholderKey_, name, ParamInputType_UserInput);
      (void)parent->DelParam(dcfieldholderKey_, name, ParamInputType_ProcessorFilled);
    }
  }
  // The definors are let go last because the deletions above go through them.
  inputParamDefinor_ = {};
  returningDefinor_ = {};
  returningFieldName_.clear();
}

// Transactions do not nest: a second Begin on the same DB object is refused, whichever level of
// the tree asks.
Status Deleter::Begin() {
  if (!db_) return Errorf("数据库连接未设置");
  if (db_->IsInTransaction()) return Errorf("当前 Deleter 已处于事务中");
  if (auto st = db_->Begin(); !st) return Errorf("开启事务失败：{}", st.error());
  return platform::Ok();
}

Status Deleter::Commit() {
  // A missing DB gives the same answer as having no open transaction.
  if (!db_ || !db_->IsInTransaction()) return Errorf("当前不在事务中");
  if (auto st = db_->Commit(); !st) return Errorf("提交事务失败：{}", st.error());
  return platform::Ok();
}

Status Deleter::Rollback() {
  if (!db_ || !db_->IsInTransaction()) return Errorf("当前不在事务中");
  if (auto st = db_->Rollback(); !st) return Errorf("回滚事务失败：{}", st.error());
  return platform::Ok();
}

// Searches depth first and returns the first match, or null when no member has the key. A match is
// returned as a shared owner, so it stays alive even if it is removed from the tree meanwhile.
std::shared_ptr<Deleter> Deleter::GetDeleterByKey(std::string_view key) {
  if (dcfieldholderKey_ == key) return shared_from_this();
  for (auto& s : subDeleters_) {
    if (s.SubDeleter->dcfieldholderKey_ == key) return s.SubDeleter;
    if (auto found = s.SubDeleter->GetDeleterByKey(key)) return found;
  }
  return nullptr;
}

// --- Parent-field injections ---

Deleter& Deleter::AddParentField(const std::string& parentTable, const std::string& parentDBField,
                                 const std::string& parentDCField) {
  // While an earlier error stands, the call does nothing; ClearError has to come first. The checks
  // below come before the first change, so a refused injection leaves the counter, the usage
  // records and the list untouched.
  if (err_) return *this;
  if (!parent_) {
    fail(platform::Error("添加父字段注入失败：当前删除器不是子删除器"));
    return *this;
  }
  if (auto st = validateDCField(parentDCField); !st) {
    fail(platform::Error(fmt::format("添加父字段注入失败：{}", st.error())));
    return *this;
  }
  // The table and column end up in the statement text: the parent's own
  // primary table and one of its columns only.
  if (auto st = validateIdentifier(parentTable, "父表名"); !st) {
    fail(platform::Error(fmt::format("添加父字段注入失败：{}", st.error())));
    return *this;
  }
  if (parentTable != parent_->primaryTable_) {
    fail(platform::Error(
        fmt::format("添加父字段注入失败：父表 '{}' 不是父删除器的主表 '{}'", parentTable, parent_->primaryTable_)));
    return *this;
  }
  if (auto st = validateDBField(parentDBField); !st) {
    fail(platform::Error(fmt::format("添加父字段注入失败：{}", st.error())));
    return *this;
  }
  // The type itself is not used; the look-up proves that the column exists. It also fails without
  // a DB, so db_ is known to be set when the use is recorded below.
  if (auto type = columnType(parentTable, parentDBField); !type) {
    fail(platform::Error(fmt::format("添加父字段注入失败：{}", type.error())));
    return *this;
  }
  // An injection refers to a value that the parent returns, so the parent needs a returning field
  // of that name first.
  bool returned = false;
  for (const auto& f : parent_->fields_)
    if (f.ResultsetFieldName == parentDCField) returned = true;
  if (!returned) {
    fail(platform::Error(fmt::format("添加父字段注入失败：父删除器未返回字段 '{}'，请先在父删除器配置返回值字段",
                                     parentDCField)));
    return *this;
  }
  // Only the DC name must be unique. The same parent column may be injected under two names, a
  // case RemoveParentField allows for.
  for (const auto& p : parentFields_) {
    if (p.ParentDCField == parentDCField) {
      fail(platform::Error(fmt::format("添加父字段注入失败：父字段 '{}' 已在注入配置中", parentDCField)));
      return *this;
    }
  }
  ++_nextSeq;
  // The run reads the parent's column: it is in use while the injection is
  // there, and the injection says so, so that its removal gives back that
  // one use and no other.
  recordFieldUsage(db_.get(), executorID_, parentTable, parentDBField);
  parentFields_.push_back({parentTable, parentDBField, parentDCField, _nextSeq, true});
  return *this;
}

Deleter& Deleter::RemoveParentField(const std::string& parentDCField) {
  if (err_) return *this;
  auto it = parentFields_.begin();
  for (; it != parentFields_.end(); ++it)
    if (it->ParentDCField == parentDCField) break;
  if (it == parentFields_.end()) {
    fail(platform::Error(fmt::format("删除父字段注入失败：父字段 '{}' 不存在", parentDCField)));
    return *this;
  }
  // The column that the first field-to-parent condition compares with must stay injected. If "id"
  // is injected under two names, either one can go; the remaining one is then refused until the
  // condition is removed.
  if (whereBuilder_) {
    for (const auto& c : whereBuilder_->GetConditions()) {
      const auto* p = c.As<condition::FieldToParentFieldCondition>();
      if (!p) continue;
      if (it->ParentDBField == p->ParentField) {
        bool other = false;
        // Comparing addresses leaves out the entry being removed, so only a different injection of
        // the same column counts as a replacement.
        for (const auto& q : parentFields_)
          if (&q != &*it && q.ParentDBField == it->ParentDBField) other = true;
        if (!other) {
          fail(platform::Error(fmt::format(
              "删除父字段注入失败：父字段 '{}' 是关联条件（{}）的主关联注入，请先移除关联条件或保留该注入",
              parentDCField, p->ParentField)));
          return *this;
        }
      }
      break;  // only the first field-to-parent condition is the reference
    }
  }
  // The release reads the entry, so it has to come before the erase. An entry that holds no
  // counted use is simply erased.
  if (it->UseCounted && db_) releaseFieldUsage(db_.get(), executorID_, it->ParentTable, it->ParentDBField);
  parentFields_.erase(it);
  return *this;
}

void Deleter::releaseInjectionUsage() {
  if (!db_) return;
  for (auto& p : parentFields_) {
    // Clearing the flag along with the release makes a repeated call harmless; the injections
    // themselves stay in the list.
    if (!p.UseCounted) continue;
    releaseFieldUsage(db_.get(), executorID_, p.ParentTable, p.ParentDBField);
    p.UseCounted = false;
  }
}

// --- Validation ---

platform::Result<datacontract::FieldType> Deleter::columnType(std::string_view table, std::string_view column) const {
  // A missing DB is reported as an error, not as an unknown type, so callers can tell "cannot look
  // up" from a column's real type.
  if (!db_) return Errorf("数据库连接未设置");
  TRY_ASSIGN(auto found, db_->LookupField(table, column));
  return found.ValueType;
}

// Checks this level and then its children, ending at the first failure. Without a DB there is no
// table model to compare with, and the level passes along with everything below it.
Status Deleter::validateTree(bool strictConditions) const {
  if (!db_) return platform::Ok();
  if (primaryTable_.empty()) return Errorf("校验失败：主表名未设置");
  if (!inputParamDefinor_) return Errorf("校验失败：输入定义器未设置");
  for (const auto& f : fields_) {
    // No returning field takes the column that carries an injection.
    TRY(checkNotACarriedColumn(f.ResultsetFieldName, [&](std::string_view dc) { return injectsParentField(dc); }));
    // A field whose column is not chosen yet is skipped, but its DC name has already been checked
    // against the injections.
    if (f.DBFieldName.empty()) continue;
    if (auto found = db_->LookupField(primaryTable_, f.DBFieldName); !found)
      return platform::Wrapf(found.error(), "字段 {}.{}：{}", primaryTable_, f.DBFieldName, found.error());
  }
  // With strictConditions off, the WHERE lists are left out at each level, since the flag is
  // handed down. A level without a builder is not refused here.
  if (whereBuilder_ && strictConditions) {
    if (auto st = ValidateConditions(true); !st) return platform::Wrapf(st.error(), "WHERE 校验失败：{}", st.error());
  }
  for (const auto& s : subDeleters_) TRY(s.SubDeleter->validateTree(strictConditions));
  return platform::Ok();
}

Status Deleter::Validate() { return validateTree(true); }

// Compares the plain DC name, without the "PI_" prefix that the injected column carries in the
// returned rows.
bool Deleter::injectsParentField(std::string_view dc) const {
  return std::ranges::any_of(parentFields_, [&](const DeleterParentFieldConfig& inj) { return inj.ParentDCField == dc; });
}

}  // namespace zedu::datacontractexecutors
