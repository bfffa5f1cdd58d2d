// The deleter's design-time editors and the checks of its WHERE conditions
// (its views are in deleter_views.cpp).
#include <algorithm>

#include "platform/ascii.h"
#include "platform/gofmt.h"
#include "zedu/datacontractexecutors/deleter.h"
#include "zedu/datacontractexecutors/helpers.h"
#include "zedu/datacontractexecutors/table_name.h"

namespace zedu::datacontractexecutors {

using condition::ConditionGroup;
using condition::ConditionList;
using condition::FieldToDynamicValueCondition;
using condition::FieldToParentFieldCondition;
using condition::FieldToValueCondition;
using condition::QueryCondition;
using datacontract::FieldType;
using datacontract::ParamInputType_ProcessorFilled;
using datacontract::ParamInputType_UserInput;
using platform::Errorf;
using platform::Status;
using platform::Value;

namespace {

constexpr std::string_view kDesigned = "删除器已进行设计，不能更改";

std::string TypeName(FieldType ft) { return datacontract::String(ft); }

}  // namespace

// --- Database, table, input, returning list ---

Deleter& Deleter::LazySetDeleterDB(const std::shared_ptr<zedu::database::DB>& db) {
  // The connection can be set once; a second call fails even with the same one. Children copy db_
  // when they are created, so a connection set afterwards does not reach them.
  if (db_) fail(platform::Error("数据库连接已设置，不可修改"));
  else if (designed()) fail(platform::Error(std::string(kDesigned)));
  else db_ = db;
  return *this;
}

Deleter& Deleter::LazySetDeleterPrimaryTable(const std::string& table) {
  if (designed()) {
    fail(platform::Error(std::string(kDesigned)));
    return *this;
  }
  if (auto st = validateIdentifier(table, "主表名"); !st) {
    fail(platform::Error(fmt::format("设置主表名失败：{}", st.error())));
    return *this;
  }
  // The stored name is what modelTableName returns, which may differ from the argument that was
  // validated.
  primaryTable_ = modelTableName(db_.get(), table);
  return *this;
}

Deleter& Deleter::LazySetDeleterInputDefinor(const datacontract::ParamDefinor& pd) {
  // The returning list is registered inside the input definor, so swapping the definor while a
  // list name is set would leave that list behind in the old one.
  if (designed() || !returningFieldName_.empty()) fail(platform::Error(std::string(kDesigned)));
  else if (isSubDeleter_) fail(platform::Error("子删除器继承父级输入空间，不能单独设置"));
  else if (!pd) fail(platform::Error("设置输入定义器失败：定义器不能为 nil"));
  else inputParamDefinor_ = pd;
  return *this;
}

// Creates, renames or removes the returning list inside host. For a top-level deleter host is the
// input definor, for a sub-deleter it is the parent's returning list, so the lists nest like the
// deleters.
void Deleter::setReturningListIn(const datacontract::ParamDefinor& host, const std::string& name) {
  // The list is removed under both input types and the results are ignored, since it need not be
  // registered under both.
  auto dropOld = [&] {
    if (returningFieldName_.empty()) return;
    (void)host.DelParam(dcfieldholderKey_, returningFieldName_, ParamInputType_ProcessorFilled);
    (void)host.DelParam(dcfieldholderKey_, returningFieldName_, ParamInputType_UserInput);
  };
  if (name.empty()) {
    dropOld();
    returningDefinor_ = {};
    returningFieldName_.clear();
    return;
  }
  // The check comes before the old list is dropped, so an invalid name leaves the current list in
  // place.
  if (auto st = validateDCField(name); !st) {
    fail(platform::Error(fmt::format("设置返回值字段名失败：{}", st.error())));
    return;
  }
  // Renaming "Rows" to "Deleted" first removes "Rows"; setting "Rows" again skips the removal.
  if (!returningFieldName_.empty() && returningFieldName_ != name) {
    dropOld();
    returningDefinor_ = {};
  }
  auto added = host.AddSubDefinor(executorID_, dcfieldholderKey_, name, datacontract::ParamDefinorType_Array,
                                  ParamInputType_ProcessorFilled);
  if (!added) {
    fail(platform::Error(fmt::format("创建返回值定义器失败：{}", added.error())));
    return;
  }
  returningDefinor_ = *added;
  returningFieldName_ = name;
}

void Deleter::_setSubDeleterReturningFieldName(const std::string& name) {
  if (!parent_) {
    fail(platform::Error("子删除器未关联父删除器"));
    return;
  }
  // Without a list in the parent there is nowhere to put this one, so names must be set from the
  // top down. An empty name is still accepted and just clears the local state.
  if (!parent_->returningDefinor_) {
    if (name.empty()) {
      returningDefinor_ = {};
      returningFieldName_.clear();
    } else {
      fail(platform::Error("设置返回值字段名失败：父删除器未设置返回值字段名"));
    }
    return;
  }
  setReturningListIn(parent_->returningDefinor_, name);
}

Deleter& Deleter::LazySetDeleterReturningFieldName(const std::string& name) {
  if (designed()) {
    fail(platform::Error("删除器已进行设计，不能更改返回值字段名"));
    return *this;
  }
  if (isSubDeleter_) {
    _setSubDeleterReturningFieldName(name);
    return *this;
  }
  // A top-level list lives in the input definor, so that has to be set first.
  if (!inputParamDefinor_) {
    fail(platform::Error("设置返回值字段名失败：请先设置输入字段"));
    return *this;
  }
  setReturningListIn(inputParamDefinor_, name);
  return *this;
}

// --- Returning fields ---

DeleteFieldConfig* Deleter::findField(int64_t seq) {
  // The pointer goes into fields_ and is invalid after a field is added or removed. Null means
  // that no field has this number.
  for (auto& f : fields_)
    if (f._createSeq == seq) return &f;
  return nullptr;
}

// Adds a blank field and returns its number, by which the setters below find it to fill in the
// column and DC name. Numbers start at 1, so 0 means failure.
int64_t Deleter::LazyAddFieldReturning() {
  if (err_) return 0;
  if (!returningDefinor_) {
    fail(platform::Error("添加回读字段失败：未设置返回值字段名，不能添加返回值字段"));
    return 0;
  }
  if (!_ensureReady("添加回读字段")) return 0;
  DeleteFieldConfig f;
  // Fields and sub-deleters draw from the same counter, so a number is not shared between the two:
  // after fields 1 and 2, a new sub-deleter gets 3.
  f._createSeq = ++_nextSeq;
  fields_.push_back(std::move(f));
  return _nextSeq;
}

// Binds a field to a table column and takes over that column's type. The checks come before the
// first change, so a refused column leaves the field as it was.
Deleter& Deleter::LazySetReturningFieldName(int64_t seq, const std::string& column) {
  if (err_ || !_ensureReady("设置回读字段名")) return *this;
  DeleteFieldConfig* f = findField(seq);
  if (!f) {
    fail(platform::Error(fmt::format("设置回读字段名失败：未找到序号 {} 对应的字段", seq)));
    return *this;
  }
  if (auto st = validateDBField(column); !st) {
    fail(platform::Error(fmt::format("设置回读字段名失败：{}", st.error())));
    return *this;
  }
  for (const auto& other : fields_) {
    // The field itself is skipped, so setting its present column again is not reported as a
    // duplicate.
    if (&other != f && other.DBFieldName == column) {
      fail(platform::Error(fmt::format("设置回读字段名失败：字段名 '{}' 已存在", column)));
      return *this;
    }
  }
  auto type = columnType(primaryTable_, column);
  if (!type) {
    fail(platform::Error(fmt::format("设置回读字段名失败：{}", type.error())));
    return *this;
  }
  // If the DC name was chosen first, its type limits which columns fit; a field without a DC name
  // accepts any column type.
  if (!f->ResultsetFieldName.empty() && !datacontract::FieldTypesCompatible(f->ValueType, *type)) {
    fail(platform::Error(fmt::format("设置回读字段名失败：DC 字段类型 ({}) 与数据库字段 '{}' 的类型 ({}) 不一致",
                                     TypeName(f->ValueType), column, TypeName(*type))));
    return *this;
  }
  // This has to see the old names, so it runs before they are overwritten. A blank field has
  // nothing to withdraw.
  if (!f->DBFieldName.empty() || !f->ResultsetFieldName.empty()) _unregisterField(*f);
  f->DBFieldName = column;
  f->ValueType = *type;
  recordFieldUsage(db_.get(), executorID_, primaryTable_, column);
  // The DC name is registered again after the withdrawal above, this time with a type based on the
  // column. A failure here is recorded when the field already has its new column.
  if (!f->ResultsetFieldName.empty() && returningDefinor_) {
    auto added = returningDefinor_.AddParam(executorID_, dcfieldholderKey_, f->ResultsetFieldName,
                                            registrationType(returningDefinor_, f->ResultsetFieldName, f->ValueType),
                                            ParamInputType_ProcessorFilled);
    if (!added) fail(platform::Error(fmt::format("设置回读字段名注册数据合约失败：{}", added.error())));
  }
  return *this;
}

// The counterpart of LazySetReturningFieldName: it binds the DC name, and an already chosen column
// limits the type. Type conflicts are found before the old registration is withdrawn, so they
// leave the field unchanged.
Deleter& Deleter::LazySetReturningDCField(int64_t seq, const std::string& dcField, FieldType valueType) {
  if (err_ || !_ensureReady("设置回读 DC字段名")) return *this;
  DeleteFieldConfig* f = findField(seq);
  if (!f) {
    fail(platform::Error(fmt::format("设置回读 DC字段名失败：未找到序号 {} 对应的字段", seq)));
    return *this;
  }
  if (auto st = validateDCField(dcField); !st) {
    fail(platform::Error(fmt::format("设置回读 DC字段名失败：{}", st.error())));
    return *this;
  }
  if (!f->DBFieldName.empty() && !datacontract::FieldTypesCompatible(valueType, f->ValueType)) {
    fail(platform::Error(fmt::format("DC 字段 '{}' 的类型 ({}) 与数据库字段 '{}' 的类型 ({}) 不一致", dcField,
                                     TypeName(valueType), f->DBFieldName, TypeName(f->ValueType))));
    return *this;
  }
  // A field of that name of another type is not taken over: the designer
  // picks the existing field instead.
  if (returningDefinor_) {
    if (auto st = returningDefinor_.CheckParamType(dcField, valueType); !st) {
      fail(platform::Error(fmt::format("设置回读 DC字段名注册数据合约失败：{}", st.error())));
      return *this;
    }
  }
  if (!f->DBFieldName.empty() || !f->ResultsetFieldName.empty()) _unregisterField(*f);
  if (f->DBFieldName.empty()) f->ValueType = valueType;  // a column keeps its own type
  f->ResultsetFieldName = dcField;
  if (returningDefinor_) {
    auto added = returningDefinor_.AddParam(executorID_, dcfieldholderKey_, dcField, valueType,
                                            ParamInputType_ProcessorFilled);
    if (!added) {
      fail(platform::Error(fmt::format("设置回读 DC字段名注册数据合约失败：{}", added.error())));
      return *this;
    }
  }
  // The column has not changed, but its use is recorded again because _unregisterField ran above.
  if (!f->DBFieldName.empty() && db_) recordFieldUsage(db_.get(), executorID_, primaryTable_, f->DBFieldName);
  return *this;
}

Deleter& Deleter::LazyClearReturningFieldName(int64_t seq) {
  if (err_ || !_ensureReady("清除回读字段名")) return *this;
  DeleteFieldConfig* f = findField(seq);
  if (!f) {
    fail(platform::Error(fmt::format("清除回读字段名失败：未找到序号 {} 对应的字段", seq)));
    return *this;
  }
  // The field is unregistered while it still has its column. It then stays in the list with its
  // number and DC name, ready for another column.
  _unregisterField(*f);
  f->DBFieldName.clear();
  return *this;
}

Deleter& Deleter::LazyClearReturningDCField(int64_t seq) {
  if (err_ || !_ensureReady("清除回读 DC字段名")) return *this;
  DeleteFieldConfig* f = findField(seq);
  if (!f) {
    fail(platform::Error(fmt::format("清除回读 DC字段名失败：未找到序号 {} 对应的字段", seq)));
    return *this;
  }
  _unregisterField(*f);
  f->ResultsetFieldName.clear();
  // The type is forgotten along with the DC name; the field keeps its number and column.
  f->ValueType = datacontract::FieldType_Unknown;
  return *this;
}

Deleter& Deleter::LazyRemoveField(int64_t seq) {
  if (err_ || !_ensureReady("删除回读字段")) return *this;
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (it->_createSeq != seq) continue;
    // The entry is unregistered before it is erased, and the loop ends at once because erase
    // invalidates the iterator. The counter is not lowered, so the number is not given out again.
    _unregisterField(*it);
    fields_.erase(it);
    return *this;
  }
  fail(platform::Error(fmt::format("删除回读字段失败：未找到序号 {} 对应的字段", seq)));
  return *this;
}

