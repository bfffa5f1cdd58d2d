// The querier's design-time editing: select fields, WHERE, joins, order
// items, limit and sub-queriers. Each refusal becomes the sticky error and
// changes nothing unless said otherwise; "sticky" operations do nothing
// while an error is stored.
#include <algorithm>
#include <optional>

#include "platform/ascii.h"
#include "platform/gofmt.h"
#include "platform/http.h"
#include "zedu/datacontractexecutors/helpers.h"
#include "zedu/datacontractexecutors/querier.h"

namespace zedu::datacontractexecutors {

using datacontract::FieldType;
using datacontract::ParamInputType_ProcessorFilled;
using platform::Errorf;
using platform::Quote;

namespace {

// Changes only the bytes A to Z, so multi-byte UTF-8 text passes through unchanged whatever the
// locale.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The end of a refusal of a DC name that `f` holds while it has no column
// yet: its table and column would print as an empty ".", so it is named by
// its seq, with the way to free the name. Nullopt for a field with a column.
std::optional<std::string> unboundHolder(const SelectFieldConfig& f) {
  // Either name being set counts as having a column; only a field with both empty is described by
  // its seq.
  if (!f.Table.empty() || !f.DBFieldName.empty()) return std::nullopt;
  return fmt::format("已由序号 {} 的查询字段使用（它尚未设置表字段），请先删除该字段或清除它的 DC 字段", f._createSeq);
}

// Whether an item of the list, at any depth, names a column of `table`; an
// item that names no table reads the list's own, `listTable`.
bool readsTable(const condition::ConditionList& list, std::string_view listTable, std::string_view table) {
  // With listTable "orders", an item on column "id" that has no table counts as reading "orders",
  // just as one that says "orders" does.
  const auto names = [&](const std::string& t) { return (t.empty() ? listTable : std::string_view(t)) == table; };
  for (const auto& item : list) {
    if (const auto* g = item.As<condition::ConditionGroup>()) {
      // A nested group is searched with the same listTable, so an unqualified column inside it
      // means the same table as outside.
      if (readsTable(g->Conditions, listTable, table)) return true;
    } else if (const auto* f = item.As<condition::FieldToFieldCondition>()) {
      // Either side is enough. A side whose column is still empty reads nothing yet and does not
      // tie the table down.
      if ((!f->LeftField.empty() && names(f->LeftTable)) || (!f->RightField.empty() && names(f->RightTable)))
        return true;
    } else if (const auto* v = item.As<condition::FieldToValueCondition>()) {
      if (!v->Field.empty() && names(v->Table)) return true;
    } else if (const auto* d = item.As<condition::FieldToDynamicValueCondition>()) {
      if (!d->Field.empty() && names(d->Table)) return true;
    } else if (const auto* p = item.As<condition::FieldToParentFieldCondition>()) {
      if (!p->Field.empty() && names(p->Table)) return true;
    }
  }
  return false;
}

// Which conditions ("仍被 WHERE 条件使用", ...) would read a table the FROM no
// longer names once the join `leaving` stops joining its table: the WHERE
// list, the ON list of another join, or (`ownOn`) the join's own ON list,
// which stays with it.
// Conditions may name only the primary table and joined tables, so such an
// edit is refused as their own edits would be. Nothing when the table stays
// in the FROM (the primary table, or joined again by another join).
std::optional<std::string> conditionsLosingTable(const Querier& q, const JoinConfig& leaving, bool ownOn) {
  // `leaving` must be an element of q.Joins(), not a copy, because the loops below recognise it by
  // its address. A join whose table is not set yet has an empty name and passes at once.
  const std::string& table = leaving.Table;
  if (table.empty() || table == q.PrimaryTable()) return std::nullopt;
  // With two joins on "items", removing one still leaves "items" in the FROM through the other, so
  // conditions on it stay valid.
  for (const auto& j : q.Joins())
    if (&j != &leaving && j.Table == table) return std::nullopt;
  if (q.WhereBuilder() && readsTable(q.WhereBuilder()->GetConditions(), q.PrimaryTable(), table))
    return std::string("仍被 WHERE 条件使用");
  for (const auto& j : q.Joins()) {
    // The join's own ON list is skipped when it goes away together with the join; when only the
    // table changes, the list stays and has to be checked.
    if (!j.OnConditionBuilder || (&j == &leaving && !ownOn)) continue;
    // An unqualified column in an ON list belongs to that join's table, not to the primary table
    // as in the WHERE.
    if (readsTable(j.OnConditionBuilder->GetConditions(), j.Table, table))
      return &j == &leaving ? std::string("仍被本表连接的 ON 条件使用") : fmt::format("仍被表连接 {} 的 ON 条件使用", j.Table);
  }
  return std::nullopt;
}

}  // namespace

// --- Finding items ---

SelectFieldConfig* Querier::_findFieldBySeq(int64_t seq) {
  // The pointer leads into one of the vectors in fields_, so it must not be used after a field has
  // been added, moved or erased. Fields, joins, order items and sub-queriers draw their numbers
  // from the one counter _nextSeq: adding a field, a join and a field gives 1, 2 and 3.
  for (auto& [table, list] : fields_)
    for (auto& f : list)
      if (f._createSeq == seq) return &f;
  return nullptr;
}

// Points into joins_, so the result is good only until a join is added or removed.
JoinConfig* Querier::_findJoinBySeq(int64_t seq) {
  for (auto& j : joins_)
    if (j._createSeq == seq) return &j;
  return nullptr;
}

OrderByConfig* Querier::_findOrderByBySeq(int64_t seq) {
  for (auto& o : orderBy_)
    if (o.Seq == seq) return &o;
  return nullptr;
}

// Returns a position instead of a pointer, with -1 for no match; callers index subQueriers_ with
// it and RemoveSubQuerierBySeq passes it on.
int Querier::_findSubQuerierBySeq(int64_t seq) const {
  for (size_t i = 0; i < subQueriers_.size(); ++i)
    if (subQueriers_[i]._createSeq == seq) return static_cast<int>(i);
  return -1;
}

// Searches the lists of all tables, since a DC name may be held only once in a level, whichever
// table its column is in. `except` is compared by address, so that a field does not clash with
// itself when its name is set again.
const SelectFieldConfig* Querier::findFieldByDC(std::string_view dc, const SelectFieldConfig* except) const {
  for (const auto& [table, list] : fields_)
    for (const auto& f : list)
      if (&f != except && f.ResultsetFieldName == dc) return &f;
  return nullptr;
}

bool Querier::passesParentField(std::string_view dc) const {
  return std::ranges::any_of(parentFields_, [&](const SelectFieldConfig& pf) { return pf.ResultsetFieldName == dc; });
}

// Finds the field by address, so `f` must point into fields_ and not at a copy. A list that
// becomes empty is dropped with its key, so no table stays behind without fields.
void Querier::eraseField(const SelectFieldConfig* f) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    auto& list = it->second;
    for (auto li = list.begin(); li != list.end(); ++li) {
      if (&*li != f) continue;
      list.erase(li);
      if (list.empty()) fields_.erase(it);
      // Both iterators may be invalid after the erasures, so the search has to end here.
      return;
    }
  }
}

