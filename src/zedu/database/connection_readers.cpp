// A Connection's read connections: a bounded pool of read-only handles on
// the same file, opened when first needed, each with its own statement
// cache, that serve the plain queries of threads outside the slot, and hold
// a thread's read snapshot (ReadSnapshot) while it lasts. The read
// transactions they keep between reads are in connection_snapshots.cpp.
#include "zedu/database/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "logx/logx.h"
#include "platform/test_hooks.h"
#include "zedu/database/connection_internal.h"
#include "zedu/database/struct_tag.h"

namespace zedu::database {

using platform::Value;
using namespace connection_internal;

namespace {

// How long after a read connection failed to open it is tried again.
constexpr auto kReaderRetry = std::chrono::seconds(1);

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

}  // namespace

size_t Connection::ReaderCount() {
  static const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 16);
  return n;
}

void Connection::SetUpReaders(sqlite3* db) {
  // In-memory and temporary databases have no file name, and no WAL.
  const char* file = sqlite3_db_filename(db, "main");
  if (!file || !*file) return;
  // WAL lets the read connections read while the writing handle writes.
  // synchronous=NORMAL: a commit writes its frames without waiting for the
  // disk, and the WAL is synced afterwards (WalSync), before anybody hears
  // of the commit; so every commit that returned survives a power loss, as
  // with FULL, while the writer goes on during the sync. The WAL hook counts
  // each commit for that sync. The WAL file is cut back to 64 MiB after a
  // checkpoint, so one large rebuild does not keep it large.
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
  (void)sqlite3_exec(db, "PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit=67108864", nullptr, nullptr, nullptr);
  sqlite3_wal_hook(db, &Connection::OnWalCommit, this);
  reader_path_ = file;
  readers_on_.store(true, std::memory_order_release);
}

void Connection::CloseReaders() {
  readers_on_.store(false, std::memory_order_release);
  StopSweeper();
  for (auto& r : readers_) {
    std::lock_guard lock(r->mu);
    EndRead(*r);
    r->h.Close();
    r->retry_at = {};
    r->wal_index = nullptr;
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

namespace {

// The snapshots the calling thread holds: a connection and its read
// connection holding the read transaction, innermost last.
struct HeldSnapshot {
  const Connection* conn;
  void* reader;
};
thread_local std::vector<HeldSnapshot> t_snapshots;

}  // namespace

Connection::Reader* Connection::SnapshotReader() const {
  for (const auto& s : t_snapshots)
    if (s.conn == this) return static_cast<Reader*>(s.reader);
  return nullptr;
}

Status Connection::ReadSnapshot(const std::function<Status()>& work) {
  // The slot's own transaction, or the snapshot the thread reads already.
  if (OwnsSlot() || SnapshotReader()) return work();
  TRY(AwaitOwedCommits());  // the thread's own rows are part of what it reads
  if (readers_on_.load(std::memory_order_acquire)) {
    Reader& r = AcquireReader();
    std::unique_lock lock(r.mu, std::adopt_lock);
    if (readers_on_.load(std::memory_order_acquire) && OpenReader(r)) {
      // The reader's own read transaction when it can hold one, kept after
      // `work`; else one of `work`'s own: BEGIN defers it to the first
      // query, which fixes the snapshot, and it lasts until the ROLLBACK.
      const bool kept = ReadCurrent(r);
      if (kept || StepOn(r, "BEGIN")) {
        t_snapshots.push_back({this, &r});
        struct End {
          Connection& conn;
          Reader& r;
          bool kept;
          ~End() {
            t_snapshots.pop_back();
            // Ends a read transaction: it cannot fail in a way that matters.
            if (!kept) (void)conn.StepOn(r, "ROLLBACK");
          }
        } end{*this, r, kept};
        return work();
      }
    }
  }
  // No read connection to hold it: the writer held for the whole of `work`
  // keeps every other writer out.
  const SlotHold hold(*this, SlotHold::WithinBound{});
  if (!hold.held()) return platform::Errorf("{}", kBusyText);
  return work();
}

bool Connection::StepOn(Reader& r, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (auto it = r.h.cache.find(sql); it != r.h.cache.end()) {
    stmt = it->second;
  } else {
    if (sqlite3_prepare_v3(r.h.db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return false;
    }
    r.h.cache.emplace(std::string(sql), stmt);
  }
  if (!stmt) return false;
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE;
}

bool Connection::OpenReader(Reader& r) {
  if (r.h.db) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < r.retry_at) return false;
  sqlite3* db = nullptr;
  const int rc = TEST_FAILS("database.reader_opens")
                     ? SQLITE_CANTOPEN
                     : sqlite3_open_v2(reader_path_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    logx::Debugf("Read connection to {} failed: {}", reader_path_, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    r.retry_at = now + kReaderRetry;
    return false;
  }
  WaitWhileBusy(db);
  RefuseDoubleQuotedText(db);
  r.h.db = db;
  return true;
}

std::optional<Result<ResultSet>> Connection::QueryOnReader(std::string_view sql, const std::vector<Value>& args,
                                                           bool first_row_only) {
  if (!StartsAsRead(sql)) return std::nullopt;
  // The thread's snapshot: its reader stays locked and open until it ends
  // (closing waits for it).
  if (Reader* own = SnapshotReader()) return QueryOn(*own, sql, args, first_row_only);
  if (!readers_on_.load(std::memory_order_acquire)) return std::nullopt;
  Reader& r = AcquireReader();
  std::lock_guard lock(r.mu, std::adopt_lock);
  // Close may have run between the test above and taking the reader.
  if (!readers_on_.load(std::memory_order_acquire) || !OpenReader(r)) return std::nullopt;
  (void)ReadCurrent(r);  // else the query reads a snapshot by itself
  return QueryOn(r, sql, args, first_row_only);
}

std::optional<Result<ResultSet>> Connection::QueryOn(Reader& r, std::string_view sql, const std::vector<Value>& args,
                                                     bool first_row_only) {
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

}  // namespace zedu::database
