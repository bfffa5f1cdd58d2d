// Running a saver tree for one run. On the request's thread each level's
// records are read from the board into flat rows of values (saver_plan.h)
// and planned: put into the form their columns store, keyed, merged by key,
// and turned into the match SELECTs and the rows its INSERT and UPDATE bind. The writer then runs
// only the statements (saver_write.cpp): it finds the rows that already
// exist with the SELECT, updates those by their ids with a batch UPDATE
// joined against the records' values (a few rows one at a time, read back by
// their ids) and inserts the others with a batch INSERT (both reading
// columns back with RETURNING), each statement taking
// a slice of at most a few hundred records, and hands every sub-saver the
// values passed down from their parent rows. The UPDATE finds each row by
// its key, so an update costs about what an insert does; how fast the
// SELECT finds the rows depends on an index on the match columns (the id
// column has one). Back on the request's thread the rows read back are
// paired with the records, in input order, and the rows of the answer made
// and written into the board.
//
// A run is one write transaction (RunAsOneWrite): its match reads, updates,
// inserts and every sub-saver's, all committed together or, on any failure,
// none of them.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "datacontract/data_provider.h"
#include "platform/gofmt.h"
#include "zedu/datacontractexecutors/helpers.h"
#include "zedu/datacontractexecutors/saver.h"
#include "zedu/datacontractexecutors/saver_plan.h"
#include "zedu/datacontractexecutors/stored_form.h"

