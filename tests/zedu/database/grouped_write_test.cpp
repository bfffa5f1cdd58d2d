// Grouped writes: the writer thread runs the units of several threads in one
// transaction and one commit; each stays all-or-nothing and learns the
// commit's result once it is on disk.
//
//   Group       - a failing unit leaves exactly the others' rows; a failed
//                 commit fails every member; a unit that comes while a group
//                 runs joins it; a unit that throws is undone alone and the
//                 exception reaches its own thread
//   Turns       - another thread's transaction or statement never runs
//                 inside a group, and gets its turn between two groups however
//                 many units keep coming
//   Owed        - a thread that holds OwedCommits goes on once its unit ran:
//                 the commit is owed, handed on, or waited for by its next
//                 statement; the callbacks run on the sync's thread
//   Sync        - members hear of a commit after its WAL sync; while a sync
//                 runs, the next group stays open for the units that come;
//                 a plain commit returns after its sync
//   Bounds      - a unit not taken within its bound withdraws; under another
//                 process's lock every writer fails alike within its bound
//   Broken      - a throw outside the units, or a unit that cannot be
//                 undone, rolls the whole group back and fails it
//   Durability  - the WAL's descriptor is kept; one that does not open (or
//                 whose folder does not) is logged and opened again later,
//                 within a bound past which it is a failed sync; the folder
//                 is synced, and a failure there is a failed sync; a failed
//                 sync stops every later write, its members told the outcome
//                 is unknown; a failed checkpoint is logged
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/test_hooks.h"
#include "support/wait.h"
#include "zedu/database/connection.h"
#include "test_support.h"

namespace zedu::database {
namespace {

using platform::Value;
using test_support::WaitUntil;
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

// Waits until `n` grouped units wait to be taken.
void WaitForWaiting(const Connection& c, int n) {
  ASSERT_TRUE(WaitUntil([&] { return c.GroupedWaiting() >= n; }));
}

// Holds every thread that reaches `point` (with `once`, only the first)
// until it opens. Its state outlives the test's frame: a thread let go may
// still be leaving the point.
class Gate {
 public:
  explicit Gate(std::string point, bool once = false)
      : state_(std::make_shared<State>()), hook_(std::move(point), [s = state_, once] {
          if (once && s->taken.exchange(true)) return;
          s->reached.fetch_add(1);
          while (!s->open.load()) std::this_thread::yield();
        }) {}
  ~Gate() { Open(); }
  void Open() { state_->open = true; }
  bool IsOpen() const { return state_->open.load(); }
  // How many threads reached it so far.
  int reached() const { return state_->reached.load(); }

 private:
  struct State {
    std::atomic<bool> open{false}, taken{false};
    std::atomic<int> reached{0};
  };
  std::shared_ptr<State> state_;
  platform::test_hooks::Hook hook_;
};

// Runs each of `owners` on a thread of its own, in that order, each making
// one grouped unit; the units form one group. Their results.
std::vector<Status> OwnersInOneGroup(Connection& c, const std::vector<std::function<Status()>>& owners) {
  std::vector<Status> results(owners.size());
  std::vector<std::thread> threads;
  {
    // The writer is held before it begins the group, so that every unit
    // queues before it takes them.
    const Gate held("database.group_begins");
    for (size_t i = 0; i < owners.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = owners[i](); });
      WaitForWaiting(c, static_cast<int>(i) + 1);
    }
  }
  for (auto& t : threads) t.join();
  return results;
}

