/*
 * Turns the table model into SQL text and carries out the rebuild of a stored table.
 * generateCreateTable joins the column definitions, the resolved foreign keys and the unique
 * constraints into one statement; _rebuildTable passes it a copy of the schema under a temporary
 * name, then moves the rows over and swaps the tables. Apart from the rebuild, the functions
 * depend only on their arguments and run no SQL. Names that do not resolve come back as errors
 * instead of being left out of a constraint.
 */
#include "zedu/database/table_ddl.h"

#include <cctype>

#include "zedu/database/db.h"
#include "zedu/database/sql_text.h"

namespace zedu::database {

using platform::Errorf;

namespace {

constexpr std::string_view kForeignKeyIndexPrefix = "zedu_fk;";

// Field names are tried over the whole table before column names, so a field name wins when it
// equals another field's column name. The pointer is valid only while s.Fields stays unchanged.
const migrateFieldConfig* ResolveField(const Schema& s, std::string_view name) {
  for (const auto& f : s.Fields)
    if (f.ResultsetFieldName == name) return &f;
  for (const auto& f : s.Fields)
    if (f.DBFieldName == name) return &f;
  return nullptr;
}

const Schema* ResolveTable(const std::vector<Schema>& model, std::string_view name) {
  for (const auto& s : model)
    if (s.StructName == name) return &s;
  for (const auto& s : model)
    if (s.TableName == name) return &s;
  return nullptr;
}

std::string JoinQuoted(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += _quoteIdent(n);
  }
  return out;
}

}  // namespace

// Code that reads NotNull directly would miss an "id", "Id" or "ID" column that was not declared
// NOT NULL.
bool _tableFieldNotNull(const migrateFieldConfig& f) {
  if (f.NotNull) return true;
  const auto& n = f.DBFieldName;
  return n.size() == 2 && std::tolower(static_cast<unsigned char>(n[0])) == 'i' &&
         std::tolower(static_cast<unsigned char>(n[1])) == 'd';
}

// Any non-empty default passes, the text NULL included; CheckNewColumnFits tests for that one
// separately.
platform::Status _newColumnFillable(const migrateFieldConfig& f) {
  if (_tableFieldNotNull(f) && f.Default.empty())
    return Errorf("新增列 {} 为 NOT NULL 且没有默认值，无法为已有数据补值，请先为它设置默认值", f.DBFieldName);
  return platform::Ok();
}

platform::Result<std::string> generateColumnDefinition(const migrateFieldConfig& f) {
  std::string def = _quoteIdent(f.DBFieldName) + " " + datacontract::FieldTypeToDBType(f.ValueType, f.MaxLength);
  if (f.PrimaryKey) def += " PRIMARY KEY";
  // PRIMARY KEY alone is not enough: SQLite lets a primary key that is not INTEGER hold NULL.
  if (_tableFieldNotNull(f)) def += " NOT NULL";
  if (!f.Default.empty()) {
    // The default is appended as bare SQL, so it must pass this check first; a text with a comma,
    // for instance, could otherwise start another column.
    auto st = CheckDefaultLiteral(f.Default);
    if (!st) return Errorf("列 {}：{}", f.DBFieldName, st.error());
    def += " DEFAULT " + f.Default;
  }
  return def;
}

// Unknown names are skipped while collecting and then caught by comparing counts: two names with
// one found gives 1 < 2 and an error. Order is kept, so columns[i] pairs with refColumns[i].
platform::Result<ResolvedForeignKey> _resolveForeignKey(const Schema& schema, const foreignKeyInfo& fk,
                                                       const std::vector<Schema>& model) {
  ResolvedForeignKey key;
  for (const auto& name : fk.Fields)
    if (const auto* f = ResolveField(schema, name)) key.columns.push_back(f->DBFieldName);
  // Comes before the count check, so a key whose names are all unknown is reported as having no
  // fields.
  if (key.columns.empty()) return Errorf("没有设置外键字段");
  if (key.columns.size() < fk.Fields.size())
    return Errorf("外键设置有未找到的本地字段：设置字段数量 ({}) vs 找到字段数量 ({})", fk.Fields.size(),
                  key.columns.size());
  const Schema* ref = ResolveTable(model, fk.Reference.StructTableName);
  if (!ref) return Errorf("引用的表未找到：{}", fk.Reference.StructTableName);
  key.refTable = ref->TableName;
  for (const auto& name : fk.Reference.Fields)
    if (const auto* f = ResolveField(*ref, name)) key.refColumns.push_back(f->DBFieldName);
  if (key.refColumns.size() < fk.Reference.Fields.size())
    return Errorf("外键设置有未找到的引用字段：设置引用字段数量 ({}) vs 找到引用字段数量 ({})",
                  fk.Reference.Fields.size(), key.refColumns.size());
  if (key.columns.size() != key.refColumns.size())
    return Errorf("外键字段数量不匹配：本地 ({}) vs 引用 ({})", key.columns.size(), key.refColumns.size());
  return key;
}

