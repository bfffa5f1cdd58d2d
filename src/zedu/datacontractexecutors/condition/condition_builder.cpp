/*
 * Edits one list of query conditions by item number, keeps a builder for each group in it, and
 * converts the whole to and from the stored form. A setter finishes its checks before it writes
 * the item; a refusal lands in err_ and leaves the item alone. Uses of columns and dynamic keys
 * are reported through the callbacks as edits begin and end them. A group's items exist twice, in
 * its own builder and as a copy in the parent's list, which SyncSubGroups refreshes. Set the
 * primary table and callbacks before adding or loading groups, because a group's builder takes
 * them when it is made.
 */
#include "zedu/datacontractexecutors/condition/condition_builder.h"

#include "zedu/datacontractexecutors/helpers.h"

namespace zedu::datacontractexecutors::condition {

using platform::Errorf;
using platform::Status;

QuerierConditionBuilder::QuerierConditionBuilder(zedu::database::DB* db, std::string executorID)
    : db_(db), executorID_(std::move(executorID)) {
  group_.LogicOp = "AND";
}

// The child starts with its own counter and its own sticky error: its first item is number 1 even
// if the parent also has a 1, and a refusal inside the group must be read from the child, not from
// the parent.
std::shared_ptr<QuerierConditionBuilder> QuerierConditionBuilder::NewGroupBuilder(const std::string& logicOp) const {
  auto b = std::make_shared<QuerierConditionBuilder>(db_, executorID_);
  b->group_.LogicOp = logicOp;
  b->depth_ = depth_ + 1;
  b->primaryTable_ = primaryTable_;
  b->callbacks_ = callbacks_;
  return b;
}

namespace {

// What the refusal of an item of another kind calls the kind that was asked
// for (the pages' names of the kinds).
template <class T>
constexpr std::string_view KindName() {
  // The last branch catches whatever type is left, so a new kind of condition needs a branch here
  // or its refusals will call it a group.
  if constexpr (std::is_same_v<T, FieldToValueCondition>) return "固定值条件";
  else if constexpr (std::is_same_v<T, FieldToDynamicValueCondition>) return "动态值条件";
  else if constexpr (std::is_same_v<T, FieldToParentFieldCondition>) return "父字段条件";
  else if constexpr (std::is_same_v<T, FieldToFieldCondition>) return "字段比较条件";
  else return "条件组";
}

}  // namespace

// Searches only this builder's own list; an item inside a group has to be edited through the
// group's builder. The pointer leads into the list itself, so use it before items are added or
// removed.
template <class T>
T* QuerierConditionBuilder::Find(int64_t seq) {
  for (auto& item : group_.Conditions) {
    if (item.Seq() != seq) continue;
    // The first item of that number decides.
    if (T* c = item.As<T>()) return c;
    err_ = platform::Error(fmt::format("序号 {} 对应的条件不是{}", seq, KindName<T>()));
    return nullptr;
  }
  err_ = platform::Error(fmt::format("未找到序号 {} 对应的条件", seq));
  return nullptr;
}

void QuerierConditionBuilder::Use(const std::string& table, const std::string& column, bool used) const {
  if (callbacks_ && callbacks_->OnDBFieldUseRecord) callbacks_->OnDBFieldUseRecord(table, column, used);
}

// Does nothing unless the owner names a parent table at this moment; the table is asked for again
// on each call, not remembered with the item.
void QuerierConditionBuilder::UseParent(const std::string& parentField, bool used) const {
  if (parentField.empty() || !callbacks_ || !callbacks_->ParentTable) return;
  if (const std::string table = callbacks_->ParentTable(); !table.empty()) Use(table, parentField, used);
}

// With no callback installed every key is accepted, so a builder without an owner can still be
// edited.
Status QuerierConditionBuilder::Register(const std::string& key, const std::string& fieldType, bool registered) const {
  if (callbacks_ && callbacks_->OnDCFieldRegisterState) return callbacks_->OnDCFieldRegisterState(key, fieldType, registered);
  return platform::Ok();
}

// Reports the end of each use the item holds, skipping parts that were never set. It only talks to
// the owner and leaves the list unchanged; callers take the item out or replace it themselves.
void QuerierConditionBuilder::Unregister(const QueryCondition& item) const {
  if (!callbacks_) return;
  if (const auto* g = item.As<ConditionGroup>()) {
    // A group holds no column of its own, so its uses are those of the items in it, at every
    // depth.
    for (const auto& inner : g->Conditions) Unregister(inner);
  } else if (const auto* v = item.As<FieldToValueCondition>()) {
    if (!v->Field.empty()) Use(v->Table, v->Field, false);
  } else if (const auto* d = item.As<FieldToDynamicValueCondition>()) {
    // The result is dropped because the edit that ends the use has already been made and is not
    // undone here.
    if (!d->DynamicKey.empty()) (void)Register(d->DynamicKey, d->FieldType, false);
    if (!d->Field.empty()) Use(d->Table, d->Field, false);
  } else if (const auto* p = item.As<FieldToParentFieldCondition>()) {
    if (!p->Field.empty()) Use(p->Table, p->Field, false);
    UseParent(p->ParentField, false);
  } else if (const auto* f = item.As<FieldToFieldCondition>()) {
    if (!f->LeftField.empty()) Use(f->LeftTable, f->LeftField, false);
    if (!f->RightField.empty()) Use(f->RightTable, f->RightField, false);
  }
}

// An empty name counts as not given and passes, which lets a caller check just one of the two.
bool QuerierConditionBuilder::CheckNames(const std::string& table, const std::string& column) {
  if (!table.empty()) {
    if (auto st = validateIdentifier(table, "表名"); !st) {
      err_ = st.error();
      return false;
    }
  }
  if (!column.empty()) {
    if (auto st = validateDBField(column); !st) {
      err_ = st.error();
      return false;
    }
  }
  return true;
}

// True with an empty `type` means nobody could be asked, not that the column was confirmed;
// callers then skip the checks that need a type.
bool QuerierConditionBuilder::CheckColumn(const std::string& table, const std::string& column,
                                          std::optional<std::string>& type) {
  // Cleared first, so that an early return cannot leave a type from before the call.
  type.reset();
  if (!callbacks_ || !callbacks_->OnCheckDBField) return true;
  const std::string& in = table.empty() ? primaryTable_ : table;
  if (in.empty()) {
    err_ = platform::Error(fmt::format("字段 {} 所属的表未设置，请先设置表", column));
    return false;
  }
  auto answer = callbacks_->OnCheckDBField(in, column);
  if (!answer) {
    err_ = answer.error();
    return false;
  }
  type = *answer;
  return true;
}

bool QuerierConditionBuilder::CheckConnector(const std::string& logic) {
  if (auto st = validateConnector(logic); !st) {
    err_ = st.error();
    return false;
  }
  return true;
}

// The new item has no column yet, so no use is reported until one is set. The counter is raised
// before it is used: a fresh builder hands out 1, then 2.
int64_t QuerierConditionBuilder::LazyAddF2VCondition() {
  FieldToValueCondition c;
  c.Seq = ++nextSeq_;
  c.Logic = "and";
  c.Table = primaryTable_;
  group_.Conditions.emplace_back(std::move(c));
  return nextSeq_;
}

int64_t QuerierConditionBuilder::LazyAddF2DVCondition() {
  FieldToDynamicValueCondition c;
  c.Seq = ++nextSeq_;
  c.Logic = "and";
  c.Table = primaryTable_;
  group_.Conditions.emplace_back(std::move(c));
  return nextSeq_;
}

int64_t QuerierConditionBuilder::LazyAddF2PCondition() {
  FieldToParentFieldCondition c;
  c.Seq = ++nextSeq_;
  c.Logic = "and";
  c.Table = primaryTable_;
  group_.Conditions.emplace_back(std::move(c));
  return nextSeq_;
}

// Sets no table, since this kind has one for each side; SetF2FSide fills them in, falling back to
// the primary table.
int64_t QuerierConditionBuilder::LazyAddF2FCondition() {
  FieldToFieldCondition c;
  c.Seq = ++nextSeq_;
  c.Logic = "and";
  group_.Conditions.emplace_back(std::move(c));
  return nextSeq_;
}

std::pair<int64_t, std::string> QuerierConditionBuilder::LazyAddGroup(const std::string& logic) {
  // Both refusals come before the counter moves, so a refused group uses up no number.
  if (!CheckConnector(logic)) return {0, ""};
  // The top-level builder has depth 0 and its groups depth 1. A builder at depth 31 may still add
  // a group (32 is not over 32), while one at depth 32 is refused, as 33 is.
  if (depth_ + 1 > kMaxGroupDepth) {
    err_ = platform::Error(fmt::format("嵌套层数过深：条件组将达到 {} 层（最多 {} 层），请减少嵌套", depth_ + 1,
                                       kMaxGroupDepth));
    return {0, ""};
  }
  ConditionGroup g;
  g.Seq = ++nextSeq_;
  g.DcfieldholderKey = generateDcfieldholderKey();
  g.LogicOp = logic;
  subBuilders_[g.DcfieldholderKey] = NewGroupBuilder(logic);
  // Copied out before `g` is moved into the list, after which its key could no longer be relied
  // on.
  std::pair<int64_t, std::string> out{g.Seq, g.DcfieldholderKey};
  group_.Conditions.emplace_back(std::move(g));
  return out;
}

// Looks among this builder's own groups first, then goes down into each of them in turn.
std::shared_ptr<QuerierConditionBuilder> QuerierConditionBuilder::GetGroupByKey(std::string_view key) const {
  if (auto it = subBuilders_.find(key); it != subBuilders_.end()) return it->second;
  for (const auto& [k, sub] : subBuilders_)
    if (auto found = sub->GetGroupByKey(key)) return found;
  return nullptr;
}

// The connector is checked before the item is looked up, so a bad connector sent with an unknown
// number is reported as a bad connector.
template <class T>
void QuerierConditionBuilder::SetLogic(int64_t seq, const std::string& logic) {
  if (!CheckConnector(logic)) return;
  if (T* c = Find<T>(seq)) {
    if constexpr (std::is_same_v<T, ConditionGroup>) c->LogicOp = logic;
    else c->Logic = logic;
  }
}

void QuerierConditionBuilder::LazySetGroupLogic(int64_t seq, const std::string& l) { SetLogic<ConditionGroup>(seq, l); }
void QuerierConditionBuilder::LazySetF2VConditionLogic(int64_t seq, const std::string& l) {
  SetLogic<FieldToValueCondition>(seq, l);
}
void QuerierConditionBuilder::LazySetF2DVConditionLogic(int64_t seq, const std::string& l) {
  SetLogic<FieldToDynamicValueCondition>(seq, l);
}
void QuerierConditionBuilder::LazySetF2PConditionLogic(int64_t seq, const std::string& l) {
  SetLogic<FieldToParentFieldCondition>(seq, l);
}
void QuerierConditionBuilder::LazySetF2FConditionLogic(int64_t seq, const std::string& l) {
  SetLogic<FieldToFieldCondition>(seq, l);
}

// Moves an item to another column in a fixed order: names, item, column, fit with what is already
// set, key registration, and only then the writes. Registration comes last among the steps that
// can fail because it changes the owner's state; a later refusal would leave it standing for an
// edit that never happened.
template <class T>
void QuerierConditionBuilder::SetTableField(int64_t seq, const std::string& table, const std::string& column,
                                            bool clearTypeWithoutChecker) {
  if (!CheckNames(table, column)) return;
  T* c = Find<T>(seq);
  if (!c) return;
  // An empty table keeps the item's own: for an item on table "a", setting column "x" with table
  // "" checks and stores a.x.
  const std::string newTable = table.empty() ? c->Table : table;
  std::optional<std::string> type;
  if (!CheckColumn(newTable, column, type)) return;
  // The operator and value set before must suit the new column as well.
  if constexpr (requires { c->FieldType; }) {
    // Runs only when the owner gave a type; for a kind of item without a FieldType member the
    // whole block compiles away.
    if (type) {
      // An empty operator has not been chosen yet, so it cannot clash with the new type.
      Status st = c->Operator.empty() ? platform::Ok() : validateOperatorForFieldType(c->Operator, *type);
      if constexpr (std::is_same_v<T, FieldToValueCondition>) {
        if (st) st = validateConditionValue(column, *type, c->Operator, c->Value);
      }
      if (!st) {
        err_ = st.error();
        return;
      }
    }
  }
  // A dynamic value already chosen must suit the new column as well (its
  // registration under the new type, which the field of that name may
  // refuse; nothing changes then).
  if constexpr (std::is_same_v<T, FieldToDynamicValueCondition>) {
    // An unchanged type needs no new registration: moving from one "string" column to another
    // makes no call, moving from "string" to "id" registers the key again as "id".
    if (type && !c->DynamicKey.empty() && *type != c->FieldType) {
      if (auto st = Register(c->DynamicKey, *type, true); !st) {
        err_ = st.error();
        return;
      }
    }
  }
  // The old use ends before the new one starts. When the same column is set again, the last report
  // then says it is in use.
  if (!c->Field.empty()) Use(c->Table, c->Field, false);
  c->Table = newTable;
  c->Field = column;
  if constexpr (requires { c->FieldType; }) {
    // Without an answer from the owner, a dynamic value item loses its old type, which described
    // the previous column, while a fixed value item keeps its type.
    if (type) c->FieldType = *type;
    else if (clearTypeWithoutChecker) c->FieldType.clear();
  }
  Use(newTable, column, true);
}

void QuerierConditionBuilder::LazySetF2VConditionTableField(int64_t seq, const std::string& t, const std::string& c) {
  SetTableField<FieldToValueCondition>(seq, t, c, false);
}
void QuerierConditionBuilder::LazySetF2DVConditionTableField(int64_t seq, const std::string& t, const std::string& c) {
  SetTableField<FieldToDynamicValueCondition>(seq, t, c, true);
}
void QuerierConditionBuilder::LazySetF2PConditionTableField(int64_t seq, const std::string& t, const std::string& c) {
  SetTableField<FieldToParentFieldCondition>(seq, t, c, false);
}
void QuerierConditionBuilder::LazySetF2VConditionField(int64_t seq, const std::string& c) {
  LazySetF2VConditionTableField(seq, "", c);
}
void QuerierConditionBuilder::LazySetF2DVConditionField(int64_t seq, const std::string& c) {
  LazySetF2DVConditionTableField(seq, "", c);
}

// Stores no type for either side, so the types of the two columns are not compared here.
void QuerierConditionBuilder::SetF2FSide(int64_t seq, const std::string& table, const std::string& column, bool left) {
  if (!CheckNames(table, column)) return;
  auto* c = Find<FieldToFieldCondition>(seq);
  if (!c) return;
  // A column named without its table is read from the list's own table: the
  // side keeps that table, so that the column's usage is recorded (and later
  // released) where the statement reads it.
  const std::string in = table.empty() ? primaryTable_ : table;
  std::optional<std::string> type;
  if (!CheckColumn(in, column, type)) return;
  // References into the item let one body serve both sides; the writes below go straight into the
  // chosen one.
  std::string& sideTable = left ? c->LeftTable : c->RightTable;
  std::string& sideField = left ? c->LeftField : c->RightField;
  if (!sideField.empty()) Use(sideTable, sideField, false);
  sideTable = in;
  sideField = column;
  Use(in, column, true);
}

void QuerierConditionBuilder::LazySetF2FLeft(int64_t seq, const std::string& table, const std::string& column) {
  SetF2FSide(seq, table, column, true);
}

void QuerierConditionBuilder::LazySetF2FRight(int64_t seq, const std::string& table, const std::string& column) {
  SetF2FSide(seq, table, column, false);
}

// Only an operator every run writes is taken; for a comparison with a
// constant or a dynamic value it must also suit the column's type, and the
// constant the operator.
template <class T>
void QuerierConditionBuilder::SetOperator(int64_t seq, const std::string& op) {
  T* c = Find<T>(seq);
  if (!c) return;
  Status st = validateOperator(op);
  // The parts that follow chain on `st`, so the first failed check is the one reported.
  if constexpr (requires { c->FieldType; }) {
    if (st) st = validateOperatorForFieldType(op, c->FieldType);
  }
  // The new operator is tried against the stored value, and LazySetF2VConditionValue tries a new
  // value against the stored operator. Changing both therefore takes two edits, and the order can
  // decide whether the first is accepted.
  if constexpr (std::is_same_v<T, FieldToValueCondition>) {
    if (st) st = validateConditionValue(c->Field, c->FieldType, op, c->Value);
  }
  if (!st) {
    err_ = st.error();
    return;
  }
  c->Operator = op;
}

void QuerierConditionBuilder::LazySetF2VConditionOperator(int64_t seq, const std::string& op) {
  SetOperator<FieldToValueCondition>(seq, op);
}
void QuerierConditionBuilder::LazySetF2DVConditionOperator(int64_t seq, const std::string& op) {
  SetOperator<FieldToDynamicValueCondition>(seq, op);
}
void QuerierConditionBuilder::LazySetF2PConditionOperator(int64_t seq, const std::string& op) {
  SetOperator<FieldToParentFieldCondition>(seq, op);
}
void QuerierConditionBuilder::LazySetF2FOperator(int64_t seq, const std::string& op) {
  SetOperator<FieldToFieldCondition>(seq, op);
}

void QuerierConditionBuilder::LazySetF2VConditionValue(int64_t seq, platform::Value value) {
  auto* c = Find<FieldToValueCondition>(seq);
  if (!c) return;
  if (auto st = validateConditionValue(c->Field, c->FieldType, c->Operator, value); !st) {
    err_ = st.error();
    return;
  }
  c->Value = std::move(value);
}

void QuerierConditionBuilder::LazySetF2DVConditionKey(int64_t seq, const std::string& key) {
  auto* c = Find<FieldToDynamicValueCondition>(seq);
  // Setting the key it already has returns early, so the owner sees neither a second registration
  // nor a release.
  if (!c || c->DynamicKey == key) return;
  // The new key is registered first: a field of that name that cannot take
  // the column's type refuses the edit, and the item keeps its old key.
  if (auto st = Register(key, c->FieldType, true); !st) {
    err_ = st.error();
    return;
  }
  // Copied before the field is overwritten. The item carries the new key by the time the old one
  // is released, so an owner that looks at the list during that call no longer finds the old key
  // in this item.
  const std::string old = c->DynamicKey;
  c->DynamicKey = key;
  if (!old.empty()) (void)Register(old, c->FieldType, false);
}

void QuerierConditionBuilder::LazySetF2PConditionParentField(int64_t seq, const std::string& parentField) {
  if (!CheckNames("", parentField)) return;
  auto* c = Find<FieldToParentFieldCondition>(seq);
  if (!c) return;
  // Both calls skip an empty name, so a first setting releases nothing and setting "" only
  // releases.
  UseParent(c->ParentField, false);
  c->ParentField = parentField;
  UseParent(parentField, true);
}

void QuerierConditionBuilder::LazyRemoveCondition(int64_t seq) {
  for (auto it = group_.Conditions.begin(); it != group_.Conditions.end(); ++it) {
    if (it->Seq() != seq) continue;
    // The copy is needed because erasing destroys the item, and its uses are released only once
    // the list no longer holds it.
    const QueryCondition removed = *it;
    group_.Conditions.erase(it);
    Unregister(removed);
    return;
  }
  err_ = platform::Error(fmt::format("未找到序号 {} 对应的条件", seq));
}

// The counterpart of Unregister, with no branch for groups: RestoreCondition, its caller, deals
// with those before getting here.
void QuerierConditionBuilder::Reregister(const QueryCondition& item) const {
  if (!callbacks_) return;
  if (const auto* v = item.As<FieldToValueCondition>()) {
    if (!v->Field.empty()) Use(v->Table, v->Field, true);
  } else if (const auto* d = item.As<FieldToDynamicValueCondition>()) {
    // It was registered before the edit that is taken back.
    if (!d->DynamicKey.empty()) (void)Register(d->DynamicKey, d->FieldType, true);
    if (!d->Field.empty()) Use(d->Table, d->Field, true);
  } else if (const auto* p = item.As<FieldToParentFieldCondition>()) {
    if (!p->Field.empty()) Use(p->Table, p->Field, true);
    UseParent(p->ParentField, true);
  } else if (const auto* f = item.As<FieldToFieldCondition>()) {
    if (!f->LeftField.empty()) Use(f->LeftTable, f->LeftField, true);
    if (!f->RightField.empty()) Use(f->RightTable, f->RightField, true);
  }
}

// Meant to be given a copy taken by FindCondition before the edit. If the item has since left the
// list, nothing happens and no error is set.
void QuerierConditionBuilder::RestoreCondition(const QueryCondition& previous) {
  for (auto& item : group_.Conditions) {
    if (item.Seq() != previous.Seq()) continue;
    if (auto* g = item.As<ConditionGroup>()) {
      if (const auto* before = previous.As<ConditionGroup>()) g->LogicOp = before->LogicOp;
      return;
    }
    // `item` holds the earlier version from here on. Releasing the edited one first means that a
    // column both versions use ends up reported as used.
    const QueryCondition edited = std::exchange(item, previous);
    Unregister(edited);
    Reregister(item);
    return;
  }
}

std::optional<QueryCondition> QuerierConditionBuilder::FindCondition(int64_t seq) const {
  for (const auto& item : group_.Conditions)
    if (item.Seq() == seq) return item;
  return std::nullopt;
}

// The counter is not reset: after items 1 to 3 are cleared the next one is number 4, so an old
// number cannot reach a new item.
void QuerierConditionBuilder::LazyClearConditions() {
  // Out of the list first: an owner asked whether it still reads a key sees
  // the list as the edit leaves it.
  const ConditionList removed = std::exchange(group_.Conditions, {});
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) Unregister(*it);
}

