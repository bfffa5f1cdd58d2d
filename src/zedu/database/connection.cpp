// A Connection's statements: opening and closing the writing handle,
// preparing statements into its cache, binding values, and Exec, Query and
// QueryRow. The read connections are in connection_readers.cpp, the
// transaction slot in connection_transaction.cpp, the grouped units in
// connection_groups.cpp.
#include "zedu/database/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

#include "logx/logx.h"
#include "platform/file_access.h"
#include "platform/gofmt.h"
#include "platform/log.h"
#include "platform/time.h"
#include "zedu/database/connection_internal.h"
#include "zedu/database/struct_tag.h"

namespace zedu::database {

using platform::Errorf;
using platform::Value;

namespace connection_internal {

// How much of a statement an error text quotes: a statement built from a
// large request can run to megabytes, and its text goes back to the caller.
constexpr size_t kQuotedSQLBytes = 300;

std::string QuotedSQL(std::string_view sql) {
  if (sql.size() <= kQuotedSQLBytes) return std::string(sql);
  size_t cut = kQuotedSQLBytes;
  while (cut > 0 && (static_cast<unsigned char>(sql[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}…（共 {} 字节）", sql.substr(0, cut), sql.size());
}

namespace {

// When the handle could open its file only for reading although it asked to
// write: which file, and why it cannot be written (its owner, say); ""
// otherwise.
std::string ReadOnlyNote(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  if (!name || !*name) return {};
  const std::string file = name;
  if (std::string why = platform::WhyNotWritable(file); !why.empty()) return fmt::format("{} 只能读取：它{}", file, why);
  // SQLite also reads a file whose WAL or shared-memory file it cannot write.
  for (const char* suffix : {"-wal", "-shm"}) {
    if (std::string why = platform::WhyNotWritable(file + suffix); !why.empty())
      return fmt::format("{} 只能读取：{}{} {}", file, file, suffix, why);
  }
  // Or whose folder cannot take the -wal and -shm files it needs.
  const std::filesystem::path folder = std::filesystem::path(file).parent_path();
  if (std::string why = platform::WhyNotWritable(folder); !why.empty())
    return fmt::format("{} 只能读取：它的 -wal 和 -shm 文件建在文件夹 {} 里，这个文件夹{}", file, folder.string(), why);
  return {};
}

// The text of the handle's last error; a write refused on a file the handle
// could only read also says which file, and why (ReadOnlyNote).
std::string ErrorText(sqlite3* db) {
  std::string text = sqlite3_errmsg(db);
  if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_READONLY) {
    if (const std::string note = ReadOnlyNote(db); !note.empty()) text += fmt::format("（{}）", note);
  }
  return text;
}

}  // namespace

platform::Status Bind(sqlite3* db, sqlite3_stmt* stmt, int index, const Value& v, bool copyText) {
  int rc = SQLITE_OK;
  switch (v.kind()) {
    case Value::Kind::kNull:
      rc = sqlite3_bind_null(stmt, index);
      break;
    case Value::Kind::kBool:
      rc = sqlite3_bind_int64(stmt, index, v.as_bool() ? 1 : 0);
      break;
    case Value::Kind::kInt:
      rc = sqlite3_bind_int64(stmt, index, v.as_int());
      break;
    case Value::Kind::kUint:
      if (v.as_uint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return Errorf("参数 {} 的 uint64 值 {} 超出 SQLite 整数范围", index, v.as_uint());
      rc = sqlite3_bind_int64(stmt, index, static_cast<int64_t>(v.as_uint()));
      break;
    case Value::Kind::kDouble:
      rc = sqlite3_bind_double(stmt, index, v.as_double());
      break;
    case Value::Kind::kString:
      rc = sqlite3_bind_text64(stmt, index, v.as_string().data(), v.as_string().size(),
                               copyText ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8);
      break;
    case Value::Kind::kTime: {
      std::string text = platform::FormatTimeText(v.as_time());
      rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    default:
      return Errorf("参数 {} 的类型 {} 不能作为 SQL 参数", index, platform::TypeName(v));
  }
  if (rc != SQLITE_OK) return Errorf("绑定参数 {} 失败：{}", index, sqlite3_errmsg(db));
  return platform::Ok();
}

Value ReadColumn(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return Value(std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      return Value(std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
    }
    default:
      return Value();
  }
}

namespace {

// The calling thread's deadline for waits for the writer, when set, and
// whether it may not wait at all.
thread_local std::optional<std::chrono::steady_clock::time_point> t_wait_deadline;
thread_local bool t_no_wait = false;

// SQLite's busy handler: called while another process holds the lock a
// statement needs, with the number of calls so far in this wait. Sleeps a
// little longer each time (up to 50 ms, so that the lock is taken soon after
// it is let go) until the thread's deadline, or kWriterWait after the wait
// began.
int BusyWait(void*, int count) {
  thread_local std::chrono::steady_clock::time_point began;
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) began = now;
  const auto deadline = t_wait_deadline.value_or(began + kWriterWait);
  if (now >= deadline) return 0;
  const auto pause = std::chrono::milliseconds(std::min(50, 1 << std::min(count, 6)));
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
  return 1;
}

}  // namespace

void WaitWhileBusy(sqlite3* db) { sqlite3_busy_handler(db, BusyWait, nullptr); }

// Names in statements are double-quoted. Left to itself SQLite reads a
// double-quoted name that matches no column as a text literal, so a stale
// column name would compare or select a constant instead of failing; with
// this it is the error "no such column".
void RefuseDoubleQuotedText(sqlite3* db) {
  (void)sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, static_cast<int*>(nullptr));
}

// Binds the arguments, steps through the rows and resets (or finalizes) the
// statement; the statement's own parameter count must match.
Result<ResultSet> RunQuery(sqlite3* db, sqlite3_stmt* stmt, bool cached, const std::vector<Value>& args,
                           bool first_row_only) {
  auto release = [&] {
    if (cached) {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    } else {
      sqlite3_finalize(stmt);
    }
  };
  auto fail = [&](std::string msg) -> Result<ResultSet> {
    release();
    return Errorf("{}", msg);
  };
  const int params = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(params) != args.size())
    return fail(fmt::format("参数数量不匹配：需要 {} 个，得到 {} 个", params, args.size()));
  for (int i = 1; i <= params; ++i) {
    auto st = Bind(db, stmt, i, args[static_cast<size_t>(i - 1)], true);
    if (!st) return fail(st.error().message());
  }
  // The column names are read after the first step: a statement whose
  // table changed since it was prepared is prepared again by that step.
  ResultSet rs;
  int rc = sqlite3_step(stmt);
  const int ncol = sqlite3_column_count(stmt);
  rs.columns.reserve(static_cast<size_t>(ncol));
  for (int i = 0; i < ncol; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    rs.columns.emplace_back(name ? name : "");
  }
  for (; rc == SQLITE_ROW; rc = sqlite3_step(stmt)) {
    std::vector<Value> row;
    row.reserve(static_cast<size_t>(ncol));
    for (int i = 0; i < ncol; ++i) row.push_back(ReadColumn(stmt, i));
    rs.rows.push_back(std::move(row));
    if (first_row_only) {
      rc = SQLITE_DONE;
      break;
    }
  }
  if (rc != SQLITE_DONE) return fail(ErrorText(db));
  release();
  return rs;
}

void StopThread(std::mutex& mu, std::condition_variable& cv, bool& stops, std::thread& thread) {
  std::thread stopping;
  {
    std::lock_guard lock(mu);
    stops = true;
    stopping = std::move(thread);
  }
  cv.notify_one();
  if (stopping.joinable()) stopping.join();
  std::lock_guard lock(mu);
  stops = false;
}

}  // namespace connection_internal

using namespace connection_internal;

bool IsNoRows(const platform::Error& e) { return e.Root().message() == kNoRowsMessage; }

WaitDeadline::WaitDeadline(std::chrono::steady_clock::time_point deadline)
    : outer_(t_wait_deadline), outer_no_wait_(t_no_wait) {
  t_wait_deadline = deadline;
  t_no_wait = false;
}

WaitDeadline::WaitDeadline(NoWait) : outer_(t_wait_deadline), outer_no_wait_(t_no_wait) {
  t_wait_deadline = std::chrono::steady_clock::now();
  t_no_wait = true;
}

WaitDeadline::~WaitDeadline() {
  t_wait_deadline = outer_;
  t_no_wait = outer_no_wait_;
}

bool WaitDeadline::CannotWait() { return t_no_wait; }

std::chrono::steady_clock::time_point WaitDeadline::CurrentDeadline() {
  return t_wait_deadline.value_or(std::chrono::steady_clock::now() + kWriterWait);
}

Connection::Connection(std::string driver, std::string dsn, bool foreign_keys)
    : driver_(std::move(driver)), foreign_keys_(foreign_keys), dsn_(std::move(dsn)) {
  readers_.resize(ReaderCount());
  for (auto& r : readers_) r = std::make_unique<Reader>();
  // A writer that keeps its group open while a sync runs looks again when
  // the sync ends or another thread wants the writing handle.
  const auto wakeWriter = [this] {
    std::lock_guard lock(queue_mu_);
    queued_.notify_one();
  };
  wal_.OnSyncEnds(wakeWriter);
  mu_.OnWait(wakeWriter);
}

Connection::~Connection() {
  StopWriter();
  wal_.Close();  // what waits for a sync of this file is told first
  CloseReaders();
  w_.Close();
}

int Connection::Handle::Close() {
  for (auto& [sql, stmt] : cache)
    if (stmt) sqlite3_finalize(stmt);
  cache.clear();
  for (auto& [key, entry] : held) sqlite3_finalize(entry.stmt);
  held.clear();
  for (auto& [text, stmt] : simple) sqlite3_finalize(stmt);
  simple.clear();
  int rc = SQLITE_OK;
  if (db) rc = sqlite3_close_v2(db);
  db = nullptr;
  return rc;
}

Result<std::unique_ptr<Connection>> Connection::NewConnection(const database::Config& cfg) {
  std::unique_ptr<Connection> c(new Connection(cfg.Driver, cfg.DSN, cfg.ForeignKeys));
  auto st = c->Connect();
  if (!st) return Errorf("数据库连接失败：{}", st.error());
  return c;
}

Status Connection::Connect() {
  std::string dsn;
  {
    std::lock_guard cfg(cfg_mu_);
    if (TrimSpace(dsn_) == ":memory:") dsn_ = "file::memory:?cache=shared";
    dsn = dsn_;
  }
  if (driver_ != "sqlite") return Errorf("打开数据库失败：未知的数据库驱动 {}", platform::Quote(driver_));

  // SQLite keeps no memory statistics: they cost a process-wide lock on
  // every allocation of every connection. Set before SQLite starts.
  static const bool kNoMemoryStatistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)kNoMemoryStatistics;