namespace zedu::datacontractexecutors {

using platform::Errorf;
using platform::Map;
using platform::MapPtr;
using platform::Result;
using platform::Status;
using platform::Value;

namespace {

// A record as map[k:v ...].
std::string recordText(const Map& m) { return platform::GoV(Value(platform::MakeRef<Map>(m))); }

// Calls `each` with every row of a value that holds child rows: the maps of
// a list, the rows of board rows, or a single map.
template <class F>
void forEachRowIn(const Value& v, F&& each) {
  if (v.is_list()) {
    for (const auto& e : *v.as_list())
      if (e.is_map() && e.as_map()) each(*e.as_map());
  } else if (v.is_rows()) {
    for (const auto& r : *v.as_rows())
      if (r) each(*r);
  } else if (v.is_map() && v.as_map()) {
    each(*v.as_map());
  }
}

// How many rows forEachRowIn calls its function with, at most.
size_t rowsIn(const Value& v) {
  if (v.is_list()) return v.as_list()->size();
  if (v.is_rows()) return v.as_rows()->size();
  return v.is_map() ? 1 : 0;
}

// The dynamic values with the values of the keys the WHERE compares with
// a column in that column's stored form.
Result<Map> prepareDynamicValues(const Map& dynamicValues, const MatchShape& shape) {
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

// The texts of a set of values, sorted and unique.
std::vector<std::string> textSet(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

// The dynamic keys of the WHERE that only its conditions on their own
// column use (CompiledLevel::narrowable) and whose level's values in `all`
// are the values `records` hold. A table row that matches a record has that
// record's value in the column, which is among the level's values: each
// condition on such a key holds for the row with the values of the
// record's slice exactly when it holds with all of them.
std::vector<std::pair<std::string, int>> narrowableKeys(const CompiledLevel& l, const Map& all,
                                                        std::span<const RecordRef> records) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& [key, slot] : l.narrowable) {
    std::vector<std::string> level, own;
    own.reserve(records.size());
    if (auto it = all.find(key); it != all.end()) {
      if (const platform::List* list = it->second.if_list()) {
        level.reserve(list->size());
        for (const auto& v : *list) level.push_back(matchKeyText(v));
      } else {
        level.push_back(matchKeyText(it->second));
      }
    }
    for (const RecordRef& r : records)
      if (const Value* v = r.Find(slot); v && !v->is_null()) own.push_back(matchKeyText(*v));
    if (textSet(std::move(level)) == textSet(std::move(own))) out.emplace_back(key, slot);
  }
  return out;
}

// `all` with each of `keys` narrowed to the values the records of `slice`
// hold (as ReadDynamicValues gives them: one as itself, several as a list);
// a key none of them holds keeps its value. The match SELECT of a slice
// then binds its own records' values, not the whole level's.
Map sliceDynamicValues(const Map& all, std::span<const RecordRef> slice, const std::vector<std::pair<std::string, int>>& keys) {
  Map out = all;
  for (const auto& [key, slot] : keys) {
    platform::List values;
    for (const RecordRef& r : slice)
      if (const Value* v = r.Find(slot); v && !v->is_null()) values.push_back(*v);
    if (values.size() == 1) out.insert_or_assign(key, std::move(values.front()));
    else if (values.size() > 1) out.insert_or_assign(key, Value(platform::MakeRef<platform::List>(std::move(values))));
  }
  return out;
}

// Whether every record holds a value (not null, not a list or map) of every
// match column under its dynamic key: then a WHERE made only of their match
// (whereIsMatch) finds with their values the rows their match finds.
bool holdsEveryMatch(const CompiledLevel& l, std::span<const RecordRef> records) {
  for (const RecordRef& r : records)
    for (const auto& m : l.matchColumns) {
      const Value* v = r.Find(m.dynamicSlot);
      if (!v || v->is_null() || v->is_list() || v->is_map() || v->is_rows()) return false;
    }
  return true;
}

}  // namespace

void Saver::debug(const std::string& line) const {
  if (!isDebug_ || QuietDebug::Active()) return;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

Map Saver::matchValues(const CompiledLevel& level, const std::shared_ptr<datacontract::DataBoard>& board) const {
  Map out;
  if (!level.matches) return out;  // nothing is looked for
  // A failure leaves the level without dynamic values: a condition that
  // needs one then says which.
  if (auto dv = ReadDynamicValues(paramDefinor_, board, executorID_, &level.dynamicKeyNames)) out = std::move(*dv);
  // A row is matched by its record's own value, where a field's default
  // stands in for a null and a null left is refused (PlanLevel): a null of
  // the board is nothing to match with.
  for (auto it = out.begin(); it != out.end();) it = it->second.is_null() ? out.erase(it) : std::next(it);
  return out;
}

// --- Reading the board ---

void SaverRun::PrepareToRead(LevelPlan& p) {
  const CompiledLevel& l = *p.level;
  const Saver& s = *l.saver;
  // The fields under the definor that the node reads (readsAtRun), in name
  // order: each at its slot, the names the configuration does not give
  // after the level's own. A field whose first registration has the
  // executor write it is not read.
  p.reads.clear();
  p.extraNames.clear();
  const datacontract::Children& children = s.paramDefinor_.GetChildren();
  p.reads.reserve(children.size());
  for (const auto& [_, child] : children) {
    if (child->type() != datacontract::NodeType::Field || !readsAtRun(*child, s.executorID_)) continue;
    const std::string& name = child->GetName();
    int slot = l.SlotOf(name);
    if (slot < 0) {
      slot = static_cast<int>(l.slotNames.size() + p.extraNames.size());
      p.extraNames.push_back(name);
    }
    const SaverFieldConfig* f = s.fieldByDC(name);
    p.reads.push_back({slot, f && f->DefaultValue ? &*f->DefaultValue : nullptr});
  }
  p.records = Records{};
  p.records.width = l.slotNames.size() + p.extraNames.size();
  const std::string path = s.paramDefinor_.GetParamNamePath();
  p.rowName = path.substr(path.rfind('.') + 1);
  p.children.clear();
  for (const auto& sub : l.subs) {
    LevelPlan::Child& c = p.children.emplace_back();
    c.sub = &sub;
    c.plan = std::make_unique<LevelPlan>();
    c.plan->level = sub.level.get();
    PrepareToRead(*c.plan);
  }
}

void SaverRun::ReadRow(LevelPlan& p, const Map& row, size_t parent, size_t& position, std::optional<size_t>& emptyRow,
                       Status& failure) {
  const size_t r = p.records.Add();
  // The row's values; a field's default stands in for a missing or null
  // value, and a null sent for a field without a default is written as NULL.
  bool any = false;
  for (const LevelPlan::ReadField& f : p.reads) {
    auto it = row.find(p.SlotName(f.slot));
    if (it != row.end() && !it->second.is_null()) {
      p.records.Set(r, f.slot, it->second);
      any = true;
    } else if (f.defaultValue) {
      p.records.Set(r, f.slot, *f.defaultValue);
      any = any || !f.defaultValue->is_null();
    } else if (it != row.end()) {
      p.records.Set(r, f.slot, Value());
    }
  }
  // Its child rows, under each child array's name: their records, the
  // empty ones left out.
  for (auto& c : p.children) {
    LevelPlan& cp = *c.plan;
    auto it = row.find(cp.rowName);
    if (it == row.end()) continue;
    const size_t before = cp.records.size();
    cp.records.Reserve(rowsIn(it->second));
    size_t childPosition = 0;
    std::optional<size_t> childEmpty;
    forEachRowIn(it->second, [&](const Map& child) { ReadRow(cp, child, r, childPosition, childEmpty, failure); });
    RefuseEmpty(cp, childEmpty, cp.records.size() - before, failure);
    if (cp.records.size() > before) {
      // The record holds child records: the sub-saver's slot says so.
      p.records.Set(r, c.sub->slot, Value());
      any = true;
    }
  }
  if (!any) {
    // A row without any value is left out.
    p.records.DropLast();
    if (!emptyRow) emptyRow = position;
  } else if (parent != kNoParent) {
    p.parentOf.push_back(parent);
  }
  ++position;
}

void SaverRun::RefuseEmpty(const LevelPlan& p, const std::optional<size_t>& emptyRow, size_t kept, Status& failure) {
  // Beside rows with values, a row without any would leave its answer slot
  // to another's record: the run is refused.
  if (emptyRow && kept > 0 && failure)
    failure = Errorf("{} 的第 {} 条记录没有任何值，不能与其他记录一起保存", p.level->saver->paramDefinor_.GetParamNamePath(),
                     *emptyRow);
}

Status SaverRun::ReadRecords(LevelPlan& p, const std::shared_ptr<datacontract::DataBoard>& board) {
  const Saver& s = *p.level->saver;
  PrepareToRead(p);
  auto provider = board ? board->GetDataProvider(s.paramDefinor_) : Result<datacontract::DataProvider>(Errorf("数据板为空"));
  if (!provider) return Errorf("获取 DataProvider 失败：{}", provider.error().message());
  auto groups = provider->GetDatasWithParent();
  if (!groups) return Errorf("获取分组数据失败：{}", groups.error().message());
  Status failure = platform::Ok();
  size_t position = 0;
  std::optional<size_t> emptyRow;
  size_t rows = 0;
  for (const auto& g : **groups) rows += g.NodeDatas.size();
  p.records.Reserve(rows);
  for (const auto& g : **groups)
    for (const auto& row : g.NodeDatas)
      if (row) ReadRow(p, *row, kNoParent, position, emptyRow, failure);
  RefuseEmpty(p, emptyRow, p.records.size(), failure);
  return failure;
}

void SaverRun::RecordsFromMaps(LevelPlan& p, const std::vector<Map>& maps) {
  const CompiledLevel& l = *p.level;
  p.extraNames.clear();
  for (const auto& m : maps)
    for (const auto& [k, v] : m)
      if (l.SlotOf(k) < 0 && std::find(p.extraNames.begin(), p.extraNames.end(), k) == p.extraNames.end())
        p.extraNames.push_back(k);
  p.records = Records{};
  p.records.width = l.slotNames.size() + p.extraNames.size();
  for (const auto& m : maps) {
    const size_t r = p.records.Add();
    for (const auto& [k, v] : m) {
      int slot = l.SlotOf(k);
      if (slot < 0)
        slot = static_cast<int>(l.slotNames.size() +
                                (std::find(p.extraNames.begin(), p.extraNames.end(), k) - p.extraNames.begin()));
      p.records.Set(r, slot, v);
    }
  }
}

Map SaverRun::RecordMap(const LevelPlan& p, RecordRef record) {
  Map out;
  const bool own = record.records == &p.records;
  for (size_t slot = 0; slot < record.records->width; ++slot) {
    const Value* v = record.Find(static_cast<int>(slot));
    if (!v) continue;
    const auto child = std::find_if(p.children.begin(), p.children.end(),
                                    [&](const LevelPlan::Child& c) { return c.sub->slot == static_cast<int>(slot); });
    if (child == p.children.end()) {
      out.insert_or_assign(p.SlotName(static_cast<int>(slot)), *v);
      continue;
    }
    if (!own) continue;  // a merged record's children stay its records' own
    // A record's child records, as the list it was read from.
    auto list = platform::MakeRef<platform::List>();
    const LevelPlan& cp = *child->plan;
    for (size_t k = 0; k < cp.records.size(); ++k)
      if (cp.parentOf[k] == record.index) list->push_back(Value(platform::MakeRef<Map>(RecordMap(cp, {&cp.records, k}))));
    out.insert_or_assign(p.SlotName(static_cast<int>(slot)), Value(list));
  }
  return out;
}

// --- Planning, before the writer ---

Status SaverRun::PlanLevel(LevelPlan& p) {
  const CompiledLevel& l = *p.level;
  const Saver& s = *l.saver;
  p.keys.clear();
  p.mergedFirst.clear();
  p.mergedCombined.clear();
  p.combined = Records{};
  p.combined.width = p.records.width;
  p.mergedOf.clear();
  p.mergedByKey.clear();
  p.selects.clear();
  p.insertCells.clear();
  p.insertError.clear();
  p.errors.clear();
  p.updateCells.clear();
  p.kept.clear();
  p.missing.clear();
  TRY(l.names);
  TRY(l.shapeReady);
  s.debugf("[DEBUG] executeWithConflictMode 开始处理 {} 条记录", p.records.size());
  // The values in the form their columns store them in, so that what is
  // matched is what the table holds; a value its column cannot store is
  // refused, and so is a null to match with (null equals nothing: no row
  // could be found for it).
  const size_t n = p.records.size();
  for (size_t i = 0; i < n; ++i) {
    for (const auto& w : l.written) {
      Value* v = p.records.FindMutable(i, w.slot);
      if (!v) continue;
      if (auto st = toStoredForm(*v, w.type, w.column); !st) return Errorf("记录{}：{}", i, st.error().message());
    }
    for (const auto& m : l.matchColumns) {
      const Value* v = MatchValue(m, {&p.records, i});
      if (!v || !v->is_null()) continue;
      // A column the WHERE tests IS NULL is matched by its NULL.
      if (m.constant && m.constant->is_null()) continue;
      return Errorf("记录{}的匹配字段 '{}' 为 null，null 与任何值都不相等，无法确定这条记录的行", i, m.column);
    }
  }
  p.keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    p.keys.push_back(MatchKey(l, {&p.records, i}));
    if (s.isDebug_) {
      std::vector<std::string> columns;
      for (const auto& m : l.matchColumns) columns.push_back(m.column);
      s.debugf("[DEBUG] buildMatchKey: record={}, whereFields=[{}], key='{}'", recordText(RecordMap(p, {&p.records, i})),
               fmt::join(columns, " "), p.keys.back());
    }
  }
  p.mergedOf.resize(n);
  p.insertFirst = false;
  bool byShape = false;
  if (!l.matches) {
    // Nothing is looked for: every record is inserted as it is.
    p.mergedFirst.resize(n);
    p.mergedCombined.assign(n, -1);
    for (size_t i = 0; i < n; ++i) p.mergedFirst[i] = p.mergedOf[i] = i;
  } else {
    // Records of one key are written as one row: the first record, with
    // every later one's values laid over it (their child records stay
    // their own).
    p.mergedByKey.reserve(n);
    const size_t width = p.records.width;
    for (size_t i = 0; i < n; ++i) {
      auto [it, fresh] = p.mergedByKey.emplace(std::string_view(p.keys[i]), p.mergedFirst.size());
      const size_t j = it->second;
      p.mergedOf[i] = j;
      if (fresh) {
        p.mergedFirst.push_back(i);
        p.mergedCombined.push_back(-1);
        continue;
      }
      if (p.mergedCombined[j] < 0) {
        const size_t c = p.combined.Add();
        p.mergedCombined[j] = static_cast<int>(c);
        for (size_t slot = 0; slot < width; ++slot)
          if (const Value* v = p.records.Find(p.mergedFirst[j], static_cast<int>(slot)); v && !l.isSubSlot(static_cast<int>(slot)))
            p.combined.Set(c, static_cast<int>(slot), *v);
      }
      const size_t c = static_cast<size_t>(p.mergedCombined[j]);
      for (size_t slot = 0; slot < width; ++slot)
        if (const Value* v = p.records.Find(i, static_cast<int>(slot)); v && !l.isSubSlot(static_cast<int>(slot)))
          p.combined.Set(c, static_cast<int>(slot), *v);
    }
    std::vector<RecordRef> merged;
    merged.reserve(p.mergedCount());
    for (size_t j = 0; j < p.mergedCount(); ++j) merged.push_back(p.mergedRecord(j));
    TRY_ASSIGN(const Map levelValues, prepareDynamicValues(p.dynamicValues, l.shape));
    const auto narrow = narrowableKeys(l, levelValues, merged);
    // A WHERE of the records' match alone, with their values: each slice's
    // SELECT is its records' match, a text fixed by their number.
    byShape = l.whereIsMatch && narrow.size() == l.narrowable.size() && holdsEveryMatch(l, merged);
    // Otherwise the WHERE with the level's values is built once, for the
    // failures it reports; each slice's SELECT then narrows the keys it can.
    if (!byShape && !narrow.empty())
      TRY(s.whereBuilder_->BuildConditionSQL(s.primaryTable_, levelValues, nullptr, &l.shape.whereTypes));
    for (size_t from = 0; from < merged.size() || from == 0; from += l.slice) {
      const auto slice = std::span<const RecordRef>(merged).subspan(from, std::min(l.slice, merged.size() - from));
      LevelPlan::Select& select = p.selects.emplace_back();
      if (byShape) {
        select.records = slice.size();
        select.args.reserve(slice.size() * l.matchColumns.size());
        for (const RecordRef& r : slice)
          for (const auto& m : l.matchColumns) select.args.push_back(*r.Find(m.dynamicSlot));
      } else {
        TRY_ASSIGN(auto st, SelectStatement(l, slice, narrow.empty() ? levelValues : sliceDynamicValues(levelValues, slice, narrow)));
        select.hash = std::hash<std::string>{}(st.Text);
        select.text = std::move(st.Text);
        select.args = std::move(st.Args);
      }
      if (merged.empty()) break;
    }
  }
  // What each merged record's INSERT and UPDATE bind; a failure is given
  // only if the statement that needs the row is made.
  const size_t m = p.mergedCount();
  p.insertCells.resize(m * l.inserts.size());
  p.insertError.assign(m, -1);
  if (l.matches) {
    p.updateCells.resize(m * l.updates.size());
    p.kept.resize(m * l.updates.size());
    p.missing.resize(m);
  }
  for (size_t j = 0; j < m; ++j) {
    const RecordRef r = p.mergedRecord(j);
    const auto row = std::span<Value>(p.insertCells).subspan(j * l.inserts.size(), l.inserts.size());
    if (auto st = InsertRow(l, r, p.pending, row); !st) {
      p.insertError[j] = static_cast<int>(p.errors.size());
      p.errors.push_back(st.error());
    }
    if (l.matches) UpdateRow(p, j, r, p.pending);
  }
  // The INSERT is tried first where its success shows that no row matches:
  // the records are matched by their keys alone (and more match columns,
  // which only narrow what is found), and each record's INSERT binds the key
  // it is matched by.
  p.insertFirst = byShape && p.selects.size() == 1 && m > 0 && l.keyMatch >= 0 && l.keyInsert >= 0 && !s.isDebug_;
  for (size_t j = 0; p.insertFirst && j < m; ++j) {
    const Value* key = MatchValue(l.matchColumns[static_cast<size_t>(l.keyMatch)], p.mergedRecord(j));
    p.insertFirst = p.insertError[j] < 0 && key && !key->is_null() &&
                    p.insertRow(j)[static_cast<size_t>(l.keyInsert)] == *key;
  }
  return platform::Ok();
}

void SaverRun::PlanChildren(LevelPlan& p, const std::shared_ptr<datacontract::DataBoard>& board) {
  const CompiledLevel& l = *p.level;
  for (auto& c : p.children) {
    LevelPlan& cp = *c.plan;
    const CompiledLevel& cl = *cp.level;
    const Saver& cs = *cl.saver;
    // The child records were read with their parents', parent by parent;
    // the values passed down from the parent rows come on the writer.
    l.saver->debugf("DEBUG: 最终生成的子数据列表长度：{}", cp.records.size());
    if (cp.records.empty()) continue;
    const size_t aliases = cl.aliases.size();
    c.ownsAlias.resize(cp.records.size() * aliases);
    for (size_t k = 0; k < cp.records.size(); ++k)
      for (size_t a = 0; a < aliases; ++a) c.ownsAlias[k * aliases + a] = cp.records.Has(k, cl.aliasSlots[a]);
    cp.pending = aliases > 0;
    cp.dynamicValues = cs.matchValues(cl, board);
    // Whether its results can be written into the board, asked now: a level
    // that cannot fails its run on the writer, where it did before.
    auto provider = board ? board->GetDataProvider(cs.paramDefinor_)
                          : platform::Result<datacontract::DataProvider>(Errorf("数据板为空"));
    if (!provider) c.exported = Errorf("获取 DataProvider 失败：{}", provider.error().message());
    if (cp.pending && cl.keysReadAliases) {
      cp.replan = true;
    } else if (auto st = PlanLevel(cp); !st) {
      if (!cp.pending) {
        cp.error = std::move(st);
        continue;
      }
      cp.replan = true;
    } else if (cp.pending) {
      // Values passed down are filled into the plan as it stands only when
      // nothing else of it may change: no records merged, no row failed.
      for (const int combined : cp.mergedCombined) cp.replan = cp.replan || combined >= 0;
      for (const int error : cp.insertError) cp.replan = cp.replan || error >= 0;
      for (const int missing : cp.missing) cp.replan = cp.replan || missing >= 0;
    }
    PlanChildren(cp, board);
  }
}

// --- After the writer ---

Result<std::vector<MapPtr>> SaverRun::Assemble(LevelPlan& p, const std::shared_ptr<datacontract::DataBoard>& board) {
  Pair(p);
  const CompiledLevel& l = *p.level;
  const Saver& s = *l.saver;
  // A result row states its returned columns under their fields' DC names
  // and the dynamic keys of the WHERE from the record it was written for.
  const auto laySource = [&](Map& row, size_t r) {
    if (l.matchSlots.empty() || p.sources[r] < 0) return;
    const RecordRef source = p.mergedRecord(static_cast<size_t>(p.sources[r]));
    for (size_t k = 0; k < l.matchNames.size(); ++k)
      if (const Value* v = source.Find(l.matchSlots[k])) row.insert_or_assign(l.matchNames[k], *v);
  };
  const auto layResult = [&](Map& row, size_t r) {
    for (size_t c = 0; c < l.returned.size(); ++c)
      if (!l.returnedNames[c].empty()) row.insert_or_assign(l.returnedNames[c], p.returnedValue(r, c));
    laySource(row, r);
  };
  if (s.isDebug_) {
    std::vector<Map> results(p.returnedCount());
    for (size_t r = 0; r < results.size(); ++r) layResult(results[r], r);
    s.debugf("[DEBUG] 执行阶段完成，总结果记录数：{}", results.size());
    s.debug("[DEBUG] 执行结果详情:");
    for (size_t i = 0; i < results.size(); ++i) s.debugf("  结果记录{}: {}", i, recordText(results[i]));
    s.debug("[DEBUG] 开始重排序...");
    s.debugf("[DEBUG] reorderResults 开始处理，原始记录数：{}, 结果记录数：{}", p.records.size(), results.size());
    for (size_t i = 0; i < results.size(); ++i)
      s.debugf("[DEBUG] 分组结果：matchKey='{}', 内容={}", p.returnedKeys[i], recordText(results[i]));
  }
  // Back into input order: each input record with the result paired with
  // it laid over it. A record merged with others states the values written
  // for all of them; its own child rows stay its own (added below).
  std::vector<MapPtr> out;
  out.reserve(p.records.size());
  const size_t width = p.records.width;
  for (size_t i = 0; i < p.records.size(); ++i) {
    auto row = Map::WithCapacity(width + l.returned.size());
    for (size_t slot = 0; slot < width; ++slot)
      if (const Value* v = p.records.Find(i, static_cast<int>(slot)); v && !l.isSubSlot(static_cast<int>(slot)))
        row->insert_or_assign(p.SlotName(static_cast<int>(slot)), *v);
    if (const int c = p.mergedCombined[p.mergedOf[i]]; c >= 0)
      for (size_t slot = 0; slot < width; ++slot)
        if (const Value* v = p.combined.Find(static_cast<size_t>(c), static_cast<int>(slot)))
          row->insert_or_assign(p.SlotName(static_cast<int>(slot)), *v);
    const int r = p.pairing[i];
    if (r >= 0) layResult(*row, static_cast<size_t>(r));
    if (s.isDebug_) {
      if (r >= 0) s.debugf("  处理原始记录{}: matchKey='{}'，合并 DB 结果：{}", i, p.keys[i], recordText(*row));
      else s.debugf("  处理原始记录{}: matchKey='{}'，未找到匹配结果，使用原始记录：{}", i, p.keys[i], recordText(*row));
    }
    out.push_back(std::move(row));
  }
  s.debugf("[DEBUG] executeWithConflictMode 完成，最终返回 {} 条记录", out.size());
  // Each sub-saver's results into the board, then into their parents, in
  // the same order: a parent's list of child records becomes the list of
  // their results.
  for (auto& c : p.children) {
    LevelPlan& cp = *c.plan;
    if (cp.records.empty()) continue;
    const Saver& cs = *cp.level->saver;
    TRY_ASSIGN(const std::vector<MapPtr> sub, Assemble(cp, board));
    if (board) TRY(ExportResults(cs.paramDefinor_, board, sub, cs.dcfieldholderKey_, {}));
    for (size_t k = 0; k < sub.size();) {
      const size_t parent = cp.parentOf[k];
      auto list = platform::MakeRef<platform::List>();
      for (; k < sub.size() && cp.parentOf[k] == parent; ++k) list->push_back(Value(sub[k]));
      out[parent]->insert_or_assign(c.sub->structField, Value(list));
    }
  }
  return out;
}

// --- Running ---

Status Saver::writePlan(LevelPlan& plan) const {
  return RunAsOneWrite(*db_, [&]() -> Status {
    auto conn = db_->GetConnection();
    if (!conn) return Errorf("数据库未连接");
    return SaverRun::Write(*conn, plan);
  });
}

Status Saver::Execute(const std::shared_ptr<datacontract::DataBoard>& board) const {
  if (!db_) return Errorf("保存器未连接数据库");
  return Execute(board, *Compile());
}

Status Saver::Execute(const std::shared_ptr<datacontract::DataBoard>& board, const CompiledSaver& compiled) const {
  // The sticky error is the designer's: a refused edit changed nothing, so
  // the run goes on with the saver as it stands.
  if (!db_) return Errorf("保存器未连接数据库");
  if (!paramDefinor_) return Errorf("数据合约定义器未设置");
  if (compiled.root.saver.get() != this) return Execute(board);
  LevelPlan plan;
  plan.level = &compiled.root;
  TRY(SaverRun::ReadRecords(plan, board));
  if (plan.records.empty()) return Errorf("没有可插入的数据");
  plan.dynamicValues = matchValues(compiled.root, board);
  // A run the top level refuses is refused before the writer is waited
  // for: nothing of it would have been written.
  TRY(SaverRun::PlanLevel(plan));
  SaverRun::PlanChildren(plan, board);
  TRY(writePlan(plan));
  TRY_ASSIGN(auto results, SaverRun::Assemble(plan, board));
  return ExportResults(paramDefinor_, board, results, dcfieldholderKey_, compiled.root.matchNames);
}

Result<std::vector<MapPtr>> Saver::executeWithConflictMode(std::vector<Map> records, const Map& dynamicValues) const {
  if (!db_) return Errorf("保存器未连接数据库");
  const auto level = SaverRun::CompileLevel(*this, false);
  LevelPlan plan;
  plan.level = level.get();
  SaverRun::RecordsFromMaps(plan, records);
  plan.dynamicValues = dynamicValues;
  TRY(SaverRun::PlanLevel(plan));
  TRY(writePlan(plan));
  return SaverRun::Assemble(plan, nullptr);
}

}  // namespace zedu::datacontractexecutors
