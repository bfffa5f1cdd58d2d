// Run-time editing of the table model. The editors change the model only;
// the file follows at the next convergence. A renamed table or column
// remembers the name it has in the file until then, so its stored rows move
// with it.
#include "zedu/database/table_editing.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <set>

#include "platform/gofmt.h"
#include "platform/ids.h"
#include "zedu/database/db.h"
#include "zedu/database/default_value.h"
#include "zedu/database/sql_text.h"
#include "zedu/database/struct_tag.h"
#include "zedu/database/table_ddl.h"

namespace zedu::database {

using platform::Errorf;

namespace {

// The most characters a table, column or key name may hold.
constexpr size_t kMaxSchemaNameChars = 64;

// Decodes one UTF-8 sequence at s[i]; an invalid byte counts as one
// character of its own.
uint32_t DecodeRune(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  uint32_t r = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) {
      ++i;
      return 0xFFFD;
    }
    r = (r << 6) | (c & 0x3F);
  }
  i += len;
  return r;
}

// The longest start of s that holds at most `chars` characters.
std::string_view FirstChars(std::string_view s, size_t chars) {
  size_t i = 0;
  for (size_t n = 0; n < chars && i < s.size(); ++n) DecodeRune(s, i);
  return s.substr(0, i);
}

bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Replaces every entry equal to one of the old names with the new name.
void RenameEntries(std::vector<std::string>& names, const std::string& old_column, const std::string& old_field,
                   const std::string& new_name) {
  for (auto& n : names)
    if (n == old_column || n == old_field) n = new_name;
}

bool NamesColumn(const std::vector<std::string>& names, const migrateFieldConfig& f) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return n == f.DBFieldName || n == f.ResultsetFieldName; });
}

// SQLite takes two table or column names that differ only in ASCII letter
// case for the same name.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The table of the model, `self` excepted, whose name SQLite would take for
// `name`; nullptr when none.
const Schema* TableNameClash(const std::vector<Schema>& model, std::string_view name, const Schema* self) {
  for (const auto& t : model)
    if (&t != self && SameName(t.TableName, name)) return &t;
  return nullptr;
}

Status TableCaseClash(std::string_view name, const Schema& other) {
  return Errorf("表名 {} 与已有的表 {} 只有字母大小写不同，数据库视为同一张表，请换一个名称", name, other.TableName);
}

// Refuses a column name that SQLite would take for the name of another
// column of the table (`self` excepted).
Status CheckColumnNameUnique(const Schema& s, std::string_view name, const migrateFieldConfig* self) {
  for (const auto& c : s.Fields) {
    if (&c == self || !SameName(c.DBFieldName, name)) continue;
    if (c.DBFieldName == name) return Errorf("字段 {} 已存在", name);
    return Errorf("字段名 {} 与表 {} 已有的字段 {} 只有字母大小写不同，数据库视为同一字段，请换一个名称", name,
                  s.TableName, c.DBFieldName);
  }
  return platform::Ok();
}

// The column codes and lengths a column definition can be written from.
// Type codes are not checked: a code without a type is kept and makes a
// TEXT column shown as "未知".
Status CheckLength(std::optional<int> maxLength) {
  if (maxLength && *maxLength < 0) return Errorf("最大长度 {} 无效，不能为负数", *maxLength);
  return platform::Ok();
}

bool ReferencesTable(const foreignKeyInfo& fk, const Schema& s) {
  return fk.Reference.StructTableName == s.TableName || fk.Reference.StructTableName == s.StructName;
}

// SQLite keeps every table name that begins with "sqlite_", in any letter
// case, for itself.
Status CheckTableNameFree(std::string_view name) {
  static constexpr std::string_view kReserved = "sqlite_";
  bool reserved = name.size() >= kReserved.size();
  for (size_t i = 0; reserved && i < kReserved.size(); ++i)
    reserved = std::tolower(static_cast<unsigned char>(name[i])) == kReserved[i];
  if (reserved) return Errorf("表名 {} 以 sqlite_ 开头，该前缀为 SQLite 保留，请换一个名称", platform::Quote(name));
  return platform::Ok();
}

bool IsNullDefault(std::string_view def) {
  def = TrimSpace(def);
  if (def.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i)
    if (std::toupper(static_cast<unsigned char>(def[i])) != "NULL"[i]) return false;
  return true;
}

// Whether every insert into the table must name the column: NOT NULL
// without a default, or with the default NULL.
bool MustBeNamed(const migrateFieldConfig& f) {
  return _tableFieldNotNull(f) && (TrimSpace(f.Default).empty() || IsNullDefault(f.Default));
}

// The stored rows as the file has them now, for the checks that an edit's
// constraint can hold over them. Names are the file's (a table or column
// renamed since the last convergence still has its old name there).
class FileRows {
 public:
  explicit FileRows(Connection* conn) : conn_(conn) {}

  // Whether the file has the table with every one of the columns.
  // An empty name is one the file does not hold (see FileTableName).
  Result<bool> Has(const std::string& table, const std::vector<std::string>& columns) const {
    if (!conn_ || table.empty()) return false;
    auto t = conn_->Query("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", {table});
    if (!t) return Errorf("读取表 {} 的数据失败：{}", table, t.error());
    if (t->rows.empty()) return false;
    for (const auto& c : columns) {
      if (c.empty()) return false;
      auto col = conn_->Query("SELECT 1 FROM pragma_table_info(?) WHERE name=?", {table, c});
      if (!col) return Errorf("读取表 {} 的数据失败：{}", table, col.error());
      if (col->rows.empty()) return false;
    }
    return true;
  }