// --- WHERE ---

std::shared_ptr<const condition::WhereCondCallbacks> Deleter::makeCallbacks() {
  // The callbacks hold the deleter weakly: it owns the builder that owns them, and a strong
  // pointer would keep the deleter alive for good. The result is copied so that ParentTable can be
  // added to it.
  auto cb = std::make_shared<condition::WhereCondCallbacks>(*MakeWhereCallbacks(weak_from_this(), [](const Deleter& self) {
    return WhereOwner{self.inputParamDefinor_, self.db_.get(), self.executorID_, self.dcfieldholderKey_,
                      [&self](std::string_view key) { return self.readsDynamicKey(key); }};
  }));
  // A sub-deleter's parent field is a column of its parent's table, which
  // the run reads there.
  cb->ParentTable = [owner = weak_from_this()]() -> std::string {
    // The parent's table is read at call time, so a later change is seen. The result is empty for
    // a top-level deleter or one that no longer exists.
    auto self = owner.lock();
    return self && self->parent_ ? self->parent_->primaryTable_ : std::string();
  };
  return cb;
}

std::optional<condition::DeleterConditionBuilder> Deleter::LazyUseWhere() {
  // After an earlier error the result is whatever exists, possibly nothing, so callers must test
  // it before use.
  if (err_) return whereBuilder_;
  if (whereBuilder_) return whereBuilder_;
  if (primaryTable_.empty()) {
    fail(platform::Error("创建 WHERE 条件失败：主表名未设置"));
    return std::nullopt;
  }
  if (!inputParamDefinor_) {
    fail(platform::Error("创建 WHERE 条件失败：输入定义器未设置"));
    return std::nullopt;
  }
  // Table and callbacks are set before the builder is handed out, so its first condition can
  // already use them. Later calls return this builder and do not repeat the setup.
  whereBuilder_.emplace(db_.get(), executorID_);
  whereBuilder_->SetPrimaryTable(primaryTable_);
  whereBuilder_->SetWhereCondCallbacks(makeCallbacks());
  return whereBuilder_;
}

