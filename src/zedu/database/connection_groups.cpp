// A Connection's grouped units (RunGrouped): the owner of the unit at the
// front of the writer's queue runs a group of units in one transaction,
// commits once, hands the front on, then makes the group durable and tells
// its members. The queue itself is in writer_queue.cpp, the sync of the WAL
// in wal_sync.cpp, the commits owed to threads in owed_commits.cpp.
#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/test_hooks.h"
#include "zedu/database/connection.h"

namespace zedu::database {

using platform::Errorf;

namespace {

std::mutex g_stopped_handler_mu;
std::function<void(const platform::Error&)>& StoppedHandler() {
  static auto* handler = new std::function<void(const platform::Error&)>();
  return *handler;
}

// What a group that failed outside its units' own work tells its members.
platform::Error GroupAborted(std::string_view what) { return platform::Error(fmt::format("写入中止：{}", what)); }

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

Status Connection::WritesAllowed() {
  if (stopped_.load(std::memory_order_acquire)) {
    std::lock_guard lock(stop_mu_);
    return Errorf("{}{}（重启服务后恢复）", kWritesStoppedText, stopped_why_ ? stopped_why_->message() : "");
  }
  if (restore_full_ && w_.db && sqlite3_get_autocommit(w_.db)) {
    if (auto st = RunSimple("PRAGMA synchronous=FULL"); !st)
      return Errorf("恢复同步写入（synchronous=FULL）失败：{}", st.error());
    restore_full_ = false;
  }
  return platform::Ok();
}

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
  if (stopped_.load(std::memory_order_acquire)) return WritesAllowed();
  Unit u;
  u.work = &work;
  u.deadline = WaitDeadline::CurrentDeadline();
  u.may_owe = OwedCommits::Current() != nullptr;
  switch (queue_.Wait(u)) {
    case WriterQueue::Turn::kWithdrawn:
      return Errorf("开启事务失败：{}", kBusyText);
    case WriterQueue::Turn::kLead:
      Lead(u);
      break;
    case WriterQueue::Turn::kEnded:
      break;
  }
  if (u.thrown) std::rethrow_exception(u.thrown);
  if (u.owed) {
    OwedCommits::Current()->Owe(std::move(u.owed));  // the thread goes on; the commit is owed
    return platform::Ok();
  }
  return u.result;
}

void Connection::Lead(Unit& self) {
  // The writer, within the leader's own bound (a transaction or a hold of
  // another thread may have it).
  std::optional<GroupEnd> end;
  if (mu_.try_lock_until(self.deadline)) {
    try {
      end = RunGroup(self);
    } catch (...) {
      // RunGroup catches what its units and its group throw; what is left
      // (a message that could not be made) still lets the writer and the
      // queue go.
      mu_.unlock();
      queue_.HandOn(self);
      throw;
    }
    mu_.unlock();
  } else {
    self.result = Errorf("开启事务失败：{}", kBusyText);
  }
  // The next group runs while this one is made durable and told.
  queue_.HandOn(self);
  if (!end) return;
  const bool awaits = std::find(end->awaiting.begin(), end->awaiting.end(), &self) != end->awaiting.end();
  EndGroup(std::move(*end));
  // Told by this thread, or by the one that syncs the WAL for its group.
  if (awaits) queue_.AwaitEnd(self);
}

void Connection::RunUnit(Unit& u, const Unit& self, const std::shared_ptr<CommitGroup>& group,
                         std::vector<Unit*>& awaiting, std::optional<platform::Error>& broken) {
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
  } else if (u.may_owe) {
    u.owed = group;
  } else {
    awaiting.push_back(&u);
    return;
  }
  if (&u != &self) queue_.End(u);
}

