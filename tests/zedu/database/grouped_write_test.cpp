// Grouped writes: units of several threads share one transaction and one
// commit; each stays all-or-nothing and learns the commit's result.
//
//   FailingUnit    - a unit that fails leaves exactly the others' rows
//   FailedCommit   - a commit that fails fails every member, then the
//                    connection groups again
//   ThrowingUnit   - a unit that throws is undone alone and the exception
//                    reaches its own thread; the group commits the others
//   PlainUsers     - a transaction or statement of another thread never runs
//                    inside an open group
//   OwedCommits    - a unit run by the writer's holder for a thread that
//                    holds OwedCommits need not wait for the commit: it is
//                    owed, handed on, or waited for by the thread's next
//                    statement; the callbacks run after the writer is let go
//   Sync           - members hear of a commit after its WAL sync, which runs
//                    beside the next group
//   Withdraw       - a unit whose bound passes before it is taken withdraws
//   Busy           - under another process's lock every writer fails alike
//                    within its bound, writing nothing
//   HandOn         - a hand-on that meets the next owner on its way to sleep
//                    is not lost
//   Broken         - a throw outside the units, or a unit that cannot be
//                    undone, rolls the whole group back and fails it
//   Durability     - synchronous=FULL is restored before any plain write; the
//                    WAL's descriptor is kept; a failed sync or open stops
//                    every later write, its group told the outcome is unknown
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

// Each test has a database file of its own, in WAL mode, and a connection.
class GroupedWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    c = Open(path);
    ASSERT_TRUE(c && c->ReadsInParallel());
  }
  TempDir dir;
  const std::string path = dir.File("g.db");
  std::unique_ptr<Connection> c;
};

TEST_F(GroupedWrites, FailingUnitLeavesExactlyTheOtherUnitsRows) {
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

TEST_F(GroupedWrites, FailedCommitFailsEveryMemberAndNothingStays) {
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

TEST_F(GroupedWrites, UnitThatThrowsIsUndoneAloneAndItsGroupCommits) {
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));

  // b's unit, run in a's group, throws after writing while d waits.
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
  EXPECT_TRUE(a) << a.error().message();
  EXPECT_TRUE(d) << d.error().message();
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"a1", "d1"}));
  // The writer is free for everyone after.
  EXPECT_FALSE(c->IsInTransaction());
  ASSERT_TRUE(c->Exec("INSERT INTO t (id) VALUES ('plain')"));
  ASSERT_TRUE(c->RunGrouped([&] { return Insert(*c, "t", "e1"); }));
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"a1", "d1", "plain", "e1"}));
}