  // The stored values of the column that a column of `type` would not hold
  // (FindUnfitValues).
  Result<UnfitValues> Unfit(const std::string& table, const std::string& column, datacontract::FieldType type,
                            int maxLength) const {
    return FindUnfitValues(conn_->Config().DSN, table, column, type, maxLength);
  }

  Result<int64_t> Count(const std::string& table, const std::string& sql,
                        const std::vector<platform::Value>& args = {}) const {
    auto row = conn_->QueryRow(sql, args);
    if (!row) return Errorf("读取表 {} 的数据失败：{}", table, row.error());
    if (row->values.empty() || !row->values[0].is_int()) return Errorf("读取表 {} 的数据失败：计数不是整数", table);
    return row->values[0].as_int();
  }

 private:
  Connection* conn_;
};

// The name the file knows the table by; empty for a table made in place of
// a removed one (the file's table of that name is not this table's).
std::string FileTableName(const Schema& s) {
  if (s.ReplacesRemoved) return {};
  return s.RenamedFrom.empty() ? s.TableName : s.RenamedFrom;
}

const migrateFieldConfig* FindColumn(const Schema& s, std::string_view name) {
  for (const auto& f : s.Fields)
    if (f.DBFieldName == name) return &f;
  return nullptr;
}

// Likewise for a column.
std::string FileColumnName(const migrateFieldConfig& f) {
  if (f.ReplacesRemoved) return {};
  return f.RenamedFrom.empty() ? f.DBFieldName : f.RenamedFrom;
}

// Refuses to give the column a type that a foreign key naming it could not
// hold: the key's columns on both sides keep compatible types, as
// AddForeignKey requires of a new key.
Status CheckKeyTypes(const std::vector<Schema>& model, const Schema& s, const migrateFieldConfig& f,
                     datacontract::FieldType type) {
  auto column = [](const Schema& t, const std::string& name) -> const migrateFieldConfig* {
    for (const auto& c : t.Fields)
      if (c.DBFieldName == name || c.ResultsetFieldName == name) return &c;
    return nullptr;
  };
  auto table = [&](const std::string& name) -> const Schema* {
    for (const auto& t : model)
      if (t.TableName == name || t.StructName == name) return &t;
    return nullptr;
  };
  auto mismatch = [&](const foreignKeyInfo& fk, const Schema& other, const migrateFieldConfig* c) -> Status {
    if (!c || datacontract::FieldTypesCompatible(type, c->ValueType)) return platform::Ok();
    return Errorf("字段 {} 属于外键 {}，改为 {} 类型后与 {}.{}（{} 类型）不一致，不允许修改类型，请先删除该外键",
                  f.DBFieldName, fk.Name, FieldTypeLabel(type), other.TableName, c->DBFieldName,
                  FieldTypeLabel(c->ValueType));
  };
  auto names = [&](const std::string& n) { return n == f.DBFieldName || n == f.ResultsetFieldName; };
  for (const auto& fk : s.ForeignKeys) {
    const Schema* ref = table(fk.Reference.StructTableName);
    if (!ref) continue;
    for (size_t i = 0; i < fk.Fields.size() && i < fk.Reference.Fields.size(); ++i)
      if (names(fk.Fields[i])) TRY(mismatch(fk, *ref, column(*ref, fk.Reference.Fields[i])));
  }
  for (const auto& t : model)
    for (const auto& fk : t.ForeignKeys) {
      if (!ReferencesTable(fk, s)) continue;
      for (size_t i = 0; i < fk.Fields.size() && i < fk.Reference.Fields.size(); ++i)
        if (names(fk.Reference.Fields[i])) TRY(mismatch(fk, t, column(t, fk.Fields[i])));
    }
  return platform::Ok();
}

// Refuses to make the column NOT NULL while stored rows hold NULL in it.
Status CheckNoNulls(const FileRows& file, const Schema& s, const migrateFieldConfig& f) {
  const std::string table = FileTableName(s);
  const std::string column = FileColumnName(f);
  TRY_ASSIGN(bool stored, file.Has(table, {column}));
  if (!stored) return platform::Ok();
  TRY_ASSIGN(int64_t nulls, file.Count(table, "SELECT COUNT(*) FROM " + _quoteIdent(table) + " WHERE " +
                                                  _quoteIdent(column) + " IS NULL"));
  if (nulls > 0)
    return Errorf("表 {} 中有 {} 行的字段 {} 为空，不能设为不可空，请先为这些行填值", s.TableName, nulls,
                  f.DBFieldName);
  return platform::Ok();
}

// Refuses to give the column a type its stored values would not take: a
// rebuild copies each value through the new type's affinity, and one that
// does not become a value of the type ('abc' for an integer column) would be
// read back as what it is.
Status CheckValuesFit(const FileRows& file, const Schema& s, const migrateFieldConfig& f, datacontract::FieldType type,
                      int maxLength) {
  const std::string table = FileTableName(s);
  const std::string column = FileColumnName(f);
  TRY_ASSIGN(bool stored, file.Has(table, {column}));
  if (!stored) return platform::Ok();
  TRY_ASSIGN(UnfitValues unfit, file.Unfit(table, column, type, maxLength));
  if (unfit.Count > 0)
    return Errorf("表 {} 中有 {} 行的字段 {} 的值不能转为 {} 类型（如 {}），不能修改类型，请先修改这些行的值", s.TableName,
                  unfit.Count, f.DBFieldName, datacontract::String(type), unfit.First);
  return platform::Ok();
}