  auto lock = LockWriter();

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(dsn.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  // SQLite's own texts ("file is not a database", "unable to open database
  // file") do not say which file: the refusals name it.
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Errorf("数据库连接测试失败：{}：{}", dsn, msg);
  }
  WaitWhileBusy(db);
  RefuseDoubleQuotedText(db);
  // Reading the schema version proves the file can be opened and is a database.
  rc = sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = ErrorText(db);
    sqlite3_close_v2(db);
    return Errorf("数据库连接测试失败：{}：{}", dsn, msg);
  }
  // SQLite opens a file it may only read without a word, and every write
  // fails later: said now, naming the file and what keeps it from writing.
  if (sqlite3_db_readonly(db, "main") == 1) {
    const std::string note = ReadOnlyNote(db);
    platform::Logf("数据库：{}；写入都会失败；让运行服务的用户能写这个文件（chown）后重新启动服务",
                   note.empty() ? fmt::format("{} 只能读取", dsn) : note);
  }
  if (foreign_keys_) {
    // The switch is per handle and cannot change inside a transaction; a
    // library built without foreign-key support reads back no row.
    int on = 0;
    rc = sqlite3_exec(
        db, "PRAGMA foreign_keys=ON; PRAGMA foreign_keys",
        [](void* out, int n, char** values, char**) {
          if (n > 0 && values[0]) *static_cast<int*>(out) = std::atoi(values[0]);
          return 0;
        },
        &on, nullptr);
    if (rc != SQLITE_OK || on != 1) {
      std::string msg = rc != SQLITE_OK ? sqlite3_errmsg(db) : "外键约束无法开启";
      sqlite3_close_v2(db);
      return Errorf("数据库连接测试失败：{}", msg);
    }
  }

