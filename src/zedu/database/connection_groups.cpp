// A Connection's grouped units (RunGrouped), in one sentence: an owner
// queues its unit and sleeps; the connection's writer thread runs the units
// queued in one transaction, ending each as it has run, commits once no unit
// is left (or, while a sync runs, once it ends), and hands the commit to the
// WAL sync, whose thread ends the group once it is on disk. Nobody else
// wakes anybody: an owner wakes the writer when it queues; the writer wakes
// each owner whose unit ran while no sync ran, and the sync thread per
// commit; the sync thread wakes the other owners, and the writer, when a
// sync ends. The sync itself is in
// wal_sync.cpp, the commits owed to threads in owed_commits.cpp.
#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/sleep_scope.h"
#include "platform/test_hooks.h"
#include "zedu/database/connection.h"
#include "zedu/database/connection_internal.h"

namespace zedu::database {

using platform::Errorf;
using Clock = std::chrono::steady_clock;

// One grouped unit. Its owner and the writer share it; every field but
// `ended` is written by the writer before the unit ends and read by the
// owner after.
struct Connection::Unit {
  const std::function<Status()>* work = nullptr;
  Clock::time_point deadline;  // of the owner's wait to be taken
  std::mutex mu;
  std::condition_variable ended_cv;  // the owner sleeps on it
  bool ended = false;                // guarded by mu
  Status result;                          // its own failure, or the group's
  std::exception_ptr thrown;              // the unit threw: thrown again on its owner's thread
  std::shared_ptr<CommitGroup> commit;    // ran: the group's commit, once durable, is its outcome
};

namespace {

std::mutex g_stopped_handler_mu;
std::function<void(const platform::Error&)>& StoppedHandler() {
  static auto* handler = new std::function<void(const platform::Error&)>();
  return *handler;
}

// What a group that failed outside its units' own work tells its members.
platform::Error GroupAborted(std::string_view what) { return platform::Error(fmt::format("写入中止：{}", what)); }

// What a unit gets that was not taken within its owner's bound.
platform::Error NotTaken() { return platform::Error(fmt::format("开启事务失败：{}", kBusyText)); }

// Ends a group's commit with its outcome: the members that wait wake, the
// owed ones are called back, each on its own; then the process hears of a
// stop (`tell`), once the members know.
void EndCommit(CommitGroup& commit, Status outcome, const std::function<void()>& tell) {
  for (auto& call : commit.End(std::move(outcome))) platform::CallLogged("数据库：提交后的回调失败", call);
  if (tell) tell();
}

}  // namespace

void SetWritesStoppedHandler(std::function<void(const platform::Error&)> handler) {
  std::lock_guard lock(g_stopped_handler_mu);
  StoppedHandler() = std::move(handler);
}

platform::Error Connection::StopWrites(const platform::Error& why, std::function<void()>& tell) {
  bool first = false;
  {
    std::lock_guard lock(stop_mu_);
    if (!stopped_why_) {
      stopped_why_ = why;
      first = true;
    }
    stopped_.store(true, std::memory_order_release);
  }
  if (first) {
    platform::Logf("数据库停止写入：{}", why.message());
    tell = [why] {
      std::function<void(const platform::Error&)> handler;
      {
        std::lock_guard lock(g_stopped_handler_mu);
        handler = StoppedHandler();
      }
      if (handler) handler(why);
    };
  }
  return platform::Error(fmt::format("{}{}（写入可能已保存，也可能未保存）", kOutcomeUnknownText, why.message()));
}

platform::Error Connection::StopWritesNow(const platform::Error& why) {
  std::function<void()> tell;
  platform::Error unknown = StopWrites(why, tell);
  if (tell) tell();
  return unknown;
}

Status Connection::WritesAllowed() const {
  if (!stopped_.load(std::memory_order_acquire)) return platform::Ok();
  std::lock_guard lock(stop_mu_);
  return Errorf("{}{}（重启服务后恢复）", kWritesStoppedText, stopped_why_ ? stopped_why_->message() : "");
}

int Connection::GroupedWaiting() const {
  std::lock_guard lock(queue_mu_);
  return static_cast<int>(queue_.size());
}

// ---- The owner's side ----

Status Connection::RunGrouped(const std::function<Status()>& work) {
  TRY(AwaitOwedCommits());
  if (OwnsSlot()) {
    // Inside this thread's own transaction, hold or unit: its owner ends it.
    const bool was_unit = in_unit_;
    bool undone = true;
    auto st = RunInSavepoint(work, undone);
    in_unit_ = was_unit;
    return st;
  }
  // Refusals come before any wait.
  TRY(WritesAllowed());
  auto u = std::make_shared<Unit>();
  u->work = &work;
  u->deadline = WaitDeadline::CurrentDeadline();
  if (u->deadline <= Clock::now()) return std::unexpected(NotTaken());
  {
    // The thread sleeps until the writer has run the unit: the pool that
    // runs it may run other work meanwhile.
    const platform::SleepScope sleeping;
    {
      std::lock_guard lock(queue_mu_);
      if (writer_stops_) return Errorf("开启事务失败：数据库已关闭");
      if (!writer_.joinable()) {
        try {
          writer_ = std::thread([this] { WriterLoop(); });
        } catch (const std::system_error& e) {
          return Errorf("开启事务失败：无法启动写入线程：{}", e.what());
        }
      }
      queue_.push_back(u);
    }
    queued_.notify_one();
    std::unique_lock ended(u->mu);
    if (!u->ended_cv.wait_until(ended, u->deadline, [&] { return u->ended; })) {
      // Not taken within its bound: it withdraws, having written nothing.
      ended.unlock();
      {
        std::unique_lock lock(queue_mu_);
        if (std::erase(queue_, u) > 0) {
          lock.unlock();
          TEST_POINT("database.grouped_unit_withdraws");
          return std::unexpected(NotTaken());
        }
      }
      // Taken: it runs now, and ends within the bound its statements keep.
      ended.lock();
      u->ended_cv.wait(ended, [&] { return u->ended; });
    }
  }
  // The exception is this thread's from here on: whichever thread lets the
  // unit go last, the exception is not freed under its handler.
  if (u->thrown) std::rethrow_exception(std::exchange(u->thrown, nullptr));
  if (!u->commit) return u->result;
  if (OwedCommits* owed = OwedCommits::Current()) {
    owed->Owe(std::move(u->commit));  // the thread goes on; the commit is owed
    return platform::Ok();
  }
  // A completion of the sync that writes makes the sync it waits for.
  if (wal_.OnSyncThread()) wal_.ServeUntil([&] { return u->commit->Ended(); });
  return u->commit->Wait();
}

// ---- The writer's side ----

void Connection::WriterLoop() {
  pthread_setname_np(pthread_self(), "db-writer");  // as top -H and perf show it
  std::unique_lock lock(queue_mu_);
  for (;;) {
    queued_.wait(lock, [&] { return writer_stops_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing, and every unit served
    // Both locks are waited for on behalf of every unit queued: within the
    // latest bound among them (those whose bound passes first withdraw
    // meanwhile).
    Clock::time_point deadline = Clock::time_point::min();
    for (const UnitPtr& u : queue_) deadline = std::max(deadline, u->deadline);
    lock.unlock();
    const Status begun = BeginGroup(deadline);
    if (begun) {
      RunGroup();
      lock.lock();
      continue;
    }
    // The units queued get the failure, except those that came during a
    // wait that ran out, whose own bound has not passed: they wait on.
    lock.lock();
    const auto now = Clock::now();
    const bool waitedOut = now >= deadline && begun.error().message().ends_with(kBusyText);
    std::vector<UnitPtr> failed;
    std::erase_if(queue_, [&](const UnitPtr& u) {
      if (waitedOut && u->deadline > now) return false;
      failed.push_back(u);
      return true;
    });
    lock.unlock();
    for (const UnitPtr& u : failed) {
      u->result = begun;
      EndUnit(*u);
    }
    lock.lock();
  }
}

bool Connection::TakeQueued(size_t most, std::vector<UnitPtr>& batch, bool mayWait) {
  std::unique_lock lock(queue_mu_);
  // A commit made while a sync runs waits for the next sync: until that
  // one can begin, the units that come join the group instead. Another
  // thread waiting for the writer (a transaction, a statement) ends the
  // wait, and so does closing.
  if (mayWait)
    queued_.wait(lock, [&] { return !queue_.empty() || writer_stops_ || !wal_.Syncing() || mu_.Contended(); });
  while (!queue_.empty() && batch.size() < most) {
    batch.push_back(queue_.front());
    queue_.pop_front();
  }
  return !batch.empty();
}

Status Connection::BeginGroup(Clock::time_point deadline) {
  // Another thread's transaction or hold may have the statement lock.
  if (!mu_.try_lock_until(deadline)) return std::unexpected(NotTaken());
  auto fail = [&](Status st) {
    mu_.unlock();
    return st;
  };
  if (auto allowed = WritesAllowed(); !allowed) return fail(std::move(allowed));
  TEST_POINT("database.group_begins");
  Status begun;
  {
    // The file's write lock, which another process may hold.
    const WaitDeadline bound(deadline);
    begun = RunSimple("BEGIN IMMEDIATE");
  }
  if (!begun) return fail(Errorf("开启事务失败：{}", begun.error().message()));
  tx_owner_.store(std::this_thread::get_id());
  in_tx_.store(true);
  return platform::Ok();
}

void Connection::RunGroup() {
  std::shared_ptr<CommitGroup> commit;
  std::optional<platform::Error> broken;
  Status result;
  std::function<void()> tell;  // tells the process that writing stopped
  size_t taken = 0;
  // Taken at once: batch[ran..] have not run, or were cut off by a throw;
  // batch[..ended] have been ended.
  std::vector<UnitPtr> batch;
  size_t ran = 0, ended = 0;
  try {
    commit = std::make_shared<CommitGroup>();
    // The units queued join the group, and so do those that come while it
    // runs, until none is left (or the group is full): each owner goes on
    // once its unit has run, while its commit is owed to it, and may queue
    // its next unit meanwhile. The group grows with the load.
    while (!broken && taken < kMaxGroupUnits && TakeQueued(kMaxGroupUnits - taken, batch, taken > 0)) {
      taken += batch.size();
      while (ran < batch.size() && !broken) {
        RunUnit(*batch[ran], commit, broken);
        ++ran;
        if (!broken) EndRun(batch[ended++]);
      }
      if (broken) break;
      batch.clear();
      ran = ended = 0;
    }
    if (!broken && taken > 0) {
      TEST_POINT("database.group_commits");
      result = RunSimple("COMMIT");
      // SQLite's own sync of the commit (a file not in WAL mode) failing
      // leaves what reached the disk unknown.
      if (!result && w_.db && sqlite3_extended_errcode(w_.db) == SQLITE_IOERR_FSYNC)
        result = std::unexpected(StopWrites(result.error(), tell));
      else if (!result)
        result = Errorf("提交事务失败：{}", result.error().message());
    }
  } catch (const std::exception& e) {
    broken = GroupAborted(e.what());
  } catch (...) {
    broken = GroupAborted("unknown exception");
  }
  if (broken) result = std::unexpected(*broken);
  // A broken group or a commit that failed leaves nothing half-done
  // behind: the whole group is rolled back and every member told.
  if (w_.db && !sqlite3_get_autocommit(w_.db)) {
    if (!RunSimple("ROLLBACK") && !sqlite3_get_autocommit(w_.db))
      platform::Logf("数据库：写入组回滚失败：{}", sqlite3_errmsg(w_.db));
  }
  in_tx_.store(false);
  tx_owner_.store(std::thread::id());
  const uint64_t committed = std::exchange(unsynced_, 0);
  mu_.unlock();
  // A unit cut off by a throw, and those taken but not run, fail with the
  // group, having written nothing; the unit that broke it has its outcome.
  for (size_t i = ran; i < batch.size(); ++i) batch[i]->result = result;
  for (size_t i = ended; i < batch.size(); ++i) EndUnit(*batch[i]);
  if (taken == 0) return;
  // The sync's thread ends the group once its commit is on disk.
  const uint64_t n = result ? committed : 0;
  try {
    wal_.SyncThen(n, [this, commit, result, tell](Status synced) mutable {
      if (result && !synced) result = std::unexpected(StopWrites(synced.error(), tell));
      EndCommit(*commit, std::move(result), tell);
    });
  } catch (const std::exception& e) {
    // No memory to hand the group over: as its commit may stand without a
    // sync, its members hear here that its outcome is unknown.
    EndCommit(*commit, result ? Status(std::unexpected(StopWritesNow(GroupAborted(e.what())))) : result, tell);
  }
}

void Connection::RunUnit(Unit& u, const std::shared_ptr<CommitGroup>& commit, std::optional<platform::Error>& broken) {
  Status own;
  bool undone = true;
  {
    const WaitDeadline bound(u.deadline);
    in_unit_ = true;
    try {
      own = RunInSavepoint(*u.work, undone);
    } catch (...) {
      u.thrown = std::current_exception();
      own = Errorf("写入异常中止");
    }
    in_unit_ = false;
  }
  if (!w_.db || sqlite3_get_autocommit(w_.db)) {
    // An error that made SQLite end the transaction took the rows of the
    // members before with it; closing the handle did the same.
    broken = platform::Error(fmt::format("事务已被数据库回滚：{}", own ? "提交前连接已关闭" : own.error().message()));
  } else if (!undone) {
    // The failed unit's writes are still in the transaction: committing it
    // would keep them.
    broken = platform::Error(fmt::format("撤销失败写入失败：{}", own ? "" : own.error().message()));
  }
  if (!own) {
    u.result = std::move(own);  // nothing of it stays in the group
  } else if (broken) {
    u.result = std::unexpected(*broken);
  } else {
    u.commit = commit;
  }
}

void Connection::EndRun(const UnitPtr& u) {
  // While a sync runs, the unit's commit waits for the next one: its owner
  // has that long to go on, and is woken by the sync's thread as the sync
  // ends rather than by the writer, whose time the saves wait for.
  if (wal_.Syncing()) {
    try {
      wal_.AfterSync([u] { EndUnit(*u); });
      return;
    } catch (const std::exception&) {  // no memory to hand it over
    }
  }
  EndUnit(*u);
}

void Connection::EndUnit(Unit& u) {
  {
    std::lock_guard lock(u.mu);
    u.ended = true;
  }
  // The unit outlives this call: the group holds it.
  u.ended_cv.notify_one();
}

void Connection::StopWriter() { connection_internal::StopThread(queue_mu_, queued_, writer_stops_, writer_); }

}  // namespace zedu::database