// The number in the message is the position counted from 0, not the item's seq: with items 2 and 5
// in the list, a failure of 5 is reported as 条件[1].
Status QuerierConditionBuilder::Validate() const {
  for (size_t i = 0; i < group_.Conditions.size(); ++i) {
    if (auto st = group_.Conditions[i].Validate(); !st)
      return platform::Wrapf(st.error(), "条件[{}]校验失败：{}", i, st.error().message());
  }
  return platform::Ok();
}

// Counts top-level items that pass their own check; a group adds one at most, however many items
// it holds.
int QuerierConditionBuilder::GetCompleteConditionCount() const {
  int n = 0;
  for (const auto& c : group_.Conditions)
    if (c.Validate()) ++n;
  return n;
}

// Copies one way, from the builders into the group items, because edits inside a group reach only
// its builder.
void QuerierConditionBuilder::SyncSubGroups() {
  for (auto& item : group_.Conditions) {
    auto* g = item.As<ConditionGroup>();
    if (!g) continue;
    auto it = subBuilders_.find(g->DcfieldholderKey);
    // A group without a builder keeps the items it already has.
    if (it == subBuilders_.end()) continue;
    // The group's builder first brings its own groups up to date, so the
    // copy taken here is current at every depth.
    it->second->SyncSubGroups();
    g->Conditions = it->second->group_.Conditions;
  }
}