// SQLite refuses every write to a table whose foreign key references
// columns that are neither the referenced table's primary key nor exactly
// the columns of one of its unique constraints ("foreign key mismatch").
Status CheckKeyReferencesUnique(const Schema& ref, const std::vector<std::string>& refColumns) {
  const std::set<std::string> wanted(refColumns.begin(), refColumns.end());
  auto columnsOf = [&](const std::vector<std::string>& names) {
    std::set<std::string> out;
    for (const auto& n : names)
      for (const auto& f : ref.Fields)
        if (f.ResultsetFieldName == n || f.DBFieldName == n) out.insert(f.DBFieldName);
    return out;
  };
  std::set<std::string> primary;
  for (const auto& f : ref.Fields)
    if (f.PrimaryKey) primary.insert(f.DBFieldName);
  if (wanted.size() == refColumns.size()) {
    if (wanted == primary) return platform::Ok();
    for (const auto& idx : ref.UniqueIndexes)
      if (columnsOf(idx.Fields) == wanted) return platform::Ok();
  }
  std::string names;
  for (const auto& c : refColumns) names += (names.empty() ? "" : "、") + c;
  return Errorf("目标表 {} 的字段 {} 既不是主键也没有唯一约束，不能被外键引用", ref.TableName, names);
}

// Refuses a column that is new to the file (its table stored, the column
// not yet) in a form convergence could not add to the rows the table holds:
// NOT NULL without a default, or NOT NULL with the default NULL. A table
// without rows takes either.
Status CheckNewColumnFits(const FileRows& file, const Schema& s, const migrateFieldConfig& f) {
  if (!_tableFieldNotNull(f)) return platform::Ok();
  const bool noDefault = !_newColumnFillable(f);
  if (!noDefault && !IsNullDefault(f.Default)) return platform::Ok();
  const std::string table = FileTableName(s);
  TRY_ASSIGN(bool stored, file.Has(table, {}));
  if (!stored) return platform::Ok();
  TRY_ASSIGN(int64_t rows, file.Count(table, "SELECT COUNT(*) FROM " + _quoteIdent(table)));
  if (rows == 0) return platform::Ok();
  if (noDefault) return Errorf("表 {} 已有 {} 行数据，{}", s.TableName, rows, _newColumnFillable(f).error());
  return Errorf("表 {} 已有 {} 行数据，新增的不可空字段 {} 不能以 NULL 为默认值", s.TableName, rows, f.DBFieldName);
}

// Refuses a foreign key that stored rows already break: rows whose key
// columns all hold a value that no row of the referenced table has.
Status CheckNoDanglingRows(const FileRows& file, const Schema& s, const std::vector<std::string>& columns,
                           const Schema& ref, const std::vector<std::string>& refColumns) {
  const std::string table = FileTableName(s);
  std::vector<std::string> own;
  for (const auto& c : columns) own.push_back(FileColumnName(*FindColumn(s, c)));
  TRY_ASSIGN(bool stored, file.Has(table, own));
  if (!stored) return platform::Ok();  // the key columns are new: every row holds NULL there
  const std::string refTable = FileTableName(ref);
  std::vector<std::string> theirs;
  for (const auto& c : refColumns) theirs.push_back(FileColumnName(*FindColumn(ref, c)));
  TRY_ASSIGN(bool refStored, file.Has(refTable, theirs));
  std::string sql = "SELECT COUNT(*) FROM " + _quoteIdent(table) + " AS c WHERE ";
  for (const auto& c : own) sql += "c." + _quoteIdent(c) + " IS NOT NULL AND ";
  if (refStored) {
    sql += "NOT EXISTS (SELECT 1 FROM " + _quoteIdent(refTable) + " AS p WHERE ";
    for (size_t i = 0; i < own.size(); ++i)
      sql += (i ? " AND p." : "p.") + _quoteIdent(theirs[i]) + " = c." + _quoteIdent(own[i]);
    sql += ")";
  } else {
    sql += "1";  // the referenced table is still empty
  }
  TRY_ASSIGN(int64_t dangling, file.Count(s.TableName, sql));
  if (dangling > 0)
    return Errorf("表 {} 中有 {} 行数据在目标表 {} 中找不到对应记录，不能添加该外键，请先修正这些数据", s.TableName,
                  dangling, ref.TableName);
  return platform::Ok();
}

}  // namespace

platform::Status _validateSchemaName(std::string_view name, std::string_view kind) {
  size_t chars = 0;
  bool blank = true;
  bool illegal = false;
  for (size_t i = 0; i < name.size();) {
    const uint32_t r = DecodeRune(name, i);
    ++chars;
    if (!IsUnicodeSpace(r)) blank = false;
    if (r < 0x20 || r == 0x7F || r == ' ' || r == '"' || r == '\'' || r == '`' || r == ';') illegal = true;
  }
  if (blank) return Errorf("{}不能为空", kind);
  if (illegal) return Errorf("{} {} 含非法字符", kind, platform::Quote(name));
  if (chars > kMaxSchemaNameChars) return Errorf("{} {} 过长（最多 64 字符）", kind, platform::Quote(name));
  return platform::Ok();
}