std::optional<Connection::GroupEnd> Connection::RunGroup(Unit& self) {
  if (auto allowed = WritesAllowed(); !allowed) {
    self.result = std::move(allowed);
    return std::nullopt;
  }
  // In WAL mode the commit writes the group's frames without waiting for
  // the disk, and the WAL is synced once the writer has been handed on
  // (EndGroup): the next group runs while this one's sync takes its time.
  // Members hear of the commit only after that sync.
  const bool syncLater = readers_on_.load(std::memory_order_acquire) && RunSimple("PRAGMA synchronous=NORMAL");
  if (syncLater) restore_full_ = true;
  Status begun;
  {
    // The file's write lock, waited for (another process holds it) within
    // the leader's bound; the units behind it wait within their own.
    const WaitDeadline bound(self.deadline);
    begun = RunSimple("BEGIN IMMEDIATE");
  }
  if (!begun) {
    (void)WritesAllowed();  // restores synchronous=FULL
    self.result = Errorf("开启事务失败：{}", begun.error().message());
    return std::nullopt;
  }
  tx_owner_.store(std::this_thread::get_id());
  in_tx_.store(true);
  // The units' statements are theirs, not this thread's: nothing this
  // thread is owed is waited for inside them.
  const OwedCommits::Aside aside;
  GroupEnd end;
  std::optional<platform::Error> broken;
  std::vector<Unit*> taken;  // taken behind the leader, in the order they run
  size_t next = 0;           // taken[next..] have not run yet
  Unit* current = &self;     // being run
  try {
    end.group = std::make_shared<CommitGroup>();
    end.awaiting.reserve(kMaxGroupUnits);
    taken.reserve(kMaxGroupUnits);
    RunUnit(self, self, end.group, end.awaiting, broken);
    current = nullptr;
    while (!broken) {
      // Units that came meanwhile join the group, taken while two units
      // are left to run: their owners nudge the first of them as they go.
      if (taken.size() - next <= 2 && taken.size() + 1 < kMaxGroupUnits)
        queue_.TakeBehind(self, kMaxGroupUnits - 1 - taken.size(), taken, next);
      if (next == taken.size()) break;
      current = taken[next++];
      RunUnit(*current, self, end.group, end.awaiting, broken);
      current = nullptr;
    }
    if (!broken) {
      // The owner of the unit that leads next is awake when the writer is
      // handed on.
      queue_.WakeNext(self);
      TEST_POINT("database.group_commits");
      end.result = RunSimple("COMMIT");
      if (end.result) {
        if (syncLater) end.commit = wal_.Committed();
      } else if (w_.db && sqlite3_extended_errcode(w_.db) == SQLITE_IOERR_FSYNC) {
        end.result = std::unexpected(StopWrites(end.result.error(), end.tell));
      } else {
        end.result = Errorf("提交事务失败：{}", end.result.error().message());
      }
    }
  } catch (const std::exception& e) {
    broken = GroupAborted(e.what());
  } catch (...) {
    broken = GroupAborted("unknown exception");
  }
  if (broken) end.result = std::unexpected(*broken);
  // A broken group or a commit that failed leaves nothing half-done
  // behind: the whole group is rolled back and every member told.
  if (w_.db && !sqlite3_get_autocommit(w_.db)) {
    if (!RunSimple("ROLLBACK") && !sqlite3_get_autocommit(w_.db))
      platform::Logf("数据库：写入组回滚失败：{}", sqlite3_errmsg(w_.db));
  }
  if (syncLater && !TEST_FAILS("database.full_sync_restores") && RunSimple("PRAGMA synchronous=FULL"))
    restore_full_ = false;  // else restored before the next use of the writer
  in_tx_.store(false);
  tx_owner_.store(std::thread::id());
  // A unit cut off by a throw, and those taken but not run, fail with the
  // group, having written nothing.
  const auto fail = [&](Unit& u) {
    u.result = end.result;
    if (&u != &self) queue_.End(u);
  };
  if (current) fail(*current);
  for (size_t i = next; i < taken.size(); ++i) fail(*taken[i]);
  return end;
}

void Connection::EndGroup(GroupEnd end) {
  if (!end.result || end.commit == 0) return TellGroup(end, platform::Ok());
  // Whichever thread syncs the WAL tells the group once its commit is on
  // disk: this one, or the one syncing already, and this one goes on.
  auto pending = std::make_shared<GroupEnd>(std::move(end));
  wal_.SyncThen(pending->commit, [this, pending](Status synced) { TellGroup(*pending, std::move(synced)); });
}

void Connection::TellGroup(GroupEnd& end, Status synced) {
  Status result = std::move(end.result);
  if (result && !synced) result = std::unexpected(StopWrites(synced.error(), end.tell));
  // The members that wait are woken, the owed ones called back outside
  // every lock.
  auto calls = end.group ? end.group->End(result) : std::vector<std::function<void()>>();
  for (Unit* u : end.awaiting) {
    u->result = result;
    queue_.End(*u);
  }
  for (auto& call : calls) platform::CallLogged("数据库：提交后的回调失败", call);
  // The process hears of a stop once the members know their outcome.
  if (end.tell) end.tell();
}

}  // namespace zedu::database