  CloseReaders();
  w_.Close();
  w_.db = db;
  closed_ = false;
  SetUpReaders(db);
  // The WAL, opened now and kept: its later syncs need no descriptor of
  // their own. A read makes SQLite create it when the file is new.
  if (readers_on_.load(std::memory_order_acquire)) {
    (void)sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
    wal_.Open(reader_path_ + "-wal");
  }
  logx::Debugf("Connected to database: {}", dsn);
  return platform::Ok();
}

database::Config Connection::Config() const {
  std::lock_guard cfg(cfg_mu_);
  return database::Config{driver_, dsn_, foreign_keys_};
}

std::string Connection::LastError() const {
  if (!w_.db) return "数据库未连接";
  // Every caller whose wait ran out gets the same text.
  if ((sqlite3_extended_errcode(w_.db) & 0xff) == SQLITE_BUSY) return std::string(kBusyText);
  return ErrorText(w_.db);
}

Result<sqlite3_stmt*> Connection::Prepare(std::string_view sql, bool* cached, std::string_view* tail) {
  *cached = false;
  *tail = {};
  if (!w_.db) return Errorf("{}", closed_ ? "数据库已关闭" : "数据库未连接");
  if (auto it = w_.cache.find(sql); it != w_.cache.end()) {
    *cached = true;
    return it->second;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* rest = nullptr;
  int rc = sqlite3_prepare_v3(w_.db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &rest);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Errorf("{}", LastError());
  }
  if (rest) *tail = sql.substr(static_cast<size_t>(rest - sql.data()));
  if (stmt && TrimSpace(*tail).empty()) {
    if (w_.cache.size() >= kMaxCachedStatements) {
      for (auto& [text, s] : w_.cache) sqlite3_finalize(s);
      w_.cache.clear();
    }
    w_.cache.emplace(std::string(sql), stmt);
    *cached = true;
    *tail = {};
  }
  return stmt;
}

