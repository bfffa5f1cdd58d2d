// The writer's part of a saver run: only what needs the database. Each
// level runs its planned match SELECTs, splits its merged records into
// updates and inserts by their precomputed keys, runs its batch UPDATEs and
// INSERTs from the rows planned for them, reads back the rows they return,
// and passes the values its sub-savers take down into their records; a
// level whose records are matched by their row keys tries its INSERT first,
// and looks for rows only if SQLite refuses it. Every statement is held
// prepared on the writing handle (per level, slice size and kept columns)
// and bound straight from the plan.
#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/gofmt.h"
#include "zedu/datacontractexecutors/saver_plan.h"
#include "zedu/datacontractexecutors/stored_form.h"

namespace zedu::datacontractexecutors {

using platform::Errorf;
using platform::Map;
using platform::Status;
using platform::Value;
using zedu::database::Connection;

namespace {

// The keys of held statements: a text compared on each use (the match
// SELECTs, whose WHERE varies with the run), or a shape that names one text,
// its kind in the top three bits: the match SELECT of n records
// (SelectByShape), an INSERT of n rows (with RETURNING or without), an
// UPDATE of n rows keeping some columns, the UPDATE of one row keeping some
// columns, and the SELECT of one row's returned columns.
constexpr uint64_t kByText = 0;
constexpr uint64_t kSelect = 1ULL << 61;
constexpr uint64_t kInsert = 2ULL << 61;
constexpr uint64_t kUpdateOne = 3ULL << 61;
constexpr uint64_t kUpdate = 4ULL << 61;
constexpr uint64_t kReturned = 5ULL << 61;
constexpr uint64_t kInsertNoReturning = 6ULL << 61;
constexpr uint64_t kTextBits = (1ULL << 61) - 1;
// An INSERT's key bit for OR ABORT (its number of rows is far below).
constexpr uint64_t kOrAbort = 1ULL << 60;
// An UPDATE's kept columns go into its key as bits when there are so few.
constexpr size_t kKeptBits = 40;
// The most records of a match SELECT looked up one at a time.
constexpr size_t kLookupsOneByOne = 8;
// The most table rows updated one at a time: the batch UPDATE's join and
// its RETURNING each cost SQLite a temporary table, more than the
// statements they save when there are so few rows.
constexpr size_t kUpdatesOneByOne = 4;

Connection::StatementKey textKey(uint64_t owner, std::string_view text) {
  return {owner, kByText | (std::hash<std::string_view>{}(text) & kTextBits)};
}

// The part of a match key of column `c` of the statement's current row, as
// appendKeyPart writes the value read.
void appendColumnKeyPart(std::string& key, const Connection::HeldStatement& st, int c) {
  using Kind = Connection::HeldStatement::Kind;
  switch (st.ColumnKind(c)) {
    case Kind::kNull: key += 'N'; return;
    case Kind::kInteger: {
      const std::string text = std::to_string(st.ColumnInt(c));
      key += std::to_string(text.size());
      key += ':';
      key += text;
      return;
    }
    case Kind::kFloat: appendKeyPart(key, Value(st.ColumnFloat(c))); return;
    case Kind::kText: {
      const std::string_view text = st.ColumnText(c);
      key += std::to_string(text.size());
      key += ':';
      key += text;
      return;
    }
  }
}

}  // namespace

// Files the row whose values were just added to the plan's returned ones:
// its key from the match columns returned, and where it came from (`record`:
// the merged record it was written for, or -1 where the statement does not
// tell).
static void fileReturned(LevelPlan& p, int statement, size_t& position, int record = -1) {
  const CompiledLevel& l = *p.level;
  const size_t first = p.returnedValues.size() - l.returned.size();
  std::string key;
  for (const int at : l.keyColumns) {
    if (at < 0) key += '-';
    else appendKeyPart(key, p.returnedValues[first + static_cast<size_t>(at)]);
  }
  p.returnedKeys.push_back(std::move(key));
  p.returnedBy.push_back(statement);
  p.returnedAt.push_back(position++);
  p.returnedFor.push_back(record);
}

// Reads the rows a statement returns into the plan, each written for
// `record(st)` (-1: not told).
template <class RecordOf>
static Status readReturned(Connection::HeldStatement& st, LevelPlan& p, int statement, size_t& position,
                           RecordOf&& record) {
  const size_t width = p.level->returned.size();
  for (;;) {
    TRY_ASSIGN(const bool row, st.Step());
    if (!row) return platform::Ok();
    for (size_t c = 0; c < width; ++c) p.returnedValues.push_back(st.Column(static_cast<int>(c)));
    fileReturned(p, statement, position, record(st));
  }
}
static Status readReturned(Connection::HeldStatement& st, LevelPlan& p, int statement, size_t& position) {
  return readReturned(st, p, statement, position, [](const Connection::HeldStatement&) { return -1; });
}

// Whether a column of `type` stores `v` exactly as it is bound.
static bool keptAsBound(const Value& v, datacontract::FieldType type) {
  // The affinity of each declared type (FieldTypeToDBType) keeps values of
  // one kind as they are and converts the others: text in TEXT and VARCHAR
  // columns, integers in INTEGER and BIGINT ones and in BOOLEAN ones
  // (NUMERIC), finite floats in DOUBLE ones (REAL; -0.0 may read back as
  // 0.0, and SQLite binds NaN as NULL). A null stays null, except in an
  // INTEGER column, which may be the table's rowid.
  switch (type) {
    case datacontract::FieldType_ID:
    case datacontract::FieldType_String: return v.is_null() || v.kind() == Value::Kind::kString;
    case datacontract::FieldType_Int: return v.kind() == Value::Kind::kInt;
    case datacontract::FieldType_Long:
    case datacontract::FieldType_Bool: return v.is_null() || v.kind() == Value::Kind::kInt;
    case datacontract::FieldType_Float:
      if (v.is_null()) return true;
      if (v.kind() != Value::Kind::kDouble) return false;
      return std::isfinite(v.as_double()) && !(v.as_double() == 0 && std::signbit(v.as_double()));
    default: return false;  // a time's text under NUMERIC, a type the model does not know
  }
}

// Whether the INSERT of records toInsert[from, from + n) may answer its rows
// from the values it binds: each returned column is written, and stores
// the value as bound.
static bool insertAnswersBound(const LevelPlan& p, size_t from, size_t n) {
  const CompiledLevel& l = *p.level;
  if (!l.insertMayAnswer) return false;
  for (size_t i = from; i < from + n; ++i) {
    const auto bound = p.insertRow(p.toInsert[i]);
    for (size_t c = 0; c < l.returnedInsert.size(); ++c)
      if (!keptAsBound(bound[static_cast<size_t>(l.returnedInsert[c])], l.returnedTypes[c])) return false;
  }
  return true;
}

// Updates the table rows of `targets` one at a time, as the batch UPDATE
// would: each by its id with the values of the columns not kept, then read
// back by the same id (an UPDATE never writes the id). Only for targets of
// distinct ids: the batch writes a row named twice once.
static Status updateOneByOne(Connection& conn, LevelPlan& p, std::string_view kept, uint64_t keptBits,
                             std::span<const SaverRun::UpdateTarget> targets, size_t& position) {
  const CompiledLevel& l = *p.level;
  const size_t width = l.updates.size();
  auto update = conn.Held({l.statements, kUpdateOne | keptBits},
                          Connection::TextMaker([&] { return SaverRun::UpdateOneText(l, kept); }));
  if (!update) return std::unexpected(update.error());
  std::optional<Connection::HeldStatement> read;
  if (!l.returned.empty()) {
    auto held = conn.Held({l.statements, kReturned}, Connection::TextMaker([&] { return SaverRun::ReturnedText(l); }));
    if (!held) return std::unexpected(held.error());
    read.emplace(std::move(*held));
  }
  for (size_t t = 0; t < targets.size(); ++t) {
    const auto& [j, id] = targets[t];
    if (t > 0) update->Rewind();
    for (size_t c = 0; c < width; ++c)
      if (kept[c] != '1') TRY(update->Bind(p.updateCells[j * width + c]));
    TRY(update->Bind(*id));
    TRY(update->Step());
    if (!read) continue;
    if (t > 0) read->Rewind();
    TRY(read->Bind(*id));
    TRY(readReturned(*read, p, -1, position, [j](const Connection::HeldStatement&) { return static_cast<int>(j); }));
  }
  return platform::Ok();
}

// Whether no two targets name one table row.
static bool distinctRows(std::span<const SaverRun::UpdateTarget> targets) {
  for (size_t a = 0; a < targets.size(); ++a)
    for (size_t b = a + 1; b < targets.size(); ++b)
      if (*targets[a].second == *targets[b].second) return false;
  return true;
}

// Clears what the writer found for the level, keeping the room reserved.
static void forgetWritten(LevelPlan& p) {
  p.toUpdate.clear();
  p.toInsert.clear();
  p.idValues.clear();
  p.idFrom.assign(1, 0);
  p.statementOf.assign(p.mergedCount(), 0);
  p.returnedValues.clear();
  p.returnedKeys.clear();
  p.returnedBy.clear();
  p.returnedAt.clear();
  p.returnedFor.clear();
  p.paired = false;
}

Status SaverRun::Write(Connection& conn, LevelPlan& p) {
  TRY(p.error);
  const CompiledLevel& l = *p.level;
  const Saver& s = *l.saver;
  forgetWritten(p);
  // Most runs read back one row per merged record.
  const size_t rows = p.mergedCount();
  p.toInsert.reserve(rows);
  p.returnedValues.reserve(rows * l.returned.size());
  p.returnedKeys.reserve(rows);
  p.returnedBy.reserve(rows);
  p.returnedAt.reserve(rows);
  p.returnedFor.reserve(rows);

  // The inserts, a slice at a time; `orAbort` for an INSERT tried first.
  const auto insert = [&](bool orAbort) -> Status {
    for (size_t from = 0, slice = 0; from < p.toInsert.size(); from += l.slice, ++slice) {
      const size_t n = std::min(l.slice, p.toInsert.size() - from);
      if (!l.insertReady) return Errorf("插入记录失败：{}", l.insertReady.error().message());
      for (size_t i = from; i < from + n; ++i) {
        const size_t j = p.toInsert[i];
        p.statementOf[j] = static_cast<int>(slice);
        if (p.insertError[j] >= 0)
          return Errorf("插入记录失败：{}", p.errors[static_cast<size_t>(p.insertError[j])].message());
      }
      // The rows inserted are read back, unless they are the values bound
      // (RETURNING costs SQLite a temporary table per statement).
      const bool returning = !insertAnswersBound(p, from, n);
      auto make = [&] { return InsertText(l, n, returning, orAbort); };
      const uint64_t kind = (returning ? kInsert : kInsertNoReturning) | (orAbort ? kOrAbort : 0);
      auto st = conn.Held({l.statements, kind | n}, Connection::TextMaker(make));
      if (!st) return Errorf("插入记录失败：执行批量插入失败：{}", st.error().message());
      if (s.isDebug_) s.debug("执行插入 SQL: " + make());
      for (size_t i = from; i < from + n; ++i)
        for (const Value& v : p.insertRow(p.toInsert[i]))
          if (auto bound = st->Bind(v); !bound) return Errorf("插入记录失败：执行批量插入失败：{}", bound.error().message());
      size_t position = 0;
      if (returning) {
        if (auto read = readReturned(*st, p, static_cast<int>(slice), position); !read)
          return Errorf("插入记录失败：执行批量插入失败：{}", read.error().message());
      } else {
        if (auto done = st->Step(); !done) return Errorf("插入记录失败：执行批量插入失败：{}", done.error().message());
        for (size_t i = from; i < from + n; ++i) {
          const auto bound = p.insertRow(p.toInsert[i]);
          for (const int c : l.returnedInsert) p.returnedValues.push_back(bound[static_cast<size_t>(c)]);
          fileReturned(p, static_cast<int>(slice), position, static_cast<int>(p.toInsert[i]));
        }
      }
      s.debugf("[DEBUG] 插入记录完成，新增 {} 条记录", n);
    }
    return platform::Ok();
  };

  // A level whose records are matched by their keys tries its INSERT first
  // (planned so): if SQLite takes it, no row held any of those keys, so the
  // match SELECTs would have found nothing, and they are not run. Refused
  // (a key exists, or anything else), the INSERT undid itself alone, and the
  // level is written as below, as if it had not been tried; a failure that
  // undid more than the INSERT is the run's.
  bool inserted = false;
  if (p.insertFirst) {
    for (size_t j = 0; j < p.mergedCount(); ++j) p.toInsert.push_back(j);
    const int64_t changes = conn.TotalChanges();
    Status tried = insert(true);
    inserted = tried.has_value();
    if (!inserted) {
      if (!conn.TransactionOpen() || conn.TotalChanges() != changes) return tried;
      // The child rows of rows that exist mostly exist too.
      for (auto& c : p.children) c.plan->insertFirst = false;
      forgetWritten(p);
    }
  }

  // The split: the rows that exist already, by their match keys (none if
  // the INSERT tried first was taken).
  if (!inserted && !l.matches) {
    for (size_t j = 0; j < p.mergedCount(); ++j) p.toInsert.push_back(j);
  } else if (!inserted) {
    std::unordered_map<std::string, std::vector<Value>> existing;
    const int keyColumns = static_cast<int>(l.matchColumns.size());
    std::string key;
    // Runs `st` with `args` bound and files the rows it finds under their
    // keys.
    auto find = [&](Connection::HeldStatement& st, std::span<const Value> args) -> Status {
      for (const Value& arg : args) TRY(st.Bind(arg));
      for (;;) {
        TRY_ASSIGN(const bool row, st.Step());
        if (!row) return platform::Ok();
        // The row's key from its match columns and its id (the last column).
        key.clear();
        for (int c = 0; c < keyColumns; ++c) appendColumnKeyPart(key, st, c);
        std::vector<Value>& ids = existing[key];
        Value id = st.Column(keyColumns);
        // A row that matched two records (of two slices, say) is counted once.
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
      }
    };
    for (const auto& select : p.selects) {
      // A few records are looked up one by one, by the match of one record:
      // an IN list costs SQLite a temporary index per statement, more than
      // the lookups it saves when there are so few.
      const bool oneByOne = select.text.empty() && select.records > 1 && select.records <= kLookupsOneByOne;
      const size_t n = oneByOne ? 1 : select.records;
      auto make = [&] { return SaverRun::SelectByShape(l, n); };
      if (s.isDebug_) {
        s.debug("[DEBUG] 匹配 SQL: " + (select.text.empty() ? make() : select.text) +
                (oneByOne ? fmt::format("（逐条执行 {} 次）", select.records) : ""));
      }
      auto st = select.text.empty() ? conn.Held({l.statements, kSelect | n}, Connection::TextMaker(make))
                                    : conn.Held({l.statements, kByText | (select.hash & kTextBits)}, select.text);
      if (!st) return Errorf("查询现有记录失败：{}", st.error().message());
      const size_t runs = oneByOne ? select.records : 1;
      const size_t perRun = select.args.size() / runs;
      for (size_t k = 0; k < runs; ++k) {
        if (k > 0) st->Rewind();
        if (auto found = find(*st, std::span<const Value>(select.args).subspan(k * perRun, perRun)); !found)
          return Errorf("查询现有记录失败：{}", found.error().message());
      }
    }
    for (size_t j = 0; j < p.mergedCount(); ++j) {
      auto found = existing.find(p.mergedKey(j));
      if (found == existing.end()) {
        p.toInsert.push_back(j);
        continue;
      }
      p.toUpdate.push_back(j);
      for (Value& id : found->second) p.idValues.push_back(std::move(id));
      p.idFrom.push_back(p.idValues.size());
    }
  }
  s.debugf("[DEBUG] 分离结果 - 冲突记录：{} 条，插入记录：{} 条", p.toUpdate.size(), p.toInsert.size());

  // The updates, by the ids of the rows each record matched.
  if (!p.toUpdate.empty()) {
    if (!l.updateReady) return Errorf("更新记录失败：{}", l.updateReady.error().message());
    for (size_t u = 0; u < p.toUpdate.size(); ++u) {
      const size_t j = p.toUpdate[u];
      p.statementOf[j] = -1;
      if (p.missing[j] >= 0)
        return Errorf("更新记录失败：记录{}缺少字段'{}'", u, l.updates[static_cast<size_t>(p.missing[j])].key);
    }
    size_t position = 0;
    const size_t width = l.updates.size();
    TRY(UpdateBatches(
        p.toUpdate, [&](size_t j) { return p.keptOf(j); }, [&](size_t u) { return p.idsOf(u); },
        [&](std::string_view kept, std::span<const UpdateTarget> targets) -> Status {
      auto make = [&] { return UpdateText(l, kept, targets.size()); };
      Connection::StatementKey key;
      std::string text;
      if (kept.size() <= kKeptBits) {
        uint64_t bits = 0;
        for (size_t c = 0; c < kept.size(); ++c)
          if (kept[c] == '1') bits |= 1ULL << c;
        if (targets.size() <= kUpdatesOneByOne && distinctRows(targets)) {
          if (s.isDebug_)
            s.debugf("执行更新 SQL: {}（逐行执行 {} 次）", UpdateOneText(l, kept), targets.size());
          if (auto done = updateOneByOne(conn, p, kept, bits, targets, position); !done)
            return Errorf("更新记录失败：执行批量更新失败：{}", done.error().message());
          return platform::Ok();
        }
        key = {l.statements, kUpdate | (static_cast<uint64_t>(targets.size()) << kKeptBits) | bits};
      } else {
        text = make();
        key = textKey(l.statements, text);
      }
      auto st = text.empty() ? conn.Held(key, Connection::TextMaker(make)) : conn.Held(key, text);
      if (!st) return Errorf("更新记录失败：执行批量更新失败：{}", st.error().message());
      if (s.isDebug_) s.debugf("执行更新 SQL: {}（{} 行）", UpdateText(l, kept, targets.size()), targets.size());
      // Its rows come back in no set order, each with its id: the record a
      // row was written for is the target of that id (none where two name
      // one row, which is written once).
      std::unordered_map<std::string, int> recordOfId;
      std::string idKey;
      for (const auto& [j, id] : targets) {
        Status bound = st->Bind(*id);
        for (size_t c = 0; bound && c < width; ++c)
          if (kept[c] != '1') bound = st->Bind(p.updateCells[j * width + c]);
        if (!bound) return Errorf("更新记录失败：执行批量更新失败：{}", bound.error().message());
        idKey.clear();
        appendKeyPart(idKey, *id);
        if (auto [it, fresh] = recordOfId.emplace(idKey, static_cast<int>(j)); !fresh && it->second != static_cast<int>(j))
          it->second = -1;
      }
      const auto recordOf = [&](const Connection::HeldStatement& row) {
        idKey.clear();
        appendColumnKeyPart(idKey, row, static_cast<int>(l.updateIdColumn));
        const auto it = recordOfId.find(idKey);
        return it == recordOfId.end() ? -1 : it->second;
      };
      if (auto read = readReturned(*st, p, -1, position, recordOf); !read)
        return Errorf("更新记录失败：执行批量更新失败：{}", read.error().message());
      return platform::Ok();
    }));
    s.debugf("[DEBUG] 更新记录完成，新增 {} 条记录", p.returnedCount());
  }

  if (!inserted) TRY(insert(false));

  // The sub-savers, each with the values passed down from the rows written.
  for (auto& c : p.children) {
    if (c.plan->records.empty()) continue;
    if (auto st = WriteChild(conn, p, c); !st) return Errorf("子保存器执行失败：{}", st.error().message());
    TRY(c.exported);
  }
  return platform::Ok();
}

std::optional<Value> SaverRun::PassedValue(const LevelPlan& parent, size_t record,
                                           const CompiledLevel::Sub::Passed& passed) {
  // The parent row as its result states it: its record with the values of
  // its merged row and of the row read back for it laid over it; of those,
  // a dynamic key of the WHERE comes from the record the row was written
  // for (its merged record, Pair), a returned column from the row.
  if (const int r = parent.pairing[record]; r >= 0) {
    if (passed.dynamic) {
      if (const Value* v = parent.mergedRecord(parent.mergedOf[record]).Find(passed.parentSlot)) return *v;
    }
    if (passed.returnedAt >= 0) return parent.returnedValue(static_cast<size_t>(r), static_cast<size_t>(passed.returnedAt));
  }
  if (!passed.parentIsSub) {
    if (const int c = parent.mergedCombined[parent.mergedOf[record]]; c >= 0)
      if (const Value* v = parent.combined.Find(static_cast<size_t>(c), passed.parentSlot)) return *v;
    if (const Value* v = parent.records.Find(record, passed.parentSlot)) return *v;
    return std::nullopt;
  }
  // A sub-saver's name: the record's child records, as a list.
  if (!parent.records.Has(record, passed.parentSlot)) return std::nullopt;
  const Value own = RecordMap(parent, {&parent.records, record}).at(parent.SlotName(passed.parentSlot));
  return own;
}

Status SaverRun::WriteChild(Connection& conn, LevelPlan& parent, LevelPlan::Child& c) {
  LevelPlan& cp = *c.plan;
  const CompiledLevel& cl = *cp.level;
  const size_t aliases = cl.aliases.size();
  if (aliases > 0) {
    Pair(parent);
    const Saver& ps = *parent.level->saver;
    std::vector<std::optional<Value>> values(aliases);
    for (size_t k = 0; k < cp.records.size(); ++k) {
      // Each alias takes the last of its parent fields the parent row holds;
      // an alias the child record holds itself keeps the record's value.
      for (auto& v : values) v.reset();
      for (const auto& passed : c.sub->passed)
        if (!c.ownsAlias[k * aliases + passed.alias])
          if (auto v = PassedValue(parent, cp.parentOf[k], passed)) values[passed.alias] = std::move(v);
      if (!cp.replan) {
        // In the form the columns store them, as the record's own values are.
        for (const auto& w : cl.written) {
          if (w.alias < 0 || !values[static_cast<size_t>(w.alias)]) continue;
          if (auto st = toStoredForm(*values[static_cast<size_t>(w.alias)], w.type, w.column); !st)
            return Errorf("记录{}：{}", k, st.error().message());
        }
      }
      for (size_t a = 0; a < aliases; ++a)
        if (values[a]) cp.records.Set(k, cl.aliasSlots[a], std::move(*values[a]));
      if (ps.isDebug_) ps.debugf("DEBUG: 合并后的子记录{}：{}", k, platform::GoV(Value(platform::MakeRef<Map>(RecordMap(cp, {&cp.records, k})))));
      if (cp.replan) continue;
      // The statements' rows take what was passed (each record its own
      // merged row: nothing was merged).
      const RecordRef record{&cp.records, k};
      for (size_t i = 0; i < cl.inserts.size(); ++i)
        if (const int a = cl.inserts[i].alias; a >= 0 && !c.ownsAlias[k * aliases + static_cast<size_t>(a)])
          InsertCell(cp, k, i, record);
      if (cl.matches) {
        const size_t width = cl.updates.size();
        for (size_t u = 0; u < width; ++u) {
          const CompiledLevel::UpdateColumn& col = cl.updates[u];
          if (col.alias < 0 || c.ownsAlias[k * aliases + static_cast<size_t>(col.alias)]) continue;
          if (const Value* v = record.Find(col.slot)) cp.updateCells[k * width + u] = *v;
          else if (col.fromParent) cp.kept[k * width + u] = '1';
          else if (cp.missing[k] < 0) cp.missing[k] = static_cast<int>(u);
        }
      }
    }
  }
  if (cp.replan) TRY(PlanLevel(cp));
  return Write(conn, cp);
}

void SaverRun::Pair(LevelPlan& p) {
  if (p.paired) return;
  p.paired = true;
  const size_t n = p.returnedCount();
  const size_t merged = p.mergedCount();
  // The record each row was written for: as its statement told, else the
  // record of its INSERT with the row's key, else the one at the row's place
  // among that INSERT's rows. Its key alone would not do: a save may write
  // the columns its records are matched by (found by one code, given
  // another), and a row's key is what it holds now.
  p.sources.assign(n, -1);
  for (size_t r = 0; r < n; ++r) {
    if (p.returnedFor[r] >= 0) {
      p.sources[r] = p.returnedFor[r];
      continue;
    }
    const int by = p.returnedBy[r];
    if (auto it = p.mergedByKey.find(p.returnedKeys[r]); it != p.mergedByKey.end() && p.statementOf[it->second] == by) {
      p.sources[r] = static_cast<int>(it->second);
    } else if (by >= 0) {
      const size_t from = static_cast<size_t>(by) * p.level->slice;
      const auto records = std::span<const size_t>(p.toInsert).subspan(from, std::min(p.level->slice, p.toInsert.size() - from));
      p.sources[r] = static_cast<int>(records[std::min(p.returnedAt[r], records.size() - 1)]);
    }
  }
  // Each input record takes the next unused row written for its merged
  // record (the last one once they are used up), in row order: the rows
  // grouped by their record, rowsOf[first[j], first[j + 1]) those of j.
  std::vector<size_t> first(merged + 1, 0);
  for (const int j : p.sources)
    if (j >= 0) ++first[static_cast<size_t>(j) + 1];
  for (size_t j = 0; j < merged; ++j) first[j + 1] += first[j];
  std::vector<size_t> rowsOf(first.back());
  std::vector<size_t> used(first.begin(), first.end() - 1);  // the next place of each record's rows
  for (size_t r = 0; r < n; ++r)
    if (const int j = p.sources[r]; j >= 0) rowsOf[used[static_cast<size_t>(j)]++] = r;
  std::copy(first.begin(), first.end() - 1, used.begin());
  p.pairing.assign(p.records.size(), -1);
  for (size_t i = 0; i < p.records.size(); ++i) {
    const size_t j = p.mergedOf[i];
    if (first[j] == first[j + 1]) continue;
    p.pairing[i] = static_cast<int>(rowsOf[std::min(used[j], first[j + 1] - 1)]);
    if (used[j] < first[j + 1]) ++used[j];
  }
}

}  // namespace zedu::datacontractexecutors
