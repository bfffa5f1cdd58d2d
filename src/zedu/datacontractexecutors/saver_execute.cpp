// Running a saver tree for one run: each level reads its records, finds the
// rows that already exist with a SELECT, updates those by their ids with a
// batch UPDATE joined against the records' values and inserts the others
// with a batch INSERT (both reading columns back with RETURNING), each
// statement taking a slice of at most kRecordsPerStatement records, then
// hands every sub-saver the child records with the values passed down from
// their parent rows. The UPDATE finds each row by its key, so an update
// costs about what an insert does; how fast the SELECT finds the rows
// depends on an index on the match columns (the id column has one).
//
// Matching: a record and a table row match when their match keys are equal:
// the values of the WHERE's columns in column order, each with its length
// before it (so that no two lists of values share a key), numbers compared
// by value. A record's values are first put into the form their columns
// store them in, so that a record matches the row it wrote. Returned rows
// are paired with the records by the match columns they return.
//
// Table and column names are written between double quotes (a column may be
// named like a keyword) after they pass the identifier rule; values are
// parameters.
//
// A run is one write transaction (RunAsOneWrite): its match reads, updates,
// inserts and every sub-saver's, all committed together or, on any failure,
// none of them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <unordered_map>

#include "datacontract/data_provider.h"
#include "platform/gofmt.h"
#include "zedu/datacontractexecutors/helpers.h"
#include "zedu/datacontractexecutors/saver.h"
#include "zedu/datacontractexecutors/stored_form.h"

namespace zedu::datacontractexecutors {

using platform::Errorf;
using platform::Map;
using platform::MapPtr;
using platform::Result;
using platform::Status;
using platform::Value;
using zedu::database::Src_Constant;
using zedu::database::Src_DC;
using zedu::database::Src_None;
using zedu::database::Src_Parent;

namespace {

// A matched row is updated by the table's key column.
constexpr std::string_view kRowID = zedu::database::kRowKeyColumn;
// The name under which an UPDATE joins its rows of values. A table name
// cannot hold a blank, so it never names the table being updated.
constexpr std::string_view kUpdateRows = "saved rows";

// How many records one match SELECT, batch UPDATE or batch INSERT takes at
// most. SQLite nests the records' OR-ed match conditions one level each and
// refuses expressions deeper than 1000, and it binds at most 32766
// variables per statement (kVariablesPerStatement keeps below): more
// records go in several statements of the same write.
constexpr size_t kRecordsPerStatement = 200;
constexpr size_t kVariablesPerStatement = 30000;

std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A record as map[k:v ...].
std::string recordText(const Map& m) { return platform::GoV(Value(platform::MakeRef<Map>(m))); }

// The records of a list value (a list of maps or board rows); nullopt when
// the value is not a list.
std::optional<std::vector<Map>> asRecordList(const Value& v) {
  std::vector<Map> out;
  if (v.is_list()) {
    for (const auto& e : *v.as_list())
      if (e.is_map() && e.as_map()) out.push_back(*e.as_map());
    return out;
  }
  if (v.is_rows()) {
    for (const auto& r : *v.as_rows())
      if (r) out.push_back(*r);
    return out;
  }
  return std::nullopt;
}

size_t listSize(const Value& v) {
  if (v.is_list()) return v.as_list()->size();
  if (v.is_rows()) return v.as_rows()->size();
  return 0;
}

// Whether `d` is a whole number an int64 holds: SQLite stores such a double
// in an integer column as that integer (2^63 is the first magnitude beyond).
bool wholeInt64(double d) {
  return std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

}  // namespace

std::string matchKeyText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString: return v.as_string();
    case Value::Kind::kInt: return std::to_string(v.as_int());
    case Value::Kind::kUint: return std::to_string(v.as_uint());
    case Value::Kind::kBool: return v.as_bool() ? "true" : "false";
    case Value::Kind::kDouble: {
      // JSON numbers arrive as doubles and stored integers come back as
      // integers: a whole double prints like the integer it equals, as an
      // integer column stores it (stored_form.h).
      const double d = v.as_double();
      if (wholeInt64(d)) return std::to_string(static_cast<int64_t>(d));
      return platform::GoFloat(d);
    }
    default: return platform::GoV(v);
  }
}

namespace {

// Appends one value's part of a match key: its text with the text's length
// before it, so that no two lists of values give one key; a null as "N", an
// absent value as "-", which no such part starts with.
void appendKeyPart(std::string& key, const Value& v) {
  if (v.is_null()) {
    key += 'N';
    return;
  }
  const std::string text = matchKeyText(v);
  key += std::to_string(text.size());
  key += ':';
  key += text;
}

}  // namespace

