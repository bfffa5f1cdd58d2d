// Grouped writes: units of several threads share one transaction and one
// commit; each stays all-or-nothing and learns the commit's result.
//
//   FailingUnit    - a unit that fails leaves exactly the others' rows
//   FailedCommit   - a commit that fails fails every member, then the
//                    connection groups again
//   ThrowingUnit   - a unit that throws lets the writer go and fails the
//                    members waiting for its group's commit
//   PlainUsers     - a transaction or statement of another thread never runs
//                    inside an open group
//   OwedCommits    - a unit that leaves its group open for others need not
//                    wait for the commit: it is owed, handed on, or waited
//                    for by the thread's next statement
//   Busy           - under another process's lock every writer fails alike
//                    within its bound, writing nothing
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_hooks.h"
#include "support/wait.h"
#include "zedu/database/connection.h"
#include "test_support.h"

namespace zedu::database {
namespace {

using platform::Value;
using testing::TempDir;

std::unique_ptr<Connection> Open(const std::string& dsn) {
  auto c = Connection::NewConnection(Config{"sqlite", dsn});
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

Status Insert(Connection& c, const std::string& table, const std::string& id) {
  auto r = c.Exec("INSERT INTO " + table + " (id) VALUES (?)", {Value(id)});
  if (!r) return std::unexpected(r.error());
  return platform::Ok();
}

// The ids of the table as another connection of the file reads them.
std::set<std::string> Ids(const std::string& path, const std::string& table) {
  auto c = Open(path);
  std::set<std::string> ids;
  auto rs = c->Query("SELECT id FROM " + table);
  EXPECT_TRUE(rs) << rs.error().message();
  if (rs)
    for (const auto& row : rs->rows) ids.insert(row[0].as_string());
  return ids;
}

// Lets `n` more grouped units queue up behind the calling unit.
void WaitForWaiting(const Connection& c, int n) {
  while (c.GroupedWaiting() < n) std::this_thread::yield();
}

TEST(GroupedWrites, FailingUnitLeavesExactlyTheOtherUnitsRows) {
  TempDir dir;
  const std::string path = dir.File("g.db");
  auto c = Open(path);
  ASSERT_TRUE(c && c->ReadsInParallel());
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY); INSERT INTO t VALUES ('taken')"));

  Status a, b, d, e;
  std::vector<std::thread> others;
  a = c->RunGrouped([&]() -> Status {
    TRY(Insert(*c, "t", "a1"));
    others.emplace_back([&] {
      b = c->RunGrouped([&]() -> Status {
        TRY(Insert(*c, "t", "b1"));
        return Insert(*c, "t", "taken");  // the key exists: the unit fails
      });
    });
    others.emplace_back([&] {
      // Begin joins the group, Commit leaves it to the group, Rollback
      // undoes only this unit's rows so far.
      d = c->RunGrouped([&]() -> Status {
        TRY(Insert(*c, "t", "d0"));
        TRY(c->Rollback());
        TRY(c->Begin());
        TRY(Insert(*c, "t", "d1"));
        auto own = c->QueryRow("SELECT count(*) FROM t WHERE id IN ('a1', 'd1')");  // the group's rows
        if (!own || own->values[0].as_int() != 2) return platform::Errorf("the unit does not see the group's rows");
        return c->Commit();
      });
    });
    others.emplace_back([&] { e = c->RunGrouped([&] { return Insert(*c, "t", "e1"); }); });
    WaitForWaiting(*c, 3);
    return Insert(*c, "t", "a2");
  });
  for (auto& t : others) t.join();

  EXPECT_TRUE(a) << a.error().message();
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message().find("UNIQUE constraint failed"), std::string::npos) << b.error().message();
  EXPECT_TRUE(d) << d.error().message();
  EXPECT_TRUE(e) << e.error().message();
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"taken", "a1", "a2", "d1", "e1"}));
}