platform::Result<std::string> generateCreateTable(const Schema& schema, const std::vector<Schema>& model) {
  if (schema.Fields.empty()) return Errorf("表 {} 没有任何字段", schema.TableName);
  std::vector<std::string> parts;
  for (const auto& f : schema.Fields) {
    TRY_ASSIGN(std::string def, generateColumnDefinition(f));
    parts.push_back(std::move(def));
  }
  // SQLite's grammar wants table constraints after all column definitions, so keys and unique
  // constraints are added last.
  for (const auto& fk : schema.ForeignKeys) {
    TRY_ASSIGN(ResolvedForeignKey key, _resolveForeignKey(schema, fk, model));
    parts.push_back("CONSTRAINT " + _quoteIdent(fk.Name) + " FOREIGN KEY (" + JoinQuoted(key.columns) + ") REFERENCES " +
                    _quoteIdent(key.refTable) + " (" + JoinQuoted(key.refColumns) + ")");
  }
  for (const auto& idx : schema.UniqueIndexes) {
    std::vector<std::string> cols;
    for (const auto& name : idx.Fields)
      if (const auto* f = ResolveField(schema, name)) cols.push_back(f->DBFieldName);
    if (cols.empty()) return Errorf("没有设置唯一索引字段");
    if (cols.size() < idx.Fields.size())
      return Errorf("唯一索引设置有未找到的字段：设置字段数量 ({}) vs 找到字段数量 ({})", idx.Fields.size(), cols.size());
    parts.push_back("CONSTRAINT " + _quoteIdent(idx.Name) + " UNIQUE (" + JoinQuoted(cols) + ")");
  }
  std::string body;
  for (const auto& p : parts) {
    if (!body.empty()) body += ",\n  ";
    body += p;
  }
  // IF NOT EXISTS leaves an existing table as it is, even when its columns differ; changing a
  // stored definition takes a rebuild.
  return "CREATE TABLE IF NOT EXISTS " + _quoteIdent(schema.TableName) + " (\n  " + body + "\n);";
}

// Table "t" with columns "a" and "b" gives "zedu_fk;t;a;b". Column order is part of the name.
std::string _foreignKeyIndexName(std::string_view table, const std::vector<std::string>& columns) {
  std::string name(kForeignKeyIndexPrefix);
  name += table;
  for (const auto& c : columns) (name += ';') += c;
  return name;
}

bool _isForeignKeyIndexName(std::string_view name) { return name.starts_with(kForeignKeyIndexPrefix); }

// SQLite compares only the name for IF NOT EXISTS, which suffices because the name spells out the
// table and its columns.
std::string generateCreateForeignKeyIndex(std::string_view table, const std::vector<std::string>& columns) {
  return "CREATE INDEX IF NOT EXISTS " + _quoteIdent(_foreignKeyIndexName(table, columns)) + " ON " +
         _quoteIdent(table) + " (" + JoinQuoted(columns) + ")";
}

// Creates the new table beside the old one, copies the rows, drops the old table and renames the
// new one. It opens no transaction and returns at the first failing step, so undoing the earlier
// steps is up to the caller.
Status DB::_rebuildTable(Connection& conn, const Schema& schema, const std::vector<Schema>& model,
                         const std::vector<std::pair<std::string, std::string>>& sources) const {
  const std::string& old_name = schema.TableName;
  // The ';' keeps it apart from every name the model accepts.
  const std::string temp_name = old_name + ";zedu_rebuild";
  Schema copy = schema;
  copy.TableName = temp_name;
  std::vector<Schema> model_copy = model;
  // With its own entry swapped too, a key that refers to this table by struct name resolves to the
  // temporary table, not to the one about to be dropped.
  for (auto& s : model_copy) {
    if (s.TableName == old_name) {
      s = copy;
      break;
    }
  }
  // Built before the first statement runs, so a model error leaves the database untouched.
  auto create = generateCreateTable(copy, model_copy);
  if (!create) return Errorf("生成表 {} 的重建 SQL 失败：{}", old_name, create.error());
  // A leftover temporary table would turn the CREATE below into a no-op and receive the rows in
  // its old shape.
  if (auto r = conn.Exec("DROP TABLE IF EXISTS " + _quoteIdent(temp_name)); !r)
    return Errorf("重建表 {} 时清理临时表失败：{}", old_name, r.error());
  if (auto r = conn.Exec(*create); !r) return Errorf("重建表 {} 时创建新表失败：{}", old_name, r.error());
  if (!sources.empty()) {
    std::string to, from;
    // Pairs are (model column, file column): ("b", "a") copies the old "a" into the new "b". Model
    // columns without a pair get their default or NULL. The file column must exist, as SQLite may
    // read an unknown double-quoted name as a string.
    for (const auto& [model_col, file_col] : sources) {
      if (!to.empty()) to += ", ", from += ", ";
      to += _quoteIdent(model_col);
      from += _quoteIdent(file_col);
    }
    std::string copy_sql = "INSERT INTO " + _quoteIdent(temp_name) + " (" + to + ") SELECT " + from + " FROM " +
                           _quoteIdent(old_name);
    if (auto r = conn.Exec(copy_sql); !r) return Errorf("重建表 {} 时拷贝数据失败：{}", old_name, r.error());
  }
  // The table's indexes go with it, the foreign key ones included, and are not created again here.
  // With foreign keys enforced, SQLite first deletes the rows implicitly, which affects tables
  // that reference them.
  if (auto r = conn.Exec("DROP TABLE " + _quoteIdent(old_name)); !r)
    return Errorf("重建表 {} 时删除旧表失败：{}", old_name, r.error());
  if (auto r = conn.Exec("ALTER TABLE " + _quoteIdent(temp_name) + " RENAME TO " + _quoteIdent(old_name)); !r)
    return Errorf("重建表 {} 时改名失败：{}", old_name, r.error());
  return platform::Ok();
}

}  // namespace zedu::database