void Saver::debug(const std::string& line) const {
  if (!isDebug_ || QuietDebug::Active()) return;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// --- Matching ---

std::map<std::string, std::string> Saver::buildDynamicKeyMap() const {
  std::map<std::string, std::string> out;
  if (!whereBuilder_) return out;
  forEachWhereCondition(*whereBuilder_, [&](const condition::QueryCondition& c) {
    if (const auto* d = c.As<condition::FieldToDynamicValueCondition>()) out[d->Field] = d->DynamicKey;
  });
  return out;
}

std::set<std::string> Saver::narrowableKeys(const Map& all, const std::vector<Map>& records) const {
  // Keys compared with their own column, and keys also compared elsewhere.
  std::set<std::string> out, elsewhere;
  if (!whereBuilder_) return out;
  const auto byColumn = buildDynamicKeyMap();
  forEachWhereCondition(*whereBuilder_, [&](const condition::QueryCondition& c) {
    const auto* d = c.As<condition::FieldToDynamicValueCondition>();
    if (!d) return;
    auto it = byColumn.find(d->Field);
    ((it != byColumn.end() && it->second == d->DynamicKey) ? out : elsewhere).insert(d->DynamicKey);
  });
  for (const auto& k : elsewhere) out.erase(k);
  // The records must hold exactly the level's values of the key.
  std::erase_if(out, [&](const std::string& key) {
    std::set<std::string> level, own;
    if (auto it = all.find(key); it != all.end()) {
      if (const platform::List* l = it->second.if_list()) {
        for (const auto& v : *l) level.insert(matchKeyText(v));
      } else {
        level.insert(matchKeyText(it->second));
      }
    }
    for (const auto& r : records)
      if (auto it = r.find(key); it != r.end() && !it->second.is_null()) own.insert(matchKeyText(it->second));
    return level != own;
  });
  return out;
}

Map Saver::sliceDynamicValues(const Map& all, const std::vector<Map>& slice, const std::set<std::string>& keys) {
  Map out = all;
  for (const auto& key : keys) {
    platform::List values;
    for (const auto& r : slice)
      if (auto it = r.find(key); it != r.end() && !it->second.is_null()) values.push_back(it->second);
    if (values.size() == 1) out.insert_or_assign(key, std::move(values.front()));
    else if (values.size() > 1) out.insert_or_assign(key, Value(platform::MakeRef<platform::List>(std::move(values))));
  }
  return out;
}

std::optional<Value> Saver::lookupMatchValue(const Map& record, const std::string& column,
                                             const matchShape& shape) const {
  if (auto dk = shape.dynamicKeys.find(column); dk != shape.dynamicKeys.end()) {
    if (auto it = record.find(dk->second); it != record.end()) return it->second;
  }
  const SaverFieldConfig* f = fieldByColumn(column);
  const std::string& key = f && !f->ResultsetFieldName.empty() ? f->ResultsetFieldName : column;
  if (auto it = record.find(key); it != record.end()) return it->second;
  // A column the record says nothing of holds the WHERE's constant.
  if (auto c = shape.constants.find(column); c != shape.constants.end()) return c->second;
  return std::nullopt;
}

ColumnTypes Saver::columnTypes() const {
  if (!db_) return {};
  return db_->ColumnTypes(primaryTable_);
}

platform::Result<Saver::matchShape> Saver::matchShapeNow() const {
  matchShape shape{getWhereFields(), buildDynamicKeyMap(), {}, columnTypes(), {}};
  shape.whereTypes.emplace(primaryTable_, shape.types);
  if (whereBuilder_) {
    // Only top-level conditions, which every row the WHERE finds meets.
    for (const auto& c : whereBuilder_->GetConditions()) {
      const auto* v = c.As<condition::FieldToValueCondition>();
      if (!v || shape.constants.contains(v->Field)) continue;
      // "IS NULL": every row the WHERE finds holds NULL there.
      if (v->TestsForNull() && condition::normalizeOperator(v->Operator) == "IS") {
        shape.constants.emplace(v->Field, Value());
        continue;
      }
      if (condition::normalizeOperator(v->Operator) != "=" || v->Value.is_list() || v->Value.is_map() ||
          v->Value.is_rows() || v->Value.is_null())
        continue;
      Value value = v->Value;
      if (auto t = shape.types.find(v->Field); t != shape.types.end()) TRY(toStoredForm(value, t->second, v->Field));
      shape.constants.emplace(v->Field, std::move(value));
    }
  }
  return shape;
}

std::string Saver::matchKey(const Map& record, const matchShape& shape) const {
  std::string key;
  for (const auto& c : shape.columns) {
    if (auto v = lookupMatchValue(record, c, shape)) appendKeyPart(key, *v);
    else key += '-';
  }
  if (isDebug_)
    debugf("[DEBUG] buildMatchKey: record={}, whereFields=[{}], key='{}'", recordText(record),
           joinStrings(shape.columns, " "), key);
  return key;
}

std::string Saver::recordMatchKey(const Map& row, const matchShape& shape) const {
  std::string key;
  for (const auto& c : shape.columns) {
    auto it = row.find(c);
    if (it == row.end()) {
      const SaverFieldConfig* f = fieldByColumn(c);
      if (f && !f->ResultsetFieldName.empty()) it = row.find(f->ResultsetFieldName);
    }
    if (it != row.end()) appendKeyPart(key, it->second);
    else key += '-';
  }
  return key;
}

Status Saver::prepareRecords(std::vector<Map>& records, const matchShape& shape) const {
  // The record keys whose values go into a column, with the column.
  std::vector<std::pair<const std::string*, const std::string*>> written;
  for (const auto& f : fields_)
    if (!f.DBFieldName.empty() && !f.ResultsetFieldName.empty() &&
        (f.UseType.Source == Src_DC || f.UseType.Source == Src_Parent))
      written.emplace_back(&f.ResultsetFieldName, &f.DBFieldName);
  for (const auto& [column, key] : shape.dynamicKeys) written.emplace_back(&key, &column);
  for (size_t i = 0; i < records.size(); ++i) {
    Map& r = records[i];
    for (const auto& [key, column] : written) {
      auto t = shape.types.find(*column);
      if (t == shape.types.end()) continue;
      auto it = r.find(*key);
      if (it == r.end()) continue;
      if (auto st = toStoredForm(it->second, t->second, *column); !st) return Errorf("记录{}：{}", i, st.error().message());
    }
    for (const auto& c : shape.columns) {
      auto v = lookupMatchValue(r, c, shape);
      if (!v || !v->is_null()) continue;
      // A column the WHERE tests IS NULL is matched by its NULL.
      if (auto k = shape.constants.find(c); k != shape.constants.end() && k->second.is_null()) continue;
      return Errorf("记录{}的匹配字段 '{}' 为 null，null 与任何值都不相等，无法确定这条记录的行", i, c);
    }
  }
  return platform::Ok();
}

platform::Result<Map> Saver::prepareDynamicValues(const Map& dynamicValues, const matchShape& shape) const {
  Map out = dynamicValues;
  for (const auto& [column, key] : shape.dynamicKeys) {
    auto t = shape.types.find(column);
    auto it = out.find(key);
    if (t == shape.types.end() || it == out.end()) continue;
    if (const platform::List* l = it->second.if_list()) {
      // A new list: the board's own stays as it was.
      platform::List values = *l;
      for (auto& v : values) TRY(toStoredForm(v, t->second, column));
      it->second = Value(platform::MakeRef<platform::List>(std::move(values)));
    } else {
      TRY(toStoredForm(it->second, t->second, column));
    }
  }
  return out;
}

// --- Statements ---

Status Saver::checkNames() const {
  TRY(validateIdentifier(primaryTable_, "主表名"));
  if (!db_->HasTable(primaryTable_)) return Errorf("表 {} 不在表模型中，拒绝写入", platform::Quote(primaryTable_));
  for (const auto& f : fields_)
    if (!f.DBFieldName.empty()) TRY(validateDBField(f.DBFieldName));
  for (const auto& c : getWhereFields()) TRY(validateDBField(c));
  return platform::Ok();
}

bool Saver::updateWrites(const SaverFieldConfig& f) const {
  // A value passed down from the parent row is written on update as on
  // insert: a row matched by its own columns follows its new parent row.
  // An ID column keeps the key and the references it was inserted with.
  return !f.DBFieldName.empty() &&
         ((f.UseType.Source == Src_DC && f.ValueType != datacontract::FieldType_ID) ||
          f.UseType.Source == Src_Parent) &&
         fieldByColumn(f.DBFieldName) == &f;
}

Result<std::string> Saver::getReturningClause() const {
  std::vector<std::string> cols;
  auto add = [&](const std::string& c) {
    if (std::find(cols.begin(), cols.end(), c) == cols.end()) cols.push_back(c);
  };
  for (const auto& f : fields_)
    if (!f.DBFieldName.empty() && f.UseType.IsReturning) add(f.DBFieldName);
  for (const auto& c : getWhereFields()) add(c);
  // A column written on insert and left alone by an update (every ID
  // column) is answered as the row holds it, not as the record sent it: an
  // updated row keeps its own.
  for (const auto& f : fields_)
    if (!f.DBFieldName.empty() && !f.ResultsetFieldName.empty() && f.UseType.Source != Src_None && !updateWrites(f))
      add(f.DBFieldName);
  // What a sub-saver is passed is read back from the row written: a record
  // that updated a row matched by other columns leaves that row's own value
  // there (an id column is never updated), and its children belong to it.
  for (const auto& s : subSavers_)
    for (const auto& pf : s.SubSaver->parentFields_) {
      auto f = std::find_if(fields_.begin(), fields_.end(), [&](const SaverFieldConfig& f) {
        return f.ResultsetFieldName == pf.ParentStructField && !f.DBFieldName.empty();
      });
      if (f != fields_.end()) add(f->DBFieldName);
    }
  if (cols.empty()) return std::string();
  for (auto& c : cols) c = sqlName(c);
  return " RETURNING " + joinStrings(cols, ", ");
}

Result<SaverStatement> Saver::buildMatchQuery(const std::vector<Map>& records, const Map& dynamicValues) const {
  TRY_ASSIGN(const matchShape shape, matchShapeNow());
  return buildMatchQuery(records, dynamicValues, shape);
}

Result<SaverStatement> Saver::buildMatchQuery(const std::vector<Map>& records, const Map& dynamicValues,
                                              const matchShape& shape) const {
  TRY(checkNames());
  SaverStatement st;
  std::vector<std::string> parts;
  if (whereBuilder_ && whereBuilder_->LazyConditionCount() > 0) {
    TRY_ASSIGN(auto cs, whereBuilder_->BuildConditionSQL(primaryTable_, dynamicValues, nullptr, &shape.whereTypes));
    if (!cs.Text.empty()) {
      parts.push_back("(" + cs.Text + ")");
      st.Args = std::move(cs.Params);
    }
  }
  if (!records.empty()) {
    const auto& columns = shape.columns;
    std::vector<std::string> items;
    // A null to match (where the WHERE tests IS NULL) is found with IS NULL.
    if (columns.size() == 1) {
      // One match column: the records' values as one IN list, in which
      // SQLite looks each row up rather than trying every record's term.
      const std::string column = sqlName(columns.front());
      bool null = false;
      for (const auto& r : records)
        if (auto v = lookupMatchValue(r, columns.front(), shape)) {
          if (v->is_null()) {
            null = true;
            continue;
          }
          items.push_back("?");
          st.Args.push_back(*v);
        }
      std::vector<std::string> any;
      if (!items.empty()) any.push_back(column + " IN (" + joinStrings(items, ", ") + ")");
      if (null) any.push_back(column + " IS NULL");
      if (!any.empty()) parts.push_back("(" + joinStrings(any, " OR ") + ")");
    } else {
      for (const auto& r : records) {
        std::vector<std::string> terms;
        for (const auto& c : columns)
          if (auto v = lookupMatchValue(r, c, shape)) {
            if (v->is_null()) {
              terms.push_back(sqlName(c) + " IS NULL");
              continue;
            }
            terms.push_back(sqlName(c) + " = ?");
            st.Args.push_back(*v);
          }
        if (!terms.empty()) items.push_back("(" + joinStrings(terms, " AND ") + ")");
      }
      if (!items.empty()) parts.push_back("(" + joinStrings(items, " OR ") + ")");
    }
  }
  if (parts.empty()) return Errorf("未设置 WHERE 条件");
  // What the split needs of an existing row: its match columns, which make
  // its key, and last its id, by which it is updated.
  std::vector<std::string> select = shape.columns;
  select.push_back(std::string(kRowID));
  for (auto& c : select) c = sqlName(c);
  st.Text = fmt::format("SELECT {} FROM {} WHERE {}", joinStrings(select, ", "), sqlName(primaryTable_),
                        joinStrings(parts, " AND "));
  return st;
}

Result<std::vector<SaverStatement>> Saver::buildUpdateSQL(const std::vector<Map>& records,
                                                          const std::vector<std::vector<Value>>& ids) const {
  if (records.empty()) return Errorf("记录列表为空");
  if (ids.size() != records.size()) return Errorf("待更新记录与现有行的组数不一致");
  TRY(checkNames());
  std::vector<const SaverFieldConfig*> updates;
  for (const auto& f : fields_)
    if (updateWrites(f)) updates.push_back(&f);
  if (updates.empty()) return Errorf("没有可用于更新的字段");
  debugf("[DEBUG] buildBatchUpdateSQL 处理 {} 条记录", records.size());
  if (isDebug_) {
    std::vector<std::string> names;
    for (const auto* f : updates) names.push_back(f->DBFieldName);
    debugf("[DEBUG] UpdateFields: [{}]", joinStrings(names, " "));
  }
  // The records by the columns whose stored value they keep (a parent that
  // passed nothing down leaves the row's value), in record order.
  std::map<std::vector<bool>, std::vector<size_t>> shapes;
  for (size_t i = 0; i < records.size(); ++i) {
    std::vector<bool> kept(updates.size());
    for (size_t c = 0; c < updates.size(); ++c) {
      const SaverFieldConfig& f = *updates[c];
      auto it = records[i].find(f.ResultsetFieldName);
      if (it != records[i].end()) {
        debugf("[DEBUG] 记录{}: 字段{}更新为{}", i, f.DBFieldName, platform::GoV(it->second));
      } else if (f.UseType.Source == Src_Parent) {
        kept[c] = true;
      } else {
        return Errorf("记录{}缺少字段'{}'", i, f.ResultsetFieldName);
      }
    }
    shapes[kept].push_back(i);
  }
  TRY_ASSIGN(std::string returning, getReturningClause());
  const std::string table = sqlName(primaryTable_);
  const std::string rowsName = sqlName(kUpdateRows);
  std::vector<SaverStatement> out;
  for (const auto& [kept, members] : shapes) {
    // The rows' own columns: the table row's id, then each written value.
    std::string columns = sqlName("k"), set, row = "(?";
    size_t perRow = 1;
    for (size_t c = 0; c < updates.size(); ++c) {
      const std::string column = sqlName(updates[c]->DBFieldName);
      set += (c ? ", " : "") + column + " = ";
      if (kept[c]) {
        set += table + "." + column;
        continue;
      }
      const std::string value = sqlName(fmt::format("v{}", c));
      columns += ", " + value;
      set += rowsName + "." + value;
      row += ", ?";
      ++perRow;
    }
    row += ")";
    const size_t slice = std::clamp<size_t>(kVariablesPerStatement / perRow, 1, kRecordsPerStatement);
    // One VALUES row per table row: a record matched several rows by its key.
    std::vector<std::pair<size_t, const Value*>> targets;
    for (size_t i : members)
      for (const Value& id : ids[i]) targets.emplace_back(i, &id);
    for (size_t from = 0; from < targets.size(); from += slice) {
      const size_t n = std::min(slice, targets.size() - from);
      SaverStatement& st = out.emplace_back();
      std::vector<std::string> values(n, row);
      st.Text = fmt::format("WITH {}({}) AS (VALUES {}) UPDATE {} SET {} FROM {} WHERE {}.{} = {}.{}{}", rowsName,
                            columns, joinStrings(values, ", "), table, set, rowsName, table, sqlName(kRowID), rowsName,
                            sqlName("k"), returning);
      for (size_t t = from; t < from + n; ++t) {
        const auto& [i, id] = targets[t];
        st.Args.push_back(*id);
        for (size_t c = 0; c < updates.size(); ++c)
          if (!kept[c]) st.Args.push_back(records[i].at(updates[c]->ResultsetFieldName));
      }
      if (isDebug_) debug("[DEBUG] 最终 SQL: " + st.Text);
      if (isDebug_) debug("[DEBUG] 参数列表：" + platform::GoV(Value(platform::MakeRef<platform::List>(st.Args))));
    }
  }
  return out;
}

Result<SaverStatement> Saver::buildBatchInsertSQLWithReturning(const std::vector<Map>& records) const {
  if (records.empty()) return Errorf("数据列表不能为空");
  TRY(checkNames());
  std::vector<const SaverFieldConfig*> inserts;
  for (const auto& f : fields_)
    if (!f.DBFieldName.empty() && f.UseType.Source != Src_None && fieldByColumn(f.DBFieldName) == &f)
      inserts.push_back(&f);
  if (inserts.empty()) return Errorf("没有可插入的字段");
  SaverStatement st;
  std::vector<std::string> cols, rows;
  for (const auto* f : inserts) cols.push_back(sqlName(f->DBFieldName));
  std::string row = "(";
  for (size_t i = 0; i < inserts.size(); ++i) row += i ? ", ?" : "?";
  row += ")";
  // The default values as their columns store them.
  const auto types = columnTypes();
  std::vector<std::optional<Value>> defaults;
  for (const auto* f : inserts) {
    std::optional<Value>& d = defaults.emplace_back(f->DefaultValue);
    if (auto t = types.find(f->DBFieldName); d && t != types.end()) TRY(toStoredForm(*d, t->second, f->DBFieldName));
  }
  for (const auto& r : records) {
    for (size_t i = 0; i < inserts.size(); ++i) {
      const SaverFieldConfig* f = inserts[i];
      if (f->UseType.Source == Src_Constant) {
        if (!defaults[i]) return Errorf("必需字段 '{}' 没有提供值且无默认值", f->ResultsetFieldName);
        st.Args.push_back(*defaults[i]);
        continue;
      }
      if (f->ResultsetFieldName.empty()) return Errorf("字段 '{}' 没有提供查找标签", f->DBFieldName);
      if (auto it = r.find(f->ResultsetFieldName); it != r.end()) st.Args.push_back(it->second);
      else if (defaults[i]) st.Args.push_back(*defaults[i]);
      else return Errorf("字段 '{}' 没有提供值", f->ResultsetFieldName);
    }
    rows.push_back(row);
  }
  TRY_ASSIGN(std::string returning, getReturningClause());
  st.Text = fmt::format("INSERT INTO {} ({}) VALUES {}{}", sqlName(primaryTable_), joinStrings(cols, ", "),
                        joinStrings(rows, ", "), returning);
  return st;
}

std::vector<saverResult> Saver::processReturningResults(const zedu::database::ResultSet& rs,
                                                        std::span<const Map> records, const matchShape& shape) const {
  std::vector<saverResult> out;
  out.reserve(rs.rows.size());
  if (isDebug_) {
    debugf("[DEBUG] processReturningResults 开始处理，原始记录数：{}", records.size());
    debugf("[DEBUG] 返回字段：[{}]", joinStrings(rs.columns, " "));
  }
  std::vector<const SaverFieldConfig*> byColumn;
  for (const auto& c : rs.columns) byColumn.push_back(fieldByColumn(c));
  for (const auto& values : rs.rows) {
    Map raw;
    auto rec = platform::MakeRef<Map>();
    for (size_t i = 0; i < rs.columns.size() && i < values.size(); ++i) {
      raw.insert_or_assign(rs.columns[i], values[i]);
      const SaverFieldConfig* f = byColumn[i];
      if (f && !f->ResultsetFieldName.empty()) {
        rec->insert_or_assign(f->ResultsetFieldName, values[i]);
        if (isDebug_)
          debugf("[DEBUG] 建立字段映射：{} -> {} = {}", rs.columns[i], f->ResultsetFieldName,
                 platform::GoV(values[i]));
      }
    }
    if (isDebug_) debug("[DEBUG] 扫描到记录：" + recordText(*rec));
    out.push_back(saverResult{rec, recordMatchKey(raw, shape)});
  }
  debugf("[DEBUG] processReturningResults 完成，处理了 {} 条记录", out.size());
  // The dynamic keys of the WHERE go back into each result from the record
  // with the same match key (by position only when none has it).
  if (!shape.dynamicKeys.empty() && !records.empty()) {
    std::unordered_map<std::string, size_t> byKey;
    for (size_t i = 0; i < records.size(); ++i) byKey.emplace(matchKey(records[i], shape), i);
    for (size_t i = 0; i < out.size(); ++i) {
      auto it = byKey.find(out[i].key);
      const Map& source = it != byKey.end() ? records[it->second] : records[std::min(i, records.size() - 1)];
      for (const auto& [column, key] : shape.dynamicKeys)
        if (auto v = source.find(key); v != source.end()) out[i].rec->insert_or_assign(key, v->second);
    }
  }
  return out;
}

namespace {

// Calls `each` with the records in slices of at most kRecordsPerStatement,
// fewer when each record may bind `perRecord` variables; the first failure
// ends it.
Status forEachSlice(const std::vector<Map>& records, size_t perRecord,
                    const std::function<Status(const std::vector<Map>&)>& each) {
  const size_t slice = std::clamp<size_t>(kVariablesPerStatement / std::max<size_t>(perRecord, 1), 1, kRecordsPerStatement);
  if (records.size() <= slice) return each(records);
  for (size_t from = 0; from < records.size(); from += slice) {
    const auto first = records.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last = records.begin() + static_cast<std::ptrdiff_t>(std::min(records.size(), from + slice));
    TRY(each(std::vector<Map>(first, last)));
  }
  return platform::Ok();
}

}  // namespace

Result<std::vector<MapPtr>> Saver::executeWithConflictMode(std::vector<Map> records,
                                                           const Map& dynamicValues) const {
  if (!db_) return Errorf("保存器未连接数据库");
  TRY(checkNames());
  debugf("[DEBUG] executeWithConflictMode 开始处理 {} 条记录", records.size());
  TRY_ASSIGN(const matchShape shape, matchShapeNow());
  // The most variables one record binds: its match columns in the match
  // SELECT, a value for every written field in the INSERT.
  const size_t perRecord = std::max(fields_.size(), shape.columns.size());
  TRY(prepareRecords(records, shape));
  std::vector<Map> toUpdate, toInsert;
  // The ids of the rows each record to update matched.
  std::vector<std::vector<Value>> updateIDs;
  // The keys under which several records were merged into one statement
  // row, with that row: what the table holds for each of those records.
  std::unordered_map<std::string, Map> mergedRows;
  if (!whereBuilder_ || whereBuilder_->LazyConditionCount() == 0) {
    toInsert = records;
  } else {
    std::vector<Map> merged;
    std::unordered_map<std::string, size_t> index;
    for (const auto& r : records) {
      const std::string key = matchKey(r, shape);
      auto [it, fresh] = index.emplace(key, merged.size());
      if (fresh) {
        merged.push_back(r);
        continue;
      }
      Map& kept = merged[it->second];
      mergedRows.emplace(key, Map());
      for (const auto& [k, v] : r) {
        bool isSub = false;
        for (const auto& s : subSavers_) isSub = isSub || s.StructField == k;
        auto old = kept.find(k);
        if (isSub && old != kept.end()) {
          auto keptList = asRecordList(old->second);
          auto laterList = asRecordList(v);
          if (keptList && laterList) {
            auto joined = platform::MakeRef<platform::List>();
            for (auto& m : *keptList) joined->push_back(Value(platform::MakeRef<Map>(std::move(m))));
            for (auto& m : *laterList) joined->push_back(Value(platform::MakeRef<Map>(std::move(m))));
            old->second = Value(joined);
            continue;
          }
          if (keptList) continue;
        }
        kept.insert_or_assign(k, v);
      }
    }
    // The WHERE with the level's values is built once, for the failures it
    // reports; each slice's SELECT then narrows the keys it can.
    TRY_ASSIGN(const Map levelValues, prepareDynamicValues(dynamicValues, shape));
    const std::set<std::string> narrow = narrowableKeys(levelValues, merged);
    if (!narrow.empty()) TRY(whereBuilder_->BuildConditionSQL(primaryTable_, levelValues, nullptr, &shape.whereTypes));
    // The existing rows' ids by match key.
    std::unordered_map<std::string, std::vector<Value>> existing;
    TRY(forEachSlice(merged, perRecord, [&](const std::vector<Map>& slice) -> Status {
      TRY_ASSIGN(auto query,
                 buildMatchQuery(slice, narrow.empty() ? levelValues : sliceDynamicValues(levelValues, slice, narrow),
                                 shape));
      auto rs = db_->Query(query.Text, query.Args);
      if (!rs) return Errorf("查询现有记录失败：{}", rs.error().message());
      // The row's key from its match columns (selected in shape order) and
      // its id (the last column).
      bool shaped = rs->columns.size() == shape.columns.size() + 1 && rs->columns.back() == kRowID;
      for (size_t c = 0; shaped && c < shape.columns.size(); ++c) shaped = rs->columns[c] == shape.columns[c];
      if (!shaped) return Errorf("查询现有记录失败：{}", "返回的列与匹配列不符");
      for (const auto& values : rs->rows) {
        if (values.size() != rs->columns.size()) return Errorf("查询现有记录失败：{}", "返回的列数不符");
        std::string key;
        for (size_t c = 0; c < shape.columns.size(); ++c) appendKeyPart(key, values[c]);
        std::vector<Value>& ids = existing[key];
        // A row that matched records of two slices is counted once.
        if (std::find(ids.begin(), ids.end(), values.back()) == ids.end()) ids.push_back(values.back());
      }
      return platform::Ok();
    }));
    for (auto& [key, row] : mergedRows) row = merged[index.at(key)];
    for (auto& m : merged) {
      auto found = existing.find(matchKey(m, shape));
      if (found == existing.end()) {
        toInsert.push_back(std::move(m));
        continue;
      }
      toUpdate.push_back(std::move(m));
      updateIDs.push_back(std::move(found->second));
    }
  }
  debugf("[DEBUG] 分离结果 - 冲突记录：{} 条，插入记录：{} 条", toUpdate.size(), toInsert.size());

  std::vector<saverResult> results;
  if (!toUpdate.empty()) {
    if (isDebug_) debug("[DEBUG] 处理冲突记录...");
    // The rows each record matched, by their ids.
    auto statements = buildUpdateSQL(toUpdate, updateIDs);
    if (!statements) return Errorf("更新记录失败：{}", statements.error().message());
    zedu::database::ResultSet returned;
    for (const SaverStatement& st : *statements) {
      if (isDebug_) debug("执行更新 SQL: " + st.Text);
      auto rs = db_->Query(st.Text, st.Args);
      if (!rs) return Errorf("更新记录失败：执行批量更新失败：{}", rs.error().message());
      if (returned.columns.empty()) returned.columns = std::move(rs->columns);
      std::move(rs->rows.begin(), rs->rows.end(), std::back_inserter(returned.rows));
    }
    results = processReturningResults(returned, toUpdate, shape);
    debugf("[DEBUG] 更新记录完成，新增 {} 条记录", results.size());
  }
  if (!toInsert.empty()) {
    if (isDebug_) debug("[DEBUG] 处理插入记录...");
    debugf("[DEBUG] executeInsertRecords 处理 {} 条记录", toInsert.size());
    TRY(forEachSlice(toInsert, perRecord, [&](const std::vector<Map>& slice) -> Status {
      auto st = buildBatchInsertSQLWithReturning(slice);
      if (!st) return Errorf("插入记录失败：{}", st.error().message());
      if (isDebug_) {
        debug("[DEBUG] 构建的 SQL: " + st->Text);
        debug("[DEBUG] SQL 参数：" + platform::GoV(Value(platform::MakeRef<platform::List>(st->Args))));
      }
      if (isDebug_) debug("执行插入 SQL: " + st->Text);
      auto rs = db_->Query(st->Text, st->Args);
      if (!rs) return Errorf("插入记录失败：执行批量插入失败：{}", rs.error().message());
      const std::vector<saverResult> res = processReturningResults(*rs, slice, shape);
      if (isDebug_) {
        debugf("[DEBUG] executeInsertRecords 完成，返回 {} 条记录", res.size());
        for (size_t i = 0; i < res.size(); ++i) debugf("  返回记录{}: {}", i, recordText(*res[i].rec));
      }
      debugf("[DEBUG] 插入记录完成，新增 {} 条记录", res.size());
      results.insert(results.end(), res.begin(), res.end());
      return platform::Ok();
    }));
  }
  debugf("[DEBUG] 执行阶段完成，总结果记录数：{}", results.size());
  if (isDebug_) {
    debug("[DEBUG] 执行结果详情:");
    for (size_t i = 0; i < results.size(); ++i) debugf("  结果记录{}: {}", i, recordText(*results[i].rec));
    debug("[DEBUG] 开始重排序...");
    debugf("[DEBUG] reorderResults 开始处理，原始记录数：{}, 结果记录数：{}", records.size(), results.size());
    for (const auto& r : results) debugf("[DEBUG] 分组结果：matchKey='{}', 内容={}", r.key, recordText(*r.rec));
  }

  // Back into input order: each input record takes the next unused result
  // of its key (the last one once they are used up) laid over a copy of it.
  std::unordered_map<std::string, std::vector<MapPtr>> grouped;
  for (const auto& r : results) grouped[r.key].push_back(r.rec);
  std::unordered_map<std::string, size_t> used;
  if (isDebug_) {
    debug("[DEBUG] 分组后的 groupedResults:");
    for (const auto& [key, list] : grouped) {
      debugf("  Key '{}' 对应 {} 条记录", key, list.size());
      for (size_t i = 0; i < list.size(); ++i) debugf("    记录{}: {}", i, recordText(*list[i]));
    }
    debug("[DEBUG] 开始重排序:");
  }
  std::vector<MapPtr> out;
  out.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const Map& r = records[i];
    const std::string key = matchKey(r, shape);
    debugf("  处理原始记录{}: matchKey='{}'", i, key);
    auto g = grouped.find(key);
    auto row = platform::MakeRef<Map>(r);
    if (auto m = mergedRows.find(key); m != mergedRows.end()) {
      // A record merged with others states the values written for all of
      // them; its own child rows stay its own.
      for (const auto& [k, v] : m->second) {
        bool isSub = false;
        for (const auto& sub : subSavers_) isSub = isSub || sub.StructField == k;
        if (!isSub) row->insert_or_assign(k, v);
      }
    }
    if (g != grouped.end() && !g->second.empty()) {
      size_t& n = used[key];
      const bool fresh = n < g->second.size();
      const MapPtr& res = fresh ? g->second[n] : g->second.back();
      if (fresh) ++n;
      for (const auto& [k, v] : *res) row->insert_or_assign(k, v);
      if (isDebug_) {
        if (fresh) debugf("    使用第{}条 DB 结果并合并：{}", n, recordText(*row));
        else debug("    DB 结果已用完，循环使用最后一条并合并：" + recordText(*row));
      }
    } else if (isDebug_) {
      debug("    未找到匹配结果，使用原始记录：" + recordText(*row));
    }
    out.push_back(std::move(row));
  }
  if (isDebug_) {
    debugf("[DEBUG] 重排序完成，最终结果记录数：{}", out.size());
    for (size_t i = 0; i < out.size(); ++i) debugf("  最终记录{}: {}", i, recordText(*out[i]));
  }
  debugf("[DEBUG] executeWithConflictMode 完成，最终返回 {} 条记录", out.size());
  return out;
}

