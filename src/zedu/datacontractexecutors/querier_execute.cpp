// Running a querier tree for one run: one statement per level, all of them
// reading one snapshot of the file (one read transaction), the child rows
// tied to their parent rows, then every level's rows written into the run's
// board.
//
// A sub-querier's level is one statement for all qualifying parent rows: a
// UNION ALL of one SELECT per distinct set of passed values, each SELECT
// carrying them as "?" columns named "PI_<name>". So ORDER BY orders, and
// LIMIT caps, the child rows of the whole level. A compound's ORDER BY may
// only name result columns, so a sort column the level does not select is
// carried by each SELECT under a hidden alias ("order by 1", a name no field
// can take), ordered by there and dropped from the rows. A level with more
// parents than one compound SELECT may hold runs one such statement per
// batch of them, and its rows are then ordered and limited here as the one
// statement would have done. A parent qualifies when every link value is
// there and not NULL; NULL, as in SQL, matches nothing.
//
// Table and column names and the aliases are written between double quotes
// (a column may be named like a keyword), the names after they pass the
// identifier rule again here (a stored configuration may have been edited by
// hand); join kinds and sort directions come from fixed lists. Values are
// parameters, each in the form the column it is compared with stores
// (stored_form.h), so that a querier finds what a saver wrote.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "datacontract/data_provider.h"
#include "platform/ascii.h"
#include "platform/gofmt.h"
#include "platform/test_hooks.h"
#include "zedu/datacontractexecutors/helpers.h"
#include "zedu/datacontractexecutors/querier.h"