// Each of `works` as a grouped unit, all in one group; their results.
std::vector<Status> RunAsOneGroup(Connection& c, const std::vector<std::function<Status()>>& works) {
  std::vector<std::function<Status()>> owners;
  for (const auto& work : works) owners.push_back([&c, &work] { return c.RunGrouped(work); });
  return OwnersInOneGroup(c, owners);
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
  const auto results = RunAsOneGroup(*c, {
      [&]() -> Status {
        TRY(Insert(*c, "t", "a1"));
        return Insert(*c, "t", "a2");
      },
      [&]() -> Status {
        TRY(Insert(*c, "t", "b1"));
        return Insert(*c, "t", "taken");  // the key exists: the unit fails
      },
      [&]() -> Status {
        // Begin joins the group, Commit leaves it to the group, Rollback
        // undoes only this unit's rows so far.
        TRY(Insert(*c, "t", "d0"));
        TRY(c->Rollback());
        TRY(c->Begin());
        TRY(Insert(*c, "t", "d1"));
        auto own = c->QueryRow("SELECT count(*) FROM t WHERE id IN ('a1', 'd1')");  // the group's rows
        if (!own || own->values[0].as_int() != 2) return platform::Errorf("the unit does not see the group's rows");
        return c->Commit();
      },
      [&] { return Insert(*c, "t", "e1"); },
  });
  EXPECT_TRUE(results[0]) << results[0].error().message();
  ASSERT_FALSE(results[1]);
  EXPECT_NE(results[1].error().message().find("UNIQUE constraint failed"), std::string::npos)
      << results[1].error().message();
  EXPECT_TRUE(results[2]) << results[2].error().message();
  EXPECT_TRUE(results[3]) << results[3].error().message();
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"taken", "a1", "a2", "d1", "e1"}));
}

TEST_F(GroupedWrites, FailedCommitFailsEveryMemberAndNothingStays) {
  // A deferred foreign key is checked by COMMIT alone: the member that
  // breaks it passes its own statements, and the group's commit fails.
  ASSERT_TRUE(c->Exec("PRAGMA foreign_keys=ON; CREATE TABLE p (id TEXT PRIMARY KEY);"
                      "CREATE TABLE ch (id TEXT PRIMARY KEY, pid TEXT REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
  const auto results = RunAsOneGroup(*c, {
      [&] { return Insert(*c, "p", "p1"); },
      [&]() -> Status {
        auto r = c->Exec("INSERT INTO ch (id, pid) VALUES ('x', 'missing')");
        if (!r) return std::unexpected(r.error());
        return platform::Ok();
      },
      [&] { return Insert(*c, "p", "p2"); },
  });
  for (const Status& st : results) {
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("提交事务失败"), std::string::npos) << st.error().message();
  }
  EXPECT_TRUE(Ids(path, "p").empty());
  EXPECT_TRUE(Ids(path, "ch").empty());
  EXPECT_FALSE(c->IsInTransaction());

  // The next unit opens a new group and commits on its own.
  ASSERT_TRUE(c->RunGrouped([&] { return Insert(*c, "p", "p3"); }));
  EXPECT_EQ(Ids(path, "p"), (std::set<std::string>{"p3"}));
}

// A unit that comes while a group runs joins it, one commit for all, until
// none is left: the group grows with the load, not with how many owners
// there are. Here the late unit breaks a deferred key, and the commit that
// fails is the early one's too.
TEST_F(GroupedWrites, AUnitThatComesWhileAGroupRunsJoinsIt) {
  ASSERT_TRUE(c->Exec("PRAGMA foreign_keys=ON; CREATE TABLE p (id TEXT PRIMARY KEY);"
                      "CREATE TABLE ch (id TEXT PRIMARY KEY, pid TEXT REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
  Status late;
  std::thread owner;
  const Status early = c->RunGrouped([&]() -> Status {
    TRY(Insert(*c, "p", "p1"));
    owner = std::thread([&] {
      late = c->RunGrouped([&]() -> Status {
        auto r = c->Exec("INSERT INTO ch (id, pid) VALUES ('x', 'missing')");
        if (!r) return std::unexpected(r.error());
        return platform::Ok();
      });
    });
    WaitForWaiting(*c, 1);
    return platform::Ok();
  });
  owner.join();
  for (const Status* st : {&early, static_cast<const Status*>(&late)}) {
    ASSERT_FALSE(*st);
    EXPECT_TRUE(st->error().message().starts_with("提交事务失败")) << st->error().message();
  }
  EXPECT_TRUE(Ids(path, "p").empty());
}

TEST_F(GroupedWrites, UnitThatThrowsIsUndoneAloneAndItsGroupCommits) {
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  // The unit throws on the writer; its owner catches it on its own thread.
  std::atomic<bool> caught{false};
  const auto results = OwnersInOneGroup(*c, {
      [&] { return c->RunGrouped([&] { return Insert(*c, "t", "a1"); }); },
      [&]() -> Status {
        try {
          return c->RunGrouped([&]() -> Status {
            (void)Insert(*c, "t", "b1");
            throw std::runtime_error("unit broke off");
          });
        } catch (const std::runtime_error& e) {
          caught = std::string(e.what()) == "unit broke off";
          return platform::Errorf("caught");
        }
      },
      [&] { return c->RunGrouped([&] { return Insert(*c, "t", "d1"); }); },
  });
  EXPECT_TRUE(caught.load());
  EXPECT_TRUE(results[0]) << results[0].error().message();
  EXPECT_TRUE(results[2]) << results[2].error().message();
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"a1", "d1"}));
  // The writer is free for everyone after.
  EXPECT_FALSE(c->IsInTransaction());
  ASSERT_TRUE(c->Exec("INSERT INTO t (id) VALUES ('plain')"));
  ASSERT_TRUE(c->RunGrouped([&] { return Insert(*c, "t", "e1"); }));
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"a1", "d1", "plain", "e1"}));
}

