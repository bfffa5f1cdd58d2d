// A Connection's transaction slot and group commit: Begin, Commit and
// Rollback, SlotHolds, the writer lock every other use of the writing handle
// takes, and the grouped units that share one transaction and one commit.
#include "zedu/database/connection.h"

#include <sqlite3.h>

#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/test_hooks.h"
#include "zedu/database/connection_internal.h"

namespace zedu::database {

using platform::Errorf;

Status Connection::RunSimple(const char* sql) {
  if (!w_.db) return Errorf("{}", closed_ ? "数据库已关闭" : "数据库未连接");
  if (sqlite3_exec(w_.db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Errorf("{}", LastError());
  return platform::Ok();
}

Status Connection::Begin() {
  TRY(AwaitOwedCommits());
  if (OwnsTransaction()) return platform::Ok();  // join the open transaction
  // One bound for the statement lock and the file's write lock together.
  const WaitDeadline bound(WaitDeadline::CurrentDeadline());
  const bool held = OwnsSlot();
  if (!held && !LockWriterSlot(true)) return Errorf("开启事务失败：{}", kBusyText);
  auto st = RunSimple("BEGIN IMMEDIATE");
  if (!st) {
    if (!held) UnlockWriter();
    return Errorf("开启事务失败：{}", st.error());
  }
  tx_owner_.store(std::this_thread::get_id());
  in_tx_.store(true);
  return platform::Ok();
}

void Connection::ReleaseSlotIfUnused() {
  if (holds_ > 0 || in_tx_.load()) return;
  tx_owner_.store(std::thread::id());
  UnlockWriter();
}

namespace {

// Calls each; one that throws is logged and the others still run.
void CallEach(std::vector<std::function<void()>>& calls) {
  for (auto& call : calls) {
    try {
      call();
    } catch (const std::exception& e) {
      platform::Logf("数据库：提交后的回调失败：{}", e.what());
    } catch (...) {
      platform::LogLine("数据库：提交后的回调失败：unknown exception");
    }
  }
}

}  // namespace

void Connection::UnlockWriter() {
  std::vector<std::function<void()>> calls = std::exchange(after_unlock_, {});
  mu_.unlock();
  CallEach(calls);
}

Connection::SlotHold::SlotHold(Connection& conn) : conn_(conn) {
  // A commit owed to this thread ends first (its failure is that of the
  // thread's next statement).
  (void)AwaitOwedCommits();
  if (!conn_.OwnsSlot()) {
    conn_.LockWriterSlot(false);
    conn_.tx_owner_.store(std::this_thread::get_id());
  }
  ++conn_.holds_;
}

Connection::SlotHold::SlotHold(Connection& conn, WithinBound) : conn_(conn) {
  (void)AwaitOwedCommits();
  if (!conn_.OwnsSlot()) {
    if (!conn_.LockWriterSlot(true)) {
      held_ = false;
      return;
    }
    conn_.tx_owner_.store(std::this_thread::get_id());
  }
  ++conn_.holds_;
}

Connection::SlotHold::~SlotHold() {
  if (!held_) return;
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

Connection::WriterLock Connection::LockWriter(bool* ok) {
  if (OwnsSlot()) return {};
  if (!ok) {
    mu_.lock();
  } else if (!mu_.try_lock_until(WaitDeadline::CurrentDeadline())) {
    *ok = false;
    return {};
  }
  WriterLock lock(this);
  if (group_) CommitGroupLocked();
  return lock;
}

bool Connection::LockWriterSlot(bool bounded) {
  if (!bounded) {
    mu_.lock();
    if (group_) CommitGroupLocked();
    return true;
  }
  return LockWriterSlot(WaitDeadline::CurrentDeadline());
}

bool Connection::LockWriterSlot(std::chrono::steady_clock::time_point deadline) {
  if (!mu_.try_lock_until(deadline)) return false;
  if (group_) CommitGroupLocked();
  return true;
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
  EndGroupLocked(std::move(group_), platform::Ok());
}

void Connection::FailGroupLocked(const platform::Error& why) { EndGroupLocked(std::move(group_), std::unexpected(why)); }

void Connection::EndGroupLocked(std::shared_ptr<Group> g, Status result) {
  group_units_ = 0;
  std::vector<std::function<void(const Status&)>> then;
  {
    std::lock_guard gl(group_mu_);
    g->result = std::move(result);
    g->done = true;
    then.swap(g->then);
  }
  group_cv_.notify_all();
  // Not here, under the writer's lock, on whichever thread commits: once
  // it is let go.
  for (auto& call : then) after_unlock_.push_back([g, call = std::move(call)] { call(g->result); });
}

// ---- Commits owed to a thread ----

struct OwedCommits::Owed {
  Connection* conn;
  std::shared_ptr<Connection::Group> group;
};

namespace {

thread_local OwedCommits* t_owed = nullptr;

}  // namespace

OwedCommits::OwedCommits() : outer_(t_owed) { t_owed = this; }

OwedCommits::~OwedCommits() {
  (void)AwaitOwedCommits();  // nothing is left behind unknown
  t_owed = outer_;
}

bool OwedCommits::owed() const { return !owed_.empty(); }

void OwedCommits::Then(std::function<void(Status)> done) {
  // Every owed group calls in once, and so does this pass: the last call
  // hands the result on.
  struct Join {
    std::mutex mu;
    size_t left;
    Status result;
    std::function<void(Status)> done;
    void Arrive(const Status& st) {
      std::unique_lock lock(mu);
      if (!st && result) result = st;
      if (--left > 0) return;
      lock.unlock();
      done(std::move(result));
    }
  };
  auto join = std::make_shared<Join>();
  join->left = owed_.size() + 1;
  join->result = failed_ ? Status(std::unexpected(*failed_)) : platform::Ok();
  join->done = std::move(done);
  for (Owed& o : std::exchange(owed_, {})) {
    std::unique_lock gl(o.conn->group_mu_);
    if (o.group->done) {
      const Status st = o.group->result;
      gl.unlock();
      join->Arrive(st);
      continue;
    }
    o.group->then.push_back([join](const Status& st) { join->Arrive(st); });
  }
  join->Arrive(platform::Ok());
}

Status AwaitOwedCommits() {
  OwedCommits* owed = t_owed;
  if (!owed) return platform::Ok();
  for (OwedCommits::Owed& o : std::exchange(owed->owed_, {})) {
    std::unique_lock gl(o.conn->group_mu_);
    o.conn->group_cv_.wait(gl, [&] { return o.group->done; });
    if (!o.group->result && !owed->failed_) owed->failed_ = o.group->result.error();
  }
  if (owed->failed_) return std::unexpected(*owed->failed_);
  return platform::Ok();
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
  TRY(AwaitOwedCommits());
  if (OwnsSlot()) {
    // Inside this thread's own transaction, hold or unit: its owner ends it.
    const bool was_unit = in_unit_;
    auto st = RunInSavepoint(work);
    in_unit_ = was_unit;
    return st;
  }
  // One bound for the statement lock and the file's write lock together.
  const WaitDeadline bound(WaitDeadline::CurrentDeadline());
  {
    std::lock_guard w(wait_mu_);
    grouped_waiting_.store(++waiting_);
  }
  const bool locked = mu_.try_lock_until(WaitDeadline::CurrentDeadline());
  if (!locked) {
    TEST_POINT("database.grouped_waiter_withdraws");
    // A unit that ended may have left its group open for the waiters: the
    // last one to withdraw commits it (the unit's decision and its letting
    // go of the writer are one step under wait_mu_, so the writer is free
    // now unless another thread took it, which then ends the group).
    bool commit = false;
    {
      std::lock_guard w(wait_mu_);
      grouped_waiting_.store(--waiting_);
      if (waiting_ == 0 && mu_.try_lock()) commit = true;
    }
    if (commit) {
      if (group_) CommitGroupLocked();
      UnlockWriter();
    }
    return Errorf("开启事务失败：{}", kBusyText);
  }
  {
    std::lock_guard w(wait_mu_);
    grouped_waiting_.store(--waiting_);
  }
  // Every way out of the unit, a thrown one included, lets the writer go.
  WriterLock lock(this);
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
    if (!w_.db || sqlite3_get_autocommit(w_.db)) {
      FailGroupLocked(platform::Error(fmt::format("事务已被数据库回滚：{}", own ? "提交前连接已关闭" : own.error().message())));
    } else {
      std::unique_lock w(wait_mu_);
      if (waiting_ > 0 && group_units_ < kMaxGroupUnits) {
        // Left open for the waiters: the writer goes to them (or, should
        // they all give up, to the last one's commit) before they can
        // withdraw.
        TEST_POINT("database.grouped_unit_leaves_open");
        lock.Forget();
        mu_.unlock();  // no group ended under it: nothing to call back
      } else {
        w.unlock();
        CommitGroupLocked();
      }
    }
  }
  lock.Unlock();
  if (!own) return own;  // nothing of it stays in the group
  std::unique_lock gl(group_mu_);
  if (!g->done && t_owed) {
    t_owed->owed_.push_back({this, g});  // the thread goes on; the commit is owed
    return platform::Ok();
  }
  group_cv_.wait(gl, [&] { return g->done; });
  return g->result;
}

}  // namespace zedu::database