std::string FieldTypeLabel(int code) {
  switch (code) {
    case datacontract::FieldType_ID: return "ID";
    case datacontract::FieldType_String: return "字符串";
    case datacontract::FieldType_Int: return "整数";
    case datacontract::FieldType_Long: return "长整";
    case datacontract::FieldType_Float: return "浮点";
    case datacontract::FieldType_Bool: return "布尔";
    case datacontract::FieldType_Time: return "时间";
    default: return "未知";
  }
}

void WriteJson(platform::JsonWriter& w, const FieldInfo& f) {
  w.BeginObject();
  w.Key("name").String(f.Name);
  w.Key("struct_field").String(f.StructField);
  w.Key("type").Int(static_cast<int>(f.ValueType));
  if (f.MaxLength != 0) w.Key("max_length").Int(f.MaxLength);
  w.Key("primary_key").Bool(f.PrimaryKey);
  w.Key("not_null").Bool(f.NotNull);
  if (!f.Default.empty()) w.Key("default").String(f.Default);
  w.EndObject();
}

void WriteJson(platform::JsonWriter& w, const ForeignKeyInfo& fk) {
  w.BeginObject();
  w.Key("name").String(fk.Name);
  w.Key("fields").BeginArray();
  for (const auto& f : fk.Fields) w.String(f);
  w.EndArray();
  w.Key("ref_table").String(fk.RefTable);
  w.Key("ref_fields").BeginArray();
  for (const auto& f : fk.RefFields) w.String(f);
  w.EndArray();
  w.EndObject();
}

bool DB::_isFieldReferencedByForeignKey(std::string_view tableName, std::string_view columnName) const {
  const Schema* self = FindSchemaLocked(tableName);
  const migrateFieldConfig* col = nullptr;
  if (self)
    for (const auto& f : self->Fields)
      if (f.DBFieldName == columnName && !col) col = &f;
  for (const auto& s : sortedSchemas_) {
    if (s.TableName == tableName) continue;
    for (const auto& fk : s.ForeignKeys) {
      const bool to_table = fk.Reference.StructTableName == tableName ||
                            (self && fk.Reference.StructTableName == self->StructName);
      if (!to_table) continue;
      for (const auto& n : fk.Reference.Fields)
        if (n == columnName || (col && n == col->ResultsetFieldName)) return true;
    }
  }
  return false;
}

std::string DB::_genForeignKeyName(std::string_view tableName) const {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // The name must pass the name rule, as the key is removed by it: the table
  // part gives way to "fk_", "_" and the suffix within 64 characters.
  const auto named = [&](std::string_view suffix) {
    return fmt::format("fk_{}_{}", FirstChars(tableName, kMaxSchemaNameChars - 4 - suffix.size()), suffix);
  };
  const Schema* s = FindSchemaLocked(tableName);
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string suffix;
    for (int i = 0; i < 6; ++i)
      suffix += kAlphabet[static_cast<size_t>(platform::RandIntN(static_cast<int64_t>(kAlphabet.size())))];
    std::string name = named(suffix);
    bool taken = false;
    if (s)
      for (const auto& fk : s->ForeignKeys) taken = taken || fk.Name == name;
    if (!taken) return name;
  }
  return named(std::to_string(platform::RandIntN(INT64_MAX)));
}

Status DB::CheckRequiredLocked(std::string_view tableName, std::string_view column, std::string_view edit) const {
  if (!hookManage_) return platform::Ok();
  if (auto st = hookManage_->CheckRequiredColumn(tableName, column); !st)
    return platform::Wrapf(st.error(), "{}：{}", edit, st.error().message());
  return platform::Ok();
}

Status DB::CheckEditableLocked() const {
  if (restore_failed_) return Errorf("DB 状态恢复失败，恢复成功之前不能修改表模型：{}", *restore_failed_);
  return platform::Ok();
}

Status DB::EnsureTable(std::string_view tableName) {
  TRY(_validateSchemaName(tableName, "表名"));
  std::lock_guard schema_lock(schemaMu_);
  std::unique_lock lock(model_mu_);
  TRY(CheckEditableLocked());
  Schema* s = FindSchemaLocked(tableName);
  if (!s) {
    TRY(CheckTableNameFree(tableName));
    if (const Schema* other = TableNameClash(sortedSchemas_, tableName, nullptr)) return TableCaseClash(tableName, *other);
  } else {
    for (const auto& f : s->Fields)
      if (f.DBFieldName == kRowKeyColumn) return platform::Ok();
    TRY(CheckColumnNameUnique(*s, kRowKeyColumn, nullptr));
  }
  if (!s) {
    Schema fresh;
    fresh.TableName = std::string(tableName);
    fresh.StructName = std::string(tableName);
    // The file may still hold a removed table of this name: its rows are
    // not this table's.
    fresh.ReplacesRemoved = dropped_tables_.count(fresh.TableName) > 0;
    sortedSchemas_.push_back(std::move(fresh));
    s = &sortedSchemas_.back();
  }
  migrateFieldConfig id;
  id.DBFieldName = kRowKeyColumn;
  id.ResultsetFieldName = "ID";
  id.ValueType = datacontract::FieldType_ID;
  id.PrimaryKey = true;
  id.NotNull = true;
  s->Fields.push_back(std::move(id));
  ChangedLocked(tableName);
  return platform::Ok();
}