// Another thread's transaction that rolls back, and its failing plain
// statement, come while a group is open: whichever order they get the
// writer in, the group's rows stay and theirs do not.
TEST_F(GroupedWrites, PlainTransactionsAndStatementsNeverRunInsideAGroup) {
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  for (int round = 0; round < 10; ++round) {
    const std::string n = std::to_string(round);
    Status begun, rolledBack, b;
    Status plainFailed;
    std::vector<std::thread> others;
    const Status a = c->RunGrouped([&]() -> Status {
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
  for (int round = 0; round < 10; ++round) {
    want.insert("a" + std::to_string(round));
    want.insert("b" + std::to_string(round));
  }
  EXPECT_EQ(Ids(path, "t"), want);
}

// The writer lets the statement lock go after each group and asks for it
// again at once: a transaction that waits for it meanwhile gets it first,
// however many units keep coming.
TEST_F(GroupedWrites, ATransactionGetsItsTurnBetweenGroupsUnderAStreamOfUnits) {
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  std::atomic<bool> stop{false};
  std::atomic<int> saved{0};
  std::vector<std::thread> savers;
  for (int s = 0; s < 4; ++s) {
    savers.emplace_back([&, s] {
      for (int i = 0; !stop.load(); ++i) {
        if (c->RunGrouped([&] { return Insert(*c, "t", fmt::format("s{}-{}", s, i)); })) saved.fetch_add(1);
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return saved.load() >= 20; }));
  Status begun, committed;
  {
    const WaitDeadline bound(std::chrono::steady_clock::now() + kWriterWait);
    begun = c->Begin();
    if (begun) {
      (void)Insert(*c, "t", "tx");
      committed = c->Commit();
    }
  }
  stop = true;
  for (auto& t : savers) t.join();
  EXPECT_TRUE(begun) << begun.error().message();
  EXPECT_TRUE(committed) << committed.error().message();
  EXPECT_EQ(Ids(path, "t").count("tx"), 1u);
}

// A thread's next statement waits for the commit it is owed, and Then hands
// the owed commit on: called once the group is on disk, with its failure if
// its commit failed.
TEST_F(GroupedWrites, OwedCommitsAreHandedOnOrWaitedFor) {
  ASSERT_TRUE(c->Exec("PRAGMA foreign_keys=ON; CREATE TABLE p (id TEXT PRIMARY KEY);"
                      "CREATE TABLE ch (id TEXT PRIMARY KEY, pid TEXT REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
  {
    // The unit has run and is committed, its sync held: the thread goes on,
    // and Then is called once the sync is done.
    Gate sync("database.group_syncs");
    OwedCommits owed;
    ASSERT_TRUE(c->RunGrouped([&] { return Insert(*c, "p", "a"); }));
    EXPECT_TRUE(owed.owed());
    std::atomic<int> called{0};
    Status handed = platform::Errorf("not yet");
    owed.Then([&](Status st) {
      handed = std::move(st);
      called.fetch_add(1);
    });
    EXPECT_FALSE(owed.owed());
    ASSERT_TRUE(WaitUntil([&] { return sync.reached() > 0; }));
    EXPECT_EQ(called.load(), 0);  // committed, not on disk yet
    sync.Open();
    ASSERT_TRUE(WaitUntil([&] { return called.load() == 1; }));
    EXPECT_TRUE(handed) << handed.error().message();
  }
  {
    // The next statement waits for the commit: the thread reads its row
    // (on a read connection, which sees only what is committed).
    OwedCommits owed;
    ASSERT_TRUE(c->RunGrouped([&] { return Insert(*c, "p", "c"); }));
    auto row = c->QueryRow("SELECT count(*) FROM p WHERE id = 'c'");
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->values[0].as_int(), 1);
  }
  {
    // A commit that fails reaches the owed unit through Then: its own unit
    // ran, and RunGrouped said so.
    Status handed = platform::Ok();
    std::atomic<bool> called{false};
    const auto results = OwnersInOneGroup(*c, {
        [&] {
          return c->RunGrouped([&]() -> Status {
            auto r = c->Exec("INSERT INTO ch (id, pid) VALUES ('x', 'missing')");
            if (!r) return std::unexpected(r.error());
            return platform::Ok();
          });
        },
        [&]() -> Status {
          OwedCommits owed;
          TRY(c->RunGrouped([&] { return Insert(*c, "p", "e"); }));
          owed.Then([&](Status st) {
            handed = std::move(st);
            called = true;
          });
          return platform::Ok();
        },
    });
    ASSERT_FALSE(results[0]);
    EXPECT_TRUE(results[1]) << results[1].error().message();
    ASSERT_TRUE(WaitUntil([&] { return called.load(); }));
    ASSERT_FALSE(handed);
    EXPECT_TRUE(handed.error().message().starts_with("提交事务失败")) << handed.error().message();
  }
  EXPECT_EQ(Ids(path, "p"), (std::set<std::string>{"a", "c"}));
}

// In WAL mode a group's commit is synced after the writer has gone on: a
// member hears of the commit only once a sync that covers it is done. While
// a sync runs, a commit would wait for the next one anyway: the next group
// stays open, and the units that come meanwhile join it (one commit for
// them all) until the sync ends, or until another thread wants the writer.
TEST_F(GroupedWrites, WhileASyncRunsTheNextGroupStaysOpenForTheUnitsThatCome) {
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  std::atomic<int> commits{0};
  platform::test_hooks::Hook counted("database.group_commits", [&] { commits.fetch_add(1); });
  Gate firstSync("database.group_syncs", true);  // only the first sync waits
  std::vector<Status> results(3);
  std::vector<std::thread> owners;
  owners.emplace_back([&] { results[0] = c->RunGrouped([&] { return Insert(*c, "t", "a"); }); });
  ASSERT_TRUE(WaitUntil([&] { return firstSync.reached() > 0; }));
  EXPECT_EQ(commits.load(), 1);
  // The first group's sync is held: b runs, and c, which comes after,
  // joins its group; neither is committed yet.
  std::atomic<int> ran{0};
  for (const char* id : {"b", "c"}) {
    const size_t i = owners.size();
    owners.emplace_back([&, i, id] {
      results[i] = c->RunGrouped([&, id]() -> Status {
        ran.fetch_add(1);
        return Insert(*c, "t", id);
      });
    });
    ASSERT_TRUE(WaitUntil([&] { return ran.load() == static_cast<int>(i); }));
  }
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"a"}));
  EXPECT_EQ(commits.load(), 1);
  firstSync.Open();
  for (auto& t : owners) t.join();
  for (const Status& st : results) EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(commits.load(), 2);
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"a", "b", "c"}));

  // Another thread that wants the writer ends the wait at once: the group
  // commits while the sync is still held, and the transaction goes on.
  Gate heldSync("database.group_syncs", true);
  std::thread d([&] { results[0] = c->RunGrouped([&] { return Insert(*c, "t", "d"); }); });
  ASSERT_TRUE(WaitUntil([&] { return heldSync.reached() > 0; }));
  std::atomic<bool> eRan{false};
  std::thread e([&] {
    results[1] = c->RunGrouped([&] {
      eRan = true;
      return Insert(*c, "t", "e");
    });
  });
  ASSERT_TRUE(WaitUntil([&] { return eRan.load(); }));
  EXPECT_EQ(commits.load(), 3);
  Status begun = c->Begin();
  ASSERT_TRUE(begun) << begun.error().message();
  EXPECT_EQ(commits.load(), 4);  // e's group, committed so that Begin got the writer
  ASSERT_TRUE(c->Rollback());
  heldSync.Open();
  d.join();
  e.join();
  EXPECT_TRUE(results[0]) << results[0].error().message();
  EXPECT_TRUE(results[1]) << results[1].error().message();
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"a", "b", "c", "d", "e"}));
}