// --- Reading the board ---

Map Saver::buildRecord(const Map& row) const {
  Map rec;
  for (const auto& p : paramDefinor_.GetParams()) {
    if (!readsAtRun(*p, executorID_)) continue;
    const std::string& name = p->GetName();
    auto it = row.find(name);
    if (it != row.end() && !it->second.is_null()) {
      rec.insert_or_assign(name, it->second);
    } else if (const SaverFieldConfig* f = fieldByDC(name); f && f->DefaultValue) {
      rec.insert_or_assign(name, *f->DefaultValue);
    } else if (it != row.end()) {
      // A null sent for a field without a default is written as NULL.
      rec.insert_or_assign(name, it->second);
    }
  }
  return rec;
}

std::vector<Map> Saver::readRecords(const datacontract::ParamDefinor& pd,
                                    const std::shared_ptr<datacontract::DataBoard>& board, const MapPtr& parentRow,
                                    Status* failure) const {
  std::vector<Map> out;
  // The first row without any value, by its position among the rows. Such
  // a row is left out when every row is; beside rows with values it would
  // leave its answer slot to another's record, so the run is refused.
  std::optional<size_t> emptyRow;
  size_t position = 0;
  auto take = [&](const MapPtr& row) {
    if (!row) return;
    Map rec = buildRecord(*row);
    for (const auto& s : subSavers_) {
      auto children = s.SubSaver->readRecords(s.SubSaver->paramDefinor_, board, row, failure);
      if (children.empty()) continue;
      auto list = platform::MakeRef<platform::List>();
      for (auto& c : children) list->push_back(Value(platform::MakeRef<Map>(std::move(c))));
      rec.insert_or_assign(s.StructField, Value(list));
    }
    const bool empty = std::all_of(rec.begin(), rec.end(), [](const auto& e) { return e.second.is_null(); });
    if (!empty) out.push_back(std::move(rec));
    else if (!emptyRow) emptyRow = position;
    ++position;
  };
  auto refuseEmpty = [&]() {
    if (emptyRow && !out.empty() && failure && *failure)
      *failure = Errorf("{} 的第 {} 条记录没有任何值，不能与其他记录一起保存", pd.GetParamNamePath(), *emptyRow);
  };
  if (parentRow) {
    // A row of the level above holds its child rows under the child array's
    // name: the board's own rows of this node.
    const std::string path = pd.GetParamNamePath();
    const std::string name = path.substr(path.rfind('.') + 1);
    auto it = parentRow->find(name);
    if (it == parentRow->end()) return out;
    if (it->second.is_rows()) {
      for (const auto& r : *it->second.as_rows()) take(r);
    } else if (it->second.is_list()) {
      for (const auto& e : *it->second.as_list())
        if (e.is_map()) take(e.as_map());
    } else if (it->second.is_map()) {
      take(it->second.as_map());
    }
    refuseEmpty();
    return out;
  }
  auto provider = board ? board->GetDataProvider(pd) : platform::Result<datacontract::DataProvider>(Errorf("数据板为空"));
  if (!provider) {
    if (failure) *failure = Errorf("获取 DataProvider 失败：{}", provider.error().message());
    return out;
  }
  auto groups = provider->GetDatasWithParent();
  if (!groups) {
    if (failure) *failure = Errorf("获取分组数据失败：{}", groups.error().message());
    return out;
  }
  for (const auto& g : **groups)
    for (const auto& row : g.NodeDatas) take(row);
  refuseEmpty();
  return out;
}