Result<std::vector<FieldInfo>> DB::GetTableFieldInfos(std::string_view tableName) const {
  std::shared_lock lock(model_mu_);
  const Schema* s = FindSchemaLocked(tableName);
  if (!s) return Errorf("未找到表 {}", tableName);
  std::vector<FieldInfo> out;
  for (const auto& f : s->Fields)
    out.push_back(FieldInfo{f.DBFieldName, f.ResultsetFieldName, f.ValueType, f.MaxLength, f.PrimaryKey, f.NotNull,
                            f.Default});
  return out;
}

Result<std::vector<ForeignKeyInfo>> DB::GetTableForeignKeys(std::string_view tableName) const {
  std::shared_lock lock(model_mu_);
  const Schema* s = FindSchemaLocked(tableName);
  if (!s) return Errorf("未找到表 {}", tableName);
  std::vector<ForeignKeyInfo> out;
  for (const auto& fk : s->ForeignKeys)
    out.push_back(ForeignKeyInfo{fk.Name, fk.Fields, fk.Reference.StructTableName, fk.Reference.Fields});
  return out;
}

Status DB::RenameTable(std::string_view oldName, std::string_view newName) {
  TRY(_validateSchemaName(oldName, "表名"));
  TRY(_validateSchemaName(newName, "表名"));
  std::lock_guard schema_lock(schemaMu_);
  std::unique_lock lock(model_mu_);
  TRY(CheckEditableLocked());
  if (oldName == newName) return platform::Ok();
  if (FindSchemaLocked(newName)) return Errorf("表 {} 已存在，无法重命名", newName);
  Schema* s = FindSchemaLocked(oldName);
  if (!s) return Errorf("未找到表 {}", oldName);
  TRY(CheckTableNameFree(newName));
  if (const Schema* other = TableNameClash(sortedSchemas_, newName, s)) return TableCaseClash(newName, *other);
  // Flows name the table in their settings: while one uses a column of it,
  // the table keeps its name, as the column does.
  for (const auto& f : s->Fields) {
    if (!CanRemoveFieldLocked(oldName, f.DBFieldName)) {
      return Errorf("表 {} 的字段 {} 已被功能使用，不允许重命名表", oldName, f.DBFieldName);
    }
  }
  if (hookManage_) TRY(hookManage_->CheckTableNamed(s->TableName));
  const std::string old_struct = s->StructName;
  // The file still knows the table by the name it had at the last
  // convergence; keep that one through further renames. A table made in
  // place of a removed one has no rows there: it is simply new under its
  // new name, and the removed table goes with the drops.
  if (s->ReplacesRemoved) {
    s->ReplacesRemoved = dropped_tables_.count(std::string(newName)) > 0;
  } else {
    if (s->RenamedFrom.empty()) s->RenamedFrom = std::string(oldName);
    if (s->RenamedFrom == newName) s->RenamedFrom.clear();
  }
  s->TableName = std::string(newName);
  s->StructName = std::string(newName);
  for (auto& t : sortedSchemas_)
    for (auto& fk : t.ForeignKeys)
      if (fk.Reference.StructTableName == oldName || fk.Reference.StructTableName == old_struct) {
        fk.Reference.StructTableName = std::string(newName);
        changed_tables_.insert(t.TableName);
      }
  changed_tables_.emplace(oldName);
  ChangedLocked(newName);
  return platform::Ok();
}

Status DB::EnsureFieldEx(std::string_view tableName, const FieldInfo& field, MissingTable missing) {
  TRY(_validateSchemaName(tableName, "表名"));
  TRY(_validateSchemaName(field.Name, "字段名"));
  TRY(CheckDefaultLiteral(field.Default));
  TRY(CheckLength(field.MaxLength));
  auto conn = GetConnection();
  std::optional<Connection::SlotHold> hold;  // statement lock before schema lock (see db.h)
  if (conn) hold.emplace(*conn, Connection::SlotHold::WithinBound{});
  if (hold && !hold->held()) return Errorf("{}", kBusyText);
  const FileRows file(conn.get());
  std::lock_guard schema_lock(schemaMu_);
  std::unique_lock lock(model_mu_);
  TRY(CheckEditableLocked());
  Schema* s = FindSchemaLocked(tableName);
  if (!s && missing == MissingTable::Refuse) return Errorf("未找到表 {}，请先创建该表", tableName);
  if (!s || !FindColumn(*s, field.Name)) TRY(CheckDefaultValue(field.Default, field.ValueType, field.MaxLength));
  if (s) {
    // The stored rows must be able to take the column as it will be.
    if (const migrateFieldConfig* existing = FindColumn(*s, field.Name)) {
      // The key column is the table's own: adding it again would change
      // nothing a run sees.
      if (existing->PrimaryKey || existing->DBFieldName == kRowKeyColumn)
        return Errorf("表 {} 已有主键字段 {}，不能再添加同名字段", tableName, field.Name);
      // The column keeps its type; a new default must suit it.
      if (field.Default != existing->Default)
        TRY(CheckDefaultValue(field.Default, existing->ValueType, field.MaxLength));
      if (field.NotNull && !_tableFieldNotNull(*existing)) TRY(CheckNoNulls(file, *s, *existing));
    } else {
      TRY(CheckColumnNameUnique(*s, field.Name, nullptr));
      migrateFieldConfig probe;
      probe.DBFieldName = field.Name;
      probe.NotNull = field.NotNull;
      probe.Default = field.Default;
      TRY(CheckNewColumnFits(file, *s, probe));
    }
  }
  {
    const migrateFieldConfig* existing = s ? FindColumn(*s, field.Name) : nullptr;
    migrateFieldConfig after;
    after.DBFieldName = field.Name;
    after.NotNull = field.NotNull;
    after.Default = field.Default;
    if (MustBeNamed(after) && !(existing && MustBeNamed(*existing)))
      TRY(CheckRequiredLocked(tableName, field.Name,
                              existing ? fmt::format("不能把字段 {} 设为不可空且没有默认值", field.Name)
                                       : fmt::format("不能添加不可空且没有默认值的字段 {}", field.Name)));
  }
  if (!s) {
    TRY(CheckTableNameFree(tableName));
    if (const Schema* other = TableNameClash(sortedSchemas_, tableName, nullptr)) return TableCaseClash(tableName, *other);
    Schema fresh;
    fresh.TableName = std::string(tableName);
    fresh.StructName = std::string(tableName);
    fresh.ReplacesRemoved = dropped_tables_.count(fresh.TableName) > 0;
    sortedSchemas_.push_back(std::move(fresh));
    s = &sortedSchemas_.back();
  }
  for (auto& f : s->Fields) {
    if (f.DBFieldName != field.Name) continue;
    f.MaxLength = field.MaxLength;
    f.NotNull = field.NotNull;
    f.Default = field.Default;
    ChangedLocked(tableName);
    return platform::Ok();
  }
  migrateFieldConfig f;
  f.DBFieldName = field.Name;
  f.ResultsetFieldName = field.StructField;
  f.ValueType = field.ValueType;
  f.MaxLength = field.MaxLength;
  f.NotNull = field.NotNull;
  f.Default = field.Default;
  // The file may still hold a removed column of this name: its values are
  // not this column's.
  if (auto gone = dropped_columns_.find(FileTableName(*s)); gone != dropped_columns_.end())
    f.ReplacesRemoved = gone->second.count(f.DBFieldName) > 0;
  s->Fields.push_back(std::move(f));
  ChangedLocked(tableName);
  return platform::Ok();
}