// A statement or transaction outside the groups commits without waiting for
// the disk too (synchronous is NORMAL once and for all), and returns once
// the WAL's sync covers it.
TEST_F(GroupedWrites, APlainCommitReturnsOnceItsSyncIsDone) {
  auto mode = c->QueryRow("PRAGMA synchronous");
  ASSERT_TRUE(mode) << mode.error().message();
  EXPECT_EQ(mode->values[0].as_int(), 1);  // NORMAL
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  Gate syncs("database.group_syncs");
  std::atomic<int> returned{0};
  Status plain, tx;
  std::thread tp([&] {
    plain = Insert(*c, "t", "plain");
    returned.fetch_add(1);
  });
  ASSERT_TRUE(WaitUntil([&] { return syncs.reached() > 0; }));
  EXPECT_EQ(returned.load(), 0);
  std::thread tt([&] {
    tx = c->Begin();
    if (tx) tx = Insert(*c, "t", "tx");
    if (tx) tx = c->Commit();
    returned.fetch_add(1);
  });
  // Committed (another connection sees it) but not returned: its sync waits
  // for the one held.
  ASSERT_TRUE(WaitUntil([&] { return Ids(path, "t").size() == 2; }));
  EXPECT_EQ(returned.load(), 0);
  syncs.Open();
  tp.join();
  tt.join();
  EXPECT_TRUE(plain) << plain.error().message();
  EXPECT_TRUE(tx) << tx.error().message();
}