TEST_F(GroupedWrites, PlainTransactionsAndStatementsNeverRunInsideAGroup) {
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

// A thread that leads the writer's queue: its unit (`own`) runs once
// `queued` units wait, which then join its group; the group's commit waits
// until `open` holds (a hook at the commit, so that the owners' threads look
// at what they are owed before it ends).
struct Leader {
  std::thread thread;
  Status result;
  std::atomic<bool> open{false};
  platform::test_hooks::Hook gate{"database.group_commits", [this] {
                                    while (!open.load()) std::this_thread::yield();
                                  }};
  std::atomic<bool> leading{false};
  Leader(Connection& c, std::function<Status()> own, int queued) {
    thread = std::thread([this, &c, own = std::move(own), queued] {
      result = c.RunGrouped([&]() -> Status {
        leading = true;
        WaitForWaiting(c, queued);
        return own();
      });
    });
    while (!leading.load()) std::this_thread::yield();  // the others queue behind it
  }
  ~Leader() {
    open = true;
    if (thread.joinable()) thread.join();
  }
};

// A unit run for a thread that holds OwedCommits returns once it ran: the
// commit is owed, Then hands it on (called when the group commits), and the
// thread's next statement waits for it, so it reads its own rows.
TEST_F(GroupedWrites, OwedCommitsAreHandedOnOrWaitedFor) {
  ASSERT_TRUE(c->Exec("PRAGMA foreign_keys=ON; CREATE TABLE p (id TEXT PRIMARY KEY);"
                      "CREATE TABLE ch (id TEXT PRIMARY KEY, pid TEXT REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
  {
    OwedCommits owed;
    Leader leader(*c, [&] { return Insert(*c, "p", "b"); }, 1);
    ASSERT_TRUE(c->RunGrouped([&] { return Insert(*c, "p", "a"); }));
    EXPECT_TRUE(owed.owed());
    std::atomic<int> called{0};
    Status handed = platform::Errorf("not yet");
    owed.Then([&](Status st) {
      handed = std::move(st);
      called.fetch_add(1);
    });
    EXPECT_FALSE(owed.owed());
    EXPECT_EQ(called.load(), 0);  // the group is not committed yet
    leader.open = true;
    leader.thread.join();
    EXPECT_TRUE(leader.result) << leader.result.error().message();
    EXPECT_EQ(called.load(), 1);
    EXPECT_TRUE(handed) << handed.error().message();
  }
  {
    OwedCommits owed;
    Leader leader(*c, [&] { return Insert(*c, "p", "d"); }, 1);
    ASSERT_TRUE(c->RunGrouped([&] { return Insert(*c, "p", "c"); }));
    leader.open = true;
    // The next statement waits for the commit: the thread reads its row
    // (on a read connection, which sees only what is committed).
    auto row = c->QueryRow("SELECT count(*) FROM p WHERE id IN ('c', 'd')");
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->values[0].as_int(), 2);
  }
  {
    // A commit that fails reaches the owed unit through Then.
    OwedCommits owed;
    Leader leader(*c, [&]() -> Status {
      auto r = c->Exec("INSERT INTO ch (id, pid) VALUES ('x', 'missing')");
      if (!r) return std::unexpected(r.error());
      return platform::Ok();
    }, 1);
    ASSERT_TRUE(c->RunGrouped([&] { return Insert(*c, "p", "e"); }));
    Status handed;
    owed.Then([&](Status st) { handed = std::move(st); });
    leader.open = true;
    leader.thread.join();
    ASSERT_FALSE(handed);
    EXPECT_TRUE(handed.error().message().starts_with("提交事务失败")) << handed.error().message();
    ASSERT_FALSE(leader.result);
  }
  EXPECT_EQ(Ids(path, "p"), (std::set<std::string>{"a", "b", "c", "d"}));
}

// In WAL mode a group's commit is synced after the writer is handed on: a
// member hears of the commit only once a sync that covers it is done. The
// next group runs and commits while that sync takes its time, and syncs at
// once through a descriptor of its own rather than after it; begun after
// both commits, that sync covers the first group too, whose members hear of
// it then.
TEST_F(GroupedWrites, MembersHearOfTheCommitAfterASyncThatCoversItWhileTheNextGroupRuns) {
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  std::atomic<bool> syncing{false}, open{false}, first{true};
  platform::test_hooks::Hook held("database.group_syncs", [&] {
    if (!first.exchange(false)) return;  // only the first group's sync waits
    syncing = true;
    while (!open.load()) std::this_thread::yield();
  });
  OwedCommits owed;
  std::atomic<int> called{0};
  Status handed = platform::Errorf("not yet");
  {
    Leader leader(*c, [&] { return Insert(*c, "t", "a"); }, 1);
    leader.open = true;  // the commit itself goes ahead
    ASSERT_TRUE(c->RunGrouped([&] { return Insert(*c, "t", "b"); }));
    owed.Then([&](Status st) {
      handed = std::move(st);
      called.fetch_add(1);
    });
    while (!syncing.load()) std::this_thread::yield();
    EXPECT_EQ(called.load(), 0);  // committed, not on disk yet
    // The first group's sync is held: another group runs, commits and
    // syncs meanwhile.
    Status next;
    std::thread other([&] { next = c->RunGrouped([&] { return Insert(*c, "t", "c"); }); });
    other.join();  // its members hear after its own sync
    EXPECT_TRUE(next) << next.error().message();
    while (called.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(handed) << handed.error().message();
    EXPECT_TRUE(syncing.load() && !open.load());  // told while its own sync is still held
    open = true;
    leader.thread.join();
    EXPECT_TRUE(leader.result) << leader.result.error().message();
  }
  EXPECT_EQ(called.load(), 1);
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"a", "b", "c"}));
}

