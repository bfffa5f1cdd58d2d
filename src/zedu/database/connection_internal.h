// What the parts of Connection share: the statement runner of the writing
// handle and the read connections, and the settings every handle opens with.
// Used by connection.cpp (statements and their cache, opening and closing),
// connection_readers.cpp and connection_snapshots.cpp (the read
// connections), connection_transaction.cpp (the transaction slot) and
// connection_groups.cpp (grouped units) only.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zedu/database/connection.h"

namespace zedu::database::connection_internal {

// Stops a thread of the connection's that ends once `stops` is set (it waits
// on `cv`; `stops` and `thread` are guarded by `mu`), waits for it, and lets
// it be started again.
void StopThread(std::mutex& mu, std::condition_variable& cv, bool& stops, std::thread& thread);

// Waits for a lock another process holds on the file, within the calling
// thread's bound (WaitDeadline): set on every handle as its busy handler.
void WaitWhileBusy(sqlite3* db);

// Names in statements are double-quoted. Left to itself SQLite reads a
// double-quoted name that matches no column as a text literal, so a stale
// column name would compare or select a constant instead of failing; with
// this it is the error "no such column".
void RefuseDoubleQuotedText(sqlite3* db);

// Statements past this many distinct texts are not worth keeping: the cache
// is emptied and refilled by what runs next.
inline constexpr size_t kMaxCachedStatements = 256;

// The statement's text for an error, cut after a few hundred bytes (on a
// UTF-8 character boundary) with "…" and the full length after it.
std::string QuotedSQL(std::string_view sql);

// Binds one value as parameter `index` (null, bool, integers, double, text,
// time as its stored text; lists, maps and rows refused). Text is copied
// unless `copyText` is false: then `v` must outlive the statement's use.
platform::Status Bind(sqlite3* db, sqlite3_stmt* stmt, int index, const platform::Value& v, bool copyText);

// The column of the current row as a value (a BLOB as its bytes).
platform::Value ReadColumn(sqlite3_stmt* stmt, int i);

// Binds the arguments, steps through the rows and resets (or finalizes) the
// statement; the statement's own parameter count must match.
Result<ResultSet> RunQuery(sqlite3* db, sqlite3_stmt* stmt, bool cached, const std::vector<platform::Value>& args,
                           bool first_row_only);

}  // namespace zedu::database::connection_internal