TEST(GroupedWrites, FailedCommitFailsEveryMemberAndNothingStays) {
  TempDir dir;
  const std::string path = dir.File("g.db");
  auto c = Open(path);
  ASSERT_TRUE(c);
  // A deferred foreign key is checked by COMMIT alone: the member that
  // breaks it passes its own statements, and the group's commit fails.
  ASSERT_TRUE(c->Exec("PRAGMA foreign_keys=ON; CREATE TABLE p (id TEXT PRIMARY KEY);"
                      "CREATE TABLE ch (id TEXT PRIMARY KEY, pid TEXT REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));

  Status a, b, d;
  std::vector<std::thread> others;
  a = c->RunGrouped([&]() -> Status {
    TRY(Insert(*c, "p", "p1"));
    others.emplace_back([&] {
      b = c->RunGrouped([&]() -> Status {
        auto r = c->Exec("INSERT INTO ch (id, pid) VALUES ('x', 'missing')");
        if (!r) return std::unexpected(r.error());
        return platform::Ok();
      });
    });
    others.emplace_back([&] { d = c->RunGrouped([&] { return Insert(*c, "p", "p2"); }); });
    WaitForWaiting(*c, 2);
    return platform::Ok();
  });
  for (auto& t : others) t.join();

  for (const Status* st : {&a, &b, &d}) {
    ASSERT_FALSE(*st);
    EXPECT_NE(st->error().message().find("提交事务失败"), std::string::npos) << st->error().message();
  }
  EXPECT_TRUE(Ids(path, "p").empty());
  EXPECT_TRUE(Ids(path, "ch").empty());
  EXPECT_FALSE(c->IsInTransaction());

  // The next unit opens a new group and commits on its own.
  ASSERT_TRUE(c->RunGrouped([&] { return Insert(*c, "p", "p3"); }));
  EXPECT_EQ(Ids(path, "p"), (std::set<std::string>{"p3"}));
}

TEST(GroupedWrites, UnitThatThrowsReleasesTheWriterAndFailsItsGroup) {
  TempDir dir;
  const std::string path = dir.File("g.db");
  auto c = Open(path);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));

  // a's unit ends while b waits, so a waits for the group's commit; b's
  // unit throws while d waits for the writer.
  Status a, d;
  bool thrown = false;
  std::thread tb, td;
  a = c->RunGrouped([&]() -> Status {
    TRY(Insert(*c, "t", "a1"));
    tb = std::thread([&] {
      try {
        (void)c->RunGrouped([&]() -> Status {
          (void)Insert(*c, "t", "b1");
          td = std::thread([&] { d = c->RunGrouped([&] { return Insert(*c, "t", "d1"); }); });
          WaitForWaiting(*c, 1);
          throw std::runtime_error("unit broke off");
        });
      } catch (const std::runtime_error&) {
        thrown = true;
      }
    });
    WaitForWaiting(*c, 1);
    return platform::Ok();
  });
  tb.join();
  td.join();

  EXPECT_TRUE(thrown);
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().message().find("事务已回滚"), std::string::npos) << a.error().message();
  EXPECT_TRUE(d) << d.error().message();
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"d1"}));
  // The writer is free for everyone after.
  EXPECT_FALSE(c->IsInTransaction());
  ASSERT_TRUE(c->Exec("INSERT INTO t (id) VALUES ('plain')"));
  ASSERT_TRUE(c->RunGrouped([&] { return Insert(*c, "t", "e1"); }));
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"d1", "plain", "e1"}));
}