SelectFieldConfig* Querier::moveField(const SelectFieldConfig* f, const std::string& table) {
  // The copy comes first because eraseField destroys the element `f` points to. Callers must go on
  // with the returned pointer; the one they passed in is dangling, even when the table stays the
  // same.
  SelectFieldConfig copy = *f;
  eraseField(f);
  auto& list = fields_[table];
  list.push_back(std::move(copy));
  return &list.back();
}

void Querier::_unregisterField(const SelectFieldConfig& f) {
  // Undoes both records a field can have, its column usage and its contract registration. It reads
  // the field's current names, so it has to run before they are overwritten or the field is
  // erased.
  if (!f.Table.empty() && !f.DBFieldName.empty() && db_)
    releaseFieldUsage(db_.get(), executorID_, f.Table, f.DBFieldName);
  if (!f.ResultsetFieldName.empty() && outputParamDefinor_) {
    // A registration already gone leaves nothing to undo.
    (void)outputParamDefinor_.DelParam(dcfieldholderKey_, f.ResultsetFieldName, ParamInputType_ProcessorFilled);
  }
}

std::optional<std::string> Querier::_checkParentFieldReferenced(std::string_view dc) const {
  // Direct sub-queriers are checked before deeper ones, so the holder key returned is the nearest
  // match. Only the DC name is compared, so a link of that name at a deeper level counts as well.
  for (const auto& s : subQueriers_)
    for (const auto& pf : s.SubQuerier->parentFields_)
      if (pf.ResultsetFieldName == dc) return s.SubQuerier->dcfieldholderKey_;
  for (const auto& s : subQueriers_)
    if (auto key = s.SubQuerier->_checkParentFieldReferenced(dc)) return key;
  return std::nullopt;
}

