// What a saver level's runs make the same way, made once (CompiledLevel):
// its names checked, its match shape, which record values go into which
// columns, its INSERT and UPDATE columns, its RETURNING and the texts of its
// statements; and the statements themselves, for a run's records.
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
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "platform/ascii.h"
#include "platform/gofmt.h"
#include "zedu/datacontractexecutors/helpers.h"
#include "zedu/datacontractexecutors/saver_plan.h"
#include "zedu/datacontractexecutors/stored_form.h"

namespace zedu::datacontractexecutors {

using platform::Errorf;
using platform::Map;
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

// One value's part of a match key: its text with the text's length before
// it, so that no two lists of values give one key; a null as "N", an absent
// value as "-", which no such part starts with.
void appendKeyPart(std::string& key, const Value& v) {
  if (v.is_null()) {
    key += 'N';
    return;
  }
  if (const std::string* s = v.if_string()) {
    key += std::to_string(s->size());
    key += ':';
    key += *s;
    return;
  }
  const std::string text = matchKeyText(v);
  key += std::to_string(text.size());
  key += ':';
  key += text;
}

// --- Checks of the configuration ---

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

std::map<std::string, std::string> Saver::buildDynamicKeyMap() const {
  std::map<std::string, std::string> out;
  if (!whereBuilder_) return out;
  forEachWhereCondition(*whereBuilder_, [&](const condition::QueryCondition& c) {
    if (const auto* d = c.As<condition::FieldToDynamicValueCondition>()) out[d->Field] = d->DynamicKey;
  });
  return out;
}

// --- Made once ---

std::unique_ptr<CompiledLevel> SaverRun::CompileLevel(const Saver& s, bool withSubs) {
  auto l = std::make_unique<CompiledLevel>();
  l->saver = s.shared_from_this();
  l->statements = zedu::database::Connection::NewStatementOwner();
  l->names = s.db_ ? s.checkNames() : Status(Errorf("保存器未连接数据库"));
  l->matches = s.whereBuilder_ && s.whereBuilder_->LazyConditionCount() > 0;
  l->table = sqlName(s.primaryTable_);

  // The match shape.
  MatchShape& shape = l->shape;
  shape.columns = s.getWhereFields();
  shape.dynamicKeys = s.buildDynamicKeyMap();
  if (s.db_) shape.types = s.db_->ColumnTypes(s.primaryTable_);
  shape.whereTypes.emplace(s.primaryTable_, shape.types);
  if (s.whereBuilder_) {
    // Only top-level conditions, which every row the WHERE finds meets.
    for (const auto& c : s.whereBuilder_->GetConditions()) {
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
      if (auto t = shape.types.find(v->Field); t != shape.types.end()) {
        if (auto st = toStoredForm(value, t->second, v->Field); !st) {
          if (l->shapeReady) l->shapeReady = std::move(st);
          continue;
        }
      }
      shape.constants.emplace(v->Field, std::move(value));
    }
  }

  // The names of a record's slots, gathered first (slotNames, at the end):
  // each of the lists below names its slots in a list of its own, in order.
  std::vector<std::string> writtenKeys, matchDynamicKeys, matchKeys, insertKeys;

  // The values the records put into columns, in their columns' stored forms.
  for (const auto& f : s.fields_) {
    if (f.DBFieldName.empty() || f.ResultsetFieldName.empty() ||
        (f.UseType.Source != Src_DC && f.UseType.Source != Src_Parent))
      continue;
    if (auto t = shape.types.find(f.DBFieldName); t != shape.types.end()) {
      l->written.push_back({-1, f.DBFieldName, t->second});
      writtenKeys.push_back(f.ResultsetFieldName);
    }
  }
  for (const auto& [column, key] : shape.dynamicKeys)
    if (auto t = shape.types.find(column); t != shape.types.end()) {
      l->written.push_back({-1, column, t->second});
      writtenKeys.push_back(key);
    }
  for (const auto& c : shape.columns) {
    CompiledLevel::MatchColumn& m = l->matchColumns.emplace_back();
    m.column = c;
    auto dk = shape.dynamicKeys.find(c);
    matchDynamicKeys.push_back(dk != shape.dynamicKeys.end() ? dk->second : std::string());
    const SaverFieldConfig* f = s.fieldByColumn(c);
    matchKeys.push_back(f && !f->ResultsetFieldName.empty() ? f->ResultsetFieldName : c);
    if (auto k = shape.constants.find(c); k != shape.constants.end()) m.constant = k->second;
  }
  // The most variables one record binds: its match columns in the match
  // SELECT, a value for every written field in the INSERT.
  const size_t perRecord = std::max(s.fields_.size(), shape.columns.size());
  l->slice = std::clamp<size_t>(kVariablesPerStatement / std::max<size_t>(perRecord, 1), 1, kRecordsPerStatement);

  // The INSERT.
  for (const auto& f : s.fields_)
    if (!f.DBFieldName.empty() && f.UseType.Source != Src_None && s.fieldByColumn(f.DBFieldName) == &f)
      l->inserts.push_back({&f, f.DefaultValue, -1, -1});
  if (l->inserts.empty()) l->insertReady = Errorf("没有可插入的字段");
  for (auto& c : l->inserts) {
    auto t = shape.types.find(c.field->DBFieldName);
    if (!c.stored || t == shape.types.end()) continue;
    if (auto st = toStoredForm(*c.stored, t->second, c.field->DBFieldName); !st && l->insertReady) l->insertReady = st;
  }

  // The UPDATE.
  for (const auto& f : s.fields_)
    if (s.updateWrites(f))
      l->updates.push_back({f.ResultsetFieldName, sqlName(f.DBFieldName), f.UseType.Source == Src_Parent, -1, -1});
  if (l->updates.empty()) l->updateReady = Errorf("没有可用于更新的字段");

  // The RETURNING clause.
  auto add = [&](const std::string& c) {
    if (std::find(l->returned.begin(), l->returned.end(), c) == l->returned.end()) l->returned.push_back(c);
  };
  for (const auto& f : s.fields_)
    if (!f.DBFieldName.empty() && f.UseType.IsReturning) add(f.DBFieldName);
  for (const auto& c : shape.columns) add(c);
  // A column written on insert and left alone by an update (every ID
  // column) is answered as the row holds it, not as the record sent it: an
  // updated row keeps its own.
  for (const auto& f : s.fields_)
    if (!f.DBFieldName.empty() && !f.ResultsetFieldName.empty() && f.UseType.Source != Src_None && !s.updateWrites(f))
      add(f.DBFieldName);
  // What a sub-saver is passed is read back from the row written: a record
  // that updated a row matched by other columns leaves that row's own value
  // there (an id column is never updated), and its children belong to it.
  for (const auto& sub : s.subSavers_)
    for (const auto& pf : sub.SubSaver->parentFields_) {
      auto f = std::find_if(s.fields_.begin(), s.fields_.end(), [&](const SaverFieldConfig& f) {
        return f.ResultsetFieldName == pf.ParentStructField && !f.DBFieldName.empty();
      });
      if (f != s.fields_.end()) add(f->DBFieldName);
    }
  std::vector<std::string> quoted;
  for (const auto& c : l->returned) {
    const SaverFieldConfig* f = s.fieldByColumn(c);
    l->returnedNames.push_back(f ? f->ResultsetFieldName : std::string());
    quoted.push_back(sqlName(c));
  }
  l->returnedList = joinStrings(quoted, ", ");
  if (!quoted.empty()) l->returning = " RETURNING " + l->returnedList;
  auto returnedIndex = [&](std::string_view column) {
    auto it = std::find(l->returned.begin(), l->returned.end(), column);
    return it == l->returned.end() ? -1 : static_cast<int>(it - l->returned.begin());
  };
  const int returnedID = returnedIndex(kRowID);
  l->updateIdColumn = returnedID >= 0 ? static_cast<size_t>(returnedID) : l->returned.size();
  l->insertMayAnswer = !l->returned.empty();
  for (const auto& c : l->returned) {
    auto at = std::find_if(l->inserts.begin(), l->inserts.end(),
                           [&](const CompiledLevel::InsertColumn& i) { return i.field->DBFieldName == c; });
    auto t = shape.types.find(c);
    l->returnedInsert.push_back(at == l->inserts.end() ? -1 : static_cast<int>(at - l->inserts.begin()));
    l->returnedTypes.push_back(t == shape.types.end() ? datacontract::FieldType_Unknown : t->second);
    l->insertMayAnswer = l->insertMayAnswer && l->returnedInsert.back() >= 0 && t != shape.types.end();
  }
  for (const auto& m : l->matchColumns) {
    int at = returnedIndex(m.column);
    if (at < 0) {
      const SaverFieldConfig* f = s.fieldByColumn(m.column);
      if (f && !f->ResultsetFieldName.empty()) at = returnedIndex(f->ResultsetFieldName);
    }
    l->keyColumns.push_back(at);
  }

  // The head of the match SELECT: what the split needs of an existing row:
  // its match columns, which make its key, and last its id, by which it is
  // updated.
  std::vector<std::string> select;
  for (const auto& c : shape.columns) select.push_back(sqlName(c));
  select.push_back(sqlName(kRowID));
  l->selectHead = fmt::format("SELECT {} FROM {} WHERE ", joinStrings(select, ", "), l->table);
  std::vector<std::string> columns;
  std::string row = "(";
  for (size_t i = 0; i < l->inserts.size(); ++i) {
    columns.push_back(sqlName(l->inserts[i].field->DBFieldName));
    row += i ? ", ?" : "?";
  }
  l->insertInto = fmt::format("INTO {} ({}) VALUES ", l->table, joinStrings(columns, ", "));
  for (size_t i = 0; i < l->inserts.size(); ++i)
    if (l->inserts[i].field->DBFieldName == kRowID) l->keyInsert = static_cast<int>(i);
  for (size_t m = 0; m < l->matchColumns.size(); ++m)
    if (l->matchColumns[m].column == kRowID) l->keyMatch = static_cast<int>(m);
  l->insertRow = row + ")";

  for (const auto& [column, key] : shape.dynamicKeys) l->matchNames.push_back(key);
  std::vector<std::string> narrowable;
  if (s.whereBuilder_) {
    // Keys compared with their own column, less those also compared elsewhere.
    std::set<std::string> own, elsewhere;
    forEachWhereCondition(*s.whereBuilder_, [&](const condition::QueryCondition& c) {
      const auto* d = c.As<condition::FieldToDynamicValueCondition>();
      if (!d) return;
      auto it = shape.dynamicKeys.find(d->Field);
      ((it != shape.dynamicKeys.end() && it->second == d->DynamicKey) ? own : elsewhere).insert(d->DynamicKey);
    });
    for (const auto& k : own)
      if (!elsewhere.contains(k)) narrowable.push_back(k);
    std::set<std::string> keys(own.begin(), own.end());
    keys.insert(elsewhere.begin(), elsewhere.end());
    l->dynamicKeyNames.assign(keys.begin(), keys.end());
    // A WHERE of "column = dynamic key" items alone, joined by AND, each
    // key narrowable and its column's dynamic key.
    const std::string logic = platform::AsciiUpper(s.whereBuilder_->LogicOp());
    l->whereIsMatch = l->matches && (logic.empty() || logic == "AND");
    for (const auto& c : s.whereBuilder_->GetConditions()) {
      if (!c.Validate()) continue;  // left out of the text
      const auto* d = c.As<condition::FieldToDynamicValueCondition>();
      const std::string connector = d ? platform::AsciiUpper(d->Logic) : std::string();
      auto dk = d ? shape.dynamicKeys.find(d->Field) : shape.dynamicKeys.end();
      l->whereIsMatch = l->whereIsMatch && d && condition::normalizeOperator(d->Operator) == "=" &&
                        (connector.empty() || connector == "AND") &&
                        (d->Table.empty() || d->Table == s.primaryTable_) && dk != shape.dynamicKeys.end() &&
                        dk->second == d->DynamicKey &&
                        std::find(narrowable.begin(), narrowable.end(), d->DynamicKey) != narrowable.end();
    }
  }

  // The values passed down into this level.
  for (const auto& pf : s.parentFields_)
    if (std::find(l->aliases.begin(), l->aliases.end(), pf.ChildAlias) == l->aliases.end())
      l->aliases.push_back(pf.ChildAlias);
  auto aliasOf = [&](std::string_view key) {
    auto it = std::find(l->aliases.begin(), l->aliases.end(), key);
    return it == l->aliases.end() ? -1 : static_cast<int>(it - l->aliases.begin());
  };
  for (size_t w = 0; w < l->written.size(); ++w) l->written[w].alias = aliasOf(writtenKeys[w]);
  for (auto& c : l->inserts) {
    if (c.field->UseType.Source == Src_Constant) {
      insertKeys.emplace_back();
      continue;
    }
    c.alias = aliasOf(c.field->ResultsetFieldName);
    insertKeys.push_back(c.field->ResultsetFieldName);
  }
  for (auto& c : l->updates) c.alias = aliasOf(c.key);
  for (size_t m = 0; m < l->matchColumns.size(); ++m)
    l->keysReadAliases = l->keysReadAliases || (!matchDynamicKeys[m].empty() && aliasOf(matchDynamicKeys[m]) >= 0) ||
                         aliasOf(matchKeys[m]) >= 0;
  for (const auto& [column, key] : shape.dynamicKeys) l->keysReadAliases = l->keysReadAliases || aliasOf(key) >= 0;

  std::vector<std::string> names;
  const auto gather = [&](const std::vector<std::string>& list) {
    for (const auto& n : list)
      if (!n.empty()) names.push_back(n);
  };
  gather(writtenKeys);
  gather(matchDynamicKeys);
  gather(matchKeys);
  gather(insertKeys);
  for (const auto& u : l->updates)
    if (!u.key.empty()) names.push_back(u.key);
  gather(l->aliases);
  gather(l->matchNames);
  gather(narrowable);
  if (withSubs) {
    for (const auto& sub : s.subSavers_) {
      names.push_back(sub.StructField);
      for (const auto& pf : sub.SubSaver->parentFields_) names.push_back(pf.ParentStructField);
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  l->slotNames = std::move(names);
  const auto slotOf = [&](const std::string& n) { return n.empty() ? -1 : l->SlotOf(n); };
  for (size_t w = 0; w < l->written.size(); ++w) l->written[w].slot = slotOf(writtenKeys[w]);
  // A dynamic key that is its column's field too is put into that column's
  // form once.
  for (size_t w = l->written.size(); w-- > 0;) {
    const auto& x = l->written[w];
    if (std::any_of(l->written.begin(), l->written.begin() + static_cast<std::ptrdiff_t>(w), [&](const auto& y) {
          return y.slot == x.slot && y.column == x.column && y.type == x.type;
        }))
      l->written.erase(l->written.begin() + static_cast<std::ptrdiff_t>(w));
  }
  for (size_t m = 0; m < l->matchColumns.size(); ++m) {
    l->matchColumns[m].dynamicSlot = slotOf(matchDynamicKeys[m]);
    l->matchColumns[m].slot = slotOf(matchKeys[m]);
  }
  for (size_t i = 0; i < l->inserts.size(); ++i) l->inserts[i].slot = slotOf(insertKeys[i]);
  for (auto& u : l->updates) u.slot = slotOf(u.key);
  for (const auto& a : l->aliases) l->aliasSlots.push_back(slotOf(a));
  for (const auto& k : l->matchNames) l->matchSlots.push_back(slotOf(k));
  for (const auto& k : narrowable) l->narrowable.emplace_back(k, slotOf(k));

  if (!withSubs) return l;
  for (const auto& sub : s.subSavers_) {
    CompiledLevel::Sub& out = l->subs.emplace_back();
    out.structField = sub.StructField;
    out.slot = slotOf(sub.StructField);
    out.level = CompileLevel(*sub.SubSaver, true);
    for (const auto& pf : sub.SubSaver->parentFields_) {
      CompiledLevel::Sub::Passed& p = out.passed.emplace_back();
      p.parentSlot = slotOf(pf.ParentStructField);
      p.parentIsSub = std::any_of(s.subSavers_.begin(), s.subSavers_.end(),
                                  [&](const subSaverConfig& o) { return o.StructField == pf.ParentStructField; });
      p.alias = static_cast<int>(std::find(out.level->aliases.begin(), out.level->aliases.end(), pf.ChildAlias) -
                                 out.level->aliases.begin());
      for (const auto& [column, key] : shape.dynamicKeys) p.dynamic = p.dynamic || key == pf.ParentStructField;
      for (size_t i = 0; i < l->returnedNames.size(); ++i)
        if (l->returnedNames[i] == pf.ParentStructField) p.returnedAt = static_cast<int>(i);
    }
  }
  return l;
}

int CompiledLevel::SlotOf(std::string_view name) const {
  auto it = std::lower_bound(slotNames.begin(), slotNames.end(), name,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  return it != slotNames.end() && *it == name ? static_cast<int>(it - slotNames.begin()) : -1;
}

std::shared_ptr<const CompiledSaver> Saver::Compile() const {
  auto out = std::make_shared<CompiledSaver>();
  out->db = db_.get();
  // Read first: a model changed meanwhile leaves this one stale.
  out->revision = db_ ? db_->Revision() : 0;
  out->root = std::move(*SaverRun::CompileLevel(*this, true));
  return out;
}

bool CompiledSaver::Current(const Saver& saver) const {
  return root.saver.get() == &saver && db == saver.DB().get() && (!db || revision == db->Revision());
}

std::string SaverRun::InsertText(const CompiledLevel& l, size_t rows, bool returning, bool orAbort) {
  std::string out = orAbort ? "INSERT OR ABORT " : "INSERT ";
  out += l.insertInto;
  out.reserve(out.size() + rows * (l.insertRow.size() + 2) + l.returning.size());
  for (size_t i = 0; i < rows; ++i) {
    if (i) out += ", ";
    out += l.insertRow;
  }
  if (returning) out += l.returning;
  return out;
}

std::string SaverRun::UpdateText(const CompiledLevel& l, std::string_view kept, size_t rows) {
  const std::string rowsName = sqlName(kUpdateRows);
  // The rows' own columns: the table row's id, then each written value.
  std::string columns = sqlName("k"), set, row = "(?";
  for (size_t c = 0; c < l.updates.size(); ++c) {
    const std::string& column = l.updates[c].column;
    set += (c ? ", " : "") + column + " = ";
    if (kept[c] == '1') {
      set += l.table + "." + column;
      continue;
    }
    const std::string value = sqlName(fmt::format("v{}", c));
    columns += ", " + value;
    set += rowsName + "." + value;
    row += ", ?";
  }
  row += ")";
  std::vector<std::string> values(rows, row);
  // Its rows come back in no set order: each states its id, by which it is
  // paired with the record it was written for.
  const std::string returning = l.returning.empty() || l.updateIdColumn < l.returned.size()
                                    ? l.returning
                                    : l.returning + ", " + sqlName(kRowID);
  return fmt::format("WITH {}({}) AS (VALUES {}) UPDATE {} SET {} FROM {} WHERE {}.{} = {}.{}{}", rowsName, columns,
                     joinStrings(values, ", "), l.table, set, rowsName, l.table, sqlName(kRowID), rowsName,
                     sqlName("k"), returning);
}

std::string SaverRun::UpdateOneText(const CompiledLevel& l, std::string_view kept) {
  std::string set;
  for (size_t c = 0; c < l.updates.size(); ++c) {
    const std::string& column = l.updates[c].column;
    set += (c ? ", " : "") + column + " = " + (kept[c] == '1' ? column : "?");
  }
  return fmt::format("UPDATE {} SET {} WHERE {} = ?", l.table, set, sqlName(kRowID));
}

std::string SaverRun::ReturnedText(const CompiledLevel& l) {
  return fmt::format("SELECT {} FROM {} WHERE {} = ?", l.returnedList, l.table, sqlName(kRowID));
}

const Value* SaverRun::MatchValue(const CompiledLevel::MatchColumn& m, RecordRef record) {
  if (const Value* v = record.Find(m.dynamicSlot)) return v;
  if (const Value* v = record.Find(m.slot)) return v;
  // A column the record says nothing of holds the WHERE's constant.
  if (m.constant) return &*m.constant;
  return nullptr;
}

std::string SaverRun::MatchKey(const CompiledLevel& l, RecordRef record) {
  std::string key;
  for (const auto& m : l.matchColumns) {
    if (const Value* v = MatchValue(m, record)) appendKeyPart(key, *v);
    else key += '-';
  }
  return key;
}

namespace {

// The match of `n` records whose every match column has a value: one IN
// list for a single column (SQLite looks each row up rather than trying
// every record's term), else each record's columns ANDed, the records ORed.
void appendRecordsMatch(std::string& out, const CompiledLevel& l, size_t n) {
  out += '(';
  if (l.matchColumns.size() == 1) {
    out += sqlName(l.matchColumns.front().column);
    out += " IN (";
    for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
    out += ')';
  } else {
    std::string record = "(";
    for (size_t c = 0; c < l.matchColumns.size(); ++c) {
      if (c) record += " AND ";
      record += sqlName(l.matchColumns[c].column) + " = ?";
    }
    record += ')';
    for (size_t i = 0; i < n; ++i) {
      if (i) out += " OR ";
      out += record;
    }
  }
  out += ')';
}

}  // namespace

std::string SaverRun::SelectByShape(const CompiledLevel& l, size_t n) {
  std::string out = l.selectHead;
  appendRecordsMatch(out, l, n);
  return out;
}

Result<SaverStatement> SaverRun::SelectStatement(const CompiledLevel& l, std::span<const RecordRef> records,
                                                 const Map& dynamicValues) {
  const Saver& s = *l.saver;
  SaverStatement st;
  std::vector<std::string> parts;
  if (l.matches) {
    TRY_ASSIGN(auto cs, s.whereBuilder_->BuildConditionSQL(s.primaryTable_, dynamicValues, nullptr, &l.shape.whereTypes));
    if (!cs.Text.empty()) {
      parts.push_back("(" + cs.Text + ")");
      st.Args = std::move(cs.Params);
    }
  }
  if (!records.empty()) {
    std::vector<std::string> items;
    // A null to match (where the WHERE tests IS NULL) is found with IS NULL.
    if (l.matchColumns.size() == 1) {
      const std::string column = sqlName(l.matchColumns.front().column);
      bool null = false;
      for (const RecordRef& r : records)
        if (const Value* v = MatchValue(l.matchColumns.front(), r)) {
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
      for (const RecordRef& r : records) {
        std::vector<std::string> terms;
        for (const auto& m : l.matchColumns)
          if (const Value* v = MatchValue(m, r)) {
            if (v->is_null()) {
              terms.push_back(sqlName(m.column) + " IS NULL");
              continue;
            }
            terms.push_back(sqlName(m.column) + " = ?");
            st.Args.push_back(*v);
          }
        if (!terms.empty()) items.push_back("(" + joinStrings(terms, " AND ") + ")");
      }
      if (!items.empty()) parts.push_back("(" + joinStrings(items, " OR ") + ")");
    }
  }
  if (parts.empty()) return Errorf("未设置 WHERE 条件");
  st.Text = l.selectHead + joinStrings(parts, " AND ");
  return st;
}

Status SaverRun::InsertRow(const CompiledLevel& l, RecordRef record, bool deferAliases, std::span<Value> out) {
  for (size_t i = 0; i < l.inserts.size(); ++i) {
    const CompiledLevel::InsertColumn& c = l.inserts[i];
    const SaverFieldConfig& f = *c.field;
    if (f.UseType.Source == Src_Constant) {
      if (!c.stored) return Errorf("必需字段 '{}' 没有提供值且无默认值", f.ResultsetFieldName);
      out[i] = *c.stored;
      continue;
    }
    if (f.ResultsetFieldName.empty()) return Errorf("字段 '{}' 没有提供查找标签", f.DBFieldName);
    if (const Value* v = record.Find(c.slot)) out[i] = *v;
    else if (deferAliases && c.alias >= 0) out[i] = Value();  // passed down on the writer
    else if (c.stored) out[i] = *c.stored;
    else return Errorf("字段 '{}' 没有提供值", f.ResultsetFieldName);
  }
  return platform::Ok();
}

void SaverRun::InsertCell(LevelPlan& p, size_t j, size_t column, RecordRef record) {
  const CompiledLevel& l = *p.level;
  const CompiledLevel::InsertColumn& c = l.inserts[column];
  Value& cell = p.insertCells[j * l.inserts.size() + column];
  if (const Value* v = record.Find(c.slot)) {
    cell = *v;
  } else if (c.stored) {
    cell = *c.stored;
  } else if (p.insertError[j] < 0) {
    p.insertError[j] = static_cast<int>(p.errors.size());
    p.errors.emplace_back(fmt::format("字段 '{}' 没有提供值", c.field->ResultsetFieldName));
  }
}

void SaverRun::UpdateRow(LevelPlan& p, size_t j, RecordRef record, bool deferAliases) {
  const CompiledLevel& l = *p.level;
  const size_t w = l.updates.size();
  p.missing[j] = -1;
  for (size_t c = 0; c < w; ++c) {
    const CompiledLevel::UpdateColumn& u = l.updates[c];
    Value& cell = p.updateCells[j * w + c];
    char& kept = p.kept[j * w + c];
    cell = Value();
    kept = '0';
    if (const Value* v = record.Find(u.slot)) cell = *v;
    else if (deferAliases && u.alias >= 0) continue;  // passed down on the writer
    // A parent that passed nothing down leaves the row's value.
    else if (u.fromParent) kept = '1';
    else if (p.missing[j] < 0) p.missing[j] = static_cast<int>(c);
  }
}

Status SaverRun::UpdateBatches(std::span<const size_t> members, const std::function<std::string_view(size_t)>& keptOf,
                               const std::function<std::span<const Value>(size_t)>& ids,
                               const std::function<Status(std::string_view, std::span<const UpdateTarget>)>& each) {
  // The records by the columns whose stored value they keep (a parent that
  // passed nothing down leaves the row's value), in record order.
  std::map<std::string_view, std::vector<size_t>> shapes;
  for (size_t u = 0; u < members.size(); ++u) shapes[keptOf(members[u])].push_back(u);
  std::vector<UpdateTarget> targets;
  for (const auto& [kept, group] : shapes) {
    const size_t perRow = 1 + static_cast<size_t>(std::count(kept.begin(), kept.end(), '0'));
    const size_t slice = std::clamp<size_t>(kVariablesPerStatement / perRow, 1, kRecordsPerStatement);
    // One VALUES row per table row: a record matched several rows by its key.
    targets.clear();
    for (size_t u : group)
      for (const Value& id : ids(u)) targets.emplace_back(members[u], &id);
    for (size_t from = 0; from < targets.size(); from += slice)
      TRY(each(kept, std::span<const UpdateTarget>(targets).subspan(from, std::min(slice, targets.size() - from))));
  }
  return platform::Ok();
}

// --- The statements of one level, built alone ---

namespace {

// `maps` as the records of a plan of level `l`.
LevelPlan planOf(const CompiledLevel& l, const std::vector<Map>& maps) {
  LevelPlan p;
  p.level = &l;
  SaverRun::RecordsFromMaps(p, maps);
  return p;
}

std::vector<RecordRef> refs(const LevelPlan& p) {
  std::vector<RecordRef> out;
  out.reserve(p.records.size());
  for (size_t r = 0; r < p.records.size(); ++r) out.push_back({&p.records, r});
  return out;
}

}  // namespace

Result<SaverStatement> Saver::buildMatchQuery(const std::vector<Map>& records, const Map& dynamicValues) const {
  if (!db_) return Errorf("保存器未连接数据库");
  const auto l = SaverRun::CompileLevel(*this, false);
  TRY(l->shapeReady);
  TRY(l->names);
  const LevelPlan p = planOf(*l, records);
  return SaverRun::SelectStatement(*l, refs(p), dynamicValues);
}

Result<std::vector<SaverStatement>> Saver::buildUpdateSQL(const std::vector<Map>& records,
                                                          const std::vector<std::vector<Value>>& ids) const {
  if (records.empty()) return Errorf("记录列表为空");
  if (ids.size() != records.size()) return Errorf("待更新记录与现有行的组数不一致");
  if (!db_) return Errorf("保存器未连接数据库");
  const auto l = SaverRun::CompileLevel(*this, false);
  TRY(l->names);
  TRY(l->updateReady);
  LevelPlan p = planOf(*l, records);
  const size_t w = l->updates.size();
  p.updateCells.resize(records.size() * w);
  p.kept.resize(records.size() * w);
  p.missing.resize(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    SaverRun::UpdateRow(p, i, {&p.records, i}, false);
    if (p.missing[i] >= 0) return Errorf("记录{}缺少字段'{}'", i, l->updates[static_cast<size_t>(p.missing[i])].key);
  }
  std::vector<size_t> members(records.size());
  for (size_t i = 0; i < members.size(); ++i) members[i] = i;
  std::vector<SaverStatement> out;
  (void)SaverRun::UpdateBatches(
      members, [&](size_t j) { return p.keptOf(j); },
      [&](size_t u) { return std::span<const Value>(ids[u]); },
      [&](std::string_view kept, std::span<const SaverRun::UpdateTarget> targets) {
        SaverStatement& st = out.emplace_back();
        st.Text = SaverRun::UpdateText(*l, kept, targets.size());
        for (const auto& [row, id] : targets) {
          st.Args.push_back(*id);
          for (size_t c = 0; c < w; ++c)
            if (kept[c] != '1') st.Args.push_back(p.updateCells[row * w + c]);
        }
        return platform::Ok();
      });
  return out;
}

Result<SaverStatement> Saver::buildBatchInsertSQLWithReturning(const std::vector<Map>& records) const {
  if (records.empty()) return Errorf("数据列表不能为空");
  if (!db_) return Errorf("保存器未连接数据库");
  const auto l = SaverRun::CompileLevel(*this, false);
  TRY(l->names);
  TRY(l->insertReady);
  const LevelPlan p = planOf(*l, records);
  SaverStatement st;
  std::vector<Value> row(l->inserts.size());
  for (size_t r = 0; r < records.size(); ++r) {
    TRY(SaverRun::InsertRow(*l, {&p.records, r}, false, row));
    st.Args.insert(st.Args.end(), row.begin(), row.end());
  }
  st.Text = SaverRun::InsertText(*l, records.size(), true);
  return st;
}

}  // namespace zedu::datacontractexecutors
