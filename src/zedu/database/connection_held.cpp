// A Connection's held statements: prepared once on the writing handle under
// a key their holder chose, found again by that key, bound straight from the
// holder's values and read column by column.
#include <sqlite3.h>

#include <atomic>

#include "platform/trim_space.h"
#include "zedu/database/connection.h"
#include "zedu/database/connection_internal.h"

namespace zedu::database {

using platform::Errorf;
using platform::Value;
using namespace connection_internal;

// Ids start at 1 and come from one atomic counter for the whole process. Relaxed order is enough,
// as callers need distinct numbers and nothing else is published through it.
uint64_t Connection::NewStatementOwner() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

Result<Connection::HeldStatement> Connection::Held(const StatementKey& key, std::string_view text) {
  return HeldImpl(key, text, nullptr);
}

// The text is made only when the key has no entry yet, so a key used this way must stand for one
// text: a hit is not compared with what the maker would return.
Result<Connection::HeldStatement> Connection::Held(const StatementKey& key, const TextMaker& text) {
  return HeldImpl(key, {}, &text);
}

Result<Connection::HeldStatement> Connection::HeldImpl(const StatementKey& key, std::string_view text,
                                                       const TextMaker* make) {
  if (!OwnsSlot()) return Errorf("语句只能由持有写入连接的线程执行");
  auto it = w_.held.find(key);
  // With a maker the key alone decides. With a given text, an entry under the same key but other
  // text falls through and has its statement replaced below.
  if (it != w_.held.end() && (make || it->second.text == text)) {
    if (it->second.busy) return Errorf("查询 '{}' 失败：语句正在使用", QuotedSQL(it->second.text));
    if (auto allowed = WritesAllowed(); !allowed)
      return Errorf("查询 '{}' 失败：{}", QuotedSQL(it->second.text), allowed.error());
    it->second.busy = true;
    // The handle points at the entry's own flag, so an entry must stay in the map while it is
    // busy.
    return HeldStatement(this, it->second.stmt, &it->second.busy);
  }
  std::string made;
  if (make) {
    made = (*make)();
    text = made;
  }
  if (auto allowed = WritesAllowed(); !allowed) return Errorf("查询 '{}' 失败：{}", QuotedSQL(text), allowed.error());
  if (!w_.db) return Errorf("查询 '{}' 失败：{}", QuotedSQL(text), closed_ ? "数据库已关闭" : "数据库未连接");
  // Replacing the text finalizes the old statement, which its present holder would still be
  // stepping.
  if (it != w_.held.end() && it->second.busy) return Errorf("查询 '{}' 失败：语句正在使用", QuotedSQL(text));
  sqlite3_stmt* stmt = nullptr;
  const char* rest = nullptr;
  if (sqlite3_prepare_v3(w_.db, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &rest) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Errorf("查询 '{}' 失败：{}", QuotedSQL(text), LastError());
  }
  // Blank or comment-only text prepares to a null statement. "SELECT 1; " passes, as only space is
  // left after the first statement; "SELECT 1; SELECT 2" is refused.
  if (!stmt || (rest && !platform::TrimSpace(text.substr(static_cast<size_t>(rest - text.data()))).empty())) {
    sqlite3_finalize(stmt);
    return Errorf("查询 '{}' 失败：{}", QuotedSQL(text), stmt ? "查询只能包含一条语句" : "查询语句为空");
  }
  // The new statement is already prepared here, so a text that fails to prepare leaves the old
  // entry usable.
  if (it != w_.held.end()) {
    sqlite3_finalize(it->second.stmt);
    it->second.stmt = stmt;
    it->second.text.assign(text);
  } else {
    // If every entry is busy nothing is evicted, and the map grows past the limit.
    if (w_.held.size() >= kMaxHeldStatements) {
      // Those in use stay; the others are prepared again when next wanted.
      std::erase_if(w_.held, [](auto& e) {
        if (e.second.busy) return false;
        sqlite3_finalize(e.second.stmt);
        return true;
      });
    }
    it = w_.held.emplace(key, HeldEntry{stmt, std::string(text), false}).first;
  }
  it->second.busy = true;
  return HeldStatement(this, stmt, &it->second.busy);
}

// The source loses its statement, so its destructor returns early and the busy flag is cleared
// once, by the new handle.
Connection::HeldStatement::HeldStatement(HeldStatement&& o) noexcept
    : conn_(o.conn_), stmt_(std::exchange(o.stmt_, nullptr)), busy_(std::exchange(o.busy_, nullptr)),
      bound_(o.bound_), stepped_(o.stepped_) {}

Connection::HeldStatement::~HeldStatement() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *busy_ = false;
}

// Values bind in call order, and SQLite numbers parameters from 1, hence the increment first.
Status Connection::HeldStatement::Bind(const Value& v) {
  ++bound_;
  if (bound_ > sqlite3_bind_parameter_count(stmt_))
    return Errorf("查询 '{}' 失败：参数数量不匹配：需要 {} 个，得到 {} 个", QuotedSQL(sqlite3_sql(stmt_)),
                  sqlite3_bind_parameter_count(stmt_), bound_);
  if (auto st = connection_internal::Bind(conn_->w_.db, stmt_, bound_, v, false); !st)
    return Errorf("查询 '{}' 失败：{}", QuotedSQL(sqlite3_sql(stmt_)), st.error());
  return platform::Ok();
}

// The count restarts, so every parameter must be bound again: with two parameters, one Bind after
// this makes Step fail with 2 wanted, 1 given.
void Connection::HeldStatement::Rewind() {
  sqlite3_reset(stmt_);
  bound_ = 0;
  stepped_ = false;
}

Result<bool> Connection::HeldStatement::Step() {
  if (!stepped_) {
    stepped_ = true;
    if (const int wanted = sqlite3_bind_parameter_count(stmt_); wanted != bound_)
      return Errorf("查询 '{}' 失败：参数数量不匹配：需要 {} 个，得到 {} 个", QuotedSQL(sqlite3_sql(stmt_)), wanted, bound_);
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Errorf("查询 '{}' 失败：{}", QuotedSQL(sqlite3_sql(stmt_)), conn_->LastError());
}

int Connection::HeldStatement::ColumnCount() const { return sqlite3_column_count(stmt_); }

// A blob reports as kText; ColumnText then returns its raw bytes.
Connection::HeldStatement::Kind Connection::HeldStatement::ColumnKind(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: return Kind::kInteger;
    case SQLITE_FLOAT: return Kind::kFloat;
    case SQLITE_NULL: return Kind::kNull;
    default: return Kind::kText;
  }
}

int64_t Connection::HeldStatement::ColumnInt(int i) const { return sqlite3_column_int64(stmt_, i); }

double Connection::HeldStatement::ColumnFloat(int i) const { return sqlite3_column_double(stmt_, i); }

// The view points into SQLite's memory and ends with the next Step, Rewind or the handle's
// destruction. NULL and an empty blob both give an empty view; ColumnKind tells them apart.
std::string_view Connection::HeldStatement::ColumnText(int i) const {
  const void* p = sqlite3_column_type(stmt_, i) == SQLITE_BLOB
                      ? sqlite3_column_blob(stmt_, i)
                      : static_cast<const void*>(sqlite3_column_text(stmt_, i));
  if (!p) return {};
  return {static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, i))};
}

Value Connection::HeldStatement::Column(int i) const { return ReadColumn(stmt_, i); }

}  // namespace zedu::database