namespace zedu::datacontractexecutors {

using platform::Errorf;
using platform::Map;
using platform::MapPtr;
using platform::Result;
using platform::Status;
using platform::Value;

namespace {

constexpr std::string_view kParentPrefix = "PI_";

// SQLite's limits on one statement: the SELECTs of a compound SELECT and the
// variables bound.
constexpr size_t kSelectsPerStatement = 500;
constexpr size_t kVariablesPerStatement = 32766;

// Appends a value's part of a key: its text with the text's length before
// it, so that no two lists of values give one key; a null or absent value
// as "N", which no such part starts with.
void AppendKeyPart(std::string& key, const Value* v) {
  if (!v || v->is_null()) {
    key += 'N';
    return;
  }
  const std::string text = platform::GoV(*v);
  key += std::to_string(text.size());
  key += static_cast<char>('a' + static_cast<int>(v->kind()));
  key += text;
}

// SQLite's order of two values of a column: NULL first, then numbers by
// value, then text and blobs byte by byte.
int CompareStored(const Value& a, const Value& b) {
  auto rank = [](const Value& v) { return v.is_null() ? 0 : v.is_number() || v.is_bool() ? 1 : 2; };
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 0) return 0;
  if (ra == 1) {
    if (a.is_int() && b.is_int()) return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
    const double x = a.ToDouble(), y = b.ToDouble();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const std::string x = a.is_string() ? a.as_string() : platform::GoV(a);
  const std::string y = b.is_string() ? b.as_string() : platform::GoV(b);
  const int c = x.compare(y);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// `name` as a quoted SQL name.
void AppendAlias(std::string& out, std::string_view name) { out += sqlName(name); }

Status CheckTable(std::string_view table) { return validateIdentifier(table, "表名"); }

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

bool isZeroValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kBool: return !v.as_bool();
    case Value::Kind::kInt: return v.as_int() == 0;
    case Value::Kind::kUint: return v.as_uint() == 0;
    case Value::Kind::kDouble: return platform::GoFloat(v.as_double()) == "0";
    case Value::Kind::kString: return v.as_string().empty();
    default: return false;
  }
}

Result<std::vector<MapPtr>> Querier::Execute(const std::shared_ptr<datacontract::DataBoard>& board) const {
  return Execute(board, *Compile());
}

Result<std::vector<MapPtr>> Querier::Execute(const std::shared_ptr<datacontract::DataBoard>& board,
                                             const CompiledQuerier& compiled) const {
  if (compiled.root.querier != this) return Execute(board);
  // The sticky error is the designer's: a refused edit changed nothing, so
  // the run goes on with the querier as it stands.
  TRY_ASSIGN(Map dynamicValues, readDynamicValuesFromInputDefinor(board));
  std::shared_ptr<querierExecResult> result;
  auto read = [&]() -> Status {
    TRY_ASSIGN(result, executeRecursive(compiled.root, dynamicValues, {}));
    return platform::Ok();
  };
  // Every level reads one snapshot: child rows are those of the commit
  // their parents come from. A tree of one level runs one statement, which
  // reads one snapshot by itself.
  TRY(db_ && !subQueriers_.empty() ? db_->ReadSnapshot(read) : read());
  TRY(exportResultTreeToDataContract(*result, board));
  return std::move(result->data);
}

std::shared_ptr<const CompiledQuerier> Querier::Compile() const {
  auto out = std::make_shared<CompiledQuerier>();
  out->db = db_.get();
  // Read first: a model changed meanwhile leaves this one stale.
  out->revision = db_ ? db_->Revision() : 0;
  out->root = compileLevel();
  return out;
}

bool CompiledQuerier::Current(const Querier& q) const {
  return root.querier == &q && db == q.DB().get() && (!db || revision == db->Revision());
}

CompiledQuerierLevel Querier::compileLevel() const {
  CompiledQuerierLevel l;
  l.querier = this;
  l.select = "SELECT ";
  for (const auto& [table, list] : fields_) {
    for (const auto& f : list) {
      if (!f.ResultsetFieldName.empty())
        l.aliasTypes.emplace(f.ResultsetFieldName, f.ValueType);
      if (l.headError || f.Table.empty() || f.DBFieldName.empty()) continue;
      Status st = CheckTable(f.Table);
      if (st) st = validateDBField(f.DBFieldName);
      if (!st) {
        l.headError = st.error();
        continue;
      }
      if (l.anyColumn) l.select += ", ";
      l.anyColumn = true;
      l.select += sqlColumn(f.Table, f.DBFieldName);
      l.select += " AS ";
      AppendAlias(l.select, f.ResultsetFieldName.empty() ? f.DBFieldName : f.ResultsetFieldName);
    }
  }
  if (auto st = validateIdentifier(primaryTable_, "主表名"); !st && !l.headError) l.headError = st.error();
  l.from = " FROM " + sqlName(primaryTable_);
  for (const auto& j : joins_) {
    CompiledQuerierLevel::Join& cj = l.joins.emplace_back();
    std::string type = platform::AsciiUpper(j.Type);
    if (type.empty()) type = "INNER";
    if (type != "INNER" && type != "LEFT" && type != "RIGHT") {
      cj.error = platform::Error(fmt::format("表连接类型 {} 无效", platform::Quote(j.Type)));
    } else if (auto st = CheckTable(j.Table); !st) {
      cj.error = st.error();
    } else {
      cj.text = " " + type + " JOIN " + sqlName(j.Table);
    }
  }
  if (!orderBy_.empty()) {
    l.tail += " ORDER BY ";
    l.parentTail += " ORDER BY ";
    for (size_t i = 0; i < orderBy_.size() && !l.tailError; ++i) {
      const auto& o = orderBy_[i];
      // An item still being edited (no table or column yet) is written as
      // it is and fails at the database; a name that is set must be a name.
      Status st = platform::Ok();
      if (!o.Table.empty()) st = CheckTable(o.Table);
      if (st && !o.Field.empty()) st = validateDBField(o.Field);
      const std::string dir = platform::AsciiUpper(o.Order);
      if (st && dir != "ASC" && dir != "DESC") st = Errorf("排序方向 {} 无效", platform::Quote(o.Order));
      if (!st) {
        l.tailError = st.error();
        break;
      }
      // The result column of the first select field reading the sort
      // column; else the sort column is carried under a hidden alias.
      std::string alias;
      for (const auto& [table, list] : fields_)
        for (const auto& f : list)
          if (alias.empty() && !f.DBFieldName.empty() && f.Table == o.Table && f.DBFieldName == o.Field)
            alias = f.ResultsetFieldName.empty() ? f.DBFieldName : f.ResultsetFieldName;
      const std::string column = sqlColumn(o.Table, o.Field);
      std::string parentTerm = column;
      if (alias.empty() && !o.Table.empty() && !o.Field.empty()) {
        alias = fmt::format("order by {}", i + 1);
        parentTerm = sqlName(alias);
        l.hiddenSortColumns.push_back(column + " AS " + parentTerm);
        l.hiddenAliases.push_back(alias);
      }
      l.sortColumns.emplace_back(alias, dir == "DESC");
      if (i > 0) {
        l.tail += ", ";
        l.parentTail += ", ";
      }
      l.tail += column + ' ' + dir;
      l.parentTail += parentTerm + ' ' + dir;
    }
  }
  if (limit_) {
    l.tail += fmt::format(" LIMIT {}", *limit_);
    l.parentTail += fmt::format(" LIMIT {}", *limit_);
  }
  l.types = levelColumnTypes();
  for (const auto& s : subQueriers_) l.subs.push_back(s.SubQuerier->compileLevel());
  return l;
}

Result<Map> Querier::readDynamicValuesFromInputDefinor(const std::shared_ptr<datacontract::DataBoard>& board) const {
  if (!inputParamDefinor_) return Map{};
  const auto kind = inputParamDefinor_.GetDefinorType();
  if (kind == datacontract::ParamDefinorType_Array) return Errorf("Querier 不允许在数组类型的数据空间下执行");
  if (kind != datacontract::ParamDefinorType_Object) return Errorf("输入参数定义器类型不正确：{}", static_cast<int>(kind));
  return ReadDynamicValues(inputParamDefinor_, board, executorID_);
}

Result<std::shared_ptr<querierExecResult>> Querier::executeRecursive(const CompiledQuerierLevel& level,
                                                                      const Map& dynamicValues,
                                                                      const std::vector<Map>& passedValues) const {
  auto res = std::make_shared<querierExecResult>();
  TRY(executeCurrentLevel(level, dynamicValues, passedValues, *res));
  TEST_POINT("querier.level_read");
  if (res->data.empty()) return res;
  for (size_t i = 0; i < subQueriers_.size(); ++i) {
    const auto& s = subQueriers_[i];
    const std::vector<Map> passed = generateSubQueryPassedValues(*s.SubQuerier, *res, dynamicValues);
    // No parent has a link to match: the sub-querier has no rows.
    if (passed.empty() && !s.SubQuerier->parentFields_.empty()) {
      res->subResults.emplace_back(s.StructField, std::make_shared<querierExecResult>());
      continue;
    }
    TRY_ASSIGN(auto sub, s.SubQuerier->executeRecursive(level.subs.at(i), dynamicValues, passed));
    res->subResults.emplace_back(s.StructField, std::move(sub));
  }
  for (size_t i = 0; i < subQueriers_.size(); ++i)
    mergeSubResultToCurrent(*res, res->subResults[i].second->data, subQueriers_[i]);
  return res;
}

namespace {

// Whether the parent row's link `name` is missing or was NULL in the
// database (its type's zero may stand in for it in the row).
bool LinkMissing(const querierExecResult& parents, size_t row, const std::string& name) {
  if (!parents.data[row]->contains(name)) return true;
  if (parents.nullColumns.empty()) return false;
  const auto& nulls = parents.nullColumns[row];
  return std::find(nulls.begin(), nulls.end(), name) != nulls.end();
}

}  // namespace

std::vector<Map> Querier::generateSubQueryPassedValues(const Querier& sub, const querierExecResult& parents,
                                                       const Map& dynamicValues) const {
  std::vector<Map> out;
  if (sub.parentFields_.empty() && dynamicValues.empty()) return out;
  // Parents with equal links share one SELECT: each of them then lists the
  // child rows once.
  std::set<std::string> seen;
  for (size_t i = 0; i < parents.data.size(); ++i) {
    const Map& row = *parents.data[i];
    bool qualifies = true;
    std::string key;
    for (const auto& pf : sub.parentFields_) {
      if (LinkMissing(parents, i, pf.ResultsetFieldName)) {
        qualifies = false;
        break;
      }
      AppendKeyPart(key, &row.at(pf.ResultsetFieldName));
    }
    if (!qualifies || !seen.insert(std::move(key)).second) continue;
    Map passed = dynamicValues;
    for (const auto& pf : sub.parentFields_) passed.insert_or_assign(pf.ResultsetFieldName, row.at(pf.ResultsetFieldName));
    out.push_back(std::move(passed));
  }
  return out;
}

Status Querier::buildSingleSQL(const CompiledQuerierLevel& level, const Map& dynamicValues, const Map* passed,
                               const TableColumnTypes* types, QuerierStatement& out) const {
  if (level.headError) return std::unexpected(*level.headError);
  std::string& sql = out.Text;
  sql += level.select;
  bool any = level.anyColumn;
  if (passed) {
    for (const auto& [key, value] : *passed) {
      std::string alias = std::string(kParentPrefix) + key;
      // A value of the run that links no parent row, under the name of one
      // of the level's own fields, would stand in the rows for that field's
      // column: the field keeps its name, and the value, which every row
      // would carry alike, is left out.
      if (level.aliasTypes.contains(alias) && !passesParentField(key)) continue;
      if (any) sql += ", ";
      any = true;
      sql += "? AS ";
      AppendAlias(sql, alias);
      out.Args.push_back(value);
    }
    for (const auto& column : level.hiddenSortColumns) {
      if (any) sql += ", ";
      any = true;
      sql += column;
    }
  }
  sql += level.from;
  for (size_t i = 0; i < joins_.size() && i < level.joins.size(); ++i) {
    const auto& j = joins_[i];
    if (level.joins[i].error) return std::unexpected(*level.joins[i].error);
    sql += level.joins[i].text;
    // A join is never run as a cross join: no complete ON condition, no statement.
    condition::ConditionSQL on;
    if (j.OnConditionBuilder) {
      TRY_ASSIGN(on, j.OnConditionBuilder->BuildConditionSQL(j.Table, dynamicValues, passed, types));
    }
    if (on.Text.empty()) return Errorf("表连接 {} 缺少 ON 条件", j.Table);
    sql += " ON ";
    sql += on.Text;
    for (auto& v : on.Params) out.Args.push_back(std::move(v));
  }
  if (whereBuilder_ && whereBuilder_->LazyConditionCount() > 0) {
    TRY_ASSIGN(auto where, whereBuilder_->BuildConditionSQL(primaryTable_, dynamicValues, passed, types));
    sql += " WHERE ";
    sql += where.Text;
    for (auto& v : where.Params) out.Args.push_back(std::move(v));
  }
  return platform::Ok();
}

TableColumnTypes Querier::levelColumnTypes() const {
  TableColumnTypes out;
  if (!db_) return out;
  out.emplace(primaryTable_, db_->ColumnTypes(primaryTable_));
  for (const auto& j : joins_)
    if (!out.contains(j.Table)) out.emplace(j.Table, db_->ColumnTypes(j.Table));
  return out;
}

Result<QuerierStatement> Querier::BuildStatement(const Map& dynamicValues, const std::vector<Map>& passedValues,
                                                 const TableColumnTypes* types) const {
  return buildStatement(compileLevel(), dynamicValues, passedValues, types);
}

Result<QuerierStatement> Querier::buildStatement(const CompiledQuerierLevel& level, const Map& dynamicValues,
                                                 const std::vector<Map>& passedValues,
                                                 const TableColumnTypes* types) const {
  QuerierStatement st;
  const size_t n = std::max<size_t>(passedValues.size(), 1);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) st.Text += " UNION ALL ";
    if (auto built = buildSingleSQL(level, dynamicValues, passedValues.empty() ? nullptr : &passedValues[i], types, st);
        !built)
      return Errorf("构建 SQL 失败：{}", built.error());
  }
  if (level.tailError) return Errorf("构建 SQL 失败：{}", *level.tailError);
  st.Text += passedValues.empty() ? level.tail : level.parentTail;
  return st;
}