Status DB::UpdateField(std::string_view tableName, std::string_view fieldName, const FieldPatch& patch) {
  TRY(_validateSchemaName(tableName, "表名"));
  TRY(_validateSchemaName(fieldName, "字段名"));
  TRY(CheckLength(patch.NewMaxLength));
  auto conn = GetConnection();
  std::optional<Connection::SlotHold> hold;  // statement lock before schema lock (see db.h)
  if (conn) hold.emplace(*conn, Connection::SlotHold::WithinBound{});
  if (hold && !hold->held()) return Errorf("{}", kBusyText);
  const FileRows file(conn.get());
  std::lock_guard schema_lock(schemaMu_);
  std::unique_lock lock(model_mu_);
  TRY(CheckEditableLocked());
  Schema* s = FindSchemaLocked(tableName);
  if (!s) return Errorf("未找到表 {}", tableName);
  migrateFieldConfig* f = nullptr;
  for (auto& c : s->Fields) {
    if (c.DBFieldName == fieldName) {
      f = &c;
      break;
    }
  }
  if (!f) return Errorf("表 {} 中不存在字段 {}", tableName, fieldName);

  const bool rename = patch.NewName && !patch.NewName->empty() && *patch.NewName != fieldName;
  if (rename) {
    TRY(_validateSchemaName(*patch.NewName, "字段名"));
    TRY(CheckColumnNameUnique(*s, *patch.NewName, f));
  }
  if (f->PrimaryKey || f->DBFieldName == kRowKeyColumn) {
    if (rename) return Errorf("主键字段 {} 不允许重命名", fieldName);
    if (patch.NewType) return Errorf("主键字段 {} 不允许修改类型", fieldName);
    if (patch.NewNotNull) return Errorf("主键字段 {} 不允许修改可空性", fieldName);
    if (patch.NewDefault) return Errorf("主键字段 {} 不允许修改默认值", fieldName);
  }
  if (!CanRemoveFieldLocked(tableName, fieldName)) {
    if (rename) return Errorf("字段 {} 已被功能使用，不允许重命名", fieldName);
    if (patch.NewType) return Errorf("字段 {} 已被功能使用，不允许修改类型", fieldName);
  }
  if (_isFieldReferencedByForeignKey(tableName, fieldName)) {
    if (rename) return Errorf("字段 {} 已被其它表外键引用，不允许重命名", fieldName);
    if (patch.NewType) return Errorf("字段 {} 已被其它表外键引用，不允许修改类型", fieldName);
  }
  if (patch.NewType && *patch.NewType != f->ValueType) TRY(CheckKeyTypes(sortedSchemas_, *s, *f, *patch.NewType));
  if (patch.NewDefault) TRY(CheckDefaultLiteral(*patch.NewDefault));
  {
    // The default the column will have must suit the type it will have;
    // one the column keeps with its type is not judged again.
    const std::string& def = patch.NewDefault ? *patch.NewDefault : f->Default;
    const datacontract::FieldType type = patch.NewType ? *patch.NewType : f->ValueType;
    if (def != f->Default || type != f->ValueType)
      TRY(CheckDefaultValue(def, type, patch.NewMaxLength ? *patch.NewMaxLength : f->MaxLength));
  }
  // The checks that read every stored row come last.
  if (patch.NewType && *patch.NewType != f->ValueType)
    TRY(CheckValuesFit(file, *s, *f, *patch.NewType, patch.NewMaxLength ? *patch.NewMaxLength : f->MaxLength));
  if (patch.NewNotNull && *patch.NewNotNull && !_tableFieldNotNull(*f)) TRY(CheckNoNulls(file, *s, *f));
  if (patch.NewNotNull || patch.NewDefault) {
    // A column the file does not hold yet comes as a new one at the next
    // convergence, which must be able to add it.
    TRY_ASSIGN(bool stored, file.Has(FileTableName(*s), {FileColumnName(*f)}));
    if (!stored) {
      migrateFieldConfig after = *f;
      if (patch.NewNotNull) after.NotNull = *patch.NewNotNull;
      if (patch.NewDefault) after.Default = *patch.NewDefault;
      TRY(CheckNewColumnFits(file, *s, after));
    }
  }
  {
    migrateFieldConfig after = *f;
    if (rename) after.DBFieldName = *patch.NewName;
    if (patch.NewNotNull) after.NotNull = *patch.NewNotNull;
    if (patch.NewDefault) after.Default = *patch.NewDefault;
    if (MustBeNamed(after) && !MustBeNamed(*f))
      TRY(CheckRequiredLocked(tableName, after.DBFieldName,
                              fmt::format("不能把字段 {} 设为不可空且没有默认值", fieldName)));
  }

  if (patch.NewName && !patch.NewName->empty()) {
    const std::string old_column = f->DBFieldName;
    const std::string old_field = f->ResultsetFieldName;
    const std::string& new_name = *patch.NewName;
    if (rename) {
      // The table's own constraints, and keys that reference the column,
      // follow the new name, so the next create or rebuild still resolves.
      for (auto& fk : s->ForeignKeys) RenameEntries(fk.Fields, old_column, old_field, new_name);
      for (auto& idx : s->UniqueIndexes) RenameEntries(idx.Fields, old_column, old_field, new_name);
      for (auto& t : sortedSchemas_)
        for (auto& fk : t.ForeignKeys)
          if (ReferencesTable(fk, *s)) RenameEntries(fk.Reference.Fields, old_column, old_field, new_name);
      if (f->ReplacesRemoved) {
        // No stored values to carry: the column is new under its new name.
        auto gone = dropped_columns_.find(FileTableName(*s));
        f->ReplacesRemoved = gone != dropped_columns_.end() && gone->second.count(new_name) > 0;
      } else {
        if (f->RenamedFrom.empty()) f->RenamedFrom = old_column;
        if (f->RenamedFrom == new_name) f->RenamedFrom.clear();
      }
    }
    f->DBFieldName = new_name;
    f->ResultsetFieldName = new_name;
  }
  if (patch.NewType) f->ValueType = *patch.NewType;
  if (patch.NewMaxLength) f->MaxLength = *patch.NewMaxLength;
  if (patch.NewDefault) f->Default = *patch.NewDefault;
  if (patch.NewNotNull) f->NotNull = *patch.NewNotNull;
  ChangedLocked(tableName);
  return platform::Ok();
}