// Not const, since it refreshes the group items first. Only this builder's counter goes into the
// result; the counters of the groups' builders do not.
ConditionBuilderConfig QuerierConditionBuilder::ToConfig() {
  SyncSubGroups();
  return ConditionBuilderConfig{group_.Conditions, nextSeq_};
}

// Rebuilds the tree from the top: each group gets a new builder, which loads its own groups the
// same way. A builder fetched earlier under the same key is replaced in the map and no longer
// edits this list.
void QuerierConditionBuilder::FromConfig(const ConditionBuilderConfig& cfg) {
  group_.Conditions = cfg.Conditions;
  nextSeq_ = cfg.NextSeq;
  for (auto& item : group_.Conditions) {
    auto* g = item.As<ConditionGroup>();
    if (!g) continue;
    // The key is the only way to reach a group's builder, so a stored group without one is given
    // one now.
    if (g->DcfieldholderKey.empty()) g->DcfieldholderKey = generateDcfieldholderKey();
    auto sub = NewGroupBuilder(g->LogicOp);
    // The stored form has no counter for a group, so it starts from MaxSeq: if that gives 5, the
    // next item added in the group is number 6.
    sub->FromConfig(ConditionBuilderConfig{g->Conditions, g->MaxSeq()});
    subBuilders_[g->DcfieldholderKey] = std::move(sub);
  }
}