// --- Running ---

Map Saver::matchValues(const datacontract::ParamDefinor& pd,
                       const std::shared_ptr<datacontract::DataBoard>& board) const {
  Map out;
  // A failure leaves the level without dynamic values: a condition that
  // needs one then says which.
  if (auto dv = ReadDynamicValues(pd, board, executorID_)) out = std::move(*dv);
  // A row is matched by its record's own value, where a field's default
  // stands in for a null and a null left is refused (prepareRecords): a
  // null of the board is nothing to match with.
  for (auto it = out.begin(); it != out.end();) it = it->second.is_null() ? out.erase(it) : std::next(it);
  return out;
}

Status Saver::Execute(const std::shared_ptr<datacontract::DataBoard>& board) const {
  // The sticky error is the designer's: a refused edit changed nothing, so
  // the run goes on with the saver as it stands.
  if (!db_) return Errorf("保存器未连接数据库");
  if (!paramDefinor_) return Errorf("数据合约定义器未设置");
  Status failure = platform::Ok();
  std::vector<Map> records = readRecords(paramDefinor_, board, nullptr, &failure);
  if (!failure) return failure;
  if (records.empty()) return Errorf("没有可插入的数据");
  Map dynamicValues = matchValues(paramDefinor_, board);
  return RunAsOneWrite(*db_, [&]() -> Status {
    TRY_ASSIGN(auto results, executeRecursive(std::move(records), dynamicValues, board));
    std::vector<std::string> matchNames;
    for (const auto& [column, key] : buildDynamicKeyMap()) matchNames.push_back(key);
    return ExportResults(paramDefinor_, board, results, dcfieldholderKey_, matchNames);
  });
}

