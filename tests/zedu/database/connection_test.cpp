// Connection: opening, value mapping, the transaction slot and its
// behaviour under two threads.
//
//   Open        - DSN handling, driver names, unusable files
//   Values      - how values bind and read back
//   Errors      - statement failures and their texts
//   Slot        - Begin/Commit/Rollback state machine
//   Threads     - statements never interleave inside another's transaction
//   Held        - statements kept by key for the slot's holder
//   Readers     - a file in WAL mode: queries outside the slot on read
//                 connections, what they see, their errors, schema changes,
//                 read snapshots
#include "zedu/database/connection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "platform/test_hooks.h"
#include "platform/time.h"
#include "support/wait.h"
#include "test_support.h"

namespace zedu::database {
namespace {

using platform::Value;
using testing::MemoryDSN;
using testing::TempDir;

std::unique_ptr<Connection> Open(const std::string& dsn) {
  auto c = Connection::NewConnection(Config{"sqlite", dsn});
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

TEST(ConnectionOpen, MemoryDSNWithSpacesBecomesSharedCache) {
  auto c = Open("  :memory: ");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Config().DSN, "file::memory:?cache=shared");
  EXPECT_EQ(c->Config().Driver, "sqlite");
  EXPECT_TRUE(c->Exec("CREATE TABLE t (a)"));
}

TEST(ConnectionOpen, FilePathIsKeptAsGivenAndTheFileIsCreated) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  auto c = Open(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Config().DSN, path);
  ASSERT_TRUE(c->Exec("CREATE TABLE t (a)"));
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(ConnectionOpen, FailuresCarryBothTexts) {
  TempDir dir;
  struct Case {
    const char* name;
    Config cfg;
    std::string want_prefix;
  };
  std::filesystem::create_directory(dir.path() / "sub");
  std::string not_a_db = dir.File("junk.db");
  {
    FILE* f = fopen(not_a_db.c_str(), "w");
    fputs("this is certainly not an SQLite database file, it is plain text and long enough", f);
    fclose(f);
  }
  // A file that cannot be opened is named, before SQLite's own text.
  const std::string ping = "数据库连接失败：数据库连接测试失败：";
  const Case cases[] = {
      {"other letter case is another driver", {"SQLite", ":memory:"}, "数据库连接失败：打开数据库失败：未知的数据库驱动 \"SQLite\""},
      {"missing directory", {"sqlite", dir.File("nope/x.db")}, ping + dir.File("nope/x.db") + "：unable to open database file"},
      {"a directory", {"sqlite", dir.File("sub")}, ping + dir.File("sub") + "："},
      {"not a database", {"sqlite", not_a_db}, ping + not_a_db + "：file is not a database"},
      // A leading space is part of the path handed to SQLite.
      {"leading space", {"sqlite", " " + dir.File("nope/x.db")}, ping + " " + dir.File("nope/x.db") + "："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Connection::NewConnection(c.cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(c.want_prefix, 0), 0u) << r.error().message();
  }
}

TEST(ConnectionValues, BindAndReadBack) {
  auto c = Open(MemoryDSN());
  ASSERT_TRUE(c->Exec("CREATE TABLE t (k INTEGER, v)"));
  platform::Time t = platform::FromUnixNanos(int64_t{1700000000} * 1000000000);
  struct Case {
    const char* name;
    Value in;
    Value want;
  };
  const Case cases[] = {
      {"null", Value(), Value()},
      {"bool true as integer", Value(true), Value(int64_t{1})},
      {"bool false as integer", Value(false), Value(int64_t{0})},
      {"int64", Value(int64_t{-42}), Value(int64_t{-42})},
      {"uint64 in range", Value(uint64_t{7}), Value(int64_t{7})},
      {"double", Value(2.5), Value(2.5)},
      {"text", Value("héllo"), Value("héllo")},
      {"time as time text", Value(t), Value(platform::FormatTimeText(t))},
  };
  int64_t k = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    ++k;
    ASSERT_TRUE(c->Exec("INSERT INTO t (k, v) VALUES (?, ?)", {k, cs.in}));
    auto row = c->QueryRow("SELECT v FROM t WHERE k = ?", {k});
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->values[0], cs.want);
  }
  auto blob = c->QueryRow("SELECT x'6162'");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->values[0], Value("ab"));
}

