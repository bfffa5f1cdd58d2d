// The storage layer's database object: one SQLite connection (its writing
// handle and, for a file, its read connections: see connection.h), the
// in-memory table model, its revision counters and the schema lock.
//
// The model comes from registered models (SetModels), from run-time edits or
// from a saved JSON state (UnmarshalJSON). The SQLite file follows the model
// only at convergence: Migrate always converges and then writes the seed
// rows; EnsureSchema converges only when the model changed since the last
// convergence.
//
// Locking. The schema lock serialises the operations that change or walk the
// model as a whole: SetModels, Migrate, EnsureSchema, MarshalJSON,
// UnmarshalJSON and the eight editors. A second, reader-writer lock guards
// the model's memory itself, so the readers (GetSchema, Tables, LookupField,
// the usage-record look-ups ...) may run on any thread at any time; they
// return copies. No operation holding either lock calls one that takes it.
// Lock order: the connection's statement lock (its transaction slot), then
// the schema lock, then the model lock. Migrate and EnsureSchema, the two
// that run statements under the schema lock, hold the statement lock first
// (Connection::SlotHold), so a thread inside a transaction may call any
// operation of its DB while another thread converges. Convergence runs in
// one transaction: queries of other threads, on read connections, see the
// file before it or after it, never a table half rebuilt.
//
// Dropping tables. Convergence drops a table that the model does not hold
// only when the model is authoritative: it was registered by SetModels or
// restored from a saved state that carries a table list. A model that was
// never loaded, or whose restore failed, drops only the tables that run-time
// editing removed since; every other table of the file is kept, and so is
// every column of a kept table that editing did not remove (a rebuild that
// would lose such a column holding data is refused).
//
// A failed restore. Until a restore succeeds (or models are registered), a
// DB whose last UnmarshalJSON failed refuses MarshalJSON, so the state stored
// before stays as it was, and refuses every model edit.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"
#include "zedu/database/connection.h"
#include "zedu/database/model.h"
#include "zedu/database/schema.h"
#include "zedu/database/table_editing.h"

namespace zedu::database {

class DB;

// Anything that can hand out a DB (a DB gives itself).
class DBProvider {
 public:
  virtual ~DBProvider() = default;
  virtual DB* GetDB() = 0;
};

// One column found by LookupField.
struct FieldLookup {
  datacontract::FieldType ValueType = datacontract::FieldType_Unknown;
  std::string StructField;
};

// One column as convergence reads it from the file.
struct _physicalColumn {
  std::string name;
  std::string colType;
  bool notNull = false;
  std::string defaultVal;
  bool primaryKey = false;
};

class DB : public DBProvider {
 public:
  // A DB with no connection, an empty model, revision 0, aligned revision -1
  // and no hook manager.
  static std::shared_ptr<DB> NewDB();
  DB() = default;
  ~DB() override = default;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Fills defaults into cfg (Driver "sqlite", DSN ":memory:") and connects.
  // On success the new connection replaces any earlier one and the file
  // counts as not converged; on failure nothing changes.
  Status Open(database::Config& cfg);
  // Closes the connection when there is one.
  Status Close();
  DB* GetDB() override { return this; }

  // --- The connection's operations. Without a connection they fail with
  // "数据库未连接" (IsInTransaction is false, Config empty). ---
  Result<ExecResult> Exec(std::string_view sql, const std::vector<platform::Value>& args = {});
  Result<ResultSet> Query(std::string_view sql, const std::vector<platform::Value>& args = {});
  Result<Row> QueryRow(std::string_view sql, const std::vector<platform::Value>& args = {});
  Status Begin();
  Status Commit();
  Status Rollback();
  bool IsInTransaction() const;
  // `work` as one grouped unit of the connection (see Connection::RunGrouped):
  // all-or-nothing, returning once durable, committed with the units of
  // other threads that write at the same time.
  Status RunGrouped(const std::function<Status()>& work);
  // `work` with the calling thread's queries reading one snapshot of the
  // file (see Connection::ReadSnapshot). Without a connection, `work` alone.
  Status ReadSnapshot(const std::function<Status()>& work);
  database::Config Config() const;
  // The current connection, or nullptr before Open.
  std::shared_ptr<Connection> GetConnection() const;

