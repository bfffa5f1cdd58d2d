/*
 * Connects the database object to its connection and answers read-only questions about the
 * in-memory table model. Statement and transaction calls fetch the current connection and forward
 * to it, outside the model lock. Model readers take the model lock shared and return copies, so
 * results outlive later edits. Open and ChangedLocked mark what the file has yet to follow, and
 * HasPendingChange reads those marks.
 */
#include "zedu/database/db.h"

#include <algorithm>

namespace zedu::database {

using platform::Errorf;

std::shared_ptr<DB> DB::NewDB() { return std::make_shared<DB>(); }

Status DB::Open(database::Config& cfg) {
  if (cfg.Driver.empty()) cfg.Driver = "sqlite";
  if (cfg.DSN.empty()) cfg.DSN = ":memory:";
  // Connecting comes before any member is touched, so a failure returns here with the earlier
  // connection and the model's marks intact.
  TRY_ASSIGN(std::unique_ptr<Connection> conn, Connection::NewConnection(cfg));
  {
    std::lock_guard lock(conn_mu_);
    // An earlier connection is released here; it closes once no caller
    // still uses it.
    conn_ = std::shared_ptr<Connection>(std::move(conn));
  }
  std::unique_lock model(model_mu_);
  // A file that had followed revision 5 says nothing about the newly opened one, so the mark
  // returns to its starting value, -1.
  alignedRevision_ = -1;
  all_changed_ = true;
  return platform::Ok();
}

// conn_ stays set after closing, so later calls still reach the closed connection instead of
// failing as unconnected.
Status DB::Close() {
  auto conn = GetConnection();
  if (!conn) return platform::Ok();
  return conn->Close();
}

// The lock covers only copying the pointer. The caller's share keeps the connection alive while
// its statement runs, even if Open replaces conn_ meanwhile.
std::shared_ptr<Connection> DB::GetConnection() const {
  std::lock_guard lock(conn_mu_);
  return conn_;
}

Result<ExecResult> DB::Exec(std::string_view sql, const std::vector<platform::Value>& args) {
  auto conn = GetConnection();
  if (!conn) return Errorf("数据库未连接");
  return conn->Exec(sql, args);
}

Result<ResultSet> DB::Query(std::string_view sql, const std::vector<platform::Value>& args) {
  auto conn = GetConnection();
  if (!conn) return Errorf("数据库未连接");
  return conn->Query(sql, args);
}

Result<Row> DB::QueryRow(std::string_view sql, const std::vector<platform::Value>& args) {
  auto conn = GetConnection();
  if (!conn) return Errorf("数据库未连接");
  return conn->QueryRow(sql, args);
}

// Begin, Commit and Rollback each fetch the connection anew, so Open must not replace it in the
// middle of a transaction.
Status DB::Begin() {
  auto conn = GetConnection();
  if (!conn) return Errorf("数据库未连接");
  return conn->Begin();
}

Status DB::RunGrouped(const std::function<Status()>& work) {
  auto conn = GetConnection();
  if (!conn) return Errorf("数据库未连接");
  return conn->RunGrouped(work);
}

Status DB::ReadSnapshot(const std::function<Status()>& work) {
  auto conn = GetConnection();
  if (!conn) return work();
  return conn->ReadSnapshot(work);
}

Status DB::Commit() {
  auto conn = GetConnection();
  if (!conn) return Errorf("数据库未连接");
  return conn->Commit();
}

Status DB::Rollback() {
  auto conn = GetConnection();
  if (!conn) return Errorf("数据库未连接");
  return conn->Rollback();
}

bool DB::IsInTransaction() const {
  auto conn = GetConnection();
  return conn && conn->IsInTransaction();
}

database::Config DB::Config() const {
  auto conn = GetConnection();
  return conn ? conn->Config() : database::Config{};
}

// The pointer leads into sortedSchemas_, so it must not be used after the model lock is released
// or the vector changes.
Schema* DB::FindSchemaLocked(std::string_view tableName) {
  for (auto& s : sortedSchemas_)
    if (s.TableName == tableName) return &s;
  return nullptr;
}

const Schema* DB::FindSchemaLocked(std::string_view tableName) const {
  for (const auto& s : sortedSchemas_)
    if (s.TableName == tableName) return &s;
  return nullptr;
}

std::optional<Schema> DB::GetSchema(std::string_view tableName) const {
  std::shared_lock lock(model_mu_);
  if (const Schema* s = FindSchemaLocked(tableName)) return *s;
  return std::nullopt;
}

bool DB::HasTable(std::string_view tableName) const {
  std::shared_lock lock(model_mu_);
  return FindSchemaLocked(tableName) != nullptr;
}

std::map<std::string, datacontract::FieldType, std::less<>> DB::ColumnTypes(std::string_view tableName) const {
  std::map<std::string, datacontract::FieldType, std::less<>> out;
  std::shared_lock lock(model_mu_);
  // emplace ignores a repeated column name, so the first one wins, as in findField.
  if (const Schema* s = FindSchemaLocked(tableName))
    for (const auto& f : s->Fields) out.emplace(f.DBFieldName, f.ValueType);
  return out;
}

std::optional<migrateFieldConfig> DB::findField(std::string_view tableName, std::string_view columnName) const {
  std::shared_lock lock(model_mu_);
  const Schema* s = FindSchemaLocked(tableName);
  if (!s) return std::nullopt;
  for (const auto& f : s->Fields)
    if (f.DBFieldName == columnName) return f;
  return std::nullopt;
}

std::vector<std::string> DB::Tables() const {
  std::shared_lock lock(model_mu_);
  std::vector<std::string> out;
  out.reserve(sortedSchemas_.size());
  for (const auto& s : sortedSchemas_) out.push_back(s.TableName);
  return out;
}

int64_t DB::Revision() const {
  std::shared_lock lock(model_mu_);
  return revision_;
}

bool DB::HasPendingChange(const std::set<std::string>& tables) const {
  std::shared_lock lock(model_mu_);
  if (FollowedLocked()) return false;
  if (all_changed_) return true;
  // With only "a" edited, {"b"} and an empty set give false, while {"a", "b"} gives true.
  return std::any_of(tables.begin(), tables.end(), [&](const std::string& t) { return changed_tables_.count(t) > 0; });
}

// Three edits of one table add 3 to the revision but leave one name in the set.
void DB::ChangedLocked(std::string_view table) {
  revision_ += 1;
  changed_tables_.emplace(table);
}

int64_t DB::AlignedRevision() const {
  std::shared_lock lock(model_mu_);
  return alignedRevision_;
}

// Takes the model lock itself, so a caller must not already hold it: std::shared_mutex is not
// recursive.
std::vector<Schema> DB::SnapshotModel() const {
  std::shared_lock lock(model_mu_);
  return sortedSchemas_;
}

}  // namespace zedu::database
