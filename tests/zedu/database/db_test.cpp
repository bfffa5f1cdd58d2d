// The DB object shared by threads: another thread's statements and
// convergence never run inside a transaction they did not open.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace zedu::database {
namespace {

using platform::Value;
using testing::FileTables;
using testing::OpenDB;
using testing::TempDir;

TEST(DBThreads, ConvergenceOnAnotherThreadWaitsForTheOpenTransaction) {
  TempDir dir;
  auto db = OpenDB(dir.File("data.db"));
  ASSERT_TRUE(db->EnsureTable("t"));
  ASSERT_TRUE(db->EnsureSchema());
  ASSERT_TRUE(db->EnsureTable("u"));  // a change for the other thread to converge

  ASSERT_TRUE(db->Begin());
  ASSERT_TRUE(db->Exec("INSERT INTO t (id) VALUES ('mine')"));
  std::atomic<bool> done{false};
  std::thread other([&] {
    EXPECT_FALSE(db->IsInTransaction());
    auto st = db->EnsureSchema();
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_TRUE(db->Exec("INSERT INTO t (id) VALUES ('theirs')"));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(FileTables(*db), (std::vector<std::string>{"t"}));  // nothing converged inside this transaction
  ASSERT_TRUE(db->Rollback());
  other.join();

  // The other thread's convergence and row stand on their own.
  EXPECT_EQ(FileTables(*db), (std::vector<std::string>{"t", "u"}));
  auto rs = db->Query("SELECT id FROM t");
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->rows, (std::vector<std::vector<Value>>{{Value("theirs")}}));
}

TEST(DBThreads, ConvergingInsideATransactionWhileAnotherThreadConverges) {
  TempDir dir;
  auto db = OpenDB(dir.File("data.db"));
  ASSERT_TRUE(db->EnsureTable("t"));
  ASSERT_TRUE(db->EnsureSchema());
  ASSERT_TRUE(db->EnsureTable("u"));  // a change for both threads to converge

  // A deadlock would hang both threads for good: fail loudly instead.
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!finished) {
      std::fprintf(stderr, "deadlock: a transaction's EnsureSchema and another thread's EnsureSchema wait on each other\n");
      std::_Exit(1);
    }
  });

  // Thread A opens a transaction; thread B starts converging and waits for
  // it; then A converges inside its transaction and commits.
  ASSERT_TRUE(db->Begin());
  ASSERT_TRUE(db->Exec("INSERT INTO t (id) VALUES ('a')"));
  std::atomic<bool> b_done{false};
  std::thread b([&] {
    auto st = db->EnsureSchema();
    EXPECT_TRUE(st) << st.error().message();
    b_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(b_done.load());
  auto st = db->EnsureSchema();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_TRUE(db->IsInTransaction());
  ASSERT_TRUE(db->Commit());
  b.join();
  finished = true;
  watchdog.join();

  EXPECT_EQ(FileTables(*db), (std::vector<std::string>{"t", "u"}));
  EXPECT_EQ(db->AlignedRevision(), db->Revision());
  auto rs = db->Query("SELECT id FROM t");
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->rows, (std::vector<std::vector<Value>>{{Value("a")}}));
}