Status Querier::executeCurrentLevel(const CompiledQuerierLevel& level, const Map& dynamicValues,
                                    const std::vector<Map>& passedValues, querierExecResult& out) const {
  // Values are bound as the columns they are compared with store them.
  const TableColumnTypes& types = level.types;
  // The SELECTs one statement takes: each binds as many variables as the
  // first.
  size_t batch = std::max<size_t>(passedValues.size(), 1);
  if (passedValues.size() > 1) {
    TRY_ASSIGN(QuerierStatement first, buildStatement(level, dynamicValues, {passedValues.front()}, &types));
    batch = std::clamp<size_t>(kVariablesPerStatement / std::max<size_t>(first.Args.size(), 1), 1, kSelectsPerStatement);
  }
  if (!db_) {
    TRY(buildStatement(level, dynamicValues, passedValues, nullptr));
    return Errorf("执行 SQL 失败：{}", "数据库连接未设置");
  }
  zedu::database::ResultSet all;
  const size_t n = passedValues.size();
  for (size_t from = 0; from == 0 || from < n; from += batch) {
    std::vector<Map> maps;
    if (n > 0) maps.assign(passedValues.begin() + static_cast<std::ptrdiff_t>(from),
                           passedValues.begin() + static_cast<std::ptrdiff_t>(std::min(n, from + batch)));
    TRY_ASSIGN(QuerierStatement st, buildStatement(level, dynamicValues, maps, &types));
    auto rs = db_->Query(st.Text, st.Args);
    if (!rs) return Errorf("执行 SQL 失败：{}", rs.error());
    if (from == 0) {
      all = std::move(*rs);
    } else {
      std::move(rs->rows.begin(), rs->rows.end(), std::back_inserter(all.rows));
    }
  }
  if (n > batch) {
    // The rows of several statements: ordered and limited as one would be.
    if (!orderBy_.empty()) {
      std::vector<std::pair<size_t, bool>> terms;  // column, descending
      for (size_t i = 0; i < orderBy_.size(); ++i) {
        const auto& o = orderBy_[i];
        const std::string alias = i < level.sortColumns.size() ? level.sortColumns[i].first : std::string();
        auto c = std::find(all.columns.begin(), all.columns.end(), alias);
        if (alias.empty() || c == all.columns.end())
          return Errorf("执行 SQL 失败：排序字段 {}.{} 不在查询的列中", o.Table, o.Field);
        terms.emplace_back(static_cast<size_t>(c - all.columns.begin()), level.sortColumns[i].second);
      }
      std::stable_sort(all.rows.begin(), all.rows.end(), [&](const auto& a, const auto& b) {
        for (const auto& [c, desc] : terms) {
          const int r = CompareStored(a[c], b[c]);
          if (r != 0) return desc ? r > 0 : r < 0;
        }
        return false;
      });
    }
    if (limit_ && *limit_ >= 0 && all.rows.size() > static_cast<size_t>(*limit_))
      all.rows.resize(static_cast<size_t>(*limit_));
  }
  // The hidden sort columns have done their work: rows carry the level's
  // own columns only.
  std::vector<bool> hidden(all.columns.size());
  for (size_t c = 0; c < all.columns.size(); ++c)
    hidden[c] = std::find(level.hiddenAliases.begin(), level.hiddenAliases.end(), all.columns[c]) !=
                level.hiddenAliases.end();
  out.data.reserve(all.rows.size());
  for (size_t r = 0; r < all.rows.size(); ++r) {
    auto& values = all.rows[r];
    auto row = Map::WithCapacity(all.columns.size());
    for (size_t c = 0; c < all.columns.size() && c < values.size(); ++c) {
      if (hidden[c]) continue;
      if (values[c].is_null()) {
        if (out.nullColumns.empty()) out.nullColumns.resize(all.rows.size());
        out.nullColumns[r].push_back(all.columns[c]);
      }
      row->insert_or_assign(all.columns[c], convertDBValue(level, std::move(values[c]), all.columns[c]));
    }
    out.data.push_back(std::move(row));
  }
  return platform::Ok();
}