// --- Select fields ---

int64_t Querier::LazyAddField() {
  if (hasError() || !_ensureReady("添加查询字段")) return 0;
  SelectFieldConfig f;
  f._createSeq = ++_nextSeq;
  fields_[""].push_back(std::move(f));
  return _nextSeq;
}

void Querier::LazySetFieldDBField(int64_t seq, const std::string& table, const std::string& column) {
  if (hasError() || !_ensureReady("设置查询字段")) return;
  SelectFieldConfig* f = _findFieldBySeq(seq);
  if (!f) return setError(Errorf("设置查询字段失败：未找到序号 {} 对应的字段", seq));
  // The checks down to the type comparison run before anything is released or moved, so a refusal
  // among them leaves the old column bound and registered.
  if (auto st = validateIdentifier(table, "表名"); !st) return setError(Errorf("设置查询字段失败：{}", st.error()));
  if (!ValidateTable(table)) return setError(Errorf("设置查询字段失败：表 {} 不在允许的表列表中", table));
  if (auto st = validateDBField(column); !st) return setError(Errorf("设置查询字段失败：{}", st.error()));
  auto found = db_->LookupField(table, column);
  if (!found) return setError(Errorf("设置查询字段失败：{}", found.error()));
  // The type matters only once a DC name is set, because the contract then holds a field of that
  // type. A field without a DC name takes the type of whatever column it is given.
  if (!f->ResultsetFieldName.empty() && !datacontract::FieldTypesCompatible(f->ValueType, found->ValueType))
    return setError(Errorf("设置查询字段失败：DC 字段类型 ({}) 与数据库字段 '{}' 的类型 ({}) 不一致",
                           fieldTypeWord(f->ValueType), column, fieldTypeWord(found->ValueType)));
  // Releases the old column while the field still names it. This also removes the DC name's
  // registration, which is added again below under the new column.
  if (!f->Table.empty() || !f->DBFieldName.empty()) _unregisterField(*f);
  // fields_ is keyed by table, so a field changing from "users" to "orders" has to change lists
  // too. `f` is reassigned because the move invalidates it.
  f = moveField(f, table);
  f->Table = table;
  f->DBFieldName = column;
  f->ValueType = found->ValueType;
  recordFieldUsage(db_.get(), executorID_, table, column);
  if (!f->ResultsetFieldName.empty() && outputParamDefinor_) {
    auto added = outputParamDefinor_.AddParam(executorID_, dcfieldholderKey_, f->ResultsetFieldName,
                                              registrationType(outputParamDefinor_, f->ResultsetFieldName, f->ValueType),
                                              ParamInputType_ProcessorFilled);
    if (!added) setError(Errorf("设置查询字段注册数据合约失败：{}", added.error()));
  }
}