TEST(ConnectionValues, RefusedArgumentsFailTheStatement) {
  auto c = Open(MemoryDSN());
  ASSERT_TRUE(c->Exec("CREATE TABLE t (v)"));
  for (Value bad : {Value(uint64_t{1} << 63), Value::NewList(), Value::NewMap()}) {
    auto r = c->Exec("INSERT INTO t (v) VALUES (?)", {bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("执行查询 'INSERT INTO t (v) VALUES (?)' 失败：", 0), 0u);
  }
  auto rows = c->Query("SELECT count(*) FROM t");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->rows[0][0], Value(int64_t{0}));
}

TEST(ConnectionErrors, TextsNameTheStatement) {
  auto c = Open(MemoryDSN());
  auto e = c->Exec("CREATE TABLEX t (a)");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "执行查询 'CREATE TABLEX t (a)' 失败：near \"TABLEX\": syntax error");
  auto q = c->Query("SELECT * FROM missing");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "查询 'SELECT * FROM missing' 失败：no such table: missing");
  // A long statement is quoted in part, cut before a character, never in it.
  std::string han;
  for (int i = 0; i < 2000; ++i) han += "中";
  const std::string longSQL = "SELECT '" + han + "' FROM missing";
  auto cut = c->Query(longSQL);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), fmt::format("查询 'SELECT '{}…（共 {} 字节）' 失败：no such table: missing",
                                               han.substr(0, 97 * 3), longSQL.size()));
  // Too few or too many arguments are refused, never bound as NULL.
  ASSERT_TRUE(c->Exec("CREATE TABLE t (a, b)"));
  EXPECT_FALSE(c->Exec("INSERT INTO t VALUES (?, ?)", {1}));
  EXPECT_FALSE(c->Exec("INSERT INTO t VALUES (?, ?)", {1, 2, 3}));
  EXPECT_FALSE(c->Query("SELECT ?", {}));
  auto none = c->QueryRow("SELECT a FROM t");
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNoRows(none.error()));
}

TEST(ConnectionErrors, ExecRunsEveryStatementOfAScript) {
  auto c = Open(MemoryDSN());
  ASSERT_TRUE(c->Exec("CREATE TABLE t (a); INSERT INTO t VALUES (?); INSERT INTO t VALUES (?);", {1, 2}));
  auto rs = c->Query("SELECT sum(a) FROM t");
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->rows[0][0], Value(int64_t{3}));
  EXPECT_FALSE(c->Query("SELECT 1; SELECT 2"));
}

TEST(ConnectionSlot, BeginJoinsAndOneCommitEndsIt) {
  auto c = Open(MemoryDSN());
  EXPECT_FALSE(c->IsInTransaction());
  auto st = c->Commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "当前连接不在事务中");
  EXPECT_EQ(c->Rollback().error().message(), "当前连接不在事务中");

  ASSERT_TRUE(c->Begin());
  ASSERT_TRUE(c->Begin());  // joins
  EXPECT_TRUE(c->IsInTransaction());
  ASSERT_TRUE(c->Exec("CREATE TABLE t (a)"));
  ASSERT_TRUE(c->Commit());
  EXPECT_FALSE(c->IsInTransaction());
  EXPECT_EQ(c->Commit().error().message(), "当前连接不在事务中");
  EXPECT_TRUE(c->Query("SELECT * FROM t"));
}

// A transaction holds the file's write lock from Begin on: another writer
// (here a second handle that does not wait) cannot start one meanwhile.
TEST(ConnectionSlot, BeginTakesTheWriteLockAtOnce) {
  TempDir dir;
  auto c = Open(dir.File("d.db"));
  ASSERT_TRUE(c->Exec("CREATE TABLE t (a)"));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir.File("d.db").c_str(), &other), SQLITE_OK);
  ASSERT_TRUE(c->Begin());
  EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_BUSY);
  ASSERT_TRUE(c->Commit());
  EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
}

// Declared foreign keys hold only on a connection opened to enforce them.
TEST(ConnectionOpen, ForeignKeysAreEnforcedWhenAsked) {
  TempDir dir;
  for (bool enforce : {false, true}) {
    SCOPED_TRACE(enforce);
    auto opened = Connection::NewConnection(Config{"sqlite", dir.File(enforce ? "on.db" : "off.db"), enforce});
    ASSERT_TRUE(opened) << opened.error().message();
    auto& c = *opened;
    EXPECT_EQ(c->Config().ForeignKeys, enforce);
    ASSERT_TRUE(c->Exec("CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE k (p_id INTEGER REFERENCES p(id))"));
    auto orphan = c->Exec("INSERT INTO k VALUES (7)");
    EXPECT_EQ(static_cast<bool>(orphan), !enforce);
    if (!orphan) {
      EXPECT_NE(orphan.error().message().find("FOREIGN KEY constraint failed"), std::string::npos);
    }
  }
}