// A unit whose owner's bound passes before the writer takes it withdraws,
// having written nothing: nothing is run for an owner that has gone.
TEST_F(GroupedWrites, AUnitWhoseBoundPassesInTheQueueWithdraws) {
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  std::atomic<bool> withdrew{false};
  platform::test_hooks::Hook hook("database.grouped_unit_withdraws", [&] { withdrew = true; });
  Status waiter;
  std::atomic<bool> ranWaiter{false};
  const Status a = c->RunGrouped([&]() -> Status {
    TRY(Insert(*c, "t", "a1"));
    std::thread([&] {
      const WaitDeadline bound(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
      waiter = c->RunGrouped([&] {
        ranWaiter = true;
        return Insert(*c, "t", "w1");
      });
    }).join();  // its bound passes while this unit keeps the writer
    return platform::Ok();
  });
  EXPECT_TRUE(a) << a.error().message();
  EXPECT_TRUE(withdrew.load());
  EXPECT_FALSE(ranWaiter.load());
  ASSERT_FALSE(waiter);
  EXPECT_EQ(waiter.error().message(), fmt::format("开启事务失败：{}", kBusyText));
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"a1"}));
  EXPECT_EQ(c->GroupedWaiting(), 0);
}

// The owed members of a group are called back on the sync's thread (a
// callback may use the connection), each on its own: one that throws does
// not keep the next from running, nor fail the unit whose commit ran them.
TEST_F(GroupedWrites, OwedCallbacksRunOnTheSyncThreadEachGuarded) {
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  std::atomic<int> calls{0};
  std::atomic<bool> wrote{false};
  Result<ExecResult> fromCallback = platform::Errorf("not called");
  const auto owe = [&](const std::string& id, std::function<void(Status)> then) {
    return [&, id, then = std::move(then)]() -> Status {
      OwedCommits owed;
      TRY(c->RunGrouped([&] { return Insert(*c, "t", id); }));
      owed.Then(then);
      return platform::Ok();
    };
  };
  // The sync is held until both owners have handed their commit on.
  Gate sync("database.group_syncs");
  const auto results = OwnersInOneGroup(*c, {
      owe("a1",
          [&](Status) {
            calls.fetch_add(1);
            throw std::runtime_error("callback broke");
          }),
      owe("d1",
          [&](Status st) {
            EXPECT_TRUE(st) << st.error().message();
            calls.fetch_add(1);
            const WaitDeadline bound(std::chrono::steady_clock::now() + std::chrono::seconds(5));
            fromCallback = c->Exec("INSERT INTO t (id) VALUES ('callback')");
            wrote = true;
          }),
  });
  for (const Status& st : results) EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(calls.load(), 0);
  sync.Open();
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 2 && wrote.load(); }));
  EXPECT_TRUE(fromCallback) << fromCallback.error().message();
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"a1", "d1", "callback"}));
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
  EXPECT_EQ(c->GroupedWaiting(), 0);

  ASSERT_EQ(sqlite3_exec(outside, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(outside);
  ASSERT_TRUE(c->RunGrouped([&] { return Insert(*c, "t", "after"); }));
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"after"}));
}