void Querier::LazySetFieldDCField(int64_t seq, const std::string& dcName, FieldType ft) {
  if (hasError() || !_ensureReady("设置查询 DC字段名")) return;
  SelectFieldConfig* f = _findFieldBySeq(seq);
  if (!f) return setError(Errorf("设置 DC 字段名失败：未找到序号 {} 对应的字段", seq));
  if (auto st = validateDCField(dcName); !st) return setError(Errorf("设置 DC 字段名失败：{}", st.error()));
  // Runs only for a field that has a column; without one, the type given here becomes the field's
  // own.
  if (!f->DBFieldName.empty() && !datacontract::FieldTypesCompatible(ft, f->ValueType))
    return setError(Errorf("DC 字段 '{}' 的类型 ({}) 与数据库字段 '{}' 的类型 ({}) 不一致", dcName, fieldTypeWord(ft),
                           f->DBFieldName, fieldTypeWord(f->ValueType)));
  if (const SelectFieldConfig* other = findFieldByDC(dcName, f)) {
    if (auto holder = unboundHolder(*other))
      return setError(Errorf("设置 DC 字段名失败：DC 字段 {} {}", dcName, *holder));
    return setError(
        Errorf("设置 DC 字段名失败：DC 字段 {} 在 {}.{} 中已定义", dcName, other->Table, other->DBFieldName));
  }
  // A field of that name of another type is not taken over: the designer
  // picks the existing field instead.
  if (outputParamDefinor_) {
    // Asked before the old name is unregistered, so a type conflict leaves the field with its
    // previous name and registration.
    if (auto st = outputParamDefinor_.CheckParamType(dcName, ft); !st)
      return setError(Errorf("注册 DC 字段到数据合约失败：{}", st.error()));
  }
  // Removes the registration of the old name, without which a rename would leave both names in the
  // contract. It releases the column usage as well, which is why the last lines of this method
  // record it again.
  if (!f->Table.empty() || !f->DBFieldName.empty() || !f->ResultsetFieldName.empty()) _unregisterField(*f);
  f->ResultsetFieldName = dcName;
  if (f->DBFieldName.empty()) f->ValueType = ft;  // a column keeps its own type
  if (outputParamDefinor_) {
    auto added =
        outputParamDefinor_.AddParam(executorID_, dcfieldholderKey_, dcName, ft, ParamInputType_ProcessorFilled);
    if (!added) return setError(Errorf("注册 DC 字段到数据合约失败：{}", added.error()));
  }
  if (!f->Table.empty() && !f->DBFieldName.empty() && db_)
    recordFieldUsage(db_.get(), executorID_, f->Table, f->DBFieldName);
}

void Querier::LazyClearFieldDBField(int64_t seq) {
  if (hasError() || !_ensureReady("清除查询字段")) return;
  SelectFieldConfig* f = _findFieldBySeq(seq);
  if (!f) return setError(Errorf("清除查询字段失败：未找到序号 {} 对应的字段", seq));
  // Must come before the names are cleared, since the release reads the table and column from the
  // field.
  if (!f->Table.empty() || !f->DBFieldName.empty()) _unregisterField(*f);
  // The field keeps its seq, DC name and type in the "" list, so a column set later is compared
  // with that type.
  f = moveField(f, "");
  f->Table.clear();
  f->DBFieldName.clear();
}

void Querier::LazyClearFieldDCField(int64_t seq) {
  if (hasError() || !_ensureReady("清除查询 DC字段名")) return;
  SelectFieldConfig* f = _findFieldBySeq(seq);
  if (!f) return setError(Errorf("清除 DC 字段名失败：未找到序号 {} 对应的字段", seq));
  // The field still selects its column (under the column's own name), so
  // only the DC name's registration goes; the column stays in use.
  if (!f->ResultsetFieldName.empty() && outputParamDefinor_)
    (void)outputParamDefinor_.DelParam(dcfieldholderKey_, f->ResultsetFieldName, ParamInputType_ProcessorFilled);
  f->ResultsetFieldName.clear();
}

void Querier::LazyRemoveField(int64_t seq) {
  if (hasError() || !_ensureReady("删除查询字段")) return;
  SelectFieldConfig* f = _findFieldBySeq(seq);
  if (!f) return setError(Errorf("删除查询字段失败：未找到序号 {} 对应的字段", seq));
  if (!f->ResultsetFieldName.empty()) {
    // A sub-querier takes its link values from this field of the parent rows, so the field cannot
    // go while a link names it.
    if (auto key = _checkParentFieldReferenced(f->ResultsetFieldName))
      return setError(Errorf("删除查询字段失败：字段 '{}' 被子查询器(holderKey={})作为父传递字段引用，请先移除该子查询器中的父传递字段",
                             f->ResultsetFieldName, Quote(*key)));
  }
  // Unregistering reads the field, so it comes before the erase that destroys it.
  _unregisterField(*f);
  eraseField(f);
}