TEST(ConnectionSlot, RollbackLeavesNoTrace) {
  auto c = Open(MemoryDSN());
  ASSERT_TRUE(c->Exec("CREATE TABLE t (a)"));
  ASSERT_TRUE(c->Begin());
  ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(c->Rollback());
  auto rs = c->Query("SELECT count(*) FROM t");
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->rows[0][0], Value(int64_t{0}));
}

TEST(ConnectionSlot, ATransactionSQLiteEndedItselfFreesTheSlot) {
  auto c = Open(MemoryDSN());
  ASSERT_TRUE(c->Begin());
  // Ending the transaction behind the slot's back: the failed COMMIT
  // notices that nothing is open any more and releases the slot.
  ASSERT_TRUE(c->Exec("COMMIT"));
  EXPECT_FALSE(c->Commit());
  EXPECT_FALSE(c->IsInTransaction());
  std::thread other([&] { EXPECT_TRUE(c->Exec("CREATE TABLE t (a)")); });
  other.join();
}

TEST(ConnectionSlot, CloseIsIdempotentAndLaterStatementsFail) {
  auto c = Open(MemoryDSN());
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(c->Close());
  auto r = c->Exec("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "执行查询 'SELECT 1' 失败：数据库已关闭");
}

TEST(ConnectionThreads, StatementsNeverInterleaveInsideAnotherTransaction) {
  auto c = Open(MemoryDSN());
  ASSERT_TRUE(c->Exec("CREATE TABLE t (who TEXT)"));
  ASSERT_TRUE(c->Begin());
  ASSERT_TRUE(c->Exec("INSERT INTO t VALUES ('tx')"));

  std::atomic<bool> other_done{false};
  std::atomic<bool> other_in_tx{true};
  std::thread other([&] {
    other_in_tx = c->IsInTransaction();  // the slot belongs to the first thread
    EXPECT_TRUE(c->Exec("INSERT INTO t VALUES ('other')"));
    other_done = true;
  });
  // Give the other thread every chance to slip in; it must wait instead.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(other_done.load());
  ASSERT_TRUE(c->Exec("INSERT INTO t VALUES ('tx2')"));
  ASSERT_TRUE(c->Rollback());
  other.join();
  EXPECT_FALSE(other_in_tx.load());

  // The rollback took only the transaction's own rows.
  auto rs = c->Query("SELECT who FROM t ORDER BY who");
  ASSERT_TRUE(rs);
  ASSERT_EQ(rs->rows.size(), 1u);
  EXPECT_EQ(rs->rows[0][0], Value("other"));
}

// A transaction committed inside a SlotHold (convergence does that) leaves
// the lock with the hold: no other thread's statement slips in before the
// hold ends, and the hold's end lets go of nothing it does not own.
TEST(ConnectionThreads, ACommitInsideAHoldKeepsTheSlotUntilTheHoldEnds) {
  auto c = Open(MemoryDSN());
  ASSERT_TRUE(c->Exec("CREATE TABLE t (a INTEGER)"));
  std::atomic<bool> other_done{false};
  std::optional<std::thread> other;
  {
    Connection::SlotHold hold(*c);
    ASSERT_TRUE(c->Begin());
    ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(c->Commit());
    EXPECT_FALSE(c->IsInTransaction());
    other.emplace([&] {
      EXPECT_TRUE(c->Exec("INSERT INTO t VALUES (2)"));
      other_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(other_done.load());
    ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (3)"));  // still the holder's
  }
  other->join();
  // Both threads take the lock in turn afterwards.
  std::thread again([&] { EXPECT_TRUE(c->Exec("INSERT INTO t VALUES (4)")); });
  again.join();
  auto rs = c->Query("SELECT group_concat(a) FROM (SELECT a FROM t ORDER BY rowid)");
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->rows[0][0], Value("1,3,2,4"));
}

TEST(ConnectionThreads, ConcurrentTransactionsEachCommitWhole) {
  auto c = Open(MemoryDSN());
  ASSERT_TRUE(c->Exec("CREATE TABLE t (who INTEGER, n INTEGER)"));
  constexpr int kThreads = 4, kRows = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < 5; ++round) {
        if (!c->Begin()) ++failures;
        // Every row of one transaction sees only its own earlier rows.
        for (int i = 0; i < kRows; ++i)
          if (!c->Exec("INSERT INTO t VALUES (?, ?)", {w, i})) ++failures;
        auto rs = c->Query("SELECT count(*) FROM t WHERE who = ?", {w});
        if (!rs || rs->rows[0][0] != Value(int64_t{kRows})) ++failures;
        if (round % 2 == 0) {
          if (!c->Rollback()) ++failures;
        } else if (!c->Commit() || !c->Exec("DELETE FROM t WHERE who = ?", {w})) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto rs = c->Query("SELECT count(*) FROM t");
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->rows[0][0], Value(int64_t{0}));
}

// --- Read connections ---

std::string Err(const auto& r) { return r ? std::string("<ok>") : r.error().message(); }

// Statements held by key on the writing handle: prepared once, bound
// straight from values and read column by column, by the holder of the slot
// only; their failures read as Query's.
TEST(ConnectionHeld, KeyedStatementsOfTheSlotsHolder) {
  auto c = Open(MemoryDSN());
  ASSERT_TRUE(c->Exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v)"));
  const uint64_t owner = Connection::NewStatementOwner();
  EXPECT_NE(Connection::NewStatementOwner(), owner);
  EXPECT_EQ(Err(c->Held({owner, 1}, "SELECT 1")), "语句只能由持有写入连接的线程执行");

  Connection::SlotHold hold(*c);
  const std::string insertSQL = "INSERT INTO t VALUES (?, ?) RETURNING k, v";
  int made = 0;
  auto make = [&] {
    ++made;
    return insertSQL;
  };
  // Each value read back as it went in; the text made once for the key.
  const Value values[] = {Value("héllo"), Value(int64_t{-7}), Value(2.5), Value()};
  for (int64_t k = 0; k < 4; ++k) {
    auto st = c->Held({owner, 2}, Connection::TextMaker(make));
    ASSERT_TRUE(st) << st.error().message();
    const Value key(k);  // bound values outlive the steps
    ASSERT_TRUE(st->Bind(key));
    ASSERT_TRUE(st->Bind(values[k]));
    auto row = st->Step();
    ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().message());
    EXPECT_EQ(st->ColumnCount(), 2);
    EXPECT_EQ(st->ColumnInt(0), k);
    EXPECT_EQ(st->Column(1), values[k]);
    using Kind = Connection::HeldStatement::Kind;
    const Kind want[] = {Kind::kText, Kind::kInteger, Kind::kFloat, Kind::kNull};
    EXPECT_EQ(st->ColumnKind(1), want[k]);
    row = st->Step();
    ASSERT_TRUE(row && !*row);
  }
  EXPECT_EQ(made, 1);
  {
    auto st = c->Held({owner, 2}, Connection::TextMaker(make));
    ASSERT_TRUE(st);
    EXPECT_EQ(Err(c->Held({owner, 2}, Connection::TextMaker(make))), "查询 '" + insertSQL + "' 失败：语句正在使用");
  }

  // A key given with its text: another text under it is prepared anew.
  auto read = [&](const std::string& sql, const std::vector<Value>& args) -> std::string {
    auto st = c->Held({owner, 3}, sql);
    if (!st) return st.error().message();
    for (const auto& a : args)
      if (auto b = st->Bind(a); !b) return b.error().message();
    std::string out;
    for (;;) {
      auto row = st->Step();
      if (!row) return row.error().message();
      if (!*row) return out;
      out += std::string(st->ColumnText(0)) + ";";
    }
  };
  EXPECT_EQ(read("SELECT v FROM t WHERE k = ?", {Value(int64_t{0})}), "héllo;");
  EXPECT_EQ(read("SELECT k FROM t ORDER BY k", {}), "0;1;2;3;");
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {read("SELECT v FROM t WHERE k = ?", {}), "查询 'SELECT v FROM t WHERE k = ?' 失败：参数数量不匹配：需要 1 个，得到 0 个"},
      {read("SELECT v FROM t WHERE k = ?", {Value(1), Value(2)}),
       "查询 'SELECT v FROM t WHERE k = ?' 失败：参数数量不匹配：需要 1 个，得到 2 个"},
      {read("SELECT v FROM t WHERE k = ?", {Value::NewList()}),
       "查询 'SELECT v FROM t WHERE k = ?' 失败：参数 1 的类型 []interface {} 不能作为 SQL 参数"},
      {read("SELECT * FROM missing", {}), "查询 'SELECT * FROM missing' 失败：no such table: missing"},
      {read("SELECT 1; SELECT 2", {}), "查询 'SELECT 1; SELECT 2' 失败：查询只能包含一条语句"},
      {read("INSERT INTO t VALUES (0, 1)", {}), "查询 'INSERT INTO t VALUES (0, 1)' 失败：UNIQUE constraint failed: t.k"},
  };
  for (const auto& cs : cases) EXPECT_EQ(cs.got, cs.want);

  // Past the most held, a statement in use stays; the others go.
  auto kept = c->Held({owner, 4}, "SELECT count(*) FROM t");
  ASSERT_TRUE(kept);
  for (uint64_t i = 0; i < Connection::kMaxHeldStatements + 10; ++i)
    ASSERT_TRUE(c->Held({owner, 100 + i}, fmt::format("SELECT {}", i)));
  auto n = kept->Step();
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(kept->ColumnInt(0), 4);
}

