// Schema convergence: bringing the tables of the file in line with the
// model. All reading happens first; then, inside one transaction, renamed
// tables take their new names, tables the model dropped go, and tables are
// created, rebuilt or given new columns in model order. A table whose
// declared foreign keys differ from the model's is rebuilt. A table that
// cannot take its model is left as it was (its own savepoint) and recorded,
// so that it stops only the nodes that use it. Last, every foreign key the
// file declares gets the index of its columns.
#include "zedu/database/converge.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "platform/log.h"
#include "zedu/database/sql_text.h"
#include "zedu/database/struct_tag.h"
#include "zedu/database/table_ddl.h"

namespace zedu::database {

using platform::Errorf;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A table renamed in the model whose stored rows must follow it.
struct TableRename {
  std::string from, to;
};

// The transient name a renamed table passes through, so that renames may
// swap or chain names.
// The ';' keeps it apart from every name the model accepts.
std::string PassingName(const std::string& to) { return to + ";zedu_rename"; }

bool IsTimeKeyword(std::string_view s) {
  return EqualFold(s, "CURRENT_TIMESTAMP") || EqualFold(s, "CURRENT_DATE") || EqualFold(s, "CURRENT_TIME");
}

// Whether ALTER TABLE ADD COLUMN can add the column to a table holding rows:
// SQLite adds no primary key, no column whose default is not a constant and
// no NOT NULL column whose default is NULL or missing. Such a column comes
// with a rebuild.
bool AddableColumn(const migrateFieldConfig& f) {
  const std::string_view def = TrimSpace(f.Default);
  if (f.PrimaryKey || IsTimeKeyword(def) || (!def.empty() && def.front() == '(')) return false;
  return !(_tableFieldNotNull(f) && (def.empty() || EqualFold(def, "NULL")));
}

// The foreign keys the file declares for a table, each with its columns in
// key order; a referenced table that a pending rename moves is named by its
// model name.
Result<std::vector<ResolvedForeignKey>> PhysicalForeignKeys(Connection& conn, std::string_view table,
                                                            const std::map<std::string, std::string>& renamed) {
  auto rs = conn.Query("PRAGMA foreign_key_list(" + _quoteIdent(table) + ")");
  if (!rs) return Errorf("读取表 {} 的外键信息失败：{}", table, rs.error());
  std::map<int64_t, std::map<int64_t, std::pair<std::string, std::string>>> columns;
  std::map<int64_t, std::string> refTables;
  for (const auto& row : rs->rows) {
    if (row.size() < 5 || !row[0].is_int() || !row[1].is_int() || !row[2].is_string() || !row[3].is_string() ||
        !(row[4].is_string() || row[4].is_null()))
      return Errorf("读取表 {} 的外键信息失败：外键信息格式不符", table);
    const int64_t id = row[0].as_int();
    refTables[id] = row[2].as_string();
    columns[id][row[1].as_int()] = {row[3].as_string(), row[4].is_string() ? row[4].as_string() : ""};
  }
  std::vector<ResolvedForeignKey> out;
  for (const auto& [id, cols] : columns) {
    ResolvedForeignKey k;
    const auto moved = renamed.find(refTables[id]);
    k.refTable = moved == renamed.end() ? refTables[id] : moved->second;
    for (const auto& [seq, pair] : cols) {
      k.columns.push_back(pair.first);
      k.refColumns.push_back(pair.second);
    }
    out.push_back(std::move(k));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The model's foreign keys of a table as the file would declare them. A key
// that does not resolve is left out here; creating the table reports it.
std::vector<ResolvedForeignKey> ModelForeignKeys(const Schema& s, const std::vector<Schema>& model) {
  std::vector<ResolvedForeignKey> out;
  for (const auto& fk : s.ForeignKeys)
    if (auto k = _resolveForeignKey(s, fk, model)) out.push_back(std::move(*k));
  std::sort(out.begin(), out.end());
  return out;
}

// Gives every foreign key the file declares the index of its columns
// (_foreignKeyIndexName), unless another index of the table already begins
// with them (the primary key's, a unique constraint's), and drops
// every such index that no longer matches a key: its key, column or table
// went, or the table or a column took another name. Read after the tables
// converged, inside the same transaction; all drops come before any create,
// so a name a renamed table left behind is free again.
Status IndexForeignKeys(Connection& conn) {
  auto keys = conn.Query(
      "SELECT m.name, k.id, k.\"from\" FROM sqlite_master AS m JOIN pragma_foreign_key_list(m.name) AS k "
      "WHERE m.type = 'table' ORDER BY m.name, k.id, k.seq");
  if (!keys) return Errorf("读取外键索引信息失败：{}", keys.error());
  auto indexes = conn.Query(
      "SELECT m.name, i.name, i.origin, i.partial, c.name FROM sqlite_master AS m "
      "JOIN pragma_index_list(m.name) AS i JOIN pragma_index_info(i.name) AS c "
      "WHERE m.type = 'table' ORDER BY m.name, i.name, c.seqno");
  if (!indexes) return Errorf("读取外键索引信息失败：{}", indexes.error());

  using Columns = std::vector<std::string>;
  // table -> each key's columns, in key order
  std::map<std::string, std::set<Columns>> keyColumns;
  {
    std::string table;
    int64_t id = -1;
    Columns cols;
    auto flush = [&] {
      if (!cols.empty()) keyColumns[table].insert(std::move(cols));
      cols.clear();
    };
    for (const auto& row : keys->rows) {
      if (row.size() < 3 || !row[0].is_string() || !row[1].is_int() || !row[2].is_string())
        return Errorf("读取外键索引信息失败：外键信息格式不符");
      if (row[0].as_string() != table || row[1].as_int() != id) flush();
      table = row[0].as_string();
      id = row[1].as_int();
      cols.push_back(row[2].as_string());
    }
    flush();
  }
  struct FileIndex {
    std::string table;
    bool ours = false;     // made for a foreign key
    bool partial = false;  // holds some rows only
    Columns columns;       // an expression or the row id stands as ""
  };
  std::map<std::string, FileIndex> fileIndexes;  // by index name
  for (const auto& row : indexes->rows) {
    if (row.size() < 5 || !row[0].is_string() || !row[1].is_string() || !row[2].is_string() || !row[3].is_int() ||
        !(row[4].is_string() || row[4].is_null()))
      return Errorf("读取外键索引信息失败：索引信息格式不符");
    FileIndex& idx = fileIndexes[row[1].as_string()];
    idx.table = row[0].as_string();
    idx.ours = row[2].as_string() == "c" && _isForeignKeyIndexName(row[1].as_string());
    idx.partial = row[3].as_int() != 0;
    idx.columns.push_back(row[4].is_string() ? row[4].as_string() : "");
  }
  // table -> the columns of each index other than these, which a key's
  // look-ups can use when it begins with the key's columns
  std::map<std::string, std::vector<const Columns*>> otherIndexes;
  for (const auto& [name, idx] : fileIndexes)
    if (!idx.ours && !idx.partial) otherIndexes[idx.table].push_back(&idx.columns);

  auto begins = [](const Columns& index, const Columns& key) {
    return index.size() >= key.size() && std::equal(key.begin(), key.end(), index.begin());
  };
  // index name -> (table, columns)
  std::map<std::string, std::pair<std::string, Columns>> wanted;
  for (const auto& [table, lists] : keyColumns) {
    for (const auto& key : lists) {
      bool covered = false;
      for (const Columns* other : otherIndexes[table]) covered = covered || begins(*other, key);
      if (!covered) wanted.emplace(_foreignKeyIndexName(table, key), std::pair(table, key));
    }
  }
  std::vector<std::string> stale;
  for (const auto& [name, idx] : fileIndexes) {
    if (!idx.ours) continue;
    const auto it = wanted.find(name);
    if (it != wanted.end() && !idx.partial && it->second.first == idx.table && it->second.second == idx.columns) {
      wanted.erase(it);
      continue;
    }
    stale.push_back(name);
  }
  // A file this process may only read (the start has said so) keeps its
  // indexes as they are: reads go on without the missing ones, and the next
  // start that may write the file makes them.
  if ((stale.empty() && wanted.empty()) || conn.OpenedReadOnly()) return platform::Ok();
  for (const auto& name : stale) {
    if (auto e = conn.Exec("DROP INDEX " + _quoteIdent(name)); !e)
      return Errorf("删除外键索引 {} 失败：{}", name, e.error());
  }
  for (const auto& [name, target] : wanted) {
    if (auto e = conn.Exec(generateCreateForeignKeyIndex(target.first, target.second)); !e)
      return Errorf("建立外键索引 {} 失败：{}", name, e.error());
  }
  return platform::Ok();
}

}  // namespace

bool _sameColumnDefinition(const migrateFieldConfig& f, const _physicalColumn& p) {
  const std::string model_type = datacontract::FieldTypeToDBType(f.ValueType, f.MaxLength);
  return EqualFold(TrimSpace(p.colType), TrimSpace(model_type)) && _tableFieldNotNull(f) == p.notNull &&
         f.PrimaryKey == p.primaryKey && TrimSpace(p.defaultVal) == TrimSpace(f.Default);
}

platform::Result<TableDiff> _diffTable(const Schema& schema, const std::vector<_physicalColumn>& physCols,
                                       const ColumnDropRule& may_drop, bool keysDiffer, const RowsProbe& holdsRows) {
  std::map<std::string, const _physicalColumn*, std::less<>> phys;
  for (const auto& p : physCols) phys.emplace(p.name, &p);

  // Which file column each model column takes its stored values from. A
  // rename claims its old column first, so a new column that reuses the old
  // name starts empty; so does a column added in place of a removed one.
  const size_t n = schema.Fields.size();
  std::vector<std::string> source(n);
  std::set<std::string, std::less<>> claimed;
  for (size_t i = 0; i < n; ++i) {
    const auto& f = schema.Fields[i];
    if (f.ReplacesRemoved) continue;
    if (!f.RenamedFrom.empty() && f.RenamedFrom != f.DBFieldName && phys.count(f.RenamedFrom) &&
        !claimed.count(f.RenamedFrom)) {
      source[i] = f.RenamedFrom;
      claimed.insert(f.RenamedFrom);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const auto& f = schema.Fields[i];
    if (f.ReplacesRemoved) continue;
    if (source[i].empty() && phys.count(f.DBFieldName) && !claimed.count(f.DBFieldName)) {
      source[i] = f.DBFieldName;
      claimed.insert(f.DBFieldName);
    }
  }
  // A new NOT NULL column without a default has nothing to fill the stored
  // rows with; a table without rows takes it.
  std::optional<bool> rows;
  for (size_t i = 0; i < n; ++i) {
    const auto& f = schema.Fields[i];
    if (!source[i].empty() || _newColumnFillable(f)) continue;
    if (!rows) {
      if (holdsRows) {
        TRY_ASSIGN(rows, holdsRows());
      } else {
        rows = true;
      }
    }
    if (*rows) TRY(_newColumnFillable(f));
  }

  TableDiff d;
  d.rebuild = keysDiffer;
  for (size_t i = 0; i < n; ++i)
    if (source[i].empty() && !AddableColumn(schema.Fields[i])) d.rebuild = true;
  bool has_renames = false;
  bool renames_in_place = true;
  for (size_t i = 0; i < n; ++i) {
    const auto& f = schema.Fields[i];
    if (source[i].empty()) continue;
    if (source[i] != f.DBFieldName) {
      has_renames = true;
      // The new name is still taken in the file: only a rebuild can sort
      // the values out.
      if (phys.count(f.DBFieldName)) renames_in_place = false;
    }
    if (!_sameColumnDefinition(f, *phys.find(source[i])->second)) d.rebuild = true;
  }
  for (const auto& p : physCols) {
    if (claimed.count(p.name)) continue;
    if (may_drop && !may_drop(p.name)) d.keptColumns.push_back(p.name);
    else d.rebuild = true;
  }
  if (has_renames && !renames_in_place) d.rebuild = true;

  for (size_t i = 0; i < n; ++i) {
    const auto& f = schema.Fields[i];
    if (d.rebuild) {
      if (!source[i].empty()) d.sources.emplace_back(f.DBFieldName, source[i]);
    } else if (source[i].empty()) {
      d.addColumns.push_back(f);
    } else if (source[i] != f.DBFieldName) {
      d.renameColumns.emplace_back(source[i], f.DBFieldName);
    }
  }
  return d;
}

Result<std::set<std::string>> DB::_physicalTables(Connection& conn) const {
  auto rs = conn.Query("SELECT name FROM sqlite_master WHERE type='table'");
  if (!rs) return Errorf("读取物理表清单失败：{}", rs.error());
  std::set<std::string> out;
  for (const auto& row : rs->rows) {
    const std::string* name = row.empty() ? nullptr : row[0].if_string();
    if (!name) return Errorf("读取物理表清单失败：表名不是文本");
    if (name->rfind("sqlite_", 0) == 0) continue;
    out.insert(*name);
  }
  return out;
}

Result<std::vector<_physicalColumn>> DB::_physicalColumns(Connection& conn, std::string_view table) const {
  auto rs = conn.Query("PRAGMA table_info(" + _quoteIdent(table) + ")");
  if (!rs) return Errorf("读取表 {} 的列信息失败：{}", table, rs.error());
  std::vector<_physicalColumn> out;
  for (const auto& row : rs->rows) {
    if (row.size() < 6 || !row[1].is_string() || !row[3].is_int() || !row[5].is_int() ||
        !(row[2].is_string() || row[2].is_null()) || !(row[4].is_string() || row[4].is_null()))
      return Errorf("读取表 {} 的列信息失败：列信息格式不符", table);
    _physicalColumn c;
    c.name = row[1].as_string();
    c.colType = row[2].is_string() ? row[2].as_string() : "";
    c.notNull = row[3].as_int() != 0;
    c.defaultVal = row[4].is_string() ? row[4].as_string() : "";
    c.primaryKey = row[5].as_int() > 0;
    out.push_back(std::move(c));
  }
  return out;
}

Result<bool> DB::_foreignKeysEnabled(Connection& conn) const {
  auto row = conn.QueryRow("PRAGMA foreign_keys");
  if (!row) return Errorf("读取外键开关失败：{}", row.error());
  if (row->values.empty() || !row->values[0].is_int()) return Errorf("读取外键开关失败：结果不是整数");
  return row->values[0].as_int() != 0;
}

void DB::_logForeignKeyViolations(Connection& conn) const {
  auto rs = conn.Query("PRAGMA foreign_key_check");
  if (!rs) {
    platform::Logf("[converge] 外键一致性检查失败：{}", rs.error());
    return;
  }
  for (const auto& row : rs->rows) {
    if (row.size() < 4 || !row[0].is_string() || !(row[1].is_int() || row[1].is_null()) || !row[2].is_string() ||
        !row[3].is_int()) {
      platform::LogLine("[converge] 外键一致性检查读取失败：结果行格式不符");
      return;
    }
  }
  if (!rs->rows.empty())
    platform::Logf("[converge] 外键一致性检查发现 {} 条悬空引用（与本次对齐无关，已忽略）", rs->rows.size());
}

void DB::MarkConverged() {
  std::unique_lock lock(model_mu_);
  // The columns removed from the tables that converged have left the file;
  // only those of the tables that failed are still to go.
  std::map<std::string, std::set<std::string>> pending;
  for (auto& s : sortedSchemas_) {
    // A table that failed keeps its pending column changes for the next
    // try; its own renaming is done, so they are filed under its new name.
    if (!unconverged_.count(s.TableName)) {
      for (auto& f : s.Fields) {
        f.RenamedFrom.clear();
        f.ReplacesRemoved = false;
      }
    } else if (auto it = dropped_columns_.find(s.RenamedFrom.empty() ? s.TableName : s.RenamedFrom);
               it != dropped_columns_.end()) {
      pending[s.TableName].insert(it->second.begin(), it->second.end());
    }
    s.RenamedFrom.clear();
    s.ReplacesRemoved = false;  // the removed table went with the drops
  }
  dropped_columns_ = std::move(pending);
  dropped_tables_.clear();
  changed_tables_.clear();
  all_changed_ = false;
}

Status DB::TableStatus(std::string_view tableName) const {
  std::shared_lock lock(model_mu_);
  auto it = unconverged_.find(tableName);
  if (it == unconverged_.end()) return platform::Ok();
  return Errorf("表 {} 未能与表模型对齐，请先在数据库管理中修正：{}", tableName, it->second);
}

std::map<std::string, std::string> DB::UnconvergedTables() const {
  std::shared_lock lock(model_mu_);
  return std::map<std::string, std::string>(unconverged_.begin(), unconverged_.end());
}

Status DB::converge(const std::vector<Schema>& model) {
  auto conn_ptr = GetConnection();
  if (!conn_ptr) return Errorf("数据库未连接，无法对齐表结构");
  Connection& conn = *conn_ptr;

  bool authoritative = false;
  std::set<std::string> removed;
  std::map<std::string, std::set<std::string>> removed_columns;
  {
    std::shared_lock lock(model_mu_);
    authoritative = model_loaded_ && !restore_failed_;
    removed = dropped_tables_;
    removed_columns = dropped_columns_;
  }
  // A table the model does not hold may go only when the model really
  // dropped it: a model that was never loaded, or failed to load, knows
  // nothing of the file's other tables.
  auto may_drop = [&](const std::string& name) { return authoritative || removed.count(name) > 0; };

  TRY_ASSIGN(std::set<std::string> phys, _physicalTables(conn));

  // Renamed tables carry their rows over.
  std::vector<TableRename> renames;
  std::set<std::string> from_names;
  for (const auto& s : model) {
    if (!s.RenamedFrom.empty() && s.RenamedFrom != s.TableName && phys.count(s.RenamedFrom) &&
        !from_names.count(s.RenamedFrom)) {
      renames.push_back(TableRename{s.RenamedFrom, s.TableName});
      from_names.insert(s.RenamedFrom);
    }
  }
  // A rename onto a name whose table must stay in the file cannot happen.
  for (bool changed = true; changed;) {
    changed = false;
    for (auto it = renames.begin(); it != renames.end(); ++it) {
      if (phys.count(it->to) && !from_names.count(it->to) && !may_drop(it->to)) {
        from_names.erase(it->from);
        renames.erase(it);
        changed = true;
        break;
      }
    }
  }
  std::set<std::string> view = phys;  // the file's tables once the renames are done
  std::set<std::string> displaced;    // file tables whose names renamed tables take
  std::map<std::string, std::string> file_name;
  for (const auto& r : renames) {
    if (phys.count(r.to) && !from_names.count(r.to)) displaced.insert(r.to);
    view.erase(r.from);
    file_name[r.to] = r.from;
  }
  for (const auto& r : renames) view.insert(r.to);

  struct Action {
    const Schema* schema;
    bool create;
    TableDiff diff;
  };
  std::vector<Action> actions;
  std::set<std::string> held;
  std::map<std::string, std::string> renamed;  // file name -> model name
  for (const auto& r : renames) renamed[r.from] = r.to;
  // Tables that cannot take their model: each is left as the file has it and
  // the rest converge without it.
  std::map<std::string, std::string> failed;
  // File tables that a table made in place of a removed one replaces: they
  // go with the drops, and the new table is created.
  std::set<std::string> replaced;
  for (const auto& s : model) {
    held.insert(s.TableName);
    if (s.ReplacesRemoved && view.count(s.TableName) && !file_name.count(s.TableName)) {
      replaced.insert(s.TableName);
      actions.push_back(Action{&s, true, {}});
      continue;
    }
    if (!view.count(s.TableName)) {
      actions.push_back(Action{&s, true, {}});
      continue;
    }
    auto it = file_name.find(s.TableName);
    const std::string& stored_name = it == file_name.end() ? s.TableName : it->second;
    TRY_ASSIGN(auto cols, _physicalColumns(conn, stored_name));
    // Likewise for columns: one the model does not hold goes only when the
    // model really removed it.
    ColumnDropRule may_drop_column;
    if (!authoritative) {
      const auto rc = removed_columns.find(stored_name);
      const std::set<std::string>* gone = rc == removed_columns.end() ? nullptr : &rc->second;
      may_drop_column = [gone](const std::string& c) { return gone && gone->count(c) > 0; };
    }
    TRY_ASSIGN(auto file_keys, PhysicalForeignKeys(conn, stored_name, renamed));
    auto holds_rows = [&]() -> Result<bool> {
      auto any = conn.Query("SELECT 1 FROM " + _quoteIdent(stored_name) + " LIMIT 1");
      if (!any) return Errorf("读取表 {} 的数据失败：{}", stored_name, any.error());
      return !any->rows.empty();
    };
    auto diff = _diffTable(s, cols, may_drop_column, file_keys != ModelForeignKeys(s, model), holds_rows);
    if (!diff) {
      failed[s.TableName] = fmt::format("表 {}：{}", s.TableName, diff.error().message());
      continue;
    }
    bool keeps_data = false;
    if (diff->rebuild) {
      for (const auto& c : diff->keptColumns) {
        auto held_data = conn.Query("SELECT 1 FROM " + _quoteIdent(stored_name) + " WHERE " + _quoteIdent(c) +
                                    " IS NOT NULL LIMIT 1");
        if (!held_data) return Errorf("读取表 {} 的列信息失败：{}", stored_name, held_data.error());
        if (!held_data->rows.empty()) {
          failed[s.TableName] = fmt::format(
              "表 {}：列 {} 不在表模型中但存有数据，表模型未完整加载，重建该表会丢失这些数据", s.TableName, c);
          keeps_data = true;
          break;
        }
      }
    }
    if (keeps_data) continue;
    actions.push_back(Action{&s, false, std::move(*diff)});
  }

  std::set<std::string> drop_set = displaced;
  drop_set.insert(replaced.begin(), replaced.end());
  std::vector<std::string> kept;
  for (const auto& name : view) {
    if (held.count(name)) continue;
    if (may_drop(name)) drop_set.insert(name);
    else kept.push_back(name);
  }
  const std::vector<std::string> drops(drop_set.begin(), drop_set.end());  // byte order

  bool destructive = !drops.empty();
  for (const auto& a : actions) destructive = destructive || a.diff.rebuild;

  // The switch cannot change inside a transaction, so it is turned off first
  // and, once it was on, turned on again on every way out.
  bool fk_on = false;
  if (destructive) {
    TRY_ASSIGN(fk_on, _foreignKeysEnabled(conn));
    if (fk_on) {
      if (auto r = conn.Exec("PRAGMA foreign_keys=OFF"); !r) return Errorf("关闭外键约束失败：{}", r.error());
    }
  }
  auto restore_switch = [&] {
    // Failing to turn the switch back on is not worth failing a finished
    // convergence for; the next connection starts from its own default.
    if (fk_on) (void)conn.Exec("PRAGMA foreign_keys=ON");
  };

  const bool began = !conn.IsInTransaction();
  if (began) {
    auto st = conn.Begin();
    if (!st) {
      restore_switch();
      return st;
    }
  }

  auto applyAction = [&](const Action& a) -> Status {
    {
      const Schema& s = *a.schema;
      if (a.create) {
        auto sql = generateCreateTable(s, model);
        if (!sql) return Errorf("生成表 {} SQL 失败：{}", s.TableName, sql.error());
        if (auto e = conn.Exec(*sql); !e) return Errorf("创建表 {} 失败：{}", s.TableName, e.error());
      } else if (a.diff.rebuild) {
        TRY(_rebuildTable(conn, s, model, a.diff.sources));
      } else {
        for (const auto& [from, to] : a.diff.renameColumns) {
          if (auto e = conn.Exec("ALTER TABLE " + _quoteIdent(s.TableName) + " RENAME COLUMN " + _quoteIdent(from) +
                                 " TO " + _quoteIdent(to));
              !e)
            return Errorf("表 {} 列 {} 改名为 {} 失败：{}", s.TableName, from, to, e.error());
        }
        for (const auto& c : a.diff.addColumns) {
          auto def = generateColumnDefinition(c);
          if (!def) return Errorf("表 {} 添加列 {} 失败：{}", s.TableName, c.DBFieldName, def.error());
          if (auto e = conn.Exec("ALTER TABLE " + _quoteIdent(s.TableName) + " ADD COLUMN " + *def); !e)
            return Errorf("表 {} 添加列 {} 失败：{}", s.TableName, c.DBFieldName, e.error());
        }
      }
    }
    return platform::Ok();
  };

  auto apply = [&]() -> Status {
    for (const auto& r : renames) {
      if (auto e = conn.Exec("ALTER TABLE " + _quoteIdent(r.from) + " RENAME TO " + _quoteIdent(PassingName(r.to)));
          !e)
        return Errorf("表 {} 改名为 {} 失败：{}", r.from, r.to, e.error());
    }
    for (const auto& name : drops) {
      if (auto e = conn.Exec("DROP TABLE " + _quoteIdent(name)); !e)
        return Errorf("删除多余表 {} 失败：{}", name, e.error());
    }
    for (const auto& r : renames) {
      if (auto e = conn.Exec("ALTER TABLE " + _quoteIdent(PassingName(r.to)) + " RENAME TO " + _quoteIdent(r.to)); !e)
        return Errorf("表 {} 改名为 {} 失败：{}", r.from, r.to, e.error());
    }
    for (const auto& a : actions) {
      // Each table in a savepoint of its own: one that fails is put back as
      // it was and the others still converge.
      if (auto e = conn.Exec("SAVEPOINT zedu_table"); !e) return Errorf("对齐表 {} 失败：{}", a.schema->TableName, e.error());
      auto done = applyAction(a);
      if (done) {
        if (auto e = conn.Exec("RELEASE zedu_table"); !e) return Errorf("对齐表 {} 失败：{}", a.schema->TableName, e.error());
        continue;
      }
      if (auto e = conn.Exec("ROLLBACK TO zedu_table"); !e) return done;
      if (auto e = conn.Exec("RELEASE zedu_table"); !e) return done;
      failed[a.schema->TableName] = done.error().message();
    }
    return IndexForeignKeys(conn);
  };

  if (auto st = apply(); !st) {
    // The rollback's own failure adds nothing the caller could act on.
    if (began) (void)conn.Rollback();
    restore_switch();
    return st;
  }
  if (began) {
    if (auto st = conn.Commit(); !st) {
      // A transaction left open would hold the connection for good.
      (void)conn.Rollback();
      restore_switch();
      return st;
    }
  }
  if (destructive) _logForeignKeyViolations(conn);
  restore_switch();
  // Whether the file now holds anything outside a model that was not
  // loaded: until it does not, the model's stored state says it is not the
  // whole model (see MarshalJSON).
  bool outside = !kept.empty() || !failed.empty();
  for (const auto& a : actions) outside = outside || (!a.diff.rebuild && !a.diff.keptColumns.empty());
  {
    std::unique_lock lock(model_mu_);
    if (!authoritative) file_within_model_ = !outside;
    for (const auto& [table, why] : failed) {
      auto before = unconverged_.find(table);
      if (before == unconverged_.end() || before->second != why)
        platform::Logf("[converge] ⚠️ 表 {} 未能对齐，使用它的节点将停止运行：{}", table, why);
    }
    unconverged_ = {failed.begin(), failed.end()};
  }
  if (!kept.empty()) {
    std::string names;
    for (const auto& k : kept) names += (names.empty() ? "" : " ") + k;
    platform::Logf("[converge] ⚠️ 表模型未完整加载，保留文件中模型之外的表：[{}]", names);
  }
  return platform::Ok();
}

}  // namespace zedu::database