  // --- Readers of the model (no schema lock; copies). ---
  // The first table of that name (exact, case-sensitive).
  std::optional<Schema> GetSchema(std::string_view tableName) const;
  // Whether GetSchema finds that table; copies nothing.
  bool HasTable(std::string_view tableName) const;
  // That table's columns and their value types; empty without the table.
  std::map<std::string, datacontract::FieldType, std::less<>> ColumnTypes(std::string_view tableName) const;
  // That table's first column of that name.
  std::optional<migrateFieldConfig> findField(std::string_view tableName, std::string_view columnName) const;
  // Every table name in model order.
  std::vector<std::string> Tables() const;
  int64_t Revision() const;
  int64_t AlignedRevision() const;

  // --- Registering, migrating and saving the model. ---
  // Replaces the model with the given models (a failure changes nothing).
  Status SetModels(const std::vector<ModelValue>& models);
  // Converges the file, marks the model aligned and writes the seed rows.
  Status Migrate();
  // Whether the model changed since the last convergence in a way that
  // touches one of `tables` (or in a way not known table by table: a load,
  // a new connection): a run that uses them converges first (EnsureSchema).
  // A run that uses only other tables may read the file as it stands, its
  // tables in their model's shape already, while another thread converges
  // (a rebuild of another table does not hold it up).
  bool HasPendingChange(const std::set<std::string>& tables) const;
  // Converges only when the model changed since the last convergence. Its
  // waits for the writer end at the calling thread's WaitDeadline (or
  // kWriterWait from now), then it fails with kBusyText. A caller that may
  // not wait at all (WaitDeadline::NoWait) converges nothing and succeeds:
  // it reads the file as it stands.
  Status EnsureSchema();
  // Records that the model of `revision` (MarshalJSON's "revision") is
  // stored. From the first call on, EnsureSchema follows no model past the
  // last one stored: a start converges the file to the stored model, so a
  // file that had followed a newer one would lose, at the next start, the
  // tables and columns that model added or renamed, with their rows.
  void ModelStored(int64_t revision);
  // A table that cannot take its model (a default SQLite refuses, rows that
  // break a new constraint ...) does not stop the others: convergence leaves
  // it as the file has it, records why, and still succeeds. Until a later
  // convergence takes it, TableStatus names the cause; the nodes that use
  // the table refuse to run with it.
  Status TableStatus(std::string_view tableName) const;
  // Every such table with its cause.
  std::map<std::string, std::string> UnconvergedTables() const;
  // The JSON state {"config", "schemas", "revision"}.
  Result<std::string> MarshalJSON();
  // Replaces the model with a saved state (without re-validation).
  Status UnmarshalJSON(std::string_view data);

  // --- Run-time editing of the model. Each checks its names first, then
  // takes the schema lock, makes all its checks and changes the model only
  // when all pass; each successful change adds 1 to the revision. Tables
  // and columns are found by their exact names, but a new name that SQLite
  // would take for an existing one (the same but for ASCII letter case) is
  // refused. Those that read the file's rows first wait for the writer
  // within the calling thread's bound (WaitDeadline), then fail with
  // kBusyText. ---
  Status EnsureTable(std::string_view tableName);
  Result<std::vector<FieldInfo>> GetTableFieldInfos(std::string_view tableName) const;
  Result<std::vector<ForeignKeyInfo>> GetTableForeignKeys(std::string_view tableName) const;
  Status RenameTable(std::string_view oldName, std::string_view newName);
  // A table the model lacks is created with the one column, or refused.
  Status EnsureFieldEx(std::string_view tableName, const FieldInfo& field,
                       MissingTable missing = MissingTable::Create);
  Status UpdateField(std::string_view tableName, std::string_view fieldName, const FieldPatch& patch);
  // Answers the key's name as stored (generated when `fk` names none).
  Result<std::string> AddForeignKey(std::string_view tableName, const ForeignKeyInfo& fk);
  Status RemoveForeignKey(std::string_view tableName, std::string_view fkName);
  Status RemoveTable(std::string_view tableName);
  Status RemoveField(std::string_view tableName, std::string_view fieldName);

  // --- Field-usage hooks (no schema lock). ---
  void SetHookManage(std::shared_ptr<HookManage> hm);
  std::shared_ptr<HookManage> Hooks() const;
  // The column's record, made by the hook manager when it has none; nullptr
  // without a hook manager or when the table or column is missing.
  std::shared_ptr<FieldUsageRecorder> EnsureFieldRecorder(std::string_view tableName, std::string_view columnName);
  // The column's existing record, or nullptr.
  std::shared_ptr<FieldUsageRecorder> FindFieldRecorder(std::string_view tableName,
                                                        std::string_view columnName) const;
  // True when the table or column is missing or has no record; otherwise
  // the record's CanRemove.
  bool CanRemoveField(std::string_view tableName, std::string_view columnName) const;
  // Calls fn(table, column, record-or-nullptr) once per column, in model
  // order, on a snapshot taken first (fn may call back into the DB).
  void ForEachField(const std::function<void(const std::string&, const std::string&,
                                             const std::shared_ptr<FieldUsageRecorder>&)>& fn) const;
  // The column's type and struct-field name.
  Result<FieldLookup> LookupField(std::string_view tableName, std::string_view columnName) const;

