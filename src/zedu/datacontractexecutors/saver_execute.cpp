// Running a saver tree for one run. On the request's thread each level's
// records are read from the board and planned (saver_plan.h): put into the
// form their columns store, keyed, merged by key, and turned into the match
// SELECTs and the rows its INSERT and UPDATE bind. The writer then runs
// only the statements (saver_write.cpp): it finds the rows that already
// exist with the SELECT, updates those by their ids with a batch UPDATE
// joined against the records' values and inserts the others with a batch
// INSERT (both reading columns back with RETURNING), each statement taking
// a slice of at most a few hundred records, and hands every sub-saver the
// values passed down from their parent rows. The UPDATE finds each row by
// its key, so an update costs about what an insert does; how fast the
// SELECT finds the rows depends on an index on the match columns (the id
// column has one). Back on the request's thread the rows read back are
// paired with the records, in input order, and written into the board.
//
// A run is one write transaction (RunAsOneWrite): its match reads, updates,
// inserts and every sub-saver's, all committed together or, on any failure,
// none of them.
#include <algorithm>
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

// Calls `each` with every record of a value that holds child records: the
// maps of a list, the rows of board rows, or a single map.
template <class F>
void forEachRecordIn(const Value& v, F&& each) {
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

// The records of a list value (a list of maps or board rows); nullopt when
// the value is not a list.
std::optional<std::vector<Map>> asRecordList(const Value& v) {
  if (!v.is_list() && !v.is_rows()) return std::nullopt;
  std::vector<Map> out;
  forEachRecordIn(v, [&](const Map& m) { out.push_back(m); });
  return out;
}

size_t listSize(const Value& v) {
  if (v.is_list()) return v.as_list()->size();
  if (v.is_rows()) return v.as_rows()->size();
  return 0;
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

// The dynamic keys of the WHERE that only its conditions on their own
// column use (CompiledLevel::narrowable) and whose level's values in `all`
// are the values `records` hold. A table row that matches a record has that
// record's value in the column, which is among the level's values: each
// condition on such a key holds for the row with the values of the
// record's slice exactly when it holds with all of them.
std::set<std::string> narrowableKeys(const CompiledLevel& l, const Map& all, std::span<const Map* const> records) {
  std::set<std::string> out;
  for (const auto& key : l.narrowable) {
    std::set<std::string> level, own;
    if (auto it = all.find(key); it != all.end()) {
      if (const platform::List* list = it->second.if_list()) {
        for (const auto& v : *list) level.insert(matchKeyText(v));
      } else {
        level.insert(matchKeyText(it->second));
      }
    }
    for (const Map* r : records)
      if (auto it = r->find(key); it != r->end() && !it->second.is_null()) own.insert(matchKeyText(it->second));
    if (level == own) out.insert(key);
  }
  return out;
}

// `all` with each of `keys` narrowed to the values the records of `slice`
// hold (as ReadDynamicValues gives them: one as itself, several as a list);
// a key none of them holds keeps its value. The match SELECT of a slice
// then binds its own records' values, not the whole level's.
Map sliceDynamicValues(const Map& all, std::span<const Map* const> slice, const std::set<std::string>& keys) {
  Map out = all;
  for (const auto& key : keys) {
    platform::List values;
    for (const Map* r : slice)
      if (auto it = r->find(key); it != r->end() && !it->second.is_null()) values.push_back(it->second);
    if (values.size() == 1) out.insert_or_assign(key, std::move(values.front()));
    else if (values.size() > 1) out.insert_or_assign(key, Value(platform::MakeRef<platform::List>(std::move(values))));
  }
  return out;
}

}  // namespace

void Saver::debug(const std::string& line) const {
  if (!isDebug_ || QuietDebug::Active()) return;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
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


// --- Planning, before the writer ---

Status SaverRun::PlanLevel(LevelPlan& p) {
  const CompiledLevel& l = *p.level;
  const Saver& s = *l.saver;
  p.keys.clear();
  p.merged.clear();
  p.mergedOf.clear();
  p.mergedByKey.clear();
  p.selects.clear();
  p.rows.clear();
  TRY(l.names);
  TRY(l.shapeReady);
  s.debugf("[DEBUG] executeWithConflictMode 开始处理 {} 条记录", p.records.size());
  // The values in the form their columns store them in, so that what is
  // matched is what the table holds; a value its column cannot store is
  // refused, and so is a null to match with (null equals nothing: no row
  // could be found for it).
  for (size_t i = 0; i < p.records.size(); ++i) {
    Map& r = p.records[i];
    for (const auto& w : l.written) {
      auto it = r.find(w.key);
      if (it == r.end()) continue;
      if (auto st = toStoredForm(it->second, w.type, w.column); !st) return Errorf("记录{}：{}", i, st.error().message());
    }
    for (const auto& m : l.matchColumns) {
      const Value* v = MatchValue(m, r);
      if (!v || !v->is_null()) continue;
      // A column the WHERE tests IS NULL is matched by its NULL.
      if (m.constant && m.constant->is_null()) continue;
      return Errorf("记录{}的匹配字段 '{}' 为 null，null 与任何值都不相等，无法确定这条记录的行", i, m.column);
    }
  }
  p.keys.reserve(p.records.size());
  for (const auto& r : p.records) {
    p.keys.push_back(MatchKey(l, r));
    if (s.isDebug_) {
      std::vector<std::string> columns;
      for (const auto& m : l.matchColumns) columns.push_back(m.column);
      s.debugf("[DEBUG] buildMatchKey: record={}, whereFields=[{}], key='{}'", recordText(r), fmt::join(columns, " "),
               p.keys.back());
    }
  }
  p.mergedOf.resize(p.records.size());
  if (!l.matches) {
    // Nothing is looked for: every record is inserted as it is.
    p.merged.reserve(p.records.size());
    for (size_t i = 0; i < p.records.size(); ++i) {
      p.merged.push_back({i, std::nullopt});
      p.mergedOf[i] = i;
    }
  } else {
    // Records of one key are written as one row: the first record, with
    // every later one's values laid over it (child records joined).
    for (size_t i = 0; i < p.records.size(); ++i) {
      auto [it, fresh] = p.mergedByKey.emplace(p.keys[i], p.merged.size());
      p.mergedOf[i] = it->second;
      if (fresh) {
        p.merged.push_back({i, std::nullopt});
        continue;
      }
      LevelPlan::Merged& m = p.merged[it->second];
      if (!m.combined) m.combined = p.records[m.first];
      Map& kept = *m.combined;
      for (const auto& [k, v] : p.records[i]) {
        auto old = kept.find(k);
        if (l.isSubField(k) && old != kept.end()) {
          auto keptList = asRecordList(old->second);
          auto laterList = asRecordList(v);
          if (keptList && laterList) {
            auto joined = platform::MakeRef<platform::List>();
            for (auto& e : *keptList) joined->push_back(Value(platform::MakeRef<Map>(std::move(e))));
            for (auto& e : *laterList) joined->push_back(Value(platform::MakeRef<Map>(std::move(e))));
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
    TRY_ASSIGN(const Map levelValues, prepareDynamicValues(p.dynamicValues, l.shape));
    std::vector<const Map*> merged;
    merged.reserve(p.merged.size());
    for (size_t j = 0; j < p.merged.size(); ++j) merged.push_back(&p.mergedRecord(j));
    const std::set<std::string> narrow = narrowableKeys(l, levelValues, merged);
    if (!narrow.empty())
      TRY(s.whereBuilder_->BuildConditionSQL(s.primaryTable_, levelValues, nullptr, &l.shape.whereTypes));
    for (size_t from = 0; from < merged.size() || from == 0; from += l.slice) {
      const auto slice = std::span<const Map* const>(merged).subspan(from, std::min(l.slice, merged.size() - from));
      TRY_ASSIGN(auto st, SelectStatement(l, slice, narrow.empty() ? levelValues : sliceDynamicValues(levelValues, slice, narrow)));
      const uint64_t hash = std::hash<std::string>{}(st.Text);
      p.selects.push_back({std::move(st.Text), std::move(st.Args), hash});
      if (merged.empty()) break;
    }
  }
  // What each merged record's INSERT and UPDATE bind; a failure is given
  // only if the statement that needs the row is made.
  p.rows.resize(p.merged.size());
  for (size_t j = 0; j < p.merged.size(); ++j) {
    const Map& r = p.mergedRecord(j);
    LevelPlan::Row& row = p.rows[j];
    if (auto st = InsertRow(l, r, p.pending, row.insert); !st) row.insertError = st.error();
    if (l.matches) UpdateRow(l, r, p.pending, row);
  }
  return platform::Ok();
}

void SaverRun::PlanChildren(LevelPlan& p, const std::shared_ptr<datacontract::DataBoard>& board) {
  const CompiledLevel& l = *p.level;
  p.children.clear();
  for (const auto& sub : l.subs) {
    LevelPlan::Child& c = p.children.emplace_back();
    c.sub = &sub;
    c.plan = std::make_unique<LevelPlan>();
    LevelPlan& cp = *c.plan;
    cp.level = sub.level.get();
    const CompiledLevel& cl = *cp.level;
    const Saver& cs = *cl.saver;
    // The child records: every element under the sub-saver's name, parent
    // by parent; the values passed down from the parent rows come on the
    // writer.
    for (size_t i = 0; i < p.records.size(); ++i) {
      auto it = p.records[i].find(sub.structField);
      if (it == p.records[i].end()) continue;
      forEachRecordIn(it->second, [&](const Map& element) {
        cp.records.push_back(element);
        c.parentOf.push_back(i);
      });
    }
    l.saver->debugf("DEBUG: 最终生成的子数据列表长度：{}", cp.records.size());
    if (cp.records.empty()) continue;
    const size_t aliases = cl.aliases.size();
    c.ownsAlias.resize(cp.records.size() * aliases);
    for (size_t k = 0; k < cp.records.size(); ++k)
      for (size_t a = 0; a < aliases; ++a) c.ownsAlias[k * aliases + a] = cp.records[k].contains(cl.aliases[a]);
    cp.pending = aliases > 0;
    cp.dynamicValues = cs.matchValues(cs.paramDefinor_, board);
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
      for (const auto& m : cp.merged) cp.replan = cp.replan || m.combined.has_value();
      for (const auto& row : cp.rows) cp.replan = cp.replan || row.insertError || !row.missing.empty();
    }
    PlanChildren(cp, board);
  }
}

// --- After the writer ---

Result<std::vector<MapPtr>> SaverRun::Assemble(LevelPlan& p, const std::shared_ptr<datacontract::DataBoard>& board) {
  Pair(p);
  const CompiledLevel& l = *p.level;
  const Saver& s = *l.saver;
  // The result records: each row's returned columns under their fields' DC
  // names, and the dynamic keys of the WHERE from the record it was
  // written for.
  std::vector<MapPtr> results;
  results.reserve(p.returnedCount());
  for (size_t r = 0; r < p.returnedCount(); ++r) {
    auto rec = platform::MakeRef<Map>();
    for (size_t c = 0; c < l.returned.size(); ++c)
      if (!l.returnedNames[c].empty()) rec->insert_or_assign(l.returnedNames[c], p.returnedValue(r, c));
    if (!l.shape.dynamicKeys.empty()) {
      const Map& source = p.mergedRecord(p.sources[r]);
      for (const auto& [column, key] : l.shape.dynamicKeys)
        if (auto v = source.find(key); v != source.end()) rec->insert_or_assign(key, v->second);
    }
    results.push_back(std::move(rec));
  }
  if (s.isDebug_) {
    s.debugf("[DEBUG] 执行阶段完成，总结果记录数：{}", results.size());
    s.debug("[DEBUG] 执行结果详情:");
    for (size_t i = 0; i < results.size(); ++i) s.debugf("  结果记录{}: {}", i, recordText(*results[i]));
    s.debug("[DEBUG] 开始重排序...");
    s.debugf("[DEBUG] reorderResults 开始处理，原始记录数：{}, 结果记录数：{}", p.records.size(), results.size());
    for (size_t i = 0; i < results.size(); ++i)
      s.debugf("[DEBUG] 分组结果：matchKey='{}', 内容={}", p.returnedKeys[i], recordText(*results[i]));
  }
  // Back into input order: each input record with the result paired with
  // it laid over a copy of it. A record merged with others states the
  // values written for all of them; its own child rows stay its own.
  std::vector<MapPtr> out;
  out.reserve(p.records.size());
  for (size_t i = 0; i < p.records.size(); ++i) {
    auto row = platform::MakeRef<Map>(p.records[i]);
    if (const auto& combined = p.merged[p.mergedOf[i]].combined) {
      for (const auto& [k, v] : *combined)
        if (!l.isSubField(k)) row->insert_or_assign(k, v);
    }
    const int r = p.pairing[i];
    if (r >= 0)
      for (const auto& [k, v] : *results[static_cast<size_t>(r)]) row->insert_or_assign(k, v);
    if (s.isDebug_) {
      if (r >= 0) s.debugf("  处理原始记录{}: matchKey='{}'，合并 DB 结果：{}", i, p.keys[i], recordText(*row));
      else s.debugf("  处理原始记录{}: matchKey='{}'，未找到匹配结果，使用原始记录：{}", i, p.keys[i], recordText(*row));
    }
    out.push_back(std::move(row));
  }
  s.debugf("[DEBUG] executeWithConflictMode 完成，最终返回 {} 条记录", out.size());
  // Each sub-saver's results into the board, then into their parents, in
  // the same order. A parent that held a list keeps a list, even of one
  // record.
  for (auto& c : p.children) {
    if (c.plan->records.empty()) continue;
    const Saver& cs = *c.plan->level->saver;
    TRY_ASSIGN(const std::vector<MapPtr> sub, Assemble(*c.plan, board));
    if (board) TRY(ExportResults(cs.paramDefinor_, board, sub, cs.dcfieldholderKey_, {}));
    size_t cursor = 0;
    for (auto& parent : out) {
      auto it = parent->find(c.sub->structField);
      if (it == parent->end()) continue;
      if (it->second.is_list() || it->second.is_rows()) {
        const size_t n = std::min(listSize(it->second), sub.size() - cursor);
        auto list = platform::MakeRef<platform::List>();
        for (size_t i = 0; i < n; ++i) list->push_back(Value(sub[cursor++]));
        it->second = Value(list);
      } else if (it->second.is_map() && cursor < sub.size()) {
        it->second = Value(sub[cursor++]);
      }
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
  Status failure = platform::Ok();
  std::vector<Map> records = readRecords(paramDefinor_, board, nullptr, &failure);
  if (!failure) return failure;
  if (records.empty()) return Errorf("没有可插入的数据");
  LevelPlan plan;
  plan.level = &compiled.root;
  plan.records = std::move(records);
  plan.dynamicValues = matchValues(paramDefinor_, board);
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
  plan.records = std::move(records);
  plan.dynamicValues = dynamicValues;
  TRY(SaverRun::PlanLevel(plan));
  TRY(writePlan(plan));
  return SaverRun::Assemble(plan, nullptr);
}

}  // namespace zedu::datacontractexecutors