Result<ExecResult> Connection::ExecLocked(std::string_view sql, const std::vector<Value>& args) {
  auto release = [](sqlite3_stmt* stmt, bool cached) {
    if (cached) {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    } else {
      sqlite3_finalize(stmt);
    }
  };
  size_t next_arg = 0;
  size_t wanted = 0;
  std::string_view rest = sql;
  while (!TrimSpace(rest).empty()) {
    bool cached = false;
    std::string_view tail;
    TRY_ASSIGN(sqlite3_stmt * stmt, Prepare(rest, &cached, &tail));
    if (!stmt) break;  // only white space or comments were left
    const int params = sqlite3_bind_parameter_count(stmt);
    wanted += static_cast<size_t>(params);
    for (int i = 1; i <= params; ++i) {
      if (next_arg >= args.size()) break;
      auto st = Bind(w_.db, stmt, i, args[next_arg++], true);
      if (!st) {
        release(stmt, cached);
        return std::unexpected(st.error());
      }
    }
    // Too few arguments, or too many for what is left of the text: refused
    // before the statement runs.
    if (wanted > args.size() || (TrimSpace(tail).empty() && next_arg != args.size())) {
      release(stmt, cached);
      return Errorf("参数数量不匹配：需要 {} 个，得到 {} 个", wanted, args.size());
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      std::string msg = LastError();
      release(stmt, cached);
      return Errorf("{}", msg);
    }
    release(stmt, cached);
    rest = tail;
  }
  if (next_arg != args.size()) return Errorf("参数数量不匹配：需要 {} 个，得到 {} 个", wanted, args.size());
  return ExecResult{static_cast<int64_t>(sqlite3_changes64(w_.db)), static_cast<int64_t>(sqlite3_last_insert_rowid(w_.db))};
}