Deleter& Deleter::LazyDropWhere() {
  if (!whereBuilder_) return *this;
  // LazyUseWhere returns the builder by value and callers may still hold one, so the conditions
  // are cleared explicitly before this deleter lets go of its own. With no builder the call does
  // nothing.
  whereBuilder_->LazyClearConditions();
  whereBuilder_.reset();
  return *this;
}

// --- Sub-deleters ---

std::pair<int64_t, std::string> Deleter::_lazyAddSubDeleter(const std::string& name) {
  // This form leaves out the readiness check, so that RestoreFromConfig can use it; editors go
  // through LazyAddSubDeleter. A result of {0, ""} means that nothing was added and the counter
  // did not move.
  if (err_) return {0, ""};
  if (auto st = validateDCField(name); !st) {
    fail(platform::Error(fmt::format("添加子删除器错误：{}", st.error())));
    return {0, ""};
  }
  // The name must differ from the columns of the returning fields and from the names of the other
  // sub-deleters.
  for (const auto& f : fields_) {
    if (f.DBFieldName == name) {
      fail(platform::Error(fmt::format("添加子删除器错误：字段名 {} 已存在", name)));
      return {0, ""};
    }
  }
  for (const auto& s : subDeleters_) {
    if (s.StructField == name) {
      fail(platform::Error(fmt::format("添加子删除器错误：子删除器 {} 已存在", name)));
      return {0, ""};
    }
  }
  auto child = LazyNewDeleter(executorID_);
  // Connection and input definor are copied as they are now, so they belong on the parent before
  // children are added.
  child->db_ = db_;
  child->inputParamDefinor_ = inputParamDefinor_;
  child->isSubDeleter_ = true;
  // A plain pointer that does not keep the parent alive; removeSubDeleterAt resets it when the
  // child is taken out.
  child->parent_ = this;
  ++_nextSeq;
  subDeleters_.push_back({name, child, this, _nextSeq});
  return {_nextSeq, child->dcfieldholderKey_};
}

