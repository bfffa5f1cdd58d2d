// Registering models, migrating the file and writing seed rows.
#include <algorithm>
#include <chrono>
#include <map>

#include "zedu/database/db.h"
#include "zedu/database/migrator_helper.h"
#include "zedu/database/sql_text.h"

namespace zedu::database {

using platform::Errorf;

// The working record of one Migrate call: the DB and the model as it stood
// when the schema lock was taken.
class migrator {
 public:
  migrator(DB* db, std::vector<Schema> model) : db_(db), model_(std::move(model)) {}

  // Converges, marks the model aligned, then writes the seed rows: every
  // save parents first, then every delete children first. The pass opens no
  // transaction of its own.
  Status execute() {
    TRY(db_->converge(model_));
    db_->MarkConverged();
    {
      std::unique_lock lock(db_->model_mu_);
      db_->alignedRevision_ = db_->revision_;
    }
    for (const auto& s : model_) {
      for (const auto& row : s.ModelData) {
        if (row.ValueOp.OpType != OpSave) continue;
        if (auto st = executeInsert(row, s); !st) return Errorf("保存表 {} 数据失败：{}", s.TableName, st.error());
      }
    }
    for (auto it = model_.rbegin(); it != model_.rend(); ++it) {
      for (const auto& row : it->ModelData) {
        if (row.ValueOp.OpType != OpDelete) continue;
        if (auto st = executeDelete(row, *it); !st) return Errorf("删除表 {} 数据失败：{}", it->TableName, st.error());
      }
    }
    return platform::Ok();
  }

  Status executeInsert(const ModelRowData& row, const Schema& schema) {
    std::vector<std::string> columns;
    std::vector<platform::Value> values;
    for (const auto& f : schema.Fields) {
      for (const auto& fv : row.Fields) {
        if (fv.Column == f.DBFieldName) {
          columns.push_back(f.DBFieldName);
          values.push_back(fv.Value);
          break;
        }
      }
    }
    std::string column_list, placeholders;
    for (const auto& c : columns) {
      if (!column_list.empty()) column_list += ", ", placeholders += ", ";
      column_list += _quoteIdent(c);
      placeholders += "?";
    }
    std::string sql;
    if (row.ValueOp.UpdateMode == UpdateIgnore) {
      sql = "INSERT OR IGNORE INTO " + _quoteIdent(schema.TableName) + " (" + column_list + ") VALUES (" +
            placeholders + ")";
    } else if (row.ValueOp.UpdateMode == UpdateOverwrite) {
      std::string conflict;
      for (const auto& entry : row.ValueOp.DependCols) {
        if (const auto* col = MigratorHelper::FindDependColumn(schema, entry)) {
          if (!conflict.empty()) conflict += ", ";
          conflict += _quoteIdent(col->DBFieldName);
        }
      }
      sql = "INSERT INTO " + _quoteIdent(schema.TableName) + " (" + column_list + ") VALUES (" + placeholders +
            ") ON CONFLICT(" + conflict + ") DO UPDATE SET " +
            MigratorHelper::GetUpdateColumns(columns, row.ValueOp.DependCols, schema);
    } else {
      return platform::Ok();  // an update mode this layer does not know writes nothing
    }
    auto r = db_->Exec(sql, values);
    if (!r) return std::unexpected(r.error());
    return platform::Ok();
  }

  Status executeDelete(const ModelRowData& row, const Schema& schema) {
    const auto& cols = row.ValueOp.DependCols;
    if (cols.empty()) return Errorf("删除操作必须指定 DependCols 用于定位记录");
    for (const auto& entry : cols)
      if (!MigratorHelper::FindDependColumn(schema, entry))
        return Errorf("DependCols 中的字段 {} 不存在于表 {}", entry, schema.TableName);
    std::string where;
    std::vector<platform::Value> args;
    for (const auto& entry : cols) {
      const auto* col = MigratorHelper::FindDependColumn(schema, entry);
      const SchemaFieldValue* value = nullptr;
      for (const auto& fv : row.Fields) {
        if (fv.Column == col->DBFieldName) {
          value = &fv;
          break;
        }
      }
      if (!value) return Errorf("DependCols 中的字段 {} 在行数据中不存在", entry);
      if (!where.empty()) where += " AND ";
      where += _quoteIdent(col->DBFieldName) + " = ?";
      args.push_back(value->Value);
    }
    auto r = db_->Exec("DELETE FROM " + _quoteIdent(schema.TableName) + " WHERE " + where, args);
    if (!r) return std::unexpected(r.error());
    return platform::Ok();
  }