TEST(ConnectionReaders, OnlyAFileInWALModeReadsInParallel) {
  TempDir dir;
  auto file = Open(dir.File("a.db"));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->ReadsInParallel());
  auto mode = file->QueryRow("PRAGMA journal_mode");
  ASSERT_TRUE(mode) << mode.error().message();
  EXPECT_EQ(mode->values[0], Value("wal"));
  auto sync = file->QueryRow("PRAGMA synchronous");
  ASSERT_TRUE(sync);
  // NORMAL: every commit is synced by the connection before it returns.
  EXPECT_EQ(sync->values[0], Value(int64_t{1}));
  EXPECT_FALSE(Open(MemoryDSN())->ReadsInParallel());
  EXPECT_FALSE(Open(":memory:")->ReadsInParallel());
  // Closing stops the read connections too; the writing handle answers.
  ASSERT_TRUE(file->Close());
  EXPECT_FALSE(file->ReadsInParallel());
  EXPECT_EQ(Err(file->Query("SELECT 1")), "查询 'SELECT 1' 失败：数据库已关闭");
  // The last handle closed: the WAL went back into the file.
  EXPECT_FALSE(std::filesystem::exists(dir.File("a.db-wal")));
}

// The rows of table t, read as any statement outside a transaction is; -1
// when the read fails.
int64_t RowsOfT(Connection& c) {
  auto r = c.QueryRow("SELECT count(*) FROM t");
  return r ? r->values[0].as_int() : -1;
}