std::pair<int64_t, std::string> Deleter::LazyAddSubDeleter(const std::string& name) {
  if (err_ || !_ensureReady("添加子删除器")) return {0, ""};
  return _lazyAddSubDeleter(name);
}

Deleter& Deleter::LazySetSubDeleterTable(int64_t seq, const std::string& table) {
  if (err_) return *this;
  for (auto& s : subDeleters_) {
    if (s._createSeq != seq) continue;
    // An old error in the child would otherwise be copied into err_ below even if the new table is
    // accepted.
    s.SubDeleter->ClearError();
    s.SubDeleter->LazySetDeleterPrimaryTable(table);
    if (s.SubDeleter->err_) err_ = s.SubDeleter->err_;
    return *this;
  }
  fail(platform::Error(fmt::format("设置子删除器表失败：未找到序号 {} 对应的子删除器", seq)));
  return *this;
}

void Deleter::removeSubDeleterAt(size_t index) {
  // This copy keeps the child alive through the cleanup and past the erase.
  auto child = subDeleters_[index].SubDeleter;
  // Its injections go with it (Clear keeps them), and so do their uses.
  child->releaseInjectionUsage();
  child->Clear();
  // Someone else may still hold the child, so its link to this deleter is cut.
  child->parent_ = nullptr;
  if (returningDefinor_ && !child->returningFieldName_.empty()) {
    (void)returningDefinor_.DelParam(child->dcfieldholderKey_, child->returningFieldName_,
                                     ParamInputType_ProcessorFilled);
    (void)returningDefinor_.DelParam(child->dcfieldholderKey_, child->returningFieldName_, ParamInputType_UserInput);
  }
  subDeleters_.erase(subDeleters_.begin() + static_cast<std::ptrdiff_t>(index));
}

