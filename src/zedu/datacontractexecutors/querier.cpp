// The querier's model: creation, binding, readiness, release of column
// usage, Clear, validation, and the rebuilding from a stored configuration.
//
// Clear empties a querier in place: its sub-queriers are removed, its select
// fields unregistered, its WHERE conditions released, and the column usage of
// its joins' ON conditions and of its order items released too before they
// are dropped (so those columns do not stay "used" for good). A sub-querier
// keeps its binding; a top-level querier also removes its output array and
// forgets its definors.
#include "zedu/datacontractexecutors/querier.h"

#include <algorithm>

#include "platform/gofmt.h"
#include "zedu/datacontractexecutors/helpers.h"
#include "zedu/datacontractexecutors/table_name.h"

namespace zedu::datacontractexecutors {

using datacontract::FieldType;
using datacontract::ParamInputType_ProcessorFilled;
using datacontract::ParamInputType_UserInput;
using platform::Errorf;
using platform::Quote;
using platform::Status;

std::string fieldTypeWord(FieldType ft) { return datacontract::String(ft); }

Querier::Querier(Private, std::string executorID) : executorID_(std::move(executorID)) {}

// Creation takes two steps because the callbacks need a weak_ptr to the querier, which exists only
// once make_shared has returned. The pointer is weak because the querier stores these callbacks
// itself: a shared one would keep it alive for good.
std::shared_ptr<Querier> Querier::LazyNewQuerier(std::string executorID) {
  auto q = std::make_shared<Querier>(Private{}, std::move(executorID));
  q->dcfieldholderKey_ = generateDcfieldholderKey();
  // The callbacks read the querier's DB and definors when they are called,
  // so a DB injected later serves them too.
  q->callbacks_ = MakeWhereCallbacks(std::weak_ptr<Querier>(q), [](const Querier& self) {
    return WhereOwner{self.inputParamDefinor_, self.db_.get(), self.executorID_, self.dcfieldholderKey_,
                      [&self](std::string_view key) { return self.readsDynamicKey(key); }};
  });
  return q;
}

// Depth-first search that tries this level before its sub-queriers and gives nullptr when no level
// has the key. shared_from_this needs the querier to be owned by a shared_ptr, as LazyNewQuerier
// makes it.
std::shared_ptr<Querier> Querier::GetQuerierByKey(std::string_view key) {
  if (dcfieldholderKey_ == key) return shared_from_this();
  for (const auto& s : subQueriers_)
    if (auto found = s.SubQuerier->GetQuerierByKey(key)) return found;
  return nullptr;
}

// Once this is true the binding setters below refuse to run, because the design's columns refer to
// the DB and tables bound at that time. A WHERE builder counts as design even while it holds no
// conditions.
bool Querier::_isConfigured() const {
  return !fields_.empty() || whereBuilder_ || !joins_.empty() || !orderBy_.empty() || limit_.has_value() ||
         !subQueriers_.empty();
}

// The DB can be set only once here, even to the same one; InjectDB is the way to replace it. A
// refusal is recorded through setError, so callers must look at the error state.
void Querier::LazySetQuerierDB(std::shared_ptr<zedu::database::DB> db) {
  if (db_) return setError(platform::Error("数据库连接已设置，不可修改"));
  if (_isConfigured()) return setError(platform::Error("查询器已进行设计，不能更改"));
  db_ = std::move(db);
}

// The name is checked as given, then kept in the form modelTableName returns for the current DB,
// so the DB should be bound first.
void Querier::LazySetQuerierPrimaryTable(const std::string& table) {
  if (_isConfigured()) return setError(platform::Error("查询器已进行设计，不能更改"));
  if (auto st = validateIdentifier(table, "主表名"); !st) return setError(Errorf("设置主表名失败：{}", st.error()));
  primaryTable_ = modelTableName(db_.get(), table);
  if (tables_.empty() || tables_.front().empty()) {
    tables_ = {primaryTable_};
    return;
  }
  // The allowed tables begin with the primary table: a new one takes the old
  // one's place (nothing is designed yet that could use the old one), so
  // that no column of a table the FROM no longer names can be picked.
  tables_.front() = primaryTable_;
  // The new primary table may already stand further down the list, so later copies are removed.
  // From {a, b, c} with new primary b, the line above gives {b, b, c} and this leaves {b, c}.
  tables_.erase(std::remove(tables_.begin() + 1, tables_.end(), primaryTable_), tables_.end());
}

// Slot 0 is kept for the primary table and the given names follow it. Set the primary table first:
// while slot 0 is empty, LazySetQuerierPrimaryTable replaces the whole list with the primary table
// alone.
void Querier::LazySetQuerierTables(const std::vector<std::string>& tables) {
  if (_isConfigured()) return setError(platform::Error("查询器已进行设计，不能更改"));
  for (const auto& t : tables)
    if (auto st = validateIdentifier(t, "表名"); !st) return setError(Errorf("设置表列表失败：{}", st.error()));
  // The old list is dropped only after every name has passed the check, so one bad name leaves the
  // list as it was.
  tables_.clear();
  tables_.push_back(primaryTable_);
  for (const auto& t : tables) tables_.push_back(modelTableName(db_.get(), t));
}

// The output array is added under the input node with this querier's holder key, the same key
// Clear later uses to remove it. The three members are assigned only after that succeeds, so a
// failure leaves the earlier binding in place.
void Querier::LazySetQuerierInputDefinor(const datacontract::ParamDefinor& pd, const std::string& outputFieldName) {
  if (_isConfigured()) return setError(platform::Error("查询器已进行设计，不能更改"));
  if (!pd) return setError(platform::Error("设置输入定义器失败：定义器不能为 nil"));
  if (outputFieldName.empty()) return setError(platform::Error("设置输入定义器失败：输出字段名不能为空"));
  auto out = pd.AddSubDefinor(executorID_, dcfieldholderKey_, outputFieldName, datacontract::ParamDefinorType_Array,
                              ParamInputType_ProcessorFilled);
  if (!out) return setError(Errorf("创建输出定义器失败：{}", out.error()));
  inputParamDefinor_ = pd;
  outputParamDefinor_ = *out;
  outputFieldName_ = outputFieldName;
}

// Compares exactly with the stored names, so a caller must pass the form modelTableName produced.
bool Querier::ValidateTable(std::string_view table) const {
  return std::find(tables_.begin(), tables_.end(), table) != tables_.end();
}

// Unlike LazySetQuerierDB, this replaces the DB without any check, also on a querier that is
// already designed, and hands it to every level below.
void Querier::InjectDB(const std::shared_ptr<zedu::database::DB>& db) {
  db_ = db;
  for (auto& s : subQueriers_) s.SubQuerier->InjectDB(db);
}

// Records only the first thing missing, in the order DB, primary table, definors, and returns
// false; a true result leaves the error state untouched.
bool Querier::CheckReady() {
  if (!db_) setError(platform::Error("数据库连接未设置"));
  else if (primaryTable_.empty()) setError(platform::Error("主表名未设置"));
  else if (!inputParamDefinor_ || !outputParamDefinor_) setError(platform::Error("数据合约定义器未设置"));
  else return true;
  return false;
}

// Same test as CheckReady, but the message starts with the operation that needed the binding.
bool Querier::_ensureReady(std::string_view op) {
  if (!db_) setError(Errorf("{}失败：数据库连接未设置", op));
  else if (primaryTable_.empty()) setError(Errorf("{}失败：主表名未设置", op));
  else if (!inputParamDefinor_ || !outputParamDefinor_) setError(Errorf("{}失败：数据合约定义器未设置", op));
  else return true;
  return false;
}

// Covers this level only: its own error and those held by its WHERE and ON builders. Sub-queriers
// keep theirs.
void Querier::ClearError() {
  err_.reset();
  if (whereBuilder_) whereBuilder_->ClearError();
  for (auto& j : joins_)
    if (j.OnConditionBuilder) j.OnConditionBuilder->ClearError();
}

// The builder shares the querier's callbacks, so its conditions work against this querier's DB and
// definors. The table is a parameter because a join's ON list starts from the joined table.
std::shared_ptr<QuerierConditionBuilder> Querier::_newConditionBuilder(const std::string& primaryTable) const {
  auto b = std::make_shared<QuerierConditionBuilder>(db_.get(), executorID_);
  b->SetPrimaryTable(primaryTable);
  b->SetWhereCondCallbacks(callbacks_);
  return b;
}

// Gives back the usage but leaves both lists filled, so it must run before they are cleared: the
// lists are the only source of the columns to release.
void Querier::releaseJoinsAndOrders() {
  if (!db_) return;
  for (const auto& j : joins_) {
    if (!j.OnConditionBuilder) continue;
    for (const auto& tf : j.OnConditionBuilder->GetRegisteredFields())
      releaseFieldUsage(db_.get(), executorID_, tf.Table, tf.Field);
  }
  for (const auto& o : orderBy_)
    if (!o.Table.empty()) releaseFieldUsage(db_.get(), executorID_, o.Table, o.Field);
}

// Releases the column usage of the whole tree while the design itself stays in place, whereas
// Clear also empties it.
void Querier::ReleaseUsage() {
  if (!db_) return;
  for (const auto& [table, list] : fields_)
    for (const auto& f : list) releaseFieldUsage(db_.get(), executorID_, f.Table, f.DBFieldName);
  if (whereBuilder_)
    for (const auto& tf : whereBuilder_->GetRegisteredFields())
      releaseFieldUsage(db_.get(), executorID_, tf.Table, tf.Field);
  releaseJoinsAndOrders();
  for (auto& s : subQueriers_) s.SubQuerier->ReleaseUsage();
}

void Querier::Clear() {
  err_.reset();
  // Going from last to first keeps the indexes still to come valid as entries disappear. Three
  // sub-queriers go as 2, 1, 0; with none, i starts at -1 and the loop is skipped, which is why it
  // is signed.
  for (int64_t i = static_cast<int64_t>(subQueriers_.size()) - 1; i >= 0; --i) LazyRemoveSubQuerier(i);
  for (const auto& [table, list] : fields_)
    for (const auto& f : list) _unregisterField(f);
  fields_.clear();
  primaryTable_.clear();
  tables_.clear();
  // The ON conditions and order items go with the joins: their columns'
  // usage goes first.
  releaseJoinsAndOrders();
  joins_.clear();
  orderBy_.clear();
  limit_.reset();
  offset_.reset();
  groupBy_.clear();
  having_.clear();
  parentFields_.clear();
  LazyDropWhere();
  _nextSeq = 0;
  // The DB is not reset for either kind, so LazySetQuerierDB still refuses another one after a
  // Clear.
  if (isSubQuerier_) return;
  if (inputParamDefinor_ && !outputFieldName_.empty()) {
    // Failures only mean there is nothing left to remove.
    (void)inputParamDefinor_.DelParam(dcfieldholderKey_, outputFieldName_, ParamInputType_ProcessorFilled);
    (void)inputParamDefinor_.DelParam(dcfieldholderKey_, outputFieldName_, ParamInputType_UserInput);
  }
  // The input node is also taken out of its parent, under the last part of its path: "a.b.c" gives
  // "c". A path without a dot is a root node and stays.
  if (inputParamDefinor_) {
    auto parent = inputParamDefinor_.GetParentDefinor();
    const std::string path = inputParamDefinor_.GetParamNamePath();
    if (parent && *parent && path.find('.') != std::string::npos) {
      const std::string own = path.substr(path.rfind('.') + 1);
      (void)parent->DelParam(dcfieldholderKey_, own, ParamInputType_UserInput);
      (void)parent->DelParam(dcfieldholderKey_, own, ParamInputType_ProcessorFilled);
    }
  }
  // The definors are dropped last because the removals above go through them.
  inputParamDefinor_ = {};
  outputParamDefinor_ = {};
  outputFieldName_.clear();
}

// Changes nothing and returns the first failure found. The binding comes first because the field
// checks below look columns up through db_.
Status Querier::Validate() const {
  if (!db_) return Errorf("校验失败：数据库连接未设置");
  if (primaryTable_.empty()) return Errorf("校验失败：主表名未设置");
  if (!inputParamDefinor_ || !outputParamDefinor_) return Errorf("校验失败：数据合约定义器未设置");
  for (const auto& [table, list] : fields_) {
    for (const auto& f : list) {
      if (table.empty() || f.DBFieldName.empty() || f.ResultsetFieldName.empty())
        return Errorf("字段不完整：表={} DB字段={} DC字段={}", Quote(table), Quote(f.DBFieldName),
                      Quote(f.ResultsetFieldName));
      auto found = db_->LookupField(table, f.DBFieldName);
      if (!found)
        return platform::Wrapf(found.error(), "字段 {}.{}：{}", table, f.DBFieldName, found.error().message());
      // A field whose type is unknown skips the comparison; otherwise compatible types are enough,
      // they need not be equal.
      if (f.ValueType != datacontract::FieldType_Unknown && !datacontract::FieldTypesCompatible(f.ValueType, found->ValueType))
        return Errorf("字段 {}.{} 类型不一致：DB={} DC={}", table, f.DBFieldName, fieldTypeWord(found->ValueType),
                      fieldTypeWord(f.ValueType));
    }
  }
  // No field takes the column that carries a link's value in the rows.
  for (const auto& [table, list] : fields_)
    for (const auto& f : list)
      TRY(checkNotACarriedColumn(f.ResultsetFieldName, [&](std::string_view dc) { return passesParentField(dc); }));
  // A SELECT needs a column: said here, before the statement is prepared.
  if (fields_.empty()) {
    if (isSubQuerier_) return Errorf("子查询器 {} 没有选择字段", Quote(outputFieldName_));
    return Errorf("查询器没有选择字段");
  }
  // An order item without its column would be written " ORDER BY ." into
  // the statement.
  for (size_t i = 0; i < orderBy_.size(); ++i) {
    const auto& o = orderBy_[i];
    if (o.Table.empty() || o.Field.empty())
      return Errorf("排序字段不完整：第 {} 项 表={} 字段={}", i + 1, Quote(o.Table), Quote(o.Field));
  }
  if (whereBuilder_) {
    if (auto st = whereBuilder_->Validate(); !st)
      return platform::Wrapf(st.error(), "WHERE 校验失败：{}", st.error().message());
    // A top-level querier has no parent row to compare with.
    if (!isSubQuerier_ && condition::hasParentFieldCondition(whereBuilder_->GetConditions()))
      return Errorf("WHERE 校验失败：父字段条件（f2p）只能用于子查询器：顶层查询器没有父级");
  }
  for (const auto& j : joins_) {
    // Without an ON condition a join pairs every row with every row.
    if (!j.OnConditionBuilder || j.OnConditionBuilder->GetCompleteConditionCount() == 0)
      return Errorf("表连接 {} 缺少 ON 条件", j.Table.empty() ? std::string("(未设置表)") : j.Table);
    if (auto st = j.OnConditionBuilder->Validate(); !st)
      return platform::Wrapf(st.error(), "JOIN {} ON 校验失败：{}", j.Table, st.error().message());
  }
  // Each sub-querier runs the same checks on its own level, so one faulty level anywhere fails the
  // whole tree.
  for (const auto& s : subQueriers_) TRY(s.SubQuerier->Validate());
  return platform::Ok();
}

// --- Storing and restoring ---

QuerierConfig Querier::ToConfig() const {
  QuerierConfig c;
  c.PrimaryTable = primaryTable_;
  c.Tables = tables_;
  c.Having = having_;
  c.OrderBy = orderBy_;
  c.Limit = limit_;
  c.Offset = offset_;
  c.GroupBy = groupBy_;
  c.ParentFields = parentFields_;
  c.DcfieldholderKey = dcfieldholderKey_;
  c.OutputFieldName = outputFieldName_;
  c.IsSubQuerier = isSubQuerier_;
  // Stored so that items added after a restore go on counting from here instead of reusing the
  // numbers of restored ones.
  c.NextSeq = _nextSeq;
  c.InputPath = inputParamDefinor_.GetParamNamePath();
  if (whereBuilder_) c.Where = whereBuilder_->ToConfig();
  // The per-table lists are flattened into one; each entry carries its own table, by which
  // _addFieldRestore groups them again.
  for (const auto& [table, list] : fields_)
    for (const auto& f : list)
      c.Fields.push_back(SelectFieldConfigDTO{f.Table, f.DBFieldName, f.ResultsetFieldName, f._createSeq,
                                              static_cast<int>(f.ValueType)});
  for (const auto& j : joins_) {
    JoinConfigDTO d{j.Type, j.Table, std::nullopt, j._createSeq};
    if (j.OnConditionBuilder) d.On = j.OnConditionBuilder->ToConfig();
    c.Joins.push_back(std::move(d));
  }
  // The parent fields and holder key of a sub-querier are written twice, here and inside its
  // nested configuration. On restore the nested values are applied last.
  for (const auto& s : subQueriers_) {
    SubQuerierConfigDTO d;
    d.StructField = s.StructField;
    d.ParentFields = s.SubQuerier->parentFields_;
    d.Querier = std::make_shared<QuerierConfig>(s.SubQuerier->ToConfig());
    d.DcfieldholderKey = s.SubQuerier->dcfieldholderKey_;
    d.Seq = s._createSeq;
    c.SubQueriers.push_back(std::move(d));
  }
  return c;
}

void Querier::_addFieldRestore(const std::string& table, const std::string& column, const std::string& dc,
                               int64_t seq, FieldType ft) {
  if (hasError()) return;
  // An empty column or DC name is accepted, so a half-finished field comes back as it was stored;
  // Validate is what reports it as incomplete.
  if (!column.empty()) {
    if (auto st = validateDBField(column); !st) return setError(Errorf("添加字段失败：{}", st.error()));
  }
  if (!dc.empty()) {
    if (auto st = validateDCField(dc); !st) return setError(Errorf("添加字段失败：{}", st.error()));
  }
  if (!table.empty() && !ValidateTable(table))
    return setError(Errorf("添加字段失败：表 {} 不在允许的表列表中", table));
  SelectFieldConfig f;
  f.DBFieldName = column;
  f.ResultsetFieldName = dc;
  f.ValueType = ft;
  f.Table = table;
  f._createSeq = seq;
  fields_[table].push_back(std::move(f));
}

// The primary table and table list must be set before this call: for this level they are not taken
// from the configuration, and each field's table is checked against the list. A null configuration
// changes nothing. An error stops the restore midway, leaving what was already rebuilt.
Querier& Querier::RestoreFromConfig(const QuerierConfig* cfg) {
  if (!cfg) return *this;
  // An empty stored key keeps the one generated at creation.
  if (!cfg->DcfieldholderKey.empty()) dcfieldholderKey_ = cfg->DcfieldholderKey;
  isSubQuerier_ = cfg->IsSubQuerier;
  outputFieldName_ = cfg->OutputFieldName;

  fields_.clear();
  for (const auto& f : cfg->Fields) {
    _addFieldRestore(f.Table, f.DBField, f.DCField, f.Seq, static_cast<FieldType>(f.ValueType));
    if (hasError()) return *this;
  }
  if (cfg->Where) {
    auto where = LazyUseWhere();
    if (hasError() || !where) return *this;
    where->FromConfig(*cfg->Where);
  }
  joins_.clear();
  for (const auto& d : cfg->Joins) {
    // The ON builder starts from the joined table, or from the primary table while the join has
    // none chosen.
    JoinConfig j{d.Type, d.Table, _newConditionBuilder(d.Table.empty() ? primaryTable_ : d.Table), d.Seq};
    if (d.On) j.OnConditionBuilder->FromConfig(*d.On);
    joins_.push_back(std::move(j));
  }
  orderBy_ = cfg->OrderBy;
  // Without a stored limit the present one stays, whereas the offset is overwritten even when the
  // stored one is empty.
  if (cfg->Limit) limit_ = cfg->Limit;
  offset_ = cfg->Offset;
  groupBy_ = cfg->GroupBy;
  having_ = cfg->Having;
  parentFields_ = cfg->ParentFields;

  subQueriers_.clear();
  for (const auto& d : cfg->SubQueriers) {
    if (!d.Querier) {
      setError(Errorf("子查询器 {} 缺少 Querier 配置", Quote(d.StructField)));
      return *this;
    }
    // Adding a sub-querier may draw a new sequence number, so the counter is put back and the
    // entry takes its stored number instead.
    const int64_t before = _nextSeq;
    _lazyAddSubQuerier(d.StructField);
    _nextSeq = before;
    if (hasError()) return *this;
    auto& entry = subQueriers_.back();
    entry._createSeq = d.Seq;
    const auto& sub = entry.SubQuerier;
    // The link upwards is weak because the parent already owns the sub-querier; two owning links
    // would keep both alive.
    sub->parent_ = weak_from_this();
    if (!d.DcfieldholderKey.empty()) sub->dcfieldholderKey_ = d.DcfieldholderKey;
    sub->parentFields_ = d.ParentFields;
    const QuerierConfig& nested = *d.Querier;
    // The tables must be bound before the nested restore: its fields are checked against them, and
    // once any exist the setters refuse.
    if (!nested.PrimaryTable.empty()) sub->LazySetQuerierPrimaryTable(nested.PrimaryTable);
    // The first stored table is the primary one, which LazySetQuerierTables puts in front itself,
    // so {a, b, c} passes on only b and c.
    if (nested.Tables.size() > 1 && !sub->hasError())
      sub->LazySetQuerierTables(std::vector<std::string>(nested.Tables.begin() + 1, nested.Tables.end()));
    if (sub->hasError()) {
      setError(*sub->err_);
      return *this;
    }
    sub->RestoreFromConfig(&nested);
    // The error is copied up one level at each return, so a failure deep in the tree shows on the
    // querier the caller holds.
    if (sub->hasError()) {
      setError(*sub->err_);
      return *this;
    }
  }
  // Set last, so that nothing done while rebuilding can move the stored counter.
  _nextSeq = cfg->NextSeq;
  return *this;
}

}  // namespace zedu::datacontractexecutors
