// A Connection's transaction slot: Begin, Commit and Rollback, SlotHolds,
// the writer lock every other use of the writing handle takes, the
// savepoint a grouped unit runs in, and the wait of a plain commit for its
// sync. The groups themselves are in connection_groups.cpp.
#include "zedu/database/connection.h"

#include <sqlite3.h>

#include <thread>
#include <utility>

#include "platform/log.h"
#include "platform/test_hooks.h"
#include "zedu/database/connection_internal.h"

namespace zedu::database {

using platform::Errorf;

Status Connection::RunSimple(const char* sql) {
  // Prepared once and kept, found by the text's address: a group runs these
  // for every unit.
  if (!w_.db) return Errorf("{}", closed_ ? "数据库已关闭" : "数据库未连接");
  sqlite3_stmt* stmt = nullptr;
  for (const auto& [text, held] : w_.simple)
    if (text == sql) stmt = held;
  if (!stmt) {
    if (sqlite3_prepare_v3(w_.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return Errorf("{}", LastError());
    }
    w_.simple.emplace_back(sql, stmt);
  }
  const int rc = sqlite3_step(stmt);
  const std::string failed = rc == SQLITE_DONE || rc == SQLITE_ROW ? std::string() : LastError();
  sqlite3_reset(stmt);
  if (!failed.empty()) return Errorf("{}", failed);
  return platform::Ok();
}

Status Connection::Begin() {
  TRY(AwaitOwedCommits());
  if (OwnsTransaction()) return platform::Ok();  // join the open transaction
  // One bound for the statement lock and the file's write lock together.
  const WaitDeadline bound(WaitDeadline::CurrentDeadline());
  const bool held = OwnsSlot();
  if (!held && !LockWriterSlot(true)) return Errorf("开启事务失败：{}", kBusyText);
  auto st = WritesAllowed();
  if (st) st = RunSimple("BEGIN IMMEDIATE");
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


void Connection::UnlockWriter() { mu_.unlock(); }

bool TimedLock::Acquire(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  if (!held_) {
    held_ = true;
    return true;
  }
  Waiter self;
  waiters_.push_back(&self);
  if (on_wait_) {
    lock.unlock();
    on_wait_();
    lock.lock();
  }
  const auto granted = [&] { return self.granted; };
  if (!deadline) {
    self.granted_cv.wait(lock, granted);
  } else if (!self.granted_cv.wait_until(lock, *deadline, granted)) {
    std::erase(waiters_, &self);
    return false;
  }
  return true;
}

bool TimedLock::Contended() {
  std::lock_guard lock(mu_);
  return !waiters_.empty();
}

void TimedLock::unlock() {
  std::lock_guard lock(mu_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  // Handed on: it stays held. Notified under the mutex, as the waiter
  // leaves (and its Waiter with it) only once it has taken the mutex.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->granted_cv.notify_one();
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
  // SQLite's own sync of the commit failed: what reached the disk is no
  // longer known, for this commit or any before it.
  const bool syncFailed = !st && w_.db && sqlite3_extended_errcode(w_.db) == SQLITE_IOERR_FSYNC;
  const uint64_t committed = std::exchange(unsynced_, 0);
  // SQLite may have ended the transaction on its own (some errors roll it
  // back); the slot must not claim a transaction that no longer exists.
  if (st || (w_.db && sqlite3_get_autocommit(w_.db))) {
    // A SlotHold of this thread keeps the statement lock past the commit.
    in_tx_.store(false);
    ReleaseSlotIfUnused();
  }
  if (syncFailed) return std::unexpected(StopWritesNow(st.error()));
  if (!st) return Errorf("提交事务失败：{}", st.error());
  return AwaitDurable(committed);
}

Status Connection::AwaitDurable(uint64_t n) {
  if (n == 0) return platform::Ok();
  Status synced = wal_.Sync(n);
  if (!synced) return std::unexpected(StopWritesNow(synced.error()));
  return platform::Ok();
}

int Connection::OnWalCommit(void* self, sqlite3* db, const char* name, int frames) {
  auto& c = *static_cast<Connection*>(self);
  c.unsynced_ = c.wal_.Committed();
  c.NoteChange();
  // What SQLite's own hook does (sqlite3_wal_autocheckpoint), with its
  // failure logged: the frames stay in the WAL and the next checkpoint
  // copies them again, so nothing is lost, but a failing disk is seen.
  // It runs on the writer's thread, holding every commit while it copies:
  // measured under load, checkpoints of 1 000 frames took 8 ms each and
  // half of the writer's time in commits, and those commits most of the
  // time between two syncs of the WAL. Two ways off that thread
  // were tried and were slower. A thread with a handle of its own, copying
  // beside the writer: the writer's commits took half as long, but the
  // WAL's syncs three times as long, the two competing for the disk, and
  // the WAL starts again from its beginning only when a checkpoint has
  // caught up with the writer. A thread holding the writer meanwhile:
  // saves no faster, the process's CPU per save no lower.
  if (frames < kCheckpointFrames) return SQLITE_OK;
  // A read transaction kept open would hold the checkpoint back.
  c.EndHeldReads(false);
  const int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc == SQLITE_OK || rc == SQLITE_BUSY) {
    c.checkpoint_logged_.reset();
    return SQLITE_OK;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!c.checkpoint_logged_ || now - *c.checkpoint_logged_ >= std::chrono::minutes(1)) {
    c.checkpoint_logged_ = now;
    platform::Logf("数据库：{} 的自动检查点失败（未丢失数据，下次检查点重做）：{}", sqlite3_db_filename(db, name),
                   sqlite3_errstr(rc));
  }
  return SQLITE_OK;
}

Status Connection::Settle(WriterLock& lock) {
  const uint64_t committed = std::exchange(unsynced_, 0);
  lock.Unlock();
  return AwaitDurable(committed);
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

bool Connection::OpenedReadOnly() const { return w_.db && sqlite3_db_readonly(w_.db, "main") == 1; }

int64_t Connection::TotalChanges() const { return w_.db ? sqlite3_total_changes64(w_.db) : 0; }

bool Connection::TransactionOpen() const { return w_.db && sqlite3_get_autocommit(w_.db) == 0; }

Connection::WriterLock Connection::LockWriter(bool* ok) {
  if (OwnsSlot()) return {};
  if (!ok) {
    mu_.lock();
  } else if (!mu_.try_lock_until(WaitDeadline::CurrentDeadline())) {
    *ok = false;
    return {};
  }
  return WriterLock(this);
}

bool Connection::LockWriterSlot(bool bounded) {
  if (!bounded) {
    mu_.lock();
    return true;
  }
  return LockWriterSlot(WaitDeadline::CurrentDeadline());
}

bool Connection::LockWriterSlot(std::chrono::steady_clock::time_point deadline) {
  return mu_.try_lock_until(deadline);
}

Status Connection::RunInSavepoint(const std::function<Status()>& work, bool& undone) {
  undone = true;
  if (auto st = RunSimple("SAVEPOINT grouped_unit"); !st) return Errorf("开启事务失败：{}", st.error());
  // Undoes the unit's writes; false when they stay in the transaction.
  auto rollBack = [&] {
    if (!w_.db || sqlite3_get_autocommit(w_.db)) return true;  // SQLite ended the transaction: nothing stays
    if (TEST_FAILS("database.unit_rolls_back") || !RunSimple("ROLLBACK TO grouped_unit")) return false;
    (void)RunSimple("RELEASE grouped_unit");  // empty now: releasing it writes nothing
    return true;
  };
  Status st;
  try {
    st = work();
  } catch (...) {
    // Nothing of a unit that threw stays behind.
    undone = rollBack();
    throw;
  }
  if (st) {
    if (auto released = RunSimple("RELEASE grouped_unit"); released) return platform::Ok();
    else st = Errorf("提交事务失败：{}", released.error());
  }
  undone = rollBack();
  return st;
}

}  // namespace zedu::database
