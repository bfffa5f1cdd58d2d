#include "zedu/database/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "logx/logx.h"
#include "platform/gofmt.h"
#include "platform/time.h"
#include "zedu/database/struct_tag.h"

namespace zedu::database {

using platform::Errorf;
using platform::Value;

namespace {

// How much of a statement an error text quotes: a statement built from a
// large request can run to megabytes, and its text goes back to the caller.
constexpr size_t kQuotedSQLBytes = 300;

// The statement's text for an error, cut after kQuotedSQLBytes (on a UTF-8
// character boundary) with "…" and the full length after it.
std::string QuotedSQL(std::string_view sql) {
  if (sql.size() <= kQuotedSQLBytes) return std::string(sql);
  size_t cut = kQuotedSQLBytes;
  while (cut > 0 && (static_cast<unsigned char>(sql[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}…（共 {} 字节）", sql.substr(0, cut), sql.size());
}

// Statements past this many distinct texts are not worth keeping: the cache
// is emptied and refilled by what runs next.
constexpr size_t kMaxCachedStatements = 256;

platform::Status Bind(sqlite3* db, sqlite3_stmt* stmt, int index, const Value& v) {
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
      rc = sqlite3_bind_text64(stmt, index, v.as_string().data(), v.as_string().size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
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

// How long a statement waits for a lock another process holds on the file.
constexpr const char* kBusyTimeout = "PRAGMA busy_timeout=5000";

// Names in statements are double-quoted. Left to itself SQLite reads a
// double-quoted name that matches no column as a text literal, so a stale
// column name would compare or select a constant instead of failing; with
// this it is the error "no such column".
void RefuseDoubleQuotedText(sqlite3* db) {
  (void)sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, static_cast<int*>(nullptr));
}

// Whether the statement starts, after white space and comments, with a
// keyword of a query that may only read: SELECT, WITH or VALUES (any case).
bool StartsAsRead(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size()) {
    const unsigned char c = static_cast<unsigned char>(sql[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      const size_t nl = sql.find('\n', i);
      i = nl == std::string_view::npos ? sql.size() : nl + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  size_t end = i;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  const std::string_view word = sql.substr(i, end - i);
  for (std::string_view kw : {"SELECT", "WITH", "VALUES"})
    if (word.size() == kw.size() && sqlite3_strnicmp(word.data(), kw.data(), static_cast<int>(kw.size())) == 0)
      return true;
  return false;
}

// Texts whose answer depends on the handle they run on rather than on the
// file: calls of the writing handle's row id and change counters
// (last_insert_rowid(), changes(), total_changes()).
bool AsksHandleState(std::string_view sql) {
  std::string lower(sql);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view name : {"last_insert_rowid", "changes"}) {
    for (size_t at = lower.find(name); at != std::string::npos; at = lower.find(name, at + 1)) {
      size_t i = at + name.size();
      while (i < lower.size() && std::isspace(static_cast<unsigned char>(lower[i]))) ++i;
      if (i < lower.size() && lower[i] == '(') return true;
    }
  }
  return false;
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
    auto st = Bind(db, stmt, i, args[static_cast<size_t>(i - 1)]);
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
  if (rc != SQLITE_DONE) return fail(sqlite3_errmsg(db));
  release();
  return rs;
}

}  // namespace

bool IsNoRows(const platform::Error& e) { return e.Root().message() == kNoRowsMessage; }

Connection::Connection(std::string driver, std::string dsn, bool foreign_keys)
    : driver_(std::move(driver)), foreign_keys_(foreign_keys), dsn_(std::move(dsn)) {
  readers_.resize(ReaderCount());
  for (auto& r : readers_) r = std::make_unique<Reader>();
}

Connection::~Connection() {
  CloseReaders();
  w_.Close();
}

size_t Connection::ReaderCount() {
  static const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 16);
  return n;
}

int Connection::Handle::Close() {
  for (auto& [sql, stmt] : cache)
    if (stmt) sqlite3_finalize(stmt);
  cache.clear();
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

  auto lock = LockWriter();

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(dsn.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Errorf("数据库连接测试失败：{}", msg);
  }
  // The busy time-out is a convenience; a database that refuses it still works.
  (void)sqlite3_exec(db, kBusyTimeout, nullptr, nullptr, nullptr);
  RefuseDoubleQuotedText(db);
  // Reading the schema version proves the file can be opened and is a database.
  rc = sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return Errorf("数据库连接测试失败：{}", msg);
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
  logx::Debugf("Connected to database: {}", dsn);
  return platform::Ok();
}

void Connection::SetUpReaders(sqlite3* db) {
  // In-memory and temporary databases have no file name, and no WAL.
  const char* file = sqlite3_db_filename(db, "main");
  if (!file || !*file) return;
  // WAL lets the read connections read while the writing handle writes.
  // synchronous=FULL keeps every commit that returned through a power loss
  // (NORMAL could lose the last ones); the WAL file is cut back to 64 MiB
  // after a checkpoint, so one large rebuild does not keep it large.
  std::string mode;
  (void)sqlite3_exec(
      db, "PRAGMA journal_mode=WAL",
      [](void* out, int n, char** values, char**) {
        if (n > 0 && values[0]) *static_cast<std::string*>(out) = values[0];
        return 0;
      },
      &mode, nullptr);
  if (sqlite3_stricmp(mode.c_str(), "wal") != 0) {
    logx::Debugf("Database {} stays in journal mode {}; queries share its one connection", file, mode);
    return;
  }
  (void)sqlite3_exec(db, "PRAGMA synchronous=FULL; PRAGMA journal_size_limit=67108864", nullptr, nullptr, nullptr);
  reader_path_ = file;
  readers_on_.store(true, std::memory_order_release);
}

void Connection::CloseReaders() {
  readers_on_.store(false, std::memory_order_release);
  for (auto& r : readers_) {
    std::lock_guard lock(r->mu);
    r->h.Close();
    r->broken = false;
  }
}

Connection::Reader& Connection::AcquireReader() {
  static std::atomic<size_t> next_home{0};
  thread_local const size_t home = next_home.fetch_add(1, std::memory_order_relaxed);
  const size_t n = readers_.size();
  for (size_t i = 0; i < n; ++i) {
    Reader& r = *readers_[(home + i) % n];
    if (r.mu.try_lock()) return r;
  }
  Reader& own = *readers_[home % n];
  own.mu.lock();
  return own;
}

std::optional<Result<ResultSet>> Connection::QueryOnReader(std::string_view sql, const std::vector<Value>& args,
                                                           bool first_row_only) {
  if (!readers_on_.load(std::memory_order_acquire)) return std::nullopt;
  if (!StartsAsRead(sql)) return std::nullopt;
  Reader& r = AcquireReader();
  std::lock_guard lock(r.mu, std::adopt_lock);
  // Close may have run between the test above and taking the reader.
  if (!readers_on_.load(std::memory_order_acquire) || r.broken) return std::nullopt;
  if (!r.h.db) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(reader_path_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      logx::Debugf("Read connection to {} failed: {}", reader_path_, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
      sqlite3_close_v2(db);
      r.broken = true;
      return std::nullopt;
    }
    (void)sqlite3_exec(db, kBusyTimeout, nullptr, nullptr, nullptr);
    RefuseDoubleQuotedText(db);
    r.h.db = db;
  }
  sqlite3_stmt* stmt = nullptr;
  if (auto it = r.h.cache.find(sql); it != r.h.cache.end()) {
    if (!it->second) return std::nullopt;
    stmt = it->second;
  } else {
    const char* rest = nullptr;
    int rc = sqlite3_prepare_v3(r.h.db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                &rest);
    if (rc != SQLITE_OK || !stmt) {
      sqlite3_finalize(stmt);
      return std::nullopt;
    }
    const std::string_view tail = rest ? sql.substr(static_cast<size_t>(rest - sql.data())) : std::string_view();
    if (!TrimSpace(tail).empty()) {
      sqlite3_finalize(stmt);
      return std::nullopt;
    }
    if (r.h.cache.size() >= kMaxCachedStatements) {
      for (auto& [text, s] : r.h.cache)
        if (s) sqlite3_finalize(s);
      r.h.cache.clear();
    }
    if (!sqlite3_stmt_readonly(stmt) || AsksHandleState(sql)) {
      sqlite3_finalize(stmt);
      r.h.cache.emplace(std::string(sql), nullptr);
      return std::nullopt;
    }
    r.h.cache.emplace(std::string(sql), stmt);
  }
  return RunQuery(r.h.db, stmt, true, args, first_row_only);
}

database::Config Connection::Config() const {
  std::lock_guard cfg(cfg_mu_);
  return database::Config{driver_, dsn_, foreign_keys_};
}

std::string Connection::LastError() const { return w_.db ? sqlite3_errmsg(w_.db) : "数据库未连接"; }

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
      auto st = Bind(w_.db, stmt, i, args[next_arg++]);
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
  auto lock = LockWriter();
  auto r = ExecLocked(sql, args);
  if (!r) return Errorf("执行查询 '{}' 失败：{}", QuotedSQL(sql), r.error());
  return r;
}

Result<ResultSet> Connection::Query(std::string_view sql, const std::vector<Value>& args) {
  const bool owner = OwnsSlot();
  if (!owner) {
    if (auto r = QueryOnReader(sql, args, false)) {
      if (!*r) return Errorf("查询 '{}' 失败：{}", QuotedSQL(sql), r->error());
      return std::move(*r);
    }
  }
  auto lock = LockWriter();
  auto r = QueryLocked(sql, args, false);
  if (!r) return Errorf("查询 '{}' 失败：{}", QuotedSQL(sql), r.error());
  return r;
}

Result<Row> Connection::QueryRow(std::string_view sql, const std::vector<Value>& args) {
  const bool owner = OwnsSlot();
  std::optional<Result<ResultSet>> r;
  if (!owner) r = QueryOnReader(sql, args, true);
  if (!r) {
    auto lock = LockWriter();
    r = QueryLocked(sql, args, true);
  }
  if (!*r) return std::unexpected(r->error());
  if ((*r)->rows.empty()) return Errorf("{}", kNoRowsMessage);
  return Row{std::move((*r)->columns), std::move((*r)->rows.front())};
}

Status Connection::RunSimple(const char* sql) {
  if (!w_.db) return Errorf("{}", closed_ ? "数据库已关闭" : "数据库未连接");
  if (sqlite3_exec(w_.db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Errorf("{}", LastError());
  return platform::Ok();
}

Status Connection::Begin() {
  if (OwnsTransaction()) return platform::Ok();  // join the open transaction
  const bool held = OwnsSlot();
  if (!held) LockWriterSlot();
  auto st = RunSimple("BEGIN IMMEDIATE");
  if (!st) {
    if (!held) mu_.unlock();
    return Errorf("开启事务失败：{}", st.error());
  }
  tx_owner_.store(std::this_thread::get_id());
  in_tx_.store(true);
  return platform::Ok();
}

void Connection::ReleaseSlotIfUnused() {
  if (holds_ > 0 || in_tx_.load()) return;
  tx_owner_.store(std::thread::id());
  mu_.unlock();
}

Connection::SlotHold::SlotHold(Connection& conn) : conn_(conn) {
  if (!conn_.OwnsSlot()) {
    conn_.LockWriterSlot();
    conn_.tx_owner_.store(std::this_thread::get_id());
  }
  ++conn_.holds_;
}

Connection::SlotHold::~SlotHold() {
  --conn_.holds_;
  conn_.ReleaseSlotIfUnused();
}

Status Connection::Commit() {
  if (!OwnsTransaction()) return Errorf("当前连接不在事务中");
  if (in_unit_) return platform::Ok();  // the unit's group commits it
  auto st = RunSimple("COMMIT");
  // SQLite may have ended the transaction on its own (some errors roll it
  // back); the slot must not claim a transaction that no longer exists.
  if (st || (w_.db && sqlite3_get_autocommit(w_.db))) {
    // A SlotHold of this thread keeps the statement lock past the commit.
    in_tx_.store(false);
    ReleaseSlotIfUnused();
  }
  if (!st) return Errorf("提交事务失败：{}", st.error());
  return platform::Ok();
}

Status Connection::Rollback() {
  if (!OwnsTransaction()) return Errorf("当前连接不在事务中");
  if (in_unit_) {
    // Only the unit's own writes go; the group's transaction stays.
    if (auto st = RunSimple("ROLLBACK TO grouped_unit"); !st) return Errorf("回滚事务失败：{}", st.error());
    return platform::Ok();
  }
  auto st = RunSimple("ROLLBACK");
  if (st || (w_.db && sqlite3_get_autocommit(w_.db))) {
    in_tx_.store(false);
    ReleaseSlotIfUnused();
  }
  if (!st) return Errorf("回滚事务失败：{}", st.error());
  return platform::Ok();
}

bool Connection::IsInTransaction() const { return OwnsTransaction(); }

// How many units one group takes at most before it commits though others
// wait: bounds the wait of its first member.
constexpr int kMaxGroupUnits = 64;

std::unique_lock<std::mutex> Connection::LockWriter() {
  if (OwnsSlot()) return {};
  std::unique_lock lock(mu_);
  if (group_) CommitGroupLocked();
  return lock;
}

void Connection::LockWriterSlot() {
  mu_.lock();
  if (group_) CommitGroupLocked();
}

void Connection::CommitGroupLocked() {
  auto st = RunSimple("COMMIT");
  if (!st) {
    // A commit that failed must leave nothing half-done behind: the whole
    // group is rolled back and every member told.
    if (w_.db && !sqlite3_get_autocommit(w_.db)) (void)RunSimple("ROLLBACK");
    FailGroupLocked(platform::Error(fmt::format("提交事务失败：{}", st.error().message())));
    return;
  }
  auto g = std::move(group_);
  group_units_ = 0;
  {
    std::lock_guard gl(group_mu_);
    g->done = true;
  }
  group_cv_.notify_all();
}

void Connection::FailGroupLocked(const platform::Error& why) {
  auto g = std::move(group_);
  group_units_ = 0;
  {
    std::lock_guard gl(group_mu_);
    g->result = std::unexpected(why);
    g->done = true;
  }
  group_cv_.notify_all();
}

Status Connection::RunInSavepoint(const std::function<Status()>& work) {
  if (auto st = RunSimple("SAVEPOINT grouped_unit"); !st) return Errorf("开启事务失败：{}", st.error());
  Status st;
  try {
    st = work();
  } catch (...) {
    // Nothing of a unit that threw stays behind.
    if (w_.db && !sqlite3_get_autocommit(w_.db)) {
      (void)RunSimple("ROLLBACK TO grouped_unit");
      (void)RunSimple("RELEASE grouped_unit");
    }
    throw;
  }
  if (st) {
    if (auto released = RunSimple("RELEASE grouped_unit"); released) return platform::Ok();
    else st = Errorf("提交事务失败：{}", released.error());
  }
  if (w_.db && !sqlite3_get_autocommit(w_.db)) {
    (void)RunSimple("ROLLBACK TO grouped_unit");
    (void)RunSimple("RELEASE grouped_unit");
  }
  return st;
}

Status Connection::RunGrouped(const std::function<Status()>& work) {
  if (OwnsSlot()) {
    // Inside this thread's own transaction, hold or unit: its owner ends it.
    const bool was_unit = in_unit_;
    auto st = RunInSavepoint(work);
    in_unit_ = was_unit;
    return st;
  }
  grouped_waiting_.fetch_add(1);
  // Every way out of the unit, a thrown one included, lets the writer go.
  std::unique_lock lock(mu_);
  grouped_waiting_.fetch_sub(1);
  if (!group_) {
    if (auto st = RunSimple("BEGIN IMMEDIATE"); !st) return Errorf("开启事务失败：{}", st.error());
    group_ = std::make_shared<Group>();
  }
  const std::shared_ptr<Group> g = group_;
  tx_owner_.store(std::this_thread::get_id());
  in_tx_.store(true);
  in_unit_ = true;
  Status own;
  try {
    own = RunInSavepoint(work);
  } catch (...) {
    in_unit_ = false;
    in_tx_.store(false);
    tx_owner_.store(std::thread::id());
    // The unit broke off half-way: the group is not committed on a guess;
    // it is rolled back and its waiting members told.
    if (group_ == g) {
      if (w_.db && !sqlite3_get_autocommit(w_.db)) (void)RunSimple("ROLLBACK");
      FailGroupLocked(platform::Error("事务已回滚：同组写入异常中止"));
    }
    throw;
  }
  in_unit_ = false;
  in_tx_.store(false);
  tx_owner_.store(std::thread::id());
  if (group_ == g) {
    ++group_units_;
    // An error that made SQLite end the transaction took the other members'
    // rows with it; closing the handle did the same.
    if (!w_.db || sqlite3_get_autocommit(w_.db))
      FailGroupLocked(platform::Error(fmt::format("事务已被数据库回滚：{}", own ? "提交前连接已关闭" : own.error().message())));
    else if (grouped_waiting_.load() == 0 || group_units_ >= kMaxGroupUnits)
      CommitGroupLocked();
  }
  lock.unlock();
  if (!own) return own;  // nothing of it stays in the group
  std::unique_lock gl(group_mu_);
  group_cv_.wait(gl, [&] { return g->done; });
  return g->result;
}

Status Connection::Close() {
  // The read connections go first, so that the writing handle is the last
  // one on the file and its close checkpoints the WAL into the file.
  CloseReaders();
  const bool owner = OwnsSlot();
  auto lock = LockWriter();
  int rc = SQLITE_OK;
  if (w_.db) {
    rc = w_.Close();  // rolls back an open transaction
    closed_ = true;
  }
  if (group_) FailGroupLocked(platform::Error("数据库已关闭"));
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