Result<std::string> DB::AddForeignKey(std::string_view tableName, const ForeignKeyInfo& fk) {
  TRY(_validateSchemaName(tableName, "表名"));
  TRY(_validateSchemaName(fk.RefTable, "目标表名"));
  if (!fk.Name.empty()) TRY(_validateSchemaName(fk.Name, "外键名"));
  if (fk.Fields.empty() || fk.RefFields.empty()) return Errorf("外键的本表字段与目标表字段不能为空");
  if (fk.Fields.size() != fk.RefFields.size()) return Errorf("本表字段与目标表字段数量不一致");
  auto conn = GetConnection();
  std::optional<Connection::SlotHold> hold;  // statement lock before schema lock (see db.h)
  if (conn) hold.emplace(*conn, Connection::SlotHold::WithinBound{});
  if (hold && !hold->held()) return Errorf("{}", kBusyText);
  const FileRows file(conn.get());
  std::lock_guard schema_lock(schemaMu_);
  std::unique_lock lock(model_mu_);
  TRY(CheckEditableLocked());
  Schema* s = FindSchemaLocked(tableName);
  if (!s) return Errorf("未找到表 {}", tableName);
  std::string name = fk.Name;
  if (!name.empty()) {
    for (const auto& existing : s->ForeignKeys)
      if (existing.Name == name) return Errorf("外键 {} 已存在", name);
  } else {
    name = _genForeignKeyName(tableName);
  }
  auto has_column = [](const Schema& t, const std::string& c) {
    return std::any_of(t.Fields.begin(), t.Fields.end(), [&](const auto& f) { return f.DBFieldName == c; });
  };
  for (const auto& c : fk.Fields)
    if (!has_column(*s, c)) return Errorf("表 {} 中不存在字段 {}", tableName, c);
  const Schema* ref = FindSchemaLocked(fk.RefTable);
  if (!ref) return Errorf("未找到目标表 {}", fk.RefTable);
  for (const auto& c : fk.RefFields)
    if (!has_column(*ref, c)) return Errorf("目标表 {} 中不存在字段 {}", fk.RefTable, c);
  TRY(CheckKeyReferencesUnique(*ref, fk.RefFields));
  for (size_t i = 0; i < fk.Fields.size(); ++i) {
    const migrateFieldConfig& own = *FindColumn(*s, fk.Fields[i]);
    const migrateFieldConfig& theirs = *FindColumn(*ref, fk.RefFields[i]);
    if (!datacontract::FieldTypesCompatible(own.ValueType, theirs.ValueType))
      return Errorf("外键字段类型不一致：{}.{} 类型为 {}，{}.{} 类型为 {}", tableName, own.DBFieldName,
                    FieldTypeLabel(own.ValueType), fk.RefTable, theirs.DBFieldName, FieldTypeLabel(theirs.ValueType));
  }
  TRY(CheckNoDanglingRows(file, *s, fk.Fields, *ref, fk.RefFields));
  foreignKeyInfo info;
  info.Name = name;
  info.Fields = fk.Fields;
  info.Reference.StructTableName = fk.RefTable;
  info.Reference.Fields = fk.RefFields;
  s->ForeignKeys.push_back(std::move(info));
  ChangedLocked(tableName);
  return name;
}