TEST(ConnectionReaders, ReadsSeeCommittedStateAndNeverWaitForATransaction) {
  TempDir dir;
  auto c = Open(dir.File("a.db"));
  ASSERT_TRUE(c->Exec("CREATE TABLE t (who TEXT)"));
  // A thread reads its own autocommitted write at once.
  ASSERT_TRUE(c->Exec("INSERT INTO t VALUES ('before')"));
  auto count = [&] { return RowsOfT(*c); };
  EXPECT_EQ(count(), 1);

  ASSERT_TRUE(c->Begin());
  ASSERT_TRUE(c->Exec("INSERT INTO t VALUES ('tx')"));
  EXPECT_EQ(count(), 2);  // the transaction's own thread sees its rows
  std::atomic<int64_t> seen{-1};
  std::thread other([&] { seen = count(); });
  other.join();  // would hang if the read waited for the transaction
  EXPECT_EQ(seen.load(), 1);
  ASSERT_TRUE(c->Commit());
  std::thread after([&] { seen = count(); });
  after.join();
  EXPECT_EQ(seen.load(), 2);
}

// A read connection that cannot be opened (a full descriptor table, say)
// leaves its reads to the writing handle for a second, not for good: it is
// not tried again on every read meanwhile, then it is opened and kept.
TEST(ConnectionReaders, AReadConnectionThatFailedToOpenIsOpenedLater) {
  TempDir dir;
  auto c = Open(dir.File("a.db"));
  ASSERT_TRUE(c->Exec("CREATE TABLE t (who TEXT)"));
  ASSERT_TRUE(c->Exec("INSERT INTO t VALUES ('before')"));
  auto count = [&] { return RowsOfT(*c); };
  std::atomic<int> opens{0};
  {
    platform::test_hooks::Hook fail("database.reader_opens", [&] {
      ++opens;
      platform::test_hooks::FailHere();
    });
    EXPECT_EQ(count(), 1);  // on the writing handle
    EXPECT_EQ(opens.load(), 1);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(opens.load(), 1);  // not tried again at once
  }
  platform::test_hooks::Hook counted("database.reader_opens", [&] { ++opens; });
  ASSERT_TRUE(test_support::WaitUntil([&] { return count() == 1 && opens.load() == 2; }));
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(opens.load(), 2);  // opened, it stays open
}