// Adds a complete field in one call, without a seq of its own. Repeating a call with the same
// table, column and DC name adds nothing. LazyAddSubQuerierParentField uses it to make the parent
// select a link column.
void Querier::AddField(const std::string& table, const std::string& column, const std::string& dcName) {
  if (hasError()) return;
  if (auto st = validateIdentifier(table, "表名"); !st) return setError(Errorf("添加字段失败：{}", st.error()));
  if (auto st = validateDBField(column); !st) return setError(Errorf("添加字段失败：{}", st.error()));
  if (auto st = validateDCField(dcName); !st) return setError(Errorf("添加字段失败：{}", st.error()));
  if (!ValidateTable(table)) return setError(Errorf("添加字段失败：表 {} 不在允许的表列表中", table));
  FieldType type = datacontract::FieldType_Unknown;
  SelectFieldConfig* existing = nullptr;
  for (auto& [t, list] : fields_)
    for (auto& f : list)
      if (!existing && f.ResultsetFieldName == dcName) existing = &f;
  // Without a DB the column cannot be looked up, and the field keeps the unknown type.
  if (db_) {
    auto found = db_->LookupField(table, column);
    if (!found) return setError(Errorf("添加字段失败：{}", found.error()));
    type = found->ValueType;
    if (existing && !datacontract::FieldTypesCompatible(existing->ValueType, type))
      return setError(Errorf("添加字段失败：DC 字段 {} 在表 {}({}) 中已注册为类型 {}，与当前类型 {} 不一致", dcName,
                             existing->Table, existing->DBFieldName, fieldTypeWord(existing->ValueType),
                             fieldTypeWord(type)));
  }
  if (existing) {
    // The same DC name on another column is refused: with "uid" on users.id, adding "uid" on
    // orders.user_id stores an error.
    if (existing->Table != table || existing->DBFieldName != column) {
      if (auto holder = unboundHolder(*existing))
        return setError(Errorf("添加字段失败：DC 字段 {} {}", dcName, *holder));
      return setError(
          Errorf("添加字段失败：DC 字段 {} 在表 {}({}) 中已定义", dcName, existing->Table, existing->DBFieldName));
    }
    // The field is there already, so only its type is brought in line with the table model; it is
    // not registered a second time.
    if (db_) existing->ValueType = type;
    return;
  }
  SelectFieldConfig f;
  f.DBFieldName = column;
  f.ResultsetFieldName = dcName;
  f.ValueType = type;
  f.Table = table;
  fields_[table].push_back(f);
  if (outputParamDefinor_) {
    auto added = outputParamDefinor_.AddParam(executorID_, dcfieldholderKey_, dcName,
                                              registrationType(outputParamDefinor_, dcName, type),
                                              ParamInputType_ProcessorFilled);
    if (!added) setError(Errorf("添加字段到数据合约失败：{}", added.error()));
  }
  if (db_) recordFieldUsage(db_.get(), executorID_, table, column);
}

// --- WHERE, joins, order items, limit ---

std::shared_ptr<QuerierConditionBuilder> Querier::LazyUseWhere() {
  // With an error stored, the existing builder is returned, which is null if none was made.
  // Otherwise the builder is created on first use and later calls share it, so conditions added
  // through one call are seen by the next.
  if (hasError()) return whereBuilder_;
  if (primaryTable_.empty()) {
    setError(platform::Error("创建 WHERE 条件失败：主表名未设置"));
    return nullptr;
  }
  if (!inputParamDefinor_ || !outputParamDefinor_) {
    setError(platform::Error("创建 WHERE 条件失败：数据合约定义器未设置"));
    return nullptr;
  }
  if (!whereBuilder_) whereBuilder_ = _newConditionBuilder(primaryTable_);
  return whereBuilder_;
}

void Querier::LazyDropWhere() {
  if (!whereBuilder_) return;
  // reset alone would give up only this querier's reference, while a caller of LazyUseWhere may
  // still hold the builder, so the conditions are cleared through it first.
  whereBuilder_->LazyClearConditions();
  whereBuilder_.reset();
}

int64_t Querier::LazyAddJoin() {
  if (hasError() || !_ensureReady("添加表连接")) return 0;
  // A join starts as inner with no table. Its ON builder begins with the primary table as its own,
  // until LazySetJoinTable points it at the joined table.
  joins_.push_back(JoinConfig{"inner", "", _newConditionBuilder(primaryTable_), ++_nextSeq});
  return _nextSeq;
}

void Querier::LazySetJoinType(int64_t seq, const std::string& type) {
  if (hasError()) return;
  JoinConfig* j = _findJoinBySeq(seq);
  if (!j) return setError(Errorf("设置连接类型失败：未找到序号 {} 对应的表连接", seq));
  // Stored in lower case, so "LEFT" and "Left" both become "left".
  const std::string lower = AsciiLower(type);
  if (lower != "left" && lower != "right" && lower != "inner")
    return setError(platform::Error("设置连接类型失败：表连接类型只能为 left、right 或 inner"));
  j->Type = lower;
}

