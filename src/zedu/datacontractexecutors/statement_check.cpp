#include "zedu/datacontractexecutors/statement_check.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/gofmt.h"
#include "platform/http.h"
#include "platform/trim_space.h"
#include "zedu/database/connection_internal.h"

namespace zedu::datacontractexecutors {

using platform::Map;
using platform::Value;

namespace {

// Every dynamic key the builder's items name, at any depth, as a placeholder.
void addDynamicKeys(const condition::QuerierConditionBuilder* b, Map& out) {
  if (!b) return;
  forEachWhereCondition(*b, [&](const condition::QueryCondition& c) {
    if (const auto* d = c.As<condition::FieldToDynamicValueCondition>(); d && !d->DynamicKey.empty())
      out.emplace(d->DynamicKey, Value());
  });
}

// How a designer names a statement of a member: "查询器的 SELECT" at the top,
// "子查询器 "items.tags" 的 SELECT" below it, the path being the names of the
// arrays the sub-members fill, from the top down.
std::string partName(std::string_view kind, std::string_view subKind, const std::string& path,
                     std::string_view statement) {
  std::string out = path.empty() ? std::string(kind) : fmt::format("{} {} ", subKind, platform::Quote(path));
  out += "的";
  if (!statement.empty() && static_cast<unsigned char>(statement.front()) < 0x80) out += ' ';
  out += statement;
  return out;
}
std::string subPath(const std::string& above, const std::string& name) {
  return above.empty() ? name : above + "." + name;
}

// A run hands the whole tree the same dynamic values.
void querierKeys(const Querier& q, Map& out) {
  addDynamicKeys(q.WhereBuilder().get(), out);
  for (const auto& j : q.Joins()) addDynamicKeys(j.OnConditionBuilder.get(), out);
  for (const auto& s : q.SubQueriers())
    if (s.SubQuerier) querierKeys(*s.SubQuerier, out);
}

// A level's SELECT as a run makes it: the top level without parent values;
// a sub-querier's with a set of them (the dynamic values and the link values
// of a parent row) per SELECT of its UNION ALL, two of them where parents
// can differ in their links, since SQLite refuses some things (an ORDER BY
// naming no result column) only in a compound SELECT.
void querierLevel(const Querier& q, const std::string& path, const Map& dynamic,
                  std::vector<PlannedStatement>& out) {
  std::vector<Map> passed;
  if (!path.empty() && (!q.ParentFields().empty() || !dynamic.empty())) {
    Map row = dynamic;
    for (const auto& pf : q.ParentFields()) row.insert_or_assign(pf.ResultsetFieldName, Value());
    if (!q.ParentFields().empty()) passed.push_back(row);
    passed.push_back(std::move(row));
  }
  if (auto st = q.BuildStatement(dynamic, passed))
    out.push_back({partName("查询器", "子查询器", path, "SELECT"), std::move(st->Text)});
  for (const auto& s : q.SubQueriers())
    if (s.SubQuerier) querierLevel(*s.SubQuerier, subPath(path, s.StructField), dynamic, out);
}

// A level's match SELECT and UPDATE (a saver with a WHERE may find its rows)
// and its INSERT, for one record holding a value for every field.
void saverLevel(const Saver& s, const std::string& path, std::vector<PlannedStatement>& out) {
  Map dynamic;
  addDynamicKeys(s.WhereBuilder().get(), dynamic);
  Map record = dynamic;
  for (const auto& f : s.Fields())
    if (!f.ResultsetFieldName.empty()) record.insert_or_assign(f.ResultsetFieldName, Value());
  const std::vector<Map> records{record};
  const auto part = [&](std::string_view statement) { return partName("保存器", "子保存器", path, statement); };
  if (s.WhereBuilder() && s.WhereBuilder()->LazyConditionCount() > 0) {
    if (auto st = s.buildMatchQuery(records, dynamic)) out.push_back({part("匹配 SELECT"), std::move(st->Text)});
    if (auto updates = s.buildUpdateSQL(records, {{Value()}}))
      for (auto& st : *updates) out.push_back({part("UPDATE"), std::move(st.Text)});
  }
  if (auto defaults = s.CheckDefaults(); !defaults) {
    out.push_back({part("INSERT"), "", defaults.error().message()});
  } else if (auto st = s.buildBatchInsertSQLWithReturning(records)) {
    out.push_back({part("INSERT"), std::move(st->Text)});
  }
  for (const auto& sub : s.SubSavers())
    if (sub.SubSaver) saverLevel(*sub.SubSaver, subPath(path, sub.StructField), out);
}

void deleterKeys(const Deleter& d, Map& out) {
  if (d.WhereBuilder()) addDynamicKeys(d.WhereBuilder()->Inner().get(), out);
  for (const auto& s : d.SubDeleters())
    if (s.SubDeleter) deleterKeys(*s.SubDeleter, out);
}

// A member's DELETE; none when its WHERE lets it delete nothing.
void deleterLevel(const Deleter& d, const std::string& path, const Map& dynamic,
                  std::vector<PlannedStatement>& out) {
  auto st = d.BuildDeleteStatement(dynamic);
  if (st && !st->Text.empty())
    out.push_back({partName("删除器", "子删除器", path, "DELETE"), std::move(st->Text)});
  for (const auto& s : d.SubDeleters())
    if (s.SubDeleter) deleterLevel(*s.SubDeleter, subPath(path, s.StructField), dynamic, out);
}

}  // namespace

std::vector<PlannedStatement> PlannedStatements(const Querier& q) {
  Map dynamic;
  querierKeys(q, dynamic);
  std::vector<PlannedStatement> out;
  querierLevel(q, "", dynamic, out);
  return out;
}

std::vector<PlannedStatement> PlannedStatements(const Saver& s) {
  // Statements built to be checked are not run: the saver's debug lines
  // would report a run that does not happen.
  const Saver::QuietDebug quiet;
  std::vector<PlannedStatement> out;
  saverLevel(s, "", out);
  return out;
}

std::vector<PlannedStatement> PlannedStatements(const Deleter& d) {
  Map dynamic;
  deleterKeys(d, dynamic);
  std::vector<PlannedStatement> out;
  deleterLevel(d, "", dynamic, out);
  return out;
}

namespace {

using CheckHandle = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

// A read-only handle on `db`'s file, reading double-quoted names as the
// runs' connection does; a null handle without a connection.
platform::Result<CheckHandle> openCheckHandle(zedu::database::DB& db) {
  CheckHandle handle(nullptr, sqlite3_close_v2);
  const auto conn = db.GetConnection();
  if (!conn) return handle;
  const std::string dsn = conn->Config().DSN;
  sqlite3* raw = nullptr;
  const int opened =
      sqlite3_open_v2(dsn.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  handle.reset(raw);
  if (opened != SQLITE_OK)
    return platform::Errorf("打开数据库检查语句失败：{}", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
  zedu::database::connection_internal::WaitWhileBusy(raw);
  zedu::database::connection_internal::RefuseDoubleQuotedText(raw);
  return handle;
}

}  // namespace

platform::Status PrepareStatements(zedu::database::DB& db, const std::vector<PlannedStatement>& statements) {
  if (statements.empty()) return platform::Ok();
  TRY_ASSIGN(const CheckHandle handle, openCheckHandle(db));
  if (!handle) return platform::Ok();
  sqlite3* raw = handle.get();
  for (const auto& st : statements) {
    if (!st.Refusal.empty()) return platform::Errorf("{}：{}", st.Part, st.Refusal);
    sqlite3_stmt* prepared = nullptr;
    const int rc = sqlite3_prepare_v2(raw, st.Text.data(), static_cast<int>(st.Text.size()), &prepared, nullptr);
    sqlite3_finalize(prepared);
    if (rc != SQLITE_OK) return platform::Errorf("{}：{}", st.Part, sqlite3_errmsg(raw));
  }
  return platform::Ok();
}

namespace {

// A level's INSERT writes each column of a field that has one and takes its
// value from somewhere (not a field that is only read back).
void saverInserts(const Saver& s, const std::string& path, std::vector<PlannedInsert>& out) {
  PlannedInsert insert{partName("保存器", "子保存器", path, "INSERT"), s.PrimaryTable(), {}};
  for (const auto& f : s.Fields()) {
    if (f.DBFieldName.empty() || f.UseType.Source == zedu::database::Src_None) continue;
    if (std::find(insert.Columns.begin(), insert.Columns.end(), f.DBFieldName) == insert.Columns.end())
      insert.Columns.push_back(f.DBFieldName);
  }
  if (!insert.Table.empty()) out.push_back(std::move(insert));
  for (const auto& sub : s.SubSavers())
    if (sub.SubSaver) saverInserts(*sub.SubSaver, subPath(path, sub.StructField), out);
}

std::string columnText(sqlite3_stmt* st, int i) {
  const auto* t = sqlite3_column_text(st, i);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, i)))
           : std::string();
}

// The columns of `table` a row must name: NOT NULL without a default (or with
// the default NULL), but for the one INTEGER PRIMARY KEY, which SQLite fills.
platform::Result<std::vector<std::string>> requiredColumns(sqlite3* db, const std::string& table) {
  sqlite3_stmt* raw = nullptr;
  const char* sql = "SELECT name, \"notnull\", dflt_value, pk, type FROM pragma_table_info(?)";
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
    return platform::Errorf("读取表 {} 的结构失败：{}", table, sqlite3_errmsg(db));
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);
  sqlite3_bind_text(raw, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
  std::vector<std::string> required;
  std::optional<std::string> rowidAlias;
  int keys = 0;
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const std::string name = columnText(raw, 0);
    if (sqlite3_column_int(raw, 3) > 0) {
      ++keys;
      if (platform::EqualFold(columnText(raw, 4), "INTEGER")) rowidAlias = name;
    }
    const bool noDefault = sqlite3_column_type(raw, 2) == SQLITE_NULL ||
                           platform::EqualFold(platform::TrimSpace(columnText(raw, 2)), "NULL");
    if (sqlite3_column_int(raw, 1) != 0 && noDefault) required.push_back(name);
  }
  if (rc != SQLITE_DONE) return platform::Errorf("读取表 {} 的结构失败：{}", table, sqlite3_errmsg(db));
  if (rowidAlias && keys == 1) std::erase(required, *rowidAlias);
  return required;
}

}  // namespace

std::vector<PlannedInsert> PlannedInserts(const Saver& s) {
  std::vector<PlannedInsert> out;
  saverInserts(s, "", out);
  return out;
}

platform::Status CheckRequiredColumns(zedu::database::DB& db, const std::vector<PlannedInsert>& inserts) {
  if (inserts.empty()) return platform::Ok();
  TRY_ASSIGN(const CheckHandle handle, openCheckHandle(db));
  if (!handle) return platform::Ok();
  for (const auto& insert : inserts) {
    TRY_ASSIGN(const auto required, requiredColumns(handle.get(), insert.Table));
    std::vector<std::string> missing;
    for (const auto& c : required) {
      const bool written = std::any_of(insert.Columns.begin(), insert.Columns.end(),
                                       [&](const std::string& w) { return platform::EqualFold(w, c); });
      if (!written) missing.push_back(c);
    }
    if (missing.empty()) continue;
    return platform::Errorf("{}：表 {} 的字段 {} 不可空且没有默认值，这条 INSERT 却不写它，每一行都会被拒绝；请写入该字段，或为它设置默认值",
                            insert.Part, insert.Table, fmt::join(missing, "、"));
  }
  return platform::Ok();
}

}  // namespace zedu::datacontractexecutors