 private:
  DB* db_;
  std::vector<Schema> model_;
};

Status DB::_validateModelSchemas(const std::vector<Schema>& schemas) const {
  for (const auto& s : schemas) {
    bool has_id = false;
    for (const auto& f : s.Fields) {
      if (f.ResultsetFieldName == "ID") {
        has_id = true;
        if (f.DBFieldName != kRowKeyColumn)
          return Errorf("模型 {}（表 {}）的 ID 字段数据库列名必须为 id，当前为 {}", s.StructName, s.TableName,
                        f.DBFieldName);
        if (f.ValueType != datacontract::FieldType_ID)
          return Errorf("模型 {}（表 {}）的 ID 字段类型必须为 ID，请在标签中设置 type:ID，当前类型为 {}", s.StructName,
                        s.TableName, datacontract::String(f.ValueType));
        if (!f.PrimaryKey) return Errorf("模型 {}（表 {}）的 ID 字段必须设置为主键（primaryKey）", s.StructName, s.TableName);
      } else if (f.PrimaryKey) {
        return Errorf("模型 {}（表 {}）中只有 ID 字段可以作为主键，但字段 {} 也设置了 primaryKey", s.StructName,
                      s.TableName, f.ResultsetFieldName);
      }
    }
    if (!has_id)
      return Errorf("模型 {}（表 {}）缺少主键字段：模型必须包含声明为 ID 的字段，列名为 id，标签中 type:ID", s.StructName,
                    s.TableName);
  }
  return platform::Ok();
}

Status DB::validateModelValueOperation(const ModelValue& model, const Schema& schema) const {
  std::map<std::string, size_t> seen;
  size_t n = 0;
  for (const auto& item : MigratorHelper::ExtractDataFromModel(model)) {
    ++n;
    auto op = MigratorHelper::GetValueOperationFromData(item);
    if (!op) return Errorf("第 {} 条数据未包含 ValueOperation 字段", n);
    if (auto st = MigratorHelper::ValidateValueOperation(*op, schema); !st)
      return Errorf("第 {} 条数据的 ValueOperation 配置错误：{}", n, st.error());
    if ((op->OpType == OpSave || op->OpType == OpDelete) && !op->DependCols.empty()) {
      auto key = MigratorHelper::GetDataDependKey(item, schema, op->DependCols);
      if (!key) return Errorf("第 {} 条数据获取 DependKey 失败：{}", n, key.error());
      if (auto it = seen.find(*key); it != seen.end())
        return Errorf("第 {} 条数据和第 {} 条数据的 DependCols 值重复（{}），同一批次中相同 DependCols 的数据只能有一条", n,
                      it->second, *key);
      seen.emplace(*key, n);
    }
  }
  return platform::Ok();
}

Status DB::SetModels(const std::vector<ModelValue>& models) {
  std::lock_guard schema_lock(schemaMu_);
  std::vector<Schema> schemas;
  for (const auto& model : models) {
    const ModelInfo& info = MigratorHelper::ModelItem(model);
    auto schema = MigratorHelper::Parse(info);
    if (!schema) return Errorf("模型解析失败：{}", schema.error());
    if (auto st = validateModelValueOperation(model, *schema); !st)
      return Errorf("模型 {} 的 ValueOperation 验证失败：{}", schema->StructName, st.error());
    auto rows = MigratorHelper::ExtractModelData(model, *schema);
    if (!rows) return Errorf("提取模型 {} 数据失败：{}", schema->StructName, rows.error());
    schema->ModelData = std::move(*rows);
    schemas.push_back(std::move(*schema));
  }
  if (auto st = _validateModelSchemas(schemas); !st) return Errorf("模型结构验证失败：{}", st.error());
  if (auto st = MigratorHelper::ResolveTableReferences(schemas); !st) return Errorf("外键验证失败：{}", st.error());
  if (auto st = MigratorHelper::ResolveUniqueIndexes(schemas); !st) return Errorf("唯一索引验证失败：{}", st.error());
  auto sorted = MigratorHelper::SortByDependencies(schemas);
  if (!sorted) return Errorf("依赖排序失败：{}", sorted.error());

  std::unique_lock lock(model_mu_);
  sortedSchemas_ = std::move(*sorted);
  revision_ += 1;
  all_changed_ = true;
  model_loaded_ = true;
  restore_failed_.reset();
  dropped_tables_.clear();
  dropped_columns_.clear();
  return platform::Ok();
}

Status DB::Migrate() {
  auto conn = GetConnection();
  if (!conn) return Errorf("数据库操作出错：数据库未连接，请先调用 Open 打开连接");
  // Statement lock before schema lock, as for every thread (see db.h).
  Connection::SlotHold hold(*conn);
  std::lock_guard schema_lock(schemaMu_);
  migrator m(this, SnapshotModel());
  return m.execute();
}

void DB::ModelStored(int64_t revision) {
  std::unique_lock lock(model_mu_);
  storedRevision_ = std::max(storedRevision_.value_or(revision), revision);
}

bool DB::FollowedLocked() const {
  return alignedRevision_ == revision_ || (storedRevision_ && *storedRevision_ < revision_);
}

Status DB::EnsureSchema() {
  {
    std::shared_lock lock(model_mu_);
    if (FollowedLocked()) return platform::Ok();
  }
  auto conn = GetConnection();
  if (!conn) return Errorf("数据库未连接，无法对齐表结构");
  // A caller that may not wait at all (a run on an event-loop thread) was
  // sent there because the file followed the model when its way was
  // chosen: an edit made since is followed by the edit's own thread (or the
  // next run that may wait), as convergence may rebuild a table, and the
  // run reads the file as it stood, as if it had come a moment earlier.
  if (WaitDeadline::CannotWait()) return platform::Ok();
  // One bound for the statement lock and the file's write lock together:
  // the caller's (a request's), or kWriterWait from now.
  const auto deadline = WaitDeadline::CurrentDeadline();
  if (deadline <= std::chrono::steady_clock::now()) return Errorf("对齐表结构失败：{}", kBusyText);
  const WaitDeadline bound(deadline);
  // Statement lock before schema lock, as for every thread (see db.h).
  Connection::SlotHold hold(*conn, Connection::SlotHold::WithinBound{});
  if (!hold.held()) return Errorf("对齐表结构失败：{}", kBusyText);
  std::lock_guard schema_lock(schemaMu_);
  int64_t target = 0;
  {
    std::shared_lock lock(model_mu_);
    if (FollowedLocked()) return platform::Ok();
    target = revision_;
  }
  TRY(converge(SnapshotModel()));
  MarkConverged();
  std::unique_lock lock(model_mu_);
  alignedRevision_ = target;
  return platform::Ok();
}

}  // namespace zedu::database