// A wait for the statement lock that another thread's transaction holds
// ends at its bound too; a thread that may not wait is refused at once.
TEST_F(GroupedWrites, AWaitForAnotherThreadsTransactionEndsAtItsBound) {
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  ASSERT_TRUE(c->Begin());
  Status unit, noWait;
  std::thread([&] {
    const WaitDeadline bound(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    unit = c->RunGrouped([&] { return Insert(*c, "t", "late"); });
  }).join();
  std::thread([&] {
    const WaitDeadline bound(WaitDeadline::NoWait{});
    noWait = c->RunGrouped([&] { return Insert(*c, "t", "never"); });
  }).join();
  for (const Status* st : {&unit, &noWait}) {
    ASSERT_FALSE(*st);
    EXPECT_EQ(st->error().message(), fmt::format("开启事务失败：{}", kBusyText));
  }
  ASSERT_TRUE(Insert(*c, "t", "own"));
  ASSERT_TRUE(c->Commit());
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"own"}));
  EXPECT_EQ(c->GroupedWaiting(), 0);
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
  const auto results = RunAsOneGroup(*c, {
      [&] { return Insert(*c, "t", "a"); },
      [&] { return Insert(*c, "t", "b"); },
  });
  Status owedResult;
  std::thread([&] {
    // Its unit runs and is owed, then the group breaks: the owed commit
    // fails.
    OwedCommits owed;
    thrown = false;
    owedResult = c->RunGrouped([&] { return Insert(*c, "t", "d"); });
    if (owedResult) owedResult = AwaitOwedCommits();
  }).join();
  for (const Status* st : {&results[0], &results[1], static_cast<const Status*>(&owedResult)}) {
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
  const auto results = RunAsOneGroup(*c, {
      [&] { return Insert(*c, "t", "a"); },
      [&]() -> Status {
        TRY(Insert(*c, "t", "b-partial"));
        return platform::Errorf("the unit fails after a write");
      },
  });
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().message(), "the unit fails after a write");
  ASSERT_FALSE(results[0]);
  EXPECT_TRUE(results[0].error().message().starts_with("撤销失败写入失败")) << results[0].error().message();
  EXPECT_TRUE(Ids(path, "t").empty());
  // The next group commits as usual.
  ASSERT_TRUE(c->RunGrouped([&] { return Insert(*c, "t", "c"); }));
  EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"c"}));
}

// The WAL is synced through descriptors opened with the connection: a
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

// A descriptor of the WAL (or its folder) that cannot be opened with the
// connection puts nothing on disk in doubt: it is logged and opened again a
// second later, and the writes wait for it and go on. One that still cannot
// be opened when a commit has waited WalSync::kOpenWait for it counts as a
// failed sync: the write's outcome is unknown and writes stop.
TEST(GroupedWritesWal, ADescriptorThatDoesNotOpenIsOpenedAgainWithinItsBound) {
  struct Case {
    const char* name;
    const char* point;  // where the opens fail
    bool forGood;       // ...until the test ends, else only with the connection
  };
  for (const Case& k : {Case{"the WAL, for a while", "database.wal_opens", false},
                        Case{"its folder, for a while", "database.folder_opens", false},
                        Case{"the WAL, for good", "database.wal_opens", true}}) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const std::string path = dir.File("w.db");
    {
      auto first = Open(path);  // the file and its table, in WAL mode
      ASSERT_TRUE(first->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
    }
    std::atomic<int> told{0};
    SetWritesStoppedHandler([&](const platform::Error&) { told.fetch_add(1); });
    platform::LogCapture log;
    std::unique_ptr<Connection> c;
    std::optional<platform::test_hooks::Hook> full;
    full.emplace(k.point, [] { platform::test_hooks::FailHere(); });
    c = Open(path);
    if (!k.forGood) full.reset();
    ASSERT_TRUE(c);
    const std::string text = log.text();
    EXPECT_NE(text.find("打开 WAL 文件"), std::string::npos) << text;
    EXPECT_NE(text.find("Too many open files"), std::string::npos) << text;
    const Status grouped = c->RunGrouped([&] { return Insert(*c, "t", "a"); });
    if (k.forGood) {
      ASSERT_FALSE(grouped);
      EXPECT_NE(grouped.error().message().find(kOutcomeUnknownText), std::string::npos) << grouped.error().message();
      ASSERT_TRUE(WaitUntil([&] { return told.load() == 1; }));
      const Status plain = Insert(*c, "t", "b");
      ASSERT_FALSE(plain);
      EXPECT_NE(plain.error().message().find(kWritesStoppedText), std::string::npos) << plain.error().message();
    } else {
      EXPECT_TRUE(grouped) << grouped.error().message();
      EXPECT_TRUE(Insert(*c, "t", "b"));
      EXPECT_EQ(Ids(path, "t"), (std::set<std::string>{"a", "b"}));
      EXPECT_NE(log.text().find("已打开 WAL 文件"), std::string::npos) << log.text();
      EXPECT_EQ(told.load(), 0);
    }
    full.reset();
    c.reset();
    SetWritesStoppedHandler(nullptr);
  }
}