void Querier::LazySetJoinTable(int64_t seq, const std::string& table) {
  if (hasError()) return;
  if (!ValidateTable(table)) return setError(Errorf("设置连接表失败：表 {} 不在允许的表列表中", table));
  JoinConfig* j = _findJoinBySeq(seq);
  if (!j) return setError(Errorf("设置连接表失败：未找到序号 {} 对应的表连接", seq));
  // Choosing the same table again ends here, before the condition check, which would otherwise
  // refuse it whenever the ON list uses that table.
  if (j->Table == table) return;
  // The statement names the tables of its FROM without aliases: joined to
  // itself, every column of the primary table would be ambiguous.
  if (platform::EqualFold(table, primaryTable_))
    return setError(Errorf("设置连接表失败：表 {} 是查询的主表，不能再连接它自己", table));
  // The join's own ON list counts here because it outlives the change: with items.id in it, moving
  // the join from "items" to "goods" is refused until that condition is removed.
  if (auto user = conditionsLosingTable(*this, *j, true))
    return setError(Errorf("设置连接表失败：表 {} {}，请先移除这些条件", j->Table, *user));
  j->Table = table;
  // Keeps the builder in step with the join, so that its own table is the joined one from here on.
  j->OnConditionBuilder->SetPrimaryTable(table);
}

std::shared_ptr<QuerierConditionBuilder> Querier::LazyJoinConditionBuilder(int64_t seq) const {
  for (const auto& j : joins_)
    if (j._createSeq == seq) return j.OnConditionBuilder;
  return nullptr;
}

void Querier::LazyRemoveJoin(int64_t seq) {
  if (hasError()) return;
  for (auto it = joins_.begin(); it != joins_.end(); ++it) {
    if (it->_createSeq != seq) continue;
    // The join's own ON list is left out of the check, as it disappears with the join; the WHERE
    // and the other joins still count.
    if (auto user = conditionsLosingTable(*this, *it, false))
      return setError(Errorf("删除表连接失败：表 {} {}，请先移除这些条件", it->Table, *user));
    if (db_ && it->OnConditionBuilder)
      for (const auto& tf : it->OnConditionBuilder->GetRegisteredFields())
        releaseFieldUsage(db_.get(), executorID_, tf.Table, tf.Field);
    joins_.erase(it);
    return;
  }
  setError(Errorf("删除表连接失败：未找到序号 {} 对应的表连接", seq));
}

int64_t Querier::LazyAddOrderBy() {
  if (hasError() || !_ensureReady("添加排序")) return 0;
  // A new item has no column yet and sorts ascending until told otherwise.
  orderBy_.push_back(OrderByConfig{"", "ASC", "", ++_nextSeq});
  return _nextSeq;
}

void Querier::LazySetOrderByField(int64_t seq, const std::string& table, const std::string& column) {
  if (hasError()) return;
  OrderByConfig* o = _findOrderByBySeq(seq);
  if (!o) return setError(Errorf("设置排序字段失败：未找到序号 {} 对应的排序", seq));
  // An empty table or column passes without a check, so setting both to "" takes the column off an
  // item and keeps its direction.
  if (!table.empty() && !ValidateTable(table))
    return setError(Errorf("设置排序字段失败：表 {} 不在允许的表列表中", table));
  if (!column.empty()) {
    if (auto st = validateDBField(column); !st) return setError(st.error());
  }
  // A column the table lacks would fail every run's statement.
  if (!table.empty() && !column.empty() && db_) {
    if (auto found = db_->LookupField(table, column); !found)
      return setError(Errorf("设置排序字段失败：{}", found.error()));
  }
  // The old column is released before the item is overwritten, as its names are the only record
  // here of what was in use.
  if (!o->Table.empty() && !o->Field.empty()) releaseFieldUsage(db_.get(), executorID_, o->Table, o->Field);
  o->Table = table;
  o->Field = column;
  if (db_ && !table.empty()) recordFieldUsage(db_.get(), executorID_, table, column);
}

void Querier::LazySetOrderByOrder(int64_t seq, const std::string& order) {
  if (hasError()) return;
  OrderByConfig* o = _findOrderByBySeq(seq);
  if (!o) return setError(Errorf("设置排序方向失败：未找到序号 {} 对应的排序", seq));
  // Stored in upper case, so "desc" becomes "DESC".
  const std::string upper = platform::AsciiUpper(order);
  if (upper != "ASC" && upper != "DESC") return setError(platform::Error("设置排序方向失败：排序方向只能为 ASC 或 DESC"));
  o->Order = upper;
}