Value Querier::convertDBValue(const CompiledQuerierLevel& level, Value v, std::string_view column) {
  if (!v.is_null()) return v;
  // The field whose DC name is the column's: a "PI_" column that is one of
  // the level's own fields is answered as that field, so its null takes
  // that field's type. Otherwise, for a "PI_" column, the first field named
  // as the column after the prefix.
  const auto none = level.aliasTypes.end();
  auto field = level.aliasTypes.find(column);
  if (field == none && StartsWith(column, kParentPrefix))
    field = level.aliasTypes.find(column.substr(kParentPrefix.size()));
  if (field == none) return v;
  switch (field->second) {
    case datacontract::FieldType_ID:
    case datacontract::FieldType_String: return Value(std::string());
    case datacontract::FieldType_Int:
    case datacontract::FieldType_Long: return Value(int64_t{0});
    case datacontract::FieldType_Float: return Value(0.0);
    case datacontract::FieldType_Bool: return Value(false);
    default: return v;
  }
}

namespace {

// The key tying a row to its parent: the link values, each with its kind
// and length.
std::string MergeKey(const Map& row, const std::vector<SelectFieldConfig>& parentFields, bool child) {
  std::string key;
  for (const auto& pf : parentFields) {
    const std::string name = child ? std::string(kParentPrefix) + pf.ResultsetFieldName : pf.ResultsetFieldName;
    auto it = row.find(name);
    AppendKeyPart(key, it == row.end() ? nullptr : &it->second);
  }
  return key;
}

}  // namespace