// Which runs must converge before they run: those that use a table edited
// since the last convergence, or any run once the whole model changed. A
// run of other tables reads the file as it stands while another thread
// rebuilds an edited one.
TEST(DBPendingChanges, OnlyTheEditedTablesWaitForTheirConvergence) {
  TempDir dir;
  auto db = OpenDB(dir.File("data.db"));
  for (const char* t : {"a", "b", "c", "d"}) ASSERT_TRUE(db->EnsureTable(t));
  ASSERT_TRUE(db->EnsureFieldEx("b", FieldInfo{"n", "n", datacontract::FieldType_Int, 0, false, false, ""}));
  EXPECT_TRUE(db->HasPendingChange({}));  // never converged: every run waits
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_FALSE(db->HasPendingChange({"a", "b", "c", "d"}));

  const FieldInfo added{"x", "x", datacontract::FieldType_Int, 0, false, false, ""};
  struct Case {
    const char* edit;
    std::function<Status()> run;
    std::set<std::string> waits;  // of a, b, c, d and the names they take
  };
  const std::vector<Case> cases = {
      {"add a column", [&] { return db->EnsureFieldEx("a", added); }, {"a"}},
      {"change a column", [&] { return db->UpdateField("b", "n", FieldPatch{.NewNotNull = true}); }, {"b"}},
      {"remove a column", [&] { return db->RemoveField("b", "n"); }, {"b"}},
      {"add a foreign key",
       [&]() -> Status {
         TRY(db->EnsureFieldEx("c", FieldInfo{"a_id", "a_id", datacontract::FieldType_ID, 0, false, false, ""}));
         TRY(db->EnsureSchema());
         auto added = db->AddForeignKey("c", ForeignKeyInfo{"", {"a_id"}, "a", {"id"}});
         if (!added) return std::unexpected(added.error());
         return platform::Ok();
       },
       {"c"}},
      // The table that refers to the renamed one changes with it.
      {"rename a table", [&] { return db->RenameTable("a", "a2"); }, {"a", "a2", "c"}},
      {"remove a table", [&] { return db->RemoveTable("d"); }, {"d"}},
      {"add a table", [&] { return db->EnsureTable("e"); }, {"e"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.edit);
    ASSERT_TRUE(k.run());
    for (const char* t : {"a", "a2", "b", "c", "d", "e"})
      EXPECT_EQ(db->HasPendingChange({t}), k.waits.count(t) > 0) << t;
    ASSERT_TRUE(db->EnsureSchema());
    EXPECT_FALSE(db->HasPendingChange({"a", "a2", "b", "c", "d", "e"}));
  }
  // A model loaded whole, or a new connection: every run waits.
  auto state = db->MarshalJSON();
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_TRUE(db->UnmarshalJSON(*state));
  EXPECT_TRUE(db->HasPendingChange({"b"}));
}

TEST(DBThreads, ReadersRunAlongsideEditsAndConvergence) {
  auto db = OpenDB(testing::MemoryDSN());
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      for (const auto& t : db->Tables()) {
        (void)db->GetSchema(t);
        (void)db->LookupField(t, "id");
        (void)db->CanRemoveField(t, "id");
      }
    }
  });
  for (int i = 0; i < 30; ++i) {
    const std::string name = "t" + std::to_string(i % 5);
    ASSERT_TRUE(db->EnsureTable(name));
    ASSERT_TRUE(db->EnsureFieldEx(name, FieldInfo{"c", "c", datacontract::FieldType_Int, 0, false, false, ""}));
    ASSERT_TRUE(db->EnsureSchema());
    if (i % 3 == 2) {
      ASSERT_TRUE(db->RemoveTable(name));
    }
  }
  stop = true;
  reader.join();
  EXPECT_TRUE(db->EnsureSchema());
}