void Querier::LazyRemoveOrderBy(int64_t seq) {
  if (hasError()) return;
  for (auto it = orderBy_.begin(); it != orderBy_.end(); ++it) {
    if (it->Seq != seq) continue;
    // Reads the item, so it has to come before the erase.
    if (!it->Table.empty() && !it->Field.empty()) releaseFieldUsage(db_.get(), executorID_, it->Table, it->Field);
    orderBy_.erase(it);
    return;
  }
  setError(Errorf("删除排序失败：未找到序号 {} 对应的排序", seq));
}

void Querier::LazySetLimit(int64_t limit) {
  if (hasError()) return;
  // Zero and negative numbers take the limit away: 10 stores 10, while 0 and -1 both leave the
  // querier without one.
  if (limit > 0) limit_ = limit;
  else limit_.reset();
}

// --- Sub-queriers ---

std::pair<int64_t, std::string> Querier::LazyAddSubQuerier(const std::string& fieldName) {
  if (hasError() || !_ensureReady("添加子查询器")) return {0, ""};
  return _lazyAddSubQuerier(fieldName);
}

std::pair<int64_t, std::string> Querier::_lazyAddSubQuerier(const std::string& fieldName) {
  if (hasError()) return {0, ""};
  if (auto st = validateDCField(fieldName); !st) {
    setError(Errorf("添加子查询器错误：{}", st.error()));
    return {0, ""};
  }
  for (const auto& [table, list] : fields_) {
    for (const auto& f : list) {
      if (!f.Table.empty() && f.DBFieldName == fieldName) {
        setError(Errorf("添加子查询器错误：字段名 {} 已存在", fieldName));
        return {0, ""};
      }
    }
  }
  // Each sub-querier fills an array named after its field, so two of the same name would write to
  // the same one.
  for (const auto& s : subQueriers_) {
    if (s.StructField == fieldName) {
      setError(Errorf("添加子查询器错误：子查询器 {} 已存在", fieldName));
      return {0, ""};
    }
  }
  if (!outputParamDefinor_) {
    setError(Errorf("添加子查询器 datacontract 定义器失败：{}", "数据合约定义器未设置"));
    return {0, ""};
  }
  // The array is registered before the sub-querier is made, so a refusal by the contract leaves
  // nothing behind in subQueriers_.
  auto arr = outputParamDefinor_.AddSubDefinor(executorID_, dcfieldholderKey_, fieldName,
                                               datacontract::ParamDefinorType_Array, ParamInputType_ProcessorFilled);
  if (!arr) {
    setError(Errorf("添加子查询器 datacontract 定义器失败：{}", arr.error()));
    return {0, ""};
  }
  auto sub = LazyNewQuerier(executorID_);
  sub->db_ = db_;
  sub->inputParamDefinor_ = inputParamDefinor_;
  // The sub-querier writes into the definor of the new array, while its inputs come from the same
  // definor as its parent's.
  sub->outputParamDefinor_ = *arr;
  sub->outputFieldName_ = fieldName;
  sub->isSubQuerier_ = true;
  // A weak reference, because the parent already owns the sub-querier and two owning pointers
  // would keep each other alive. It needs this querier to be held by a shared_ptr itself.
  sub->parent_ = weak_from_this();
  subQueriers_.push_back(subQuerierConfig{fieldName, sub, ++_nextSeq});
  // Still the number just given to the entry, as nothing in between advances the counter.
  return {_nextSeq, sub->dcfieldholderKey_};
}

void Querier::LazySetSubQuerierTable(int64_t seq, const std::string& table) {
  if (hasError()) return;
  const int i = _findSubQuerierBySeq(seq);
  if (i < 0) return setError(Errorf("设置子查询器表失败：未找到序号 {} 对应的子查询器", seq));
  const auto& sub = subQueriers_[static_cast<size_t>(i)].SubQuerier;
  // Clears what earlier steps left in the sub-querier, so that an error found after the call below
  // belongs to this step. It is then copied up, since callers read the error of the querier they
  // edited.
  sub->ClearError();
  sub->LazySetQuerierPrimaryTable(table);
  if (sub->err_) setError(*sub->err_);
}

