// The saver's model: creation, binding, readiness, release of column usage,
// Clear, the transaction wrappers and the lookups of a tree (its editors are
// in saver_editing.cpp).
#include "zedu/datacontractexecutors/saver.h"

#include <algorithm>
#include <functional>
#include <set>

#include "platform/gofmt.h"
#include "zedu/datacontractexecutors/helpers.h"
#include "zedu/datacontractexecutors/querier.h"
#include "zedu/datacontractexecutors/table_name.h"

namespace zedu::datacontractexecutors {

using datacontract::ParamInputType_ProcessorFilled;
using datacontract::ParamInputType_UserInput;
using platform::Errorf;
using platform::Status;
using zedu::database::Src_DC;

namespace {

constexpr const char* kDesigned = "saver已进行设计，不能更改";

// A depth rather than a flag, so guards can nest, and one per thread, so a guard does not affect
// other threads.
thread_local int quietDebug = 0;

}  // namespace

// With two nested guards the depth goes 0, 1, 2; when the inner one ends it is 1 and Active()
// still holds until the outer one ends too.
Saver::QuietDebug::QuietDebug() { ++quietDebug; }
Saver::QuietDebug::~QuietDebug() { --quietDebug; }
bool Saver::QuietDebug::Active() { return quietDebug > 0; }

Saver::Saver(Private, std::string executorID) : executorID_(std::move(executorID)) {}

// The saver has to be owned by a shared_ptr before the callbacks are made, because they hold a
// weak_ptr to it. The weak link also keeps the saver from owning itself through its own callbacks.
std::shared_ptr<Saver> Saver::LazyNewSaver(std::string executorID) {
  auto s = std::make_shared<Saver>(Private{}, std::move(executorID));
  s->dcfieldholderKey_ = generateDcfieldholderKey();
  // The callbacks read the saver's DB and definor when they are called, so a
  // DB injected later serves them too.
  s->callbacks_ = MakeWhereCallbacks(std::weak_ptr<Saver>(s), [](const Saver& self) {
    return WhereOwner{self.paramDefinor_, self.db_.get(), self.executorID_, self.dcfieldholderKey_,
                      [&self](std::string_view name) { return self.readsField(name); }};
  });
  return s;
}

// Binds the DB once: a second call, or a call after design has begun, records an error and changes
// nothing. Sub-savers get the DB through the same setter, so each applies these checks itself.
Saver& Saver::SetSaverDB(std::shared_ptr<zedu::database::DB> db) {
  if (db_) {
    setError(platform::Error("数据库连接已设置，不可修改"));
    return *this;
  }
  if (isDesigned()) {
    setError(platform::Error(kDesigned));
    return *this;
  }
  db_ = db;
  for (auto& s : subSavers_) s.SubSaver->SetSaverDB(db);
  return *this;
}

// Replaces the DB in the whole tree without the checks of SetSaverDB, so it also works on a saver
// that is designed or already has a DB.
void Saver::InjectDB(const std::shared_ptr<zedu::database::DB>& db) {
  db_ = db;
  for (auto& s : subSavers_) s.SubSaver->InjectDB(db);
}

// The name is converted with the DB bound at this moment; binding or injecting a DB later does not
// convert it again.
Saver& Saver::SetSaverPrimaryTable(const std::string& table) {
  if (isDesigned()) setError(platform::Error(kDesigned));
  else primaryTable_ = modelTableName(db_.get(), table);
  return *this;
}

Saver& Saver::SetSaverParamDefinor(const datacontract::ParamDefinor& pd) {
  if (isDesigned()) setError(platform::Error(kDesigned));
  else paramDefinor_ = pd;
  return *this;
}

// Reports the first missing piece in the order DB, primary table, definor. Success does not clear
// an earlier error.
bool Saver::CheckReady() {
  if (!db_) setError(platform::Error("数据库连接未设置"));
  else if (primaryTable_.empty()) setError(platform::Error("主表名未设置"));
  else if (!paramDefinor_) setError(platform::Error("数据合约定义器未设置"));
  else return true;
  return false;
}

// The same test as CheckReady, with the operation's name put in front of the message.
bool Saver::_ensureReady(std::string_view op) {
  if (!db_) setError(Errorf("{}失败：数据库连接未设置", op));
  else if (primaryTable_.empty()) setError(Errorf("{}失败：主表名未设置", op));
  else if (!paramDefinor_) setError(Errorf("{}失败：数据合约定义器未设置", op));
  else return true;
  return false;
}

// Releases the column usage of this saver and its sub-savers but leaves the fields and conditions
// in place. Without a DB it returns at once and does not visit the sub-savers.
void Saver::ReleaseUsage() {
  if (!db_) return;
  for (const auto& f : fields_)
    if (!f.DBFieldName.empty()) releaseFieldUsage(db_.get(), executorID_, primaryTable_, f.DBFieldName);
  // A registered where field without a table is released under the primary table, so primaryTable_
  // must still be set here.
  if (whereBuilder_)
    for (const auto& tf : whereBuilder_->GetRegisteredFields())
      releaseFieldUsage(db_.get(), executorID_, tf.Table.empty() ? primaryTable_ : tf.Table, tf.Field);
  for (auto& s : subSavers_) s.SubSaver->ReleaseUsage();
}

// The name is read if a field takes its value from the contract under it or a where condition uses
// it as a dynamic value. The exception is matched by address, so callers must pass the element
// inside fields_, not a copy.
bool Saver::readsField(std::string_view name, const SaverFieldConfig* except) const {
  for (const auto& f : fields_)
    if (&f != except && f.UseType.Source == Src_DC && f.ResultsetFieldName == name) return true;
  return usesDynamicKey(whereBuilder_.get(), name);
}

// The counterpart for returned values; where conditions play no part in it.
bool Saver::fillsField(std::string_view name, const SaverFieldConfig* except) const {
  for (const auto& f : fields_)
    if (&f != except && f.UseType.IsReturning && f.ResultsetFieldName == name) return true;
  return false;
}

void Saver::_unregisterField(const SaverFieldConfig& f) {
  if (!f.DBFieldName.empty() && db_) releaseFieldUsage(db_.get(), executorID_, primaryTable_, f.DBFieldName);
  // The holder key has one registration per field and direction, which
  // every use of the field shares: it goes with the last of them.
  if (!f.ResultsetFieldName.empty() && paramDefinor_) {
    // If two fields read "id", dropping one leaves the registration while the other is in fields_;
    // a where condition reading "id" keeps it as well.
    if (f.UseType.Source == Src_DC && !readsField(f.ResultsetFieldName, &f))
      (void)paramDefinor_.DelParam(dcfieldholderKey_, f.ResultsetFieldName, ParamInputType_UserInput);
    if (f.UseType.IsReturning && !fillsField(f.ResultsetFieldName, &f))
      (void)paramDefinor_.DelParam(dcfieldholderKey_, f.ResultsetFieldName, ParamInputType_ProcessorFilled);
  }
}

// The type registered in the definor wins, then the field's own type if it is known, and String is
// the fallback.
datacontract::FieldType Saver::passedDownType(std::string_view dcField) const {
  if (paramDefinor_)
    if (auto f = paramDefinor_.GetParam(dcField); f && *f) return (*f)->GetFieldType();
  const SaverFieldConfig* f = fieldByDC(dcField);
  return f && f->ValueType != datacontract::FieldType_Unknown ? f->ValueType : datacontract::FieldType_String;
}

// The entry is copied because its name and sub-saver are still needed while the list changes. The
// parent link is cut before Clear, so the sub-saver is already detached when it tears down its own
// tree. The index must be valid.
void Saver::removeSubSaverAt(size_t index) {
  auto entry = subSavers_[index];
  entry.SubSaver->parent_.reset();
  entry.SubSaver->Clear();
  if (paramDefinor_) (void)paramDefinor_.DelParam(dcfieldholderKey_, entry.StructField, ParamInputType_UserInput);
  subSavers_.erase(subSavers_.begin() + static_cast<std::ptrdiff_t>(index));
}

// The order matters: sub-savers and fields are taken down while the DB, primary table and definor
// they need are still set. The DB stays bound afterwards, while a top-level saver needs a new
// table and definor before CheckReady passes again.
void Saver::Clear() {
  err_.reset();
  // Goes from the back, so each erase leaves the remaining indexes valid.
  for (size_t i = subSavers_.size(); i-- > 0;) {
    if (!_ensureReady("删除子保存器")) break;
    removeSubSaverAt(i);
  }
  // Runs before primaryTable_ is emptied, because the usage of each column is released under that
  // table name.
  for (const auto& f : fields_) _unregisterField(f);
  fields_.clear();
  isDebug_ = false;
  LazyDropWhere();
  primaryTable_.clear();
  if (paramDefinor_)
    for (const auto& p : parentFields_) (void)paramDefinor_.DelParam(dcfieldholderKey_, p.ChildAlias, kPassedDown);
  parentFields_.clear();
  _nextSeq = 0;
  // A sub-saver stops here and keeps its definor; its entry in the parent is removed by
  // removeSubSaverAt.
  if (isSubSaver_ || !paramDefinor_) return;
  auto parent = paramDefinor_.GetParentDefinor();
  if (parent && *parent) {
    const std::string path = paramDefinor_.GetParamNamePath();
    // The last part of the path is the name in the parent: "order.items" gives "items". A path
    // without a dot removes nothing there.
    const auto dot = path.rfind('.');
    if (dot != std::string::npos) {
      const std::string name = path.substr(dot + 1);
      (void)parent->DelParam(dcfieldholderKey_, name, ParamInputType_UserInput);
      (void)parent->DelParam(dcfieldholderKey_, name, ParamInputType_ProcessorFilled);
    }
  }
  paramDefinor_ = {};
}

// The state is asked of the DB, not kept here, so a transaction opened through another holder of
// the same DB also makes this refuse.
Status Saver::Begin() {
  if (!db_) return Errorf("开启事务失败：{}", "数据库连接未设置");
  if (db_->IsInTransaction()) return Errorf("当前 Saver 已处于事务中");
  if (auto st = db_->Begin(); !st) return Errorf("开启事务失败：{}", st.error().message());
  return platform::Ok();
}

// A missing DB and a missing transaction give the same error.
Status Saver::Commit() {
  if (!db_ || !db_->IsInTransaction()) return Errorf("当前不在事务中");
  if (auto st = db_->Commit(); !st) return Errorf("提交事务失败：{}", st.error().message());
  return platform::Ok();
}

// With nothing open this is an error, not a silent success, so callers that roll back
// unconditionally must expect it.
Status Saver::Rollback() {
  if (!db_ || !db_->IsInTransaction()) return Errorf("当前不在事务中");
  if (auto st = db_->Rollback(); !st) return Errorf("回滚事务失败：{}", st.error().message());
  return platform::Ok();
}

// Searches depth first, this saver before its sub-savers, and gives nullptr if no key matches.
std::shared_ptr<Saver> Saver::GetSaverByKey(std::string_view key) {
  if (dcfieldholderKey_ == key) return shared_from_this();
  for (const auto& s : subSavers_)
    if (auto found = s.SubSaver->GetSaverByKey(key)) return found;
  return nullptr;
}

// Visits the conditions in order and descends into groups, which are not passed to fn themselves:
// A, a group of B and C, then D calls fn for A, B, C, D.
void forEachWhereCondition(const condition::QuerierConditionBuilder& b,
                           const std::function<void(const condition::QueryCondition&)>& fn) {
  // Read only: a group's items come from its own builder, as they stand.
  std::function<void(const condition::QuerierConditionBuilder&, const condition::ConditionList&)> walk =
      [&](const condition::QuerierConditionBuilder& owner, const condition::ConditionList& list) {
        for (const auto& c : list) {
          const auto* g = c.As<condition::ConditionGroup>();
          if (!g) {
            fn(c);
            continue;
          }
          // Groups nested further down are looked up in the group's own builder. If the key finds
          // no builder, the conditions stored in the group are walked with the current owner.
          if (auto sub = owner.GetGroupByKey(g->DcfieldholderKey)) walk(*sub, sub->GetConditions());
          else walk(owner, g->Conditions);
        }
      };
  walk(b, b.GetConditions());
}

// The set removes duplicates and sorts the names, so conditions on "b", "a" and "b" give "a", "b".
// Condition kinds other than the four tested add nothing.
std::vector<std::string> Saver::getWhereFields() const {
  if (!whereBuilder_) return {};
  std::set<std::string> out;
  forEachWhereCondition(*whereBuilder_, [&](const condition::QueryCondition& c) {
    if (const auto* v = c.As<condition::FieldToValueCondition>()) out.insert(v->Field);
    else if (const auto* d = c.As<condition::FieldToDynamicValueCondition>()) out.insert(d->Field);
    else if (const auto* p = c.As<condition::FieldToParentFieldCondition>()) out.insert(p->Field);
    else if (const auto* f = c.As<condition::FieldToFieldCondition>()) {
      // Both sides of a field comparison count as used.
      out.insert(f->LeftField);
      out.insert(f->RightField);
    }
  });
  // Conditions whose field is not filled in leave an empty name, which is dropped here.
  out.erase(std::string());
  return {out.begin(), out.end()};
}

}  // namespace zedu::datacontractexecutors