Result<std::vector<MapPtr>> Saver::executeRecursive(std::vector<Map> records, const Map& dynamicValues,
                                                    const std::shared_ptr<datacontract::DataBoard>& board) const {
  auto written = executeWithConflictMode(std::move(records), dynamicValues);
  if (!written) return std::unexpected(written.error());
  std::vector<MapPtr>& results = *written;
  for (const auto& s : subSavers_) {
    // The child records: every element under the sub-saver's name, with the
    // values passed down from its parent row laid under it.
    std::vector<Map> children;
    for (size_t p = 0; p < results.size(); ++p) {
      const Map& parent = *results[p];
      Map passed;
      for (const auto& pf : s.SubSaver->parentFields_)
        if (auto it = parent.find(pf.ParentStructField); it != parent.end()) passed.insert_or_assign(pf.ChildAlias, it->second);
      if (isDebug_) debugf("DEBUG: 父记录{}传递的值：{}", p, recordText(passed));
      auto it = parent.find(s.StructField);
      if (it == parent.end()) continue;
      auto add = [&](const Map& element, bool fromList) {
        Map child = passed;
        for (const auto& [k, v] : element) child.insert_or_assign(k, v);
        if (isDebug_) {
          debug(std::string(fromList ? "DEBUG: 合并后的多条子记录之一：" : "DEBUG: 合并后的单条子记录：") + recordText(child));
          debug("DEBUG: 子保存器 fields 配置:");
          for (const auto& f : s.SubSaver->fields_)
            debugf("  Field: {}, StructField: {}, Type: {{{} {} {}}}", f.DBFieldName, f.ResultsetFieldName,
                   static_cast<int>(f.UseType.Source), f.UseType.HasDefault, f.UseType.IsReturning);
        }
        children.push_back(std::move(child));
      };
      if (auto list = asRecordList(it->second)) {
        for (const auto& e : *list) add(e, true);
      } else if (it->second.is_map() && it->second.as_map()) {
        add(*it->second.as_map(), false);
      }
    }
    debugf("DEBUG: 最终生成的子数据列表长度：{}", children.size());
    if (children.empty()) continue;
    Map subDynamic = matchValues(s.SubSaver->paramDefinor_, board);
    auto subResults = s.SubSaver->executeRecursive(std::move(children), subDynamic, board);
    if (!subResults) return Errorf("子保存器执行失败：{}", subResults.error().message());
    TRY(ExportResults(s.SubSaver->paramDefinor_, board, *subResults, s.SubSaver->dcfieldholderKey_, {}));
    // The child results back into their parents, in the same order. A
    // parent that held a list keeps a list, even of one record.
    size_t cursor = 0;
    for (auto& parent : results) {
      auto it = parent->find(s.StructField);
      if (it == parent->end()) continue;
      if (it->second.is_list() || it->second.is_rows()) {
        const size_t n = std::min(listSize(it->second), subResults->size() - cursor);
        auto list = platform::MakeRef<platform::List>();
        for (size_t i = 0; i < n; ++i) list->push_back(Value((*subResults)[cursor++]));
        it->second = Value(list);
      } else if (it->second.is_map() && cursor < subResults->size()) {
        it->second = Value((*subResults)[cursor++]);
      }
    }
  }
  return std::move(results);
}

}  // namespace zedu::datacontractexecutors