void Querier::mergeSubResultToCurrent(querierExecResult& parents, const std::vector<MapPtr>& childRows,
                                      const subQuerierConfig& sub) {
  if (childRows.empty()) return;
  const auto& pfs = sub.SubQuerier->parentFields_;
  std::map<std::string, std::vector<MapPtr>> groups;
  for (const auto& c : childRows) groups[MergeKey(*c, pfs, true)].push_back(c);
  for (size_t i = 0; i < parents.data.size(); ++i) {
    MapPtr& p = parents.data[i];
    auto list = platform::MakeRef<platform::List>();
    bool linked = true;
    for (const auto& pf : pfs) linked = linked && !LinkMissing(parents, i, pf.ResultsetFieldName);
    if (linked) {
      if (auto it = groups.find(MergeKey(*p, pfs, false)); it != groups.end())
        for (const auto& c : it->second) list->emplace_back(c);
    }
    p->insert_or_assign(sub.StructField, Value(std::move(list)));
  }
}

Status Querier::exportResultTreeToDataContract(const querierExecResult& res,
                                               const std::shared_ptr<datacontract::DataBoard>& board) const {
  std::vector<nullLink> nullLinks;
  Status st = exportCurrentLevelToDataContract(res, board, nullLinks);
  for (size_t i = 0; st && i < subQueriers_.size(); ++i) {
    const auto& s = subQueriers_[i];
    for (const auto& [name, sub] : res.subResults) {
      if (name != s.StructField) continue;
      st = s.SubQuerier->exportResultTreeToDataContract(*sub, board);
      break;
    }
  }
  for (const auto& l : nullLinks) l.row->insert_or_assign(l.name, l.answered);
  return st;
}