 private:
  friend class migrator;

  // Registration checks.
  Status _validateModelSchemas(const std::vector<Schema>& schemas) const;
  Status validateModelValueOperation(const ModelValue& model, const Schema& schema) const;

  // Convergence of the file to `model`. REQUIRES: the schema lock is held.
  Status converge(const std::vector<Schema>& model);
  Result<std::set<std::string>> _physicalTables(Connection& conn) const;
  Result<std::vector<_physicalColumn>> _physicalColumns(Connection& conn, std::string_view table) const;
  Result<bool> _foreignKeysEnabled(Connection& conn) const;
  void _logForeignKeyViolations(Connection& conn) const;
  // Rebuilds the table into the model's shape; `sources` pairs each model
  // column that keeps stored values with the file column they come from.
  Status _rebuildTable(Connection& conn, const Schema& schema, const std::vector<Schema>& model,
                       const std::vector<std::pair<std::string, std::string>>& sources) const;
  // The refusal of model edits after a failed restore. REQUIRES: the model
  // lock is held.
  Status CheckEditableLocked() const;
  // Asks the hook manager before an edit (`edit` says which: "不能添加…")
  // makes the column one every insert must name; its refusal follows the
  // edit's words. REQUIRES: the model lock is held.
  Status CheckRequiredLocked(std::string_view tableName, std::string_view column, std::string_view edit) const;
  // After a successful convergence: the pending renames and removals have
  // reached the file. REQUIRES: the schema lock is held.
  void MarkConverged();
  // An edit of `table` made the model's next revision. REQUIRES: the model
  // lock is held.
  void ChangedLocked(std::string_view table);
  // Whether the file follows the model as far as it may: it is aligned, or
  // the model past the last one stored waits for its store (ModelStored).
  // REQUIRES: the model lock is held.
  bool FollowedLocked() const;

  // Model look-ups. REQUIRES: the model lock is held.
  Schema* FindSchemaLocked(std::string_view tableName);
  const Schema* FindSchemaLocked(std::string_view tableName) const;
  bool CanRemoveFieldLocked(std::string_view tableName, std::string_view columnName) const;
  bool _isFieldReferencedByForeignKey(std::string_view tableName, std::string_view columnName) const;
  std::string _genForeignKeyName(std::string_view tableName) const;
  std::vector<Schema> SnapshotModel() const;

  // Constant after construction.
  const bool debug_ = false;

  // The connection; replaced by Open.
  mutable std::mutex conn_mu_;
  std::shared_ptr<Connection> conn_;  // guarded by conn_mu_

  // The schema lock.
  std::mutex schemaMu_;

  // State below is guarded by model_mu_; it changes only while the schema
  // lock is held too, except the column record slots and the hook manager.
  mutable std::shared_mutex model_mu_;
  std::vector<Schema> sortedSchemas_;
  std::shared_ptr<HookManage> hookManage_;
  int64_t revision_ = 0;
  int64_t alignedRevision_ = -1;
  std::optional<int64_t> storedRevision_;  // see ModelStored; none: nothing is stored
  // Registered, or restored with a table list that a whole model stored.
  bool model_loaded_ = false;
  // For a model not loaded: the last convergence found nothing in the file
  // outside it, so its state may be stored as the whole model.
  bool file_within_model_ = false;
  std::optional<platform::Error> restore_failed_;  // why the last restore failed
  std::set<std::string> dropped_tables_;  // removed by editing since the last convergence
  // Columns removed by editing since the last convergence: file table name
  // -> file column names.
  std::map<std::string, std::set<std::string>> dropped_columns_;
  // The tables edited since the last convergence; all of them when the
  // whole model was replaced (or the file is new to it).
  std::set<std::string, std::less<>> changed_tables_;
  bool all_changed_ = true;
  // Tables the last convergence could not bring to their model -> why.
  std::map<std::string, std::string, std::less<>> unconverged_;
};

}  // namespace zedu::database
