// Connection: opening, value mapping, the transaction slot and its
// behaviour under two threads.
//
//   Open        - DSN handling, driver names, unusable files
//   Values      - how values bind and read back
//   Errors      - statement failures and their texts
//   Slot        - Begin/Commit/Rollback state machine
//   Threads     - statements never interleave inside another's transaction
#include "zedu/database/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/time.h"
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
  const Case cases[] = {
      {"other letter case is another driver", {"SQLite", ":memory:"}, "数据库连接失败：打开数据库失败：未知的数据库驱动 \"SQLite\""},
      {"missing directory", {"sqlite", dir.File("nope/x.db")}, "数据库连接失败：数据库连接测试失败："},
      {"a directory", {"sqlite", dir.File("sub")}, "数据库连接失败：数据库连接测试失败："},
      {"not a database", {"sqlite", not_a_db}, "数据库连接失败：数据库连接测试失败："},
      // A leading space is part of the path handed to SQLite.
      {"leading space", {"sqlite", " " + dir.File("nope/x.db")}, "数据库连接失败：数据库连接测试失败："},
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

}  // namespace
}  // namespace zedu::database