// The WAL's folder is synced once the file exists, so that its entry is on
// disk before any commit in it is reported done; a failure there is a
// failed sync: the first write's outcome is unknown, and writes stop.
TEST(GroupedWritesWal, AFailedSyncOfTheFolderIsAFailedSync) {
  TempDir dir;
  const std::string path = dir.File("f.db");
  std::atomic<int> told{0};
  SetWritesStoppedHandler([&](const platform::Error&) { told.fetch_add(1); });
  std::unique_ptr<Connection> c;
  {
    platform::test_hooks::Hook fault("database.folder_syncs", [] { platform::test_hooks::FailHere(); });
    c = Open(path);
  }
  ASSERT_TRUE(c);
  const auto first = c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)");
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message().find(kOutcomeUnknownText), std::string::npos) << first.error().message();
  EXPECT_NE(first.error().message().find("所在的文件夹失败"), std::string::npos) << first.error().message();
  ASSERT_TRUE(WaitUntil([&] { return told.load() == 1; }));
  const Status later = c->RunGrouped([&] { return platform::Ok(); });
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().message().find(kWritesStoppedText), std::string::npos) << later.error().message();
  c.reset();
  SetWritesStoppedHandler(nullptr);
}

// A sync of the WAL that fails leaves what reached the disk unknown: those
// waiting for it are told so, never that nothing was written, and no later
// write goes through, whatever later syncs would say; reads go on. The
// process hears of it once.
TEST(GroupedWritesStop, AFailedSyncStopsEveryLaterWrite) {
  struct Case {
    const char* name;
    bool grouped;  // the write whose sync fails: a grouped unit, else a plain statement
  };
  for (const Case& k : {Case{"grouped unit", true}, Case{"plain statement", false}}) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const std::string path = dir.File("s.db");
    std::atomic<int> told{0};
    std::string why;
    SetWritesStoppedHandler([&](const platform::Error& e) {
      why = e.message();
      told.fetch_add(1);
    });
    auto c = Open(path);
    ASSERT_TRUE(c->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
    std::atomic<bool> failing{true};
    Status first;
    {
      platform::test_hooks::Hook fault("database.wal_syncs", [&] {
        if (failing.load()) platform::test_hooks::FailHere();
      });
      first = k.grouped ? c->RunGrouped([&] { return Insert(*c, "t", "a"); }) : Insert(*c, "t", "a");
      failing = false;  // later syncs would succeed: they are not trusted
    }
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().message().find(kOutcomeUnknownText), std::string::npos) << first.error().message();
    // The process hears of it once those waiting know.
    ASSERT_TRUE(WaitUntil([&] { return told.load() > 0; }));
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

// A VFS over the default one whose syncs of main database files fail while
// `g_failDatabaseSyncs` is set; the WAL and everything else pass through.
std::atomic<bool> g_failDatabaseSyncs{false};

struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;  // the default VFS's file, just after this one
  bool database;
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

const sqlite3_io_methods kFaultMethods = {
    3,
    [](sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); },
    [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return Real(f)->pMethods->xRead(Real(f), b, n, o); },
    [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return Real(f)->pMethods->xWrite(Real(f), b, n, o); },
    [](sqlite3_file* f, sqlite3_int64 n) { return Real(f)->pMethods->xTruncate(Real(f), n); },
    [](sqlite3_file* f, int flags) {
      if (reinterpret_cast<FaultFile*>(f)->database && g_failDatabaseSyncs.load()) return SQLITE_IOERR_FSYNC;
      return Real(f)->pMethods->xSync(Real(f), flags);
    },
    [](sqlite3_file* f, sqlite3_int64* n) { return Real(f)->pMethods->xFileSize(Real(f), n); },
    [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); },
    [](sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); },
    [](sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); },
    [](sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); },
    [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); },
    [](sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); },
    [](sqlite3_file* f, int i, int n, int w, void volatile** p) { return Real(f)->pMethods->xShmMap(Real(f), i, n, w, p); },
    [](sqlite3_file* f, int o, int n, int fl) { return Real(f)->pMethods->xShmLock(Real(f), o, n, fl); },
    [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); },
    [](sqlite3_file* f, int d) { return Real(f)->pMethods->xShmUnmap(Real(f), d); },
    [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return Real(f)->pMethods->xFetch(Real(f), o, n, p); },
    [](sqlite3_file* f, sqlite3_int64 o, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), o, p); },
};