Deleter& Deleter::LazyRemoveSubDeleter(int index) {
  if (err_ || !_ensureReady("删除子删除器")) return *this;
  if (index < 0 || static_cast<size_t>(index) >= subDeleters_.size()) {
    fail(platform::Error(fmt::format("删除子删除器失败：索引 {} 越界", index)));
    return *this;
  }
  removeSubDeleterAt(static_cast<size_t>(index));
  return *this;
}

Deleter& Deleter::RemoveSubDeleterBySeq(int64_t seq) {
  // Positions shift when an entry is removed, sequence numbers do not. With numbers 2, 5 and 6,
  // removing 5 deletes index 1, and 6 then moves to index 1. The error and readiness checks are
  // left to LazyRemoveSubDeleter.
  for (size_t i = 0; i < subDeleters_.size(); ++i)
    if (subDeleters_[i]._createSeq == seq) return LazyRemoveSubDeleter(static_cast<int>(i));
  fail(platform::Error(fmt::format("删除子删除器失败：未找到序号 {} 对应的子删除器", seq)));
  return *this;
}

// --- Condition checks ---

namespace {

// The builder's items with every group's items as the group's builder holds
// them now, at any depth; nothing in the builders changes.
ConditionList Current(const condition::QuerierConditionBuilder& root, const ConditionList& list) {
  // The work is done on a copy. Groups at any depth are looked up by key from the root builder;
  // one without a builder keeps the items stored in it.
  ConditionList out = list;
  for (auto& item : out) {
    auto* g = item.As<ConditionGroup>();
    if (!g) continue;
    if (auto sub = root.GetGroupByKey(g->DcfieldholderKey)) g->Conditions = Current(root, sub->GetConditions());
  }
  return out;
}

const QueryCondition* FindBySeq(const ConditionList& list, int64_t seq) {
  for (const auto& item : list) {
    // The search goes depth first and tests a group's own number before its members. The result
    // points into list, so the list must outlive it.
    if (item.Seq() == seq) return &item;
    if (const auto* g = item.As<ConditionGroup>())
      if (const auto* found = FindBySeq(g->Conditions, seq)) return found;
  }
  return nullptr;
}

}  // namespace