// A unit whose owner's bound passes before the writer's holder takes it
// withdraws, having written nothing, and the holder's group commits without
// it: nothing is run for an owner that has gone, nothing is left open.
TEST_F(GroupedWrites, AUnitWhoseBoundPassesInTheQueueWithdraws) {
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  std::atomic<bool> withdrew{false};
  platform::test_hooks::Hook hook("database.grouped_unit_withdraws", [&] { withdrew = true; });
  Status waiter;
  std::atomic<bool> ranWaiter{false};
  Status a;
  {
    OwedCommits owed;
    a = c->RunGrouped([&]() -> Status {
      TRY(Insert(*c, "t", "a1"));
      std::thread([&] {
        const WaitDeadline bound(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        waiter = c->RunGrouped([&] {
          ranWaiter = true;
          return Insert(*c, "t", "w1");
        });
      }).join();  // its bound passes while this unit holds the writer
      return platform::Ok();
    });
    EXPECT_TRUE(AwaitOwedCommits());
  }
  EXPECT_TRUE(a) << a.error().message();
  EXPECT_TRUE(withdrew.load());
  EXPECT_FALSE(ranWaiter.load());
  ASSERT_FALSE(waiter);
  EXPECT_EQ(waiter.error().message(), fmt::format("开启事务失败：{}", kBusyText));
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"a1"}));
  EXPECT_EQ(c->GroupedWaiting(), 0);
}

// The owed members of a group are called back once the writer is let go
// (a callback may use the connection), each on its own: one that throws
// does not keep the next from running, nor fail the unit whose commit ran
// them.
TEST_F(GroupedWrites, OwedCallbacksRunAfterTheWriterIsLetGoEachGuarded) {
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));

  std::atomic<int> registered{0};
  std::atomic<int> calls{0};
  Result<ExecResult> fromCallback = platform::Errorf("not called");
  Status a, d;
  {
    Leader leader(*c, [&] { return Insert(*c, "t", "b1"); }, 2);
    std::thread ta([&] {
      OwedCommits owed;
      a = c->RunGrouped([&] { return Insert(*c, "t", "a1"); });
      owed.Then([&](Status) {
        calls.fetch_add(1);
        throw std::runtime_error("callback broke");
      });
      registered.fetch_add(1);
    });
    WaitForWaiting(*c, 1);
    std::thread td([&] {
      OwedCommits owed;
      d = c->RunGrouped([&] { return Insert(*c, "t", "d1"); });
      owed.Then([&](Status st) {
        EXPECT_TRUE(st) << st.error().message();
        calls.fetch_add(1);
        const WaitDeadline bound(std::chrono::steady_clock::now() + std::chrono::seconds(2));
        fromCallback = c->Exec("INSERT INTO t (id) VALUES ('callback')");
      });
      registered.fetch_add(1);
    });
    while (registered.load() < 2) std::this_thread::yield();
    leader.open = true;
    leader.thread.join();
    ta.join();
    td.join();
    EXPECT_TRUE(leader.result) << leader.result.error().message();
  }
  EXPECT_TRUE(a) << a.error().message();
  EXPECT_TRUE(d) << d.error().message();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(fromCallback) << fromCallback.error().message();
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"a1", "d1", "b1", "callback"}));
}