void Querier::LazyAddSubQuerierParentField(int64_t seq, const std::string& table, const std::string& column,
                                           const std::string& dcName) {
  if (hasError()) return;
  const int i = _findSubQuerierBySeq(seq);
  if (i < 0) return setError(Errorf("添加父传递字段失败：未找到序号 {} 对应的子查询器", seq));
  if (auto st = validateDCField(dcName); !st) return setError(Errorf("添加父传递字段失败：{}", st.error()));
  // The column belongs to the parent's rows, so its table is checked against this querier's list
  // and not the sub-querier's.
  if (!ValidateTable(table)) return setError(Errorf("添加父传递字段失败：(table:{}){} 其表不在许可的列表中", table, column));
  auto& sub = *subQueriers_[static_cast<size_t>(i)].SubQuerier;
  // Passed values are told apart by DC name, so a sub-querier may take each name only once, even
  // from different columns.
  for (const auto& pf : sub.parentFields_)
    if (pf.ResultsetFieldName == dcName)
      return setError(Errorf("添加父传递字段失败：父字段 '{}' 已在父传递字段映射中", dcName));
  SelectFieldConfig pf;
  pf.DBFieldName = column;
  pf.ResultsetFieldName = dcName;
  pf.Table = table;
  sub.parentFields_.push_back(std::move(pf));
  // The value can be passed down only if this level selects it under that name. Passing users.id
  // as "uid" when only users.name is selected therefore adds users.id as a field here.
  bool selected = false;
  if (auto it = fields_.find(table); it != fields_.end())
    for (const auto& f : it->second)
      if (f.DBFieldName == column && f.ResultsetFieldName == dcName) selected = true;
  if (!selected) AddField(table, column, dcName);
}

void Querier::LazyRemoveSubQuerierParentField(int64_t seq, const std::string& dcName) {
  if (hasError()) return;
  const int i = _findSubQuerierBySeq(seq);
  if (i < 0) return setError(Errorf("删除父传递字段失败：未找到序号 {} 对应的子查询器", seq));
  auto& list = subQueriers_[static_cast<size_t>(i)].SubQuerier->parentFields_;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->ResultsetFieldName != dcName) continue;
    // Only the link goes. The parent's select field stays, even if it was added for this link, and
    // LazyRemoveField can remove it once no other link uses its name.
    list.erase(it);
    return;
  }
  setError(Errorf("删除父传递字段失败：父字段 '{}' 不存在", dcName));
}

void Querier::LazyRemoveSubQuerier(int64_t index) {
  // Takes a position in subQueriers_, not a seq; the positions of later entries move down by one
  // after a removal.
  if (hasError() || !_ensureReady("删除子查询器")) return;
  if (index < 0 || index >= static_cast<int64_t>(subQueriers_.size()))
    return setError(Errorf("删除子查询器失败：索引 {} 越界", index));
  // A copy, not a reference: it shares ownership of the sub-querier and keeps the field name
  // readable through the steps below.
  const subQuerierConfig entry = subQueriers_[static_cast<size_t>(index)];
  // Detached first, so Parent() gives null while the sub-querier is being cleared.
  entry.SubQuerier->parent_.reset();
  // Clear releases the usage of everything the sub-querier uses, its joins'
  // ON conditions and order items included, and removes its own
  // sub-queriers the same way.
  entry.SubQuerier->Clear();
  if (outputParamDefinor_) {
    // Nothing to undo when the array is gone already.
    (void)outputParamDefinor_.DelParam(dcfieldholderKey_, entry.StructField, ParamInputType_ProcessorFilled);
  }
  // Comes last, so the entry stays in the list until its usages and its array have been dealt
  // with.
  subQueriers_.erase(subQueriers_.begin() + index);
}

void Querier::RemoveSubQuerierBySeq(int64_t seq) {
  // Turns the seq into a position and leaves the rest to LazyRemoveSubQuerier: with seqs 3 and 7
  // in the list, seq 7 becomes index 1.
  const int i = _findSubQuerierBySeq(seq);
  if (i < 0) return setError(Errorf("删除子查询器失败：未找到序号 {} 对应的子查询器", seq));
  LazyRemoveSubQuerier(i);
}

}  // namespace zedu::datacontractexecutors