ConditionList Deleter::currentConditions() const {
  if (!whereBuilder_) return {};
  const auto& root = *whereBuilder_->Inner();
  return Current(root, root.GetConditions());
}

// Checks this level and stops at the first error. Strict mode refuses a missing builder, but an
// existing empty list passes here in both modes; ValidateItems refuses that.
Status Deleter::ValidateConditions(bool strict) const {
  if (!whereBuilder_) {
    if (strict) return Errorf("WHERE 条件未设置");
    return platform::Ok();
  }
  for (const auto& c : currentConditions()) TRY(_validateCondition(c, strict));
  return platform::Ok();
}

// The strict check of the whole tree, level by level. A sub-deleter's error is wrapped once, with
// the table of the level where it arose, and parents pass it on as it is.
Status Deleter::ValidateItems() const {
  const auto refuse = [&](const platform::Error& err) -> Status {
    return platform::Wrapf(err, "子删除器 {} 的条件无效：{}", platform::Quote(primaryTable_), err);
  };
  // Without a WHERE list, or with an empty one, no run can build the
  // level's DELETE: it is refused in the run's own words.
  if (!whereBuilder_ || whereBuilder_->GetConditions().empty()) {
    const platform::Error err(whereBuilder_ ? "DELETE 必须包含 WHERE 条件" : "WHERE 条件未设置");
    return parent_ ? refuse(err) : std::unexpected(err);
  }
  for (const auto& c : currentConditions())
    if (auto st = _validateCondition(c, true); !st) {
      if (!parent_) return platform::Wrapf(st.error(), "WHERE 校验失败：{}", st.error());
      return refuse(st.error());
    }
  for (const auto& s : subDeleters_) TRY(s.SubDeleter->ValidateItems());
  return platform::Ok();
}

Status Deleter::ValidateConditionBySeq(int64_t seq, bool strict) const {
  if (!whereBuilder_) {
    if (strict) return Errorf("WHERE 条件未设置");
    return platform::Ok();
  }
  // The list is held in a local because FindBySeq returns a pointer into it.
  const ConditionList list = currentConditions();
  const QueryCondition* c = FindBySeq(list, seq);
  if (!c) {
    if (strict) return Errorf("未找到序号 {} 对应的条件", seq);
    return platform::Ok();
  }
  return _validateCondition(*c, strict);
}

// Unlike ValidateConditionBySeq, this looks in the caller's list and not in the builder, and it
// does not search inside groups. A group that is found is still checked with its members.
Status Deleter::ValidateConditionInList(const ConditionList& list, int64_t seq, bool strict) const {
  const QueryCondition* c = nullptr;
  for (const auto& item : list)
    if (item.Seq() == seq) {
      c = &item;
      break;
    }
  if (!c) {
    if (strict) return Errorf("未找到序号 {} 对应的条件", seq);
    return platform::Ok();
  }
  return _validateCondition(*c, strict);
}

Status Deleter::_validateParentFieldType(const FieldToParentFieldCondition& c) const {
  // The caller makes sure that parent_ and db_ are set. The two columns are looked up in different
  // tables, the child's in its own and the other in the parent's.
  auto child = columnType(primaryTable_, c.Field);
  if (!child) return Errorf("查询子表字段类型失败：{}", child.error());
  auto parent = parent_->columnType(parent_->primaryTable_, c.ParentField);
  if (!parent) return Errorf("查询父表字段类型失败：{}", parent.error());
  if (!datacontract::FieldTypesCompatible(*child, *parent))
    return Errorf("父字段类型不匹配：子表字段 {}.{} 类型为 {}，父字段 {}.{} 类型为 {}", primaryTable_, c.Field,
                  TypeName(*child), parent_->primaryTable_, c.ParentField, TypeName(*parent));
  return platform::Ok();
}