// Another process holds the file's write lock: the grouped units, a
// transaction and a plain statement each wait within their bound, then fail
// alike, writing nothing; once the lock is let go they go through.
TEST_F(GroupedWrites, UnderAnotherProcessLockEveryWriterFailsAlikeWithinItsBound) {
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
TEST_F(GroupedWrites, AWaitForAnotherThreadsTransactionEndsAtItsBound) {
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

// A unit's owner held between its look at the queue and its sleep (as a
// pre-emption would) while the leader before it hands the queue on: the
// owner still takes its turn at once, rather than sleeping until its bound
// while nobody leads. Its unit queues behind a full group, so that it is
// the next to lead.
TEST_F(GroupedWrites, AHandOnWhileTheNextOwnerGoesToSleepIsNotLost) {
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  std::atomic<std::thread::id> nextOwner{};
  std::atomic<bool> leaderDone{false}, held{false}, committed{false};
  // The next owner, on its way to sleep while the group before it runs,
  // is held there until that group's leader has handed on and returned.
  platform::test_hooks::Hook sleeps("database.grouped_unit_sleeps", [&] {
    if (std::this_thread::get_id() != nextOwner.load() || held.exchange(true)) return;
    while (!leaderDone.load()) std::this_thread::yield();
  });
  platform::test_hooks::Hook commits("database.group_commits", [&] {
    if (committed.exchange(true)) return;
    while (!held.load()) std::this_thread::yield();
  });
  std::vector<std::thread> fillers;
  std::thread next;
  Status a, b;
  std::vector<Status> filled(kMaxGroupUnits - 1);
  a = c->RunGrouped([&]() -> Status {
    for (size_t i = 0; i < filled.size(); ++i)
      fillers.emplace_back([&, i] { filled[i] = c->RunGrouped([&] { return Insert(*c, "t", fmt::format("f{}", i)); }); });
    WaitForWaiting(*c, static_cast<int>(filled.size()));
    next = std::thread([&] {
      nextOwner = std::this_thread::get_id();
      b = c->RunGrouped([&] { return Insert(*c, "t", "b"); });
    });
    WaitForWaiting(*c, static_cast<int>(filled.size()) + 1);
    return Insert(*c, "t", "a");
  });
  leaderDone = true;
  next.join();
  for (auto& t : fillers) t.join();
  EXPECT_TRUE(a) << a.error().message();
  EXPECT_TRUE(b) << b.error().message();
  for (const Status& st : filled) EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(Ids(path, "t").size(), filled.size() + 2);
}

// Something that throws outside a unit's own work (here at the commit)
// leaves no group open: the transaction is rolled back, every member fails
// and none waits on, and the writer serves the next unit and statement.
TEST_F(GroupedWrites, AThrowOutsideTheUnitsRollsTheGroupBackAndFailsEveryMember) {
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  std::atomic<bool> thrown{false};
  platform::test_hooks::Hook commits("database.group_commits", [&] {
    if (!thrown.exchange(true)) throw std::runtime_error("no memory for the group");
  });
  Status a, b, d;
  std::vector<std::thread> others;
  a = c->RunGrouped([&]() -> Status {
    TRY(Insert(*c, "t", "a"));
    others.emplace_back([&] { b = c->RunGrouped([&] { return Insert(*c, "t", "b"); }); });
    others.emplace_back([&] {
      OwedCommits owed;
      d = c->RunGrouped([&] { return Insert(*c, "t", "d"); });
      if (d) d = AwaitOwedCommits();
    });
    WaitForWaiting(*c, 2);
    return platform::Ok();
  });
  for (auto& t : others) t.join();
  for (const Status* st : {&a, &b, &d}) {
    ASSERT_FALSE(*st);
    EXPECT_EQ(st->error().message(), "写入中止：no memory for the group");
  }
  EXPECT_FALSE(c->IsInTransaction());
  EXPECT_TRUE(Ids(path, "t").empty());
  ASSERT_TRUE(c->Exec("INSERT INTO t (id) VALUES ('plain')"));
  ASSERT_TRUE(c->RunGrouped([&] { return Insert(*c, "t", "e"); }));
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"plain", "e"}));
}

// A failed unit whose writes cannot be rolled back to its savepoint breaks
// its group: nothing of it is committed with the others, and they are told
// they failed rather than that they were written with it.
TEST_F(GroupedWrites, AUnitThatCannotBeUndoneBreaksItsGroup) {
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  std::atomic<bool> failed{false};
  platform::test_hooks::Hook undo("database.unit_rolls_back", [&] {
    if (!failed.exchange(true)) platform::test_hooks::FailHere();
  });
  Status a, b;
  std::thread other;
  a = c->RunGrouped([&]() -> Status {
    TRY(Insert(*c, "t", "a"));
    other = std::thread([&] {
      b = c->RunGrouped([&]() -> Status {
        TRY(Insert(*c, "t", "b-partial"));
        return platform::Errorf("the unit fails after a write");
      });
    });
    WaitForWaiting(*c, 1);
    return platform::Ok();
  });
  other.join();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "the unit fails after a write");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().message().starts_with("撤销失败写入失败")) << a.error().message();
  EXPECT_TRUE(Ids(path, "t").empty());
  // The next group commits as usual.
  ASSERT_TRUE(c->RunGrouped([&] { return Insert(*c, "t", "c"); }));
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"c"}));
}