TEST(GroupedWrites, PlainTransactionsAndStatementsNeverRunInsideAGroup) {
  TempDir dir;
  const std::string path = dir.File("g.db");
  auto c = Open(path);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));

  // Another thread's transaction that rolls back, and its failing plain
  // statement, queue for the writer while a group is open: whichever order
  // they get it in, the group's rows stay and theirs do not.
  for (int round = 0; round < 20; ++round) {
    const std::string n = std::to_string(round);
    Status a, b, plainFailed;
    Status begun, rolledBack;
    std::vector<std::thread> others;
    a = c->RunGrouped([&]() -> Status {
      TRY(Insert(*c, "t", "a" + n));
      others.emplace_back([&] {
        begun = c->Begin();
        if (begun) {
          (void)Insert(*c, "t", "tx" + n);
          rolledBack = c->Rollback();
        }
      });
      others.emplace_back([&] { plainFailed = Insert(*c, "t", "a" + n); });  // the group's row, once committed
      others.emplace_back([&] { b = c->RunGrouped([&] { return Insert(*c, "t", "b" + n); }); });
      WaitForWaiting(*c, 1);
      return platform::Ok();
    });
    for (auto& t : others) t.join();
    EXPECT_TRUE(a) << a.error().message();
    EXPECT_TRUE(b) << b.error().message();
    EXPECT_TRUE(begun && rolledBack);
    EXPECT_FALSE(plainFailed);
    EXPECT_FALSE(c->IsInTransaction());
  }
  std::set<std::string> want;
  for (int round = 0; round < 20; ++round) {
    want.insert("a" + std::to_string(round));
    want.insert("b" + std::to_string(round));
  }
  EXPECT_EQ(Ids(path, "t"), want);
}