Status Deleter::_validateFieldValueType(const FieldToValueCondition& c) const {
  // Without a connection the column's type cannot be looked up, so the value passes unchecked.
  if (!db_) return platform::Ok();
  auto type = columnType(primaryTable_, c.Field);
  if (!type) return Errorf("查询字段类型失败：{}", type.error());
  TRY(condition::validateConditionValue(c.Field, TypeName(*type), c.Operator, c.Value));
  // A delete never runs with an empty exclusion list (it would take every
  // row), so the edit is refused with the run's own words.
  if (const platform::List* l = c.Value.if_list(); l && l->empty() && platform::AsciiUpper(c.Operator) == "NOT IN")
    return std::unexpected(emptyNotInRefusal(c.Field));
  return platform::Ok();
}

// Strict mode is for finished conditions, the wide one for conditions still being edited, where
// gaps are tolerated. Type checks run in both modes once the needed parts are filled in.
Status Deleter::_validateCondition(const QueryCondition& item, bool strict) const {
  if (const auto* g = item.As<ConditionGroup>()) {
    if (strict && g->Conditions.empty()) return Errorf("条件组不能为空");
    for (const auto& member : g->Conditions) TRY(_validateCondition(member, strict));
    return platform::Ok();
  }
  if (const auto* p = item.As<FieldToParentFieldCondition>()) {
    // Refused in both modes, since no later edit of the condition could give a top-level deleter a
    // parent.
    if (!parent_) return Errorf("父字段条件（f2p）只能用于子删除器：顶层删除器没有父级");
    TRY(strict ? p->Validate() : p->ValidateWide());
    if (!p->Field.empty() && !p->ParentField.empty() && parent_ && db_) TRY(_validateParentFieldType(*p));
    return platform::Ok();
  }
  if (const auto* d = item.As<FieldToDynamicValueCondition>()) {
    TRY(strict ? d->Validate() : d->ValidateWide());
    if (d->Field.empty() || d->DynamicKey.empty() || !inputParamDefinor_ || !db_) return platform::Ok();
    // A condition may name its own table; without one the column belongs to the primary table.
    const std::string& table = d->Table.empty() ? primaryTable_ : d->Table;
    auto type = columnType(table, d->Field);
    if (!type) return Errorf("查询字段类型失败：{}", type.error());
    auto field = inputParamDefinor_.GetParam(d->DynamicKey);
    if (field && *field) {
      const FieldType ft = (*field)->GetFieldType();
      // A key registered with an unknown type matches any column. A key that is not registered is
      // an error in strict mode and tolerated otherwise.
      if (ft != datacontract::FieldType_Unknown && !datacontract::FieldTypesCompatible(ft, *type))
        return Errorf("动态值类型不匹配：字段 {}.{} 类型为 {}，动态值 '{}' 类型为 {}", table, d->Field,
                      TypeName(*type), d->DynamicKey, TypeName(ft));
      return platform::Ok();
    }
    if (strict) return Errorf("动态值 '{}' 未在输入空间注册", d->DynamicKey);
    return platform::Ok();
  }
  if (const auto* v = item.As<FieldToValueCondition>()) {
    TRY(strict ? v->Validate() : v->ValidateWide());
    const std::string* s = v->Value.if_string();
    // Null and the empty string count as not yet entered and skip the type check; 0 and false are
    // real values and are checked.
    if (!v->Field.empty() && !v->Value.is_null() && !(s && s->empty())) TRY(_validateFieldValueType(*v));
    return platform::Ok();
  }
  // Other kinds of condition have just their own check, and outside strict mode they pass without
  // one.
  if (strict) return item.Validate();
  return platform::Ok();
}

}  // namespace zedu::datacontractexecutors