Status DB::RemoveForeignKey(std::string_view tableName, std::string_view fkName) {
  TRY(_validateSchemaName(tableName, "表名"));
  // Keys named for a long table before generated names kept to the rule are
  // longer than it allows; such a key is still removed by its name.
  const Status named = _validateSchemaName(fkName, "外键名");
  if (!named && !_validateSchemaName(FirstChars(fkName, kMaxSchemaNameChars), "外键名")) return named;
  std::lock_guard schema_lock(schemaMu_);
  std::unique_lock lock(model_mu_);
  TRY(CheckEditableLocked());
  Schema* s = FindSchemaLocked(tableName);
  if (!s) return Errorf("未找到表 {}", tableName);
  for (auto it = s->ForeignKeys.begin(); it != s->ForeignKeys.end(); ++it) {
    if (it->Name == fkName) {
      s->ForeignKeys.erase(it);
      ChangedLocked(tableName);
      return platform::Ok();
    }
  }
  if (!named) return named;
  return Errorf("表 {} 中不存在外键 {}", tableName, fkName);
}

Status DB::RemoveTable(std::string_view tableName) {
  TRY(_validateSchemaName(tableName, "表名"));
  std::lock_guard schema_lock(schemaMu_);
  std::unique_lock lock(model_mu_);
  TRY(CheckEditableLocked());
  Schema* s = FindSchemaLocked(tableName);
  if (!s) return Errorf("未找到表 {}", tableName);
  std::string blocked;
  for (const auto& f : s->Fields) {
    if (!CanRemoveFieldLocked(tableName, f.DBFieldName) || _isFieldReferencedByForeignKey(tableName, f.DBFieldName)) {
      if (!blocked.empty()) blocked += "、";
      blocked += f.DBFieldName;
    }
  }
  if (!blocked.empty()) return Errorf("表 {} 的字段 {} 已被业务使用或其它表外键引用，无法删除表", tableName, blocked);
  if (hookManage_) TRY(hookManage_->CheckTableNamed(s->TableName));
  dropped_tables_.insert(s->RenamedFrom.empty() ? s->TableName : s->RenamedFrom);
  sortedSchemas_.erase(sortedSchemas_.begin() + (s - sortedSchemas_.data()));
  ChangedLocked(tableName);
  return platform::Ok();
}

Status DB::RemoveField(std::string_view tableName, std::string_view fieldName) {
  TRY(_validateSchemaName(tableName, "表名"));
  TRY(_validateSchemaName(fieldName, "字段名"));
  std::lock_guard schema_lock(schemaMu_);
  std::unique_lock lock(model_mu_);
  TRY(CheckEditableLocked());
  Schema* s = FindSchemaLocked(tableName);
  if (!s) return Errorf("未找到表 {}", tableName);
  auto it = std::find_if(s->Fields.begin(), s->Fields.end(), [&](const auto& f) { return f.DBFieldName == fieldName; });
  if (it == s->Fields.end()) return Errorf("表 {} 中不存在字段 {}", tableName, fieldName);
  if (it->PrimaryKey || it->DBFieldName == kRowKeyColumn) return Errorf("主键字段 {} 不允许删除", fieldName);
  if (!CanRemoveFieldLocked(tableName, fieldName)) return Errorf("字段 {} 已被功能使用，不允许删除", fieldName);
  if (_isFieldReferencedByForeignKey(tableName, fieldName)) return Errorf("字段 {} 已被其它表外键引用，不允许删除", fieldName);
  // A constraint of the table itself that names the column would no longer
  // resolve once the column is gone.
  for (const auto& fk : s->ForeignKeys) {
    if (NamesColumn(fk.Fields, *it) || (ReferencesTable(fk, *s) && NamesColumn(fk.Reference.Fields, *it)))
      return Errorf("字段 {} 被外键 {} 使用，不允许删除，请先删除该外键", fieldName, fk.Name);
  }
  for (const auto& idx : s->UniqueIndexes)
    if (NamesColumn(idx.Fields, *it)) return Errorf("字段 {} 被唯一索引 {} 使用，不允许删除", fieldName, idx.Name);
  // The file knows the column (and its table) by the names of the last
  // convergence; the column may go from the file now.
  dropped_columns_[s->RenamedFrom.empty() ? s->TableName : s->RenamedFrom].insert(
      it->RenamedFrom.empty() ? it->DBFieldName : it->RenamedFrom);
  s->Fields.erase(it);
  ChangedLocked(tableName);
  return platform::Ok();
}

}  // namespace zedu::database