// A snapshot reads what was committed at its first query, whatever other
// threads commit before it ends; nested calls join it; after it, the new
// commits are read. Without read connections (in memory) it holds the
// writer, so a writer that may not wait is turned away meanwhile.
TEST(ConnectionReaders, ASnapshotReadsOneCommitWhateverOthersCommit) {
  TempDir dir;
  for (const std::string& dsn : {dir.File("a.db"), MemoryDSN()}) {
    SCOPED_TRACE(dsn);
    auto c = Open(dsn);
    ASSERT_TRUE(c->Exec("CREATE TABLE t (who TEXT)"));
    ASSERT_TRUE(c->Exec("INSERT INTO t VALUES ('before')"));
    auto count = [&] {
      auto r = c->QueryRow("SELECT count(*) FROM t");
      return r ? r->values[0].as_int() : -1;
    };
    // Another thread's write: committed when the thread is joined, or
    // refused at once when it may not wait for the writer.
    auto write = [&] {
      std::optional<Status> st;
      std::thread other([&] {
        const WaitDeadline noWait(WaitDeadline::NoWait{});
        auto r = c->Exec("INSERT INTO t VALUES ('other')");
        st = r ? platform::Ok() : Status(std::unexpected(r.error()));
      });
      other.join();
      return *st;
    };
    const bool readers = c->ReadsInParallel();
    std::vector<int64_t> seen;
    ASSERT_TRUE(c->ReadSnapshot([&]() -> Status {
      seen.push_back(count());
      const Status wrote = write();
      EXPECT_EQ(static_cast<bool>(wrote), readers) << (wrote ? "" : wrote.error().message());
      seen.push_back(count());
      return c->ReadSnapshot([&]() -> Status {
        seen.push_back(count());
        return platform::Ok();
      });
    }));
    EXPECT_EQ(seen, (std::vector<int64_t>{1, 1, 1}));
    EXPECT_EQ(count(), readers ? 2 : 1);
    // What `work` answers is the snapshot's answer.
    EXPECT_EQ(c->ReadSnapshot([] { return Status(platform::Errorf("no")); }).error().message(), "no");
  }
}

TEST(ConnectionReaders, HandleStateAndWritesStayOnTheWritingHandle) {
  TempDir dir;
  auto c = Open(dir.File("a.db"));
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  ASSERT_TRUE(c->Exec("INSERT INTO t (v) VALUES ('a'), ('b'), ('c')"));
  struct Case {
    const char* sql;
    Value want;
  };
  const Case cases[] = {
      {"SELECT last_insert_rowid()", Value(int64_t{3})},
      {"select  CHANGES ( )", Value(int64_t{3})},
      {"/* note */ SELECT total_changes()", Value(int64_t{3})},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.sql);
    auto row = c->QueryRow(cs.sql);
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->values[0], cs.want);
  }
  // Query of a write: RETURNING, also behind WITH.
  auto ins = c->Query("INSERT INTO t (v) VALUES (?) RETURNING id", {Value("d")});
  ASSERT_TRUE(ins) << ins.error().message();
  EXPECT_EQ(ins->rows[0][0], Value(int64_t{4}));
  auto del = c->Query("WITH x AS (SELECT 1) DELETE FROM t WHERE id = ? RETURNING v", {4});
  ASSERT_TRUE(del) << del.error().message();
  EXPECT_EQ(del->rows[0][0], Value("d"));
  auto left = c->QueryRow("SELECT count(*) FROM t");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->values[0], Value(int64_t{3}));
}

TEST(ConnectionReaders, ErrorsReadAsOnTheWritingHandle) {
  TempDir dir;
  auto c = Open(dir.File("a.db"));
  ASSERT_TRUE(c->Exec("CREATE TABLE t (a)"));
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Err(c->Query("SELECT * FROM missing")), "查询 'SELECT * FROM missing' 失败：no such table: missing"},
      {Err(c->Query("SELECT 1; SELECT 2")), "查询 'SELECT 1; SELECT 2' 失败：查询只能包含一条语句"},
      {Err(c->Query("SELECT ?", {})), "查询 'SELECT ?' 失败：参数数量不匹配：需要 1 个，得到 0 个"},
      {Err(c->Query("SELECT ?", {Value::NewList()})), "查询 'SELECT ?' 失败：参数 1 的类型 []interface {} 不能作为 SQL 参数"},
      {Err(c->QueryRow("SELECT a FROM t")), std::string(kNoRowsMessage)},
  };
  for (const auto& cs : cases) EXPECT_EQ(cs.got, cs.want);
  // A trailing ";" or comment is no second statement.
  EXPECT_TRUE(c->Query("SELECT 1; -- done"));
}