// Grouped saves racing table edits that rebuild their table: every unit that
// was answered with success keeps its row, none that failed left one.
TEST(DBThreads, GroupedSavesSurviveTableEditsThatRebuildTheirTable) {
  TempDir dir;
  auto db = OpenDB(dir.File("data.db"));
  ASSERT_TRUE(db->EnsureTable("orders"));
  ASSERT_TRUE(db->EnsureSchema());
  auto conn = db->GetConnection();
  ASSERT_TRUE(conn && conn->ReadsInParallel());

  constexpr int kSavers = 4, kSaves = 40;
  std::atomic<int> running{kSavers};
  std::vector<std::vector<std::string>> saved(kSavers), refused(kSavers);
  std::vector<std::thread> savers;
  for (int t = 0; t < kSavers; ++t) {
    savers.emplace_back([&, t] {
      for (int i = 0; i < kSaves; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        const Status st = conn->RunGrouped([&]() -> Status {
          auto r = conn->Exec("INSERT INTO orders (id) VALUES (?)", {Value(id)});
          if (!r) return std::unexpected(r.error());
          return platform::Ok();
        });
        (st ? saved : refused)[t].push_back(id);
      }
      running.fetch_sub(1);
    });
  }
  // Adding a NOT NULL column with a default and removing it again rebuild
  // the table while the saves run.
  for (int i = 0; i == 0 || running.load() > 0; ++i) {
    const std::string column = "c" + std::to_string(i % 3);
    ASSERT_TRUE(db->EnsureFieldEx("orders", FieldInfo{column, column, datacontract::FieldType_Int, 0, false, true, "0"}));
    ASSERT_TRUE(db->EnsureSchema());
    ASSERT_TRUE(db->RemoveField("orders", column));
    ASSERT_TRUE(db->EnsureSchema());
  }
  for (auto& t : savers) t.join();

  std::set<std::string> expected;
  for (const auto& ids : saved) expected.insert(ids.begin(), ids.end());
  std::set<std::string> stored;
  auto rs = conn->Query("SELECT id FROM orders");
  ASSERT_TRUE(rs) << rs.error().message();
  for (const auto& row : rs->rows) stored.insert(row[0].as_string());
  EXPECT_EQ(stored, expected);
  auto check = conn->QueryRow("PRAGMA integrity_check");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->values[0].as_string(), "ok");
}

// Converging and the edits that read the file wait for the writer only
// within the calling thread's bound, then fail with the busy text having
// changed nothing: whether another process holds the file or another
// thread holds the statement lock. A bound that has passed converges
// nothing at all.
TEST(DBThreads, ConvergenceAndEditsWaitForTheWriterOnlyWithinTheBound) {
  TempDir dir;
  const std::string path = dir.File("data.db");
  auto db = OpenDB(path);
  ASSERT_TRUE(db->EnsureTable("t"));
  ASSERT_TRUE(db->EnsureFieldEx("t", FieldInfo{"n", "n", datacontract::FieldType_Int, 0, false, false, ""}));
  ASSERT_TRUE(db->EnsureSchema());
  ASSERT_TRUE(db->EnsureTable("u"));  // due to converge
  const auto busy = [](const platform::Status& st) {
    return !st && st.error().message().find(kBusyText) != std::string::npos;
  };
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); };

  // Another process holds the file.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    const WaitDeadline bound(soon());
    EXPECT_TRUE(busy(db->EnsureSchema()));
  }
  EXPECT_NE(db->AlignedRevision(), db->Revision());
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  // Another thread holds the statement lock (its transaction).
  ASSERT_TRUE(db->Begin());
  std::thread waiter([&] {
    {
      const WaitDeadline bound(soon());
      EXPECT_TRUE(busy(db->EnsureSchema()));
    }
    const WaitDeadline bound(soon());
    EXPECT_TRUE(busy(db->UpdateField("t", "n", FieldPatch{.NewDefault = "1"})));
  });
  waiter.join();
  ASSERT_TRUE(db->Rollback());
  EXPECT_EQ(db->GetTableFieldInfos("t")->at(1).Default, "");
  EXPECT_EQ(FileTables(*db), (std::vector<std::string>{"t"}));

  // A bound already passed: nothing converges, though nothing holds the
  // writer.
  {
    const WaitDeadline passed(std::chrono::steady_clock::now());
    EXPECT_TRUE(busy(db->EnsureSchema()));
  }
  EXPECT_EQ(FileTables(*db), (std::vector<std::string>{"t"}));
  ASSERT_TRUE(db->EnsureSchema());
  EXPECT_EQ(FileTables(*db), (std::vector<std::string>{"t", "u"}));
}

}  // namespace
}  // namespace zedu::database