// --- The wrappers ---

namespace {

// Validate passes an empty list, as its loop finds nothing to refuse. Once it has passed, each
// item is complete, so a count of 0 can only mean that there are no items.
Status ValidateNonEmpty(const QuerierConditionBuilder& b) {
  TRY(b.Validate());
  if (b.GetCompleteConditionCount() == 0) return Errorf("未设置任何WHERE条件");
  return platform::Ok();
}

}  // namespace

// builder_ is declared before executorID_ and so is initialised first, while the argument still
// holds its text. Swapping the two members would hand the builder a string already moved from.
DeleterConditionBuilder::DeleterConditionBuilder(zedu::database::DB* db, std::string executorID)
    : builder_(std::make_shared<QuerierConditionBuilder>(db, executorID)),
      executorID_(std::move(executorID)) {}

// The result shares the group's builder instead of copying it, so edits made through it reach the
// same group.
std::optional<DeleterConditionBuilder> DeleterConditionBuilder::GetGroupByKey(std::string_view key) const {
  auto sub = builder_->GetGroupByKey(key);
  if (!sub) return std::nullopt;
  return Wrap(std::move(sub), executorID_);
}

Status DeleterConditionBuilder::Validate() const { return ValidateNonEmpty(*builder_); }

// Relies on the same member order as the deleter's constructor: the builder copies the id before
// it is moved.
SaverConditionBuilder::SaverConditionBuilder(zedu::database::DB* db, std::string executorID)
    : builder_(std::make_shared<QuerierConditionBuilder>(db, executorID)),
      executorID_(std::move(executorID)) {}

// As with the deleter's, the view shares the group's builder and keeps it alive while the view
// exists.
std::optional<SaverConditionBuilder> SaverConditionBuilder::GetGroupByKey(std::string_view key) const {
  auto sub = builder_->GetGroupByKey(key);
  if (!sub) return std::nullopt;
  return Wrap(std::move(sub), executorID_);
}

Status SaverConditionBuilder::Validate() const { return ValidateNonEmpty(*builder_); }

}  // namespace zedu::datacontractexecutors::condition