bool Querier::isProcessorFilledField(const std::string& name) const {
  // The field looked at in place: a run copies no handle of the contract,
  // which every run of the chart shares.
  const auto& node = outputParamDefinor_.node();
  if (!node) return false;
  auto it = node->children().find(name);
  if (it == node->children().end() || !it->second || it->second->type() != datacontract::NodeType::Field) return false;
  const datacontract::NodeItem& field = *it->second;
  return field.IsWrittenBy(executorID_) || datacontract::IsProcessorFilled(field.GetInputType());
}

Status Querier::exportCurrentLevelToDataContract(const querierExecResult& res,
                                                 const std::shared_ptr<datacontract::DataBoard>& board,
                                                 std::vector<nullLink>& nullLinks) const {
  const std::vector<MapPtr>& rows = res.data;
  if (!board) return Errorf("获取 DataProvider 失败：{}", "数据板为空");
  auto provider = board->GetDataProvider(outputParamDefinor_);
  if (!provider) return std::unexpected(provider.error());
  if (rows.empty()) return platform::Ok();
  // Every row of a level has the same columns: decide once which reach the
  // board.
  // A "PI_" column is a value passed down from the parent level, unless one
  // of this level's own fields is named so.
  std::vector<std::string> filled;
  for (const auto& [name, value] : *rows.front()) {
    if (StartsWith(name, kParentPrefix) && !findFieldByDC(name, nullptr)) continue;
    if (isProcessorFilledField(name)) filled.push_back(name);
  }
  // The columns the sub-queriers' rows are linked by.
  std::set<std::string> links;
  for (const auto& s : subQueriers_)
    for (const auto& pf : s.SubQuerier->parentFields_) links.insert(pf.ResultsetFieldName);
  // A top-level querier's rows all match no parent fields: one empty map.
  const MapPtr noParent = parentFields_.empty() ? platform::MakeRef<Map>() : nullptr;
  std::vector<datacontract::DataProvider::MatchedRow> filed;
  filed.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const MapPtr& row = rows[i];
    auto data = Map::WithCapacity(filled.size());
    for (const auto& name : filled) {  // in key order
      auto it = row->find(name);
      if (it == row->end() || it->second.is_list()) continue;
      if (links.contains(name) && LinkMissing(res, i, name)) {
        data->AppendInOrder(name, Value());
        nullLinks.push_back(nullLink{data, name, it->second});
        continue;
      }
      data->AppendInOrder(name, it->second);
    }
    MapPtr matched = noParent;
    if (!matched) {
      matched = Map::WithCapacity(parentFields_.size());
      for (const auto& pf : parentFields_) {
        auto it = row->find(std::string(kParentPrefix) + pf.ResultsetFieldName);
        if (it != row->end()) matched->insert_or_assign(pf.ResultsetFieldName, it->second);
      }
    }
    filed.push_back({std::move(data), std::move(matched)});
  }
  if (auto st = provider->AddRowsWithParentFieldMatched(filed); !st)
    return platform::Wrapf(st.error(), "导出 {} 结果到数据合约失败：{}", outputParamDefinor_.GetParamNamePath(),
                           st.error().message());
  return platform::Ok();
}

}  // namespace zedu::datacontractexecutors