// A unit whose group stays open for a unit queued behind it returns at once
// when the thread holds OwedCommits: the commit is owed, Then hands it on
// (called when the group commits, on the committing thread), and the
// thread's next statement waits for it, so it reads its own rows.
TEST(GroupedWrites, OwedCommitsAreHandedOnOrWaitedFor) {
  TempDir dir;
  const std::string path = dir.File("g.db");
  auto c = Open(path);
  ASSERT_TRUE(c && c->ReadsInParallel());
  ASSERT_TRUE(c->Exec("PRAGMA foreign_keys=ON; CREATE TABLE p (id TEXT PRIMARY KEY);"
                      "CREATE TABLE ch (id TEXT PRIMARY KEY, pid TEXT REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));

  // `second` is the unit that queues behind, held until `go`; it commits
  // the group (or breaks its commit).
  const auto owedUnit = [&](const std::string& id, std::function<Status()> second, std::atomic<bool>& go,
                            std::thread& other, Status& otherResult) {
    return c->RunGrouped([&]() -> Status {
      TRY(Insert(*c, "p", id));
      other = std::thread([&, second] {
        otherResult = c->RunGrouped([&] {
          while (!go.load()) std::this_thread::yield();
          return second();
        });
      });
      WaitForWaiting(*c, 1);
      return platform::Ok();
    });
  };

  {
    OwedCommits owed;
    std::atomic<bool> go{false};
    std::thread other;
    Status otherResult;
    ASSERT_TRUE(owedUnit("a", [&] { return Insert(*c, "p", "b"); }, go, other, otherResult));
    EXPECT_TRUE(owed.owed());
    std::atomic<int> called{0};
    Status handed = platform::Errorf("not yet");
    owed.Then([&](Status st) {
      handed = std::move(st);
      called.fetch_add(1);
    });
    EXPECT_FALSE(owed.owed());
    EXPECT_EQ(called.load(), 0);  // the group is not committed yet
    go = true;
    other.join();
    EXPECT_TRUE(otherResult) << otherResult.error().message();
    EXPECT_EQ(called.load(), 1);
    EXPECT_TRUE(handed) << handed.error().message();
  }
  {
    OwedCommits owed;
    std::atomic<bool> go{false};
    std::thread other;
    Status otherResult;
    ASSERT_TRUE(owedUnit("c", [&] { return Insert(*c, "p", "d"); }, go, other, otherResult));
    go = true;
    // The next statement waits for the commit: the thread reads its row
    // (on a read connection, which sees only what is committed).
    auto row = c->QueryRow("SELECT count(*) FROM p WHERE id IN ('c', 'd')");
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->values[0].as_int(), 2);
    other.join();
  }
  {
    // A commit that fails reaches the owed unit through Then.
    OwedCommits owed;
    std::atomic<bool> go{false};
    std::thread other;
    Status otherResult;
    const auto breaks = [&]() -> Status {
      auto r = c->Exec("INSERT INTO ch (id, pid) VALUES ('x', 'missing')");
      if (!r) return std::unexpected(r.error());
      return platform::Ok();
    };
    ASSERT_TRUE(owedUnit("e", breaks, go, other, otherResult));
    Status handed;
    owed.Then([&](Status st) { handed = std::move(st); });
    go = true;
    other.join();
    ASSERT_FALSE(handed);
    EXPECT_TRUE(handed.error().message().starts_with("提交事务失败")) << handed.error().message();
    ASSERT_FALSE(otherResult);
  }
  EXPECT_EQ(Ids(path, "p"), (std::set<std::string>{"a", "b", "c", "d"}));
}

// A unit that ends while another waits leaves the group open for it; the
// waiter gives up at that very moment (held there on purpose: the unit
// decides while the waiter's time runs out). The group is committed all
// the same, by the waiter that withdraws last: nothing stays open for
// nobody, and the unit's owed commit ends.
TEST(GroupedWrites, AGroupLeftOpenForAWaiterThatGivesUpIsStillCommitted) {
  TempDir dir;
  const std::string path = dir.File("g.db");
  auto c = Open(path);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  std::atomic<bool> withdrawing{false};
  std::atomic<bool> leftOpen{false};
  platform::test_hooks::Hook waiterHook("database.grouped_waiter_withdraws", [&] {
    withdrawing = true;
    withdrawing.notify_all();
  });
  platform::test_hooks::Hook unitHook("database.grouped_unit_leaves_open", [&] {
    leftOpen = true;
    // The writer is still this unit's: the waiter's time runs out now.
    withdrawing.wait(false);
  });

  Status waiter;
  std::thread tw;
  std::atomic<int> called{0};
  Status committed = platform::Errorf("not yet");
  {
    OwedCommits owed;
    Status a = c->RunGrouped([&]() -> Status {
      TRY(Insert(*c, "t", "a1"));
      tw = std::thread([&] {
        const WaitDeadline bound(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        waiter = c->RunGrouped([&] { return Insert(*c, "t", "w1"); });
      });
      WaitForWaiting(*c, 1);
      return platform::Ok();
    });
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_TRUE(leftOpen.load());
    owed.Then([&](Status st) {
      committed = std::move(st);
      called.fetch_add(1);
    });
    tw.join();
    ASSERT_TRUE(test_support::WaitUntil([&] { return called.load() == 1; }));
  }
  EXPECT_TRUE(committed) << committed.error().message();
  ASSERT_FALSE(waiter);
  EXPECT_EQ(waiter.error().message(), fmt::format("开启事务失败：{}", kBusyText));
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"a1"}));
  ASSERT_TRUE(c->RunGrouped([&] { return Insert(*c, "t", "after"); }));
}