// Registers the VFS "failing_syncs" once.
void RegisterFaultVfs() {
  static const bool registered = [] {
    static sqlite3_vfs vfs = *sqlite3_vfs_find(nullptr);
    vfs.pAppData = sqlite3_vfs_find(nullptr);
    vfs.zName = "failing_syncs";
    vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + sqlite3_vfs_find(nullptr)->szOsFile;
    vfs.xOpen = [](sqlite3_vfs* self, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
      auto* real = static_cast<sqlite3_vfs*>(self->pAppData);
      auto* ff = reinterpret_cast<FaultFile*>(f);
      ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
      ff->database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
      const int rc = real->xOpen(real, name, ff->real, flags, out);
      ff->base.pMethods = ff->real->pMethods ? &kFaultMethods : nullptr;
      return rc;
    };
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  ASSERT_TRUE(registered);
}

// A checkpoint whose sync of the database file fails copies the same frames
// again at the next one, so nothing is lost; it is logged, so that a failing
// disk is seen, and the writes go on.
TEST(GroupedWritesWal, ACheckpointThatFailsIsLoggedAndLosesNothing) {
  RegisterFaultVfs();
  TempDir dir;
  const std::string path = dir.File("k.db");
  auto c = Open("file:" + path + "?vfs=failing_syncs");
  ASSERT_TRUE(c && c->ReadsInParallel());
  ASSERT_TRUE(c->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB)"));
  // Rows of about a page each: a commit of more pages than kCheckpointFrames
  // makes the writer checkpoint.
  constexpr int kRows = kCheckpointFrames + kCheckpointFrames / 5;
  const auto fill = [&](int from) {
    return c->RunGrouped([&]() -> Status {
      auto r = c->Exec(
          "WITH RECURSIVE n(i) AS (SELECT ? UNION ALL SELECT i + 1 FROM n WHERE i < ? + ?) "
          "INSERT INTO t SELECT i, randomblob(3000) FROM n",
          {Value(int64_t{from}), Value(int64_t{from}), Value(int64_t{kRows - 1})});
      if (!r) return std::unexpected(r.error());
      return platform::Ok();
    });
  };
  platform::LogCapture log;
  g_failDatabaseSyncs = true;
  ASSERT_TRUE(fill(1));
  g_failDatabaseSyncs = false;
  const std::string text = log.text();
  EXPECT_NE(text.find("自动检查点失败"), std::string::npos) << text;
  EXPECT_NE(text.find("k.db"), std::string::npos) << text;
  ASSERT_TRUE(fill(kRows + 1));  // its checkpoint succeeds
  ASSERT_TRUE(c->Close());
  auto again = Open(path);
  auto count = again->QueryRow("SELECT count(*) FROM t");
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(count->values[0].as_int(), 2 * kRows);
}

}  // namespace
}  // namespace zedu::database