// Cached statements follow schema changes made on the writing handle, on
// the read connections of a file as on an in-memory database's one handle.
TEST(ConnectionReaders, CachedStatementsFollowSchemaChanges) {
  TempDir dir;
  for (const std::string& dsn : {dir.File("a.db"), MemoryDSN()}) {
    SCOPED_TRACE(dsn);
    auto c = Open(dsn);
    ASSERT_TRUE(c->Exec("CREATE TABLE t (a)"));
    ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (1)"));
    auto columns = [&] {
      auto rs = c->Query("SELECT * FROM t");
      return rs ? rs->columns : std::vector<std::string>{rs.error().message()};
    };
    // Enough threads that every read connection caches the statement.
    auto onEveryReader = [&](const std::vector<std::string>& want) {
      std::vector<std::thread> threads;
      std::atomic<int> wrong{0};
      for (size_t i = 0; i < 2 * Connection::ReaderCount(); ++i)
        threads.emplace_back([&] {
          for (int k = 0; k < 20; ++k)
            if (columns() != want) ++wrong;
        });
      for (auto& t : threads) t.join();
      EXPECT_EQ(wrong.load(), 0) << want.front();
    };
    onEveryReader({"a"});
    ASSERT_TRUE(c->Exec("ALTER TABLE t ADD COLUMN b"));
    onEveryReader({"a", "b"});
    ASSERT_TRUE(c->Exec("DROP TABLE t"));
    onEveryReader({"查询 'SELECT * FROM t' 失败：no such table: t"});
    ASSERT_TRUE(c->Exec("CREATE TABLE t (x, y, z)"));
    onEveryReader({"x", "y", "z"});
  }
}

// A read connection keeps its read transaction between reads once nothing
// has been written for a while, and the next read after a commit reads it,
// whoever made it (this connection's writer, or a handle of its own on the
// file, as another process has), on the thread that read before and on
// another; a snapshot begun on a kept transaction reads it to its end; and
// idle, the read connections let go, so that another handle's checkpoint
// copies the whole WAL back and empties it.
TEST(ConnectionReaders, AReadKeptOpenReadsEveryLaterCommit) {
  TempDir dir;
  const std::string file = dir.File("a.db");
  auto c = Open(file);
  ASSERT_TRUE(c->Exec("CREATE TABLE t (who TEXT)"));
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &outside), SQLITE_OK);
  struct Closer {
    sqlite3* db;
    ~Closer() { sqlite3_close(db); }
  } closer{outside};
  sqlite3_busy_timeout(outside, 5000);
  const auto runOutside = [&](const char* sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(outside, sql, nullptr, nullptr, &error);
    const std::string text = error ? error : "";
    sqlite3_free(error);
    return rc == SQLITE_OK ? std::string() : text;
  };
  const auto countOnOtherThread = [&] {
    int64_t n = -1;
    std::thread([&] { n = RowsOfT(*c); }).join();
    return n;
  };
  int64_t rows = 0;
  // Reads until this thread's read is kept open.
  const auto readUntilKept = [&] {
    return test_support::WaitUntil([&] { return RowsOfT(*c) == rows && c->KeptReads() > 0; });
  };
  const std::vector<std::pair<std::string, std::function<void()>>> writers = {
      {"this connection", [&] { ASSERT_TRUE(c->Exec("INSERT INTO t VALUES ('c')")); }},
      {"another handle", [&] { ASSERT_EQ(runOutside("INSERT INTO t VALUES ('o')"), ""); }},
      {"another handle, in a transaction of two rows", [&] {
         ASSERT_EQ(runOutside("BEGIN; INSERT INTO t VALUES ('o1'); INSERT INTO t VALUES ('o2'); COMMIT"), "");
       }},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& [who, write] : writers) {
      SCOPED_TRACE(who);
      ASSERT_TRUE(readUntilKept());
      write();
      rows += who.ends_with("two rows") ? 2 : 1;
      EXPECT_EQ(RowsOfT(*c), rows);
      EXPECT_EQ(countOnOtherThread(), rows);
    }
  }
  ASSERT_TRUE(readUntilKept());
  ASSERT_TRUE(c->ReadSnapshot([&]() -> Status {
    EXPECT_EQ(runOutside("INSERT INTO t VALUES ('during')"), "");
    EXPECT_EQ(RowsOfT(*c), rows);
    return platform::Ok();
  }));
  EXPECT_EQ(RowsOfT(*c), ++rows);
  // Idle, the read connections let go: the WAL is copied back and emptied.
  ASSERT_TRUE(readUntilKept());
  ASSERT_TRUE(test_support::WaitUntil([&] {
    int log = -1, copied = -1;
    return sqlite3_wal_checkpoint_v2(outside, "main", SQLITE_CHECKPOINT_TRUNCATE, &log, &copied) == SQLITE_OK &&
           log == 0;
  }));
  EXPECT_EQ(c->KeptReads(), 0);
  EXPECT_EQ(std::filesystem::file_size(file + "-wal"), 0u);
  // A WAL started again is read from its start.
  ASSERT_EQ(runOutside("INSERT INTO t VALUES ('after')"), "");
  EXPECT_EQ(RowsOfT(*c), rows + 1);
  ASSERT_TRUE(c->Exec("INSERT INTO t VALUES ('after, here')"));
  EXPECT_EQ(countOnOtherThread(), rows + 2);
}