// The owed members of a group are called back once the writer is let go
// (a callback may use the connection), each on its own: one that throws
// does not keep the next from running, nor fail the unit whose commit ran
// them.
TEST(GroupedWrites, OwedCallbacksRunAfterTheWriterIsLetGoEachGuarded) {
  TempDir dir;
  const std::string path = dir.File("g.db");
  auto c = Open(path);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));

  // a and d each leave the group open for the next and are owed; b, held
  // until both have handed their callbacks on, commits the group.
  Status a, d, b;
  std::atomic<bool> go{false};
  std::atomic<int> registered{0};
  std::atomic<int> calls{0};
  Result<ExecResult> fromCallback = platform::Errorf("not called");
  std::thread td, tb;
  {
    OwedCommits owedA;
    a = c->RunGrouped([&]() -> Status {
      TRY(Insert(*c, "t", "a1"));
      td = std::thread([&] {
        OwedCommits owedD;
        d = c->RunGrouped([&]() -> Status {
          TRY(Insert(*c, "t", "d1"));
          tb = std::thread([&] {
            b = c->RunGrouped([&]() -> Status {
              while (registered.load() < 2) std::this_thread::yield();
              return Insert(*c, "t", "b1");
            });
          });
          WaitForWaiting(*c, 1);
          return platform::Ok();
        });
        ASSERT_TRUE(owedD.owed());
        owedD.Then([&](Status st) {
          EXPECT_TRUE(st) << st.error().message();
          calls.fetch_add(1);
          const WaitDeadline bound(std::chrono::steady_clock::now() + std::chrono::seconds(2));
          fromCallback = c->Exec("INSERT INTO t (id) VALUES ('callback')");
        });
        registered.fetch_add(1);
      });
      WaitForWaiting(*c, 1);
      return platform::Ok();
    });
    ASSERT_TRUE(owedA.owed());
    owedA.Then([&](Status) {
      calls.fetch_add(1);
      throw std::runtime_error("callback broke");
    });
    registered.fetch_add(1);
    td.join();
    tb.join();
  }
  EXPECT_TRUE(a) << a.error().message();
  EXPECT_TRUE(d) << d.error().message();
  EXPECT_TRUE(b) << b.error().message();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(fromCallback) << fromCallback.error().message();
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"a1", "d1", "b1", "callback"}));
}

// Another process holds the file's write lock: the grouped units, a
// transaction and a plain statement each wait within their bound, then fail
// alike, writing nothing; once the lock is let go they go through.
TEST(GroupedWrites, UnderAnotherProcessLockEveryWriterFailsAlikeWithinItsBound) {
  TempDir dir;
  const std::string path = dir.File("g.db");
  auto c = Open(path);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &outside), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(outside, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  const std::string busy = fmt::format("开启事务失败：{}", kBusyText);
  std::vector<Status> units(4);
  Status begun;
  Result<ExecResult> plain;
  {
    const WaitDeadline bound(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    std::vector<std::thread> writers;
    for (size_t i = 0; i < units.size(); ++i) {
      writers.emplace_back([&, i] {
        const WaitDeadline mine(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        units[i] = c->RunGrouped([&] { return Insert(*c, "t", "u" + std::to_string(i)); });
      });
    }
    begun = c->Begin();
    plain = c->Exec("INSERT INTO t (id) VALUES ('plain')");
    for (auto& w : writers) w.join();
  }
  for (const Status& st : units) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), busy);
  }
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().message(), busy);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message().ends_with(std::string("失败：").append(kBusyText))) << plain.error().message();
  EXPECT_FALSE(c->IsInTransaction());

  ASSERT_EQ(sqlite3_exec(outside, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(outside);
  ASSERT_TRUE(c->RunGrouped([&] { return Insert(*c, "t", "after"); }));
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"after"}));
}

// A wait for the statement lock that another thread's transaction holds
// ends at its bound too.
TEST(GroupedWrites, AWaitForAnotherThreadsTransactionEndsAtItsBound) {
  TempDir dir;
  const std::string path = dir.File("g.db");
  auto c = Open(path);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  ASSERT_TRUE(c->Begin());
  Status unit;
  std::thread([&] {
    const WaitDeadline bound(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    unit = c->RunGrouped([&] { return Insert(*c, "t", "late"); });
  }).join();
  ASSERT_FALSE(unit);
  EXPECT_EQ(unit.error().message(), fmt::format("开启事务失败：{}", kBusyText));
  ASSERT_TRUE(Insert(*c, "t", "own"));
  ASSERT_TRUE(c->Commit());
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"own"}));
}

}  // namespace
}  // namespace zedu::database