Result<ResultSet> Connection::QueryLocked(std::string_view sql, const std::vector<Value>& args, bool first_row_only) {
  bool cached = false;
  std::string_view tail;
  TRY_ASSIGN(sqlite3_stmt * stmt, Prepare(sql, &cached, &tail));
  if (!stmt) return Errorf("查询语句为空");
  if (!TrimSpace(tail).empty()) {
    // A tail of only ";" or comments prepares to nothing; anything else would
    // be silently skipped, so it is refused.
    sqlite3_stmt* extra = nullptr;
    std::string tail_text(tail);
    sqlite3_prepare_v2(w_.db, tail_text.c_str(), -1, &extra, nullptr);
    const bool has_more = extra != nullptr;
    sqlite3_finalize(extra);
    if (has_more) {
      if (!cached) sqlite3_finalize(stmt);
      return Errorf("查询只能包含一条语句");
    }
  }
  return RunQuery(w_.db, stmt, cached, args, first_row_only);
}

Result<ExecResult> Connection::Exec(std::string_view sql, const std::vector<Value>& args) {
  TRY(AwaitOwedCommits());
  bool ok = true;
  auto lock = LockWriter(&ok);
  if (!ok) return Errorf("执行查询 '{}' 失败：{}", QuotedSQL(sql), kBusyText);
  if (auto allowed = WritesAllowed(); !allowed) return Errorf("执行查询 '{}' 失败：{}", QuotedSQL(sql), allowed.error());
  auto r = ExecLocked(sql, args);
  // What it committed is on disk first, whatever came after.
  auto durable = Settle(lock);
  if (!durable) return Errorf("执行查询 '{}' 失败：{}", QuotedSQL(sql), durable.error());
  if (!r) return Errorf("执行查询 '{}' 失败：{}", QuotedSQL(sql), r.error());
  return r;
}

Result<ResultSet> Connection::Query(std::string_view sql, const std::vector<Value>& args) {
  TRY(AwaitOwedCommits());  // the thread reads its own rows
  const bool owner = OwnsSlot();
  if (!owner) {
    if (auto r = QueryOnReader(sql, args, false)) {
      if (!*r) return Errorf("查询 '{}' 失败：{}", QuotedSQL(sql), r->error());
      return std::move(*r);
    }
  }
  bool ok = true;
  auto lock = LockWriter(&ok);
  if (!ok) return Errorf("查询 '{}' 失败：{}", QuotedSQL(sql), kBusyText);
  if (auto allowed = WritesAllowed(); !allowed) return Errorf("查询 '{}' 失败：{}", QuotedSQL(sql), allowed.error());
  auto r = QueryLocked(sql, args, false);
  auto durable = Settle(lock);  // an INSERT … RETURNING outside a transaction commits
  if (!durable) return Errorf("查询 '{}' 失败：{}", QuotedSQL(sql), durable.error());
  if (!r) return Errorf("查询 '{}' 失败：{}", QuotedSQL(sql), r.error());
  return r;
}

Result<Row> Connection::QueryRow(std::string_view sql, const std::vector<Value>& args) {
  TRY(AwaitOwedCommits());
  const bool owner = OwnsSlot();
  std::optional<Result<ResultSet>> r;
  if (!owner) r = QueryOnReader(sql, args, true);
  if (!r) {
    bool ok = true;
    auto lock = LockWriter(&ok);
    if (!ok) return Errorf("{}", kBusyText);
    if (auto allowed = WritesAllowed(); !allowed) return std::unexpected(allowed.error());
    r = QueryLocked(sql, args, true);
    TRY(Settle(lock));
  }
  if (!*r) return std::unexpected(r->error());
  if ((*r)->rows.empty()) return Errorf("{}", kNoRowsMessage);
  return Row{std::move((*r)->columns), std::move((*r)->rows.front())};
}

Status Connection::Close() {
  // The units queued run first. The read connections go next, so that the
  // writing handle is the last one on the file and its close checkpoints
  // the WAL into the file.
  StopWriter();
  CloseReaders();
  const bool owner = OwnsSlot();
  auto lock = LockWriter();
  wal_.Close();
  int rc = SQLITE_OK;
  if (w_.db) {
    rc = w_.Close();  // rolls back an open transaction
    closed_ = true;
  }
  if (owner) {
    // The transaction ended with the database; release the slot unless a
    // hold of this thread still keeps it.
    in_tx_.store(false);
    ReleaseSlotIfUnused();
  }
  if (rc != SQLITE_OK) return Errorf("{}", sqlite3_errstr(rc));
  return platform::Ok();
}

}  // namespace zedu::database