// Several threads read while one writes in transactions and one rebuilds
// and widens the table through the table model: every read succeeds and
// sees whole transactions only.
TEST(ConnectionReaders, ConsistentUnderConcurrentWritesAndRebuilds) {
  TempDir dir;
  auto db = testing::OpenDB(dir.File("data.db"));
  ASSERT_TRUE(db->EnsureTable("acct"));
  ASSERT_TRUE(db->EnsureFieldEx("acct", FieldInfo{"bal", "bal", datacontract::FieldType_Int, 0, false, true, "0"}));
  ASSERT_TRUE(db->EnsureFieldEx("acct", FieldInfo{"note", "note", datacontract::FieldType_String, 0, false, false, "'a'"}));
  ASSERT_TRUE(db->EnsureSchema());
  ASSERT_TRUE(db->Exec("INSERT INTO acct (id, bal) VALUES ('x', 60), ('y', 40)"));
  ASSERT_TRUE(db->GetConnection()->ReadsInParallel());

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, failures{0}, writes{0}, rebuilds{0};
  std::mutex first_mu;
  std::string first_failure;
  auto fail = [&](std::string what) {
    ++failures;
    std::lock_guard lock(first_mu);
    if (first_failure.empty()) first_failure = std::move(what);
  };
  std::vector<std::thread> threads;
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        auto rs = db->Query("SELECT count(*), sum(bal) FROM acct");
        if (!rs) fail(rs.error().message());
        else if (rs->rows[0][0] != Value(int64_t{2}) || rs->rows[0][1] != Value(int64_t{100}))
          fail("saw a part of a transaction");
        auto row = db->QueryRow("SELECT * FROM acct WHERE id = ?", {Value("x")});
        if (!row) fail(row.error().message());
        ++reads;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      const int64_t d = i % 2 ? 1 : -1;
      if (!db->Begin()) fail("begin");
      if (!db->Exec("UPDATE acct SET bal = bal + ? WHERE id = 'x'", {d})) fail("update x");
      if (!db->Exec("UPDATE acct SET bal = bal - ? WHERE id = 'y'", {d})) fail("update y");
      if (auto st = db->Commit(); !st) fail(st.error().message());
      ++writes;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 12; ++i) {
      // A changed default rebuilds the table; a new column widens it.
      FieldPatch patch;
      patch.NewDefault = i % 2 ? "'a'" : "'b'";
      if (auto st = db->UpdateField("acct", "note", patch); !st) fail(st.error().message());
      if (i % 4 == 0) {
        auto added = db->EnsureFieldEx("acct", FieldInfo{"c" + std::to_string(i), "c" + std::to_string(i),
                                                         datacontract::FieldType_Int, 0, false, false, ""});
        if (!added) fail(added.error().message());
      }
      if (auto st = db->EnsureSchema(); !st) fail(st.error().message());
      ++rebuilds;
    }
  });
  // The rebuilding thread ends by itself; the others run until it has, and
  // until each kind has had its turn (a busy machine may not have run them).
  threads.back().join();
  threads.pop_back();
  test_support::WaitUntil([&] { return reads > 0 && writes > 0; });
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_EQ(rebuilds.load(), 12);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(writes.load(), 0);
  auto cols = testing::FileColumns(*db, "acct");
  EXPECT_EQ(cols.size(), 6u);  // id, bal, note, c0, c4, c8
}

}  // namespace
}  // namespace zedu::database