// When restoring synchronous=FULL after a group fails, the next use of the
// writer restores it before it writes: a plain commit never runs at NORMAL.
TEST_F(GroupedWrites, AFailedRestoreOfFullSyncIsMadeUpBeforeTheNextWrite) {
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  {
    platform::test_hooks::Hook restore("database.full_sync_restores", [] { platform::test_hooks::FailHere(); });
    ASSERT_TRUE(c->RunGrouped([&] { return Insert(*c, "t", "a"); }));
  }
  ASSERT_TRUE(c->Begin());
  auto mode = c->QueryRow("PRAGMA synchronous");  // the writing handle's, inside the transaction
  ASSERT_TRUE(mode) << mode.error().message();
  EXPECT_EQ(mode->values[0].as_int(), 2);  // FULL
  ASSERT_TRUE(Insert(*c, "t", "b"));
  ASSERT_TRUE(c->Commit());
}

// The WAL is synced through a descriptor opened with the connection: a
// descriptor table that is full later (an open that would fail) fails no
// sync.
TEST_F(GroupedWrites, TheWalIsSyncedThroughADescriptorKeptOpen) {
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  std::atomic<int> opens{0};
  platform::test_hooks::Hook full("database.wal_opens", [&] {
    opens.fetch_add(1);
    platform::test_hooks::FailHere();
  });
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(c->RunGrouped([&] { return Insert(*c, "t", id); }));
  EXPECT_EQ(opens.load(), 0);
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"a", "b", "c"}));
}

// A sync of the WAL that fails (or an open of it that fails) leaves what
// reached the disk unknown: the group's members are told so, never that
// nothing was written, and no later write goes through, whatever later
// syncs would say; reads go on. The process hears of it once.
TEST(GroupedWritesStop, AFailedSyncOrOpenOfTheWalStopsEveryLaterWrite) {
  struct Case {
    const char* name;
    const char* point;
    bool atConnect;  // the WAL could not be opened with the connection either
  };
  for (const Case& k : {Case{"sync", "database.wal_syncs", false}, Case{"open", "database.wal_opens", true}}) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const std::string path = dir.File("s.db");
    {
      auto first = Open(path);  // the file and its table, in WAL mode
      ASSERT_TRUE(first->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
    }
    std::atomic<int> told{0};
    std::string why;
    SetWritesStoppedHandler([&](const platform::Error& e) {
      why = e.message();
      told.fetch_add(1);
    });
    std::atomic<bool> failing{false};
    platform::test_hooks::Hook fault(k.point, [&] {
      if (failing.load()) platform::test_hooks::FailHere();
    });
    failing = k.atConnect;
    auto c = Open(path);
    const Status first = c->RunGrouped([&]() -> Status {
      failing = true;  // the first group's sync (or open) fails
      return Insert(*c, "t", "a");
    });
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().message().starts_with(kOutcomeUnknownText)) << first.error().message();
    failing = false;  // later syncs would succeed: they are not trusted
    EXPECT_EQ(told.load(), 1);
    EXPECT_NE(why.find("WAL"), std::string::npos) << why;

    const auto stopped = [](const auto& r) { return !r && r.error().message().find(kWritesStoppedText) != std::string::npos; };
    EXPECT_TRUE(stopped(c->RunGrouped([&] { return Insert(*c, "t", "b"); })));
    EXPECT_TRUE(stopped(c->Begin()));
    EXPECT_TRUE(stopped(c->Exec("INSERT INTO t (id) VALUES ('c')")));
    EXPECT_FALSE(c->IsInTransaction());
    auto read = c->QueryRow("SELECT count(*) FROM t");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(told.load(), 1);
    SetWritesStoppedHandler(nullptr);
  }
}

}  // namespace
}  // namespace zedu::database
