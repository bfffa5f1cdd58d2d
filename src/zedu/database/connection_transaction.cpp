// A Connection's transaction slot and group commit: Begin, Commit and
// Rollback, SlotHolds, the writer lock every other use of the writing handle
// takes, and the grouped units that share one transaction and one commit.
#include "zedu/database/connection.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/test_hooks.h"
#include "zedu/database/connection_internal.h"

namespace zedu::database {

using platform::Errorf;

Status Connection::RunSimple(const char* sql) {
  // Prepared once and kept: a group runs these for every unit.
  auto done = ExecLocked(sql, {});
  if (!done) return std::unexpected(done.error());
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

void Connection::UnlockWriter() { mu_.unlock(); }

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
constexpr size_t kMaxGroupUnits = 64;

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

std::vector<std::function<void()>> Connection::EndGroup(const std::shared_ptr<Group>& g, Status result) {
  std::vector<std::function<void(const Status&)>> then;
  {
    std::lock_guard gl(group_mu_);
    g->result = std::move(result);
    g->done = true;
    then.swap(g->then);
  }
  group_cv_.notify_all();
  std::vector<std::function<void()>> calls;
  calls.reserve(then.size());
  for (auto& call : then) calls.push_back([g, call = std::move(call)] { call(g->result); });
  return calls;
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

// ---- Grouped units: the writer's queue ----
//
// Waiting for a unit to end.
//
// A unit's owner waits on the unit's state word. While its unit only waits
// in the queue it sleeps; once the unit ahead of it has ended (its owner
// nudges it) it spins, so that the thread running the units rarely has to
// wake anybody: waking a sleeping thread costs the waker a system call and
// the writer's time. Spinning is bounded, then the owner sleeps again.

namespace {

// The state word as the kernel's futex sees it.
int* FutexWord(std::atomic<int>& a) {
  static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
  return reinterpret_cast<int*>(&a);
}

// Sleeps while `a` holds `expected`, until woken or `deadline` (none: the
// time point's maximum). Returns at once when `a` holds something else.
void FutexWait(std::atomic<int>& a, int expected, std::chrono::steady_clock::time_point deadline) {
  timespec ts{};
  timespec* timeout = nullptr;
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    timeout = &ts;
  }
  (void)syscall(SYS_futex, FutexWord(a), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void FutexWakeAll(std::atomic<int>& a) {
  (void)syscall(SYS_futex, FutexWord(a), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// How long an awake owner spins for its unit before it sleeps again.
constexpr auto kSpinFor = std::chrono::microseconds(500);

// One turn of a spin: a hint to the processor, and now and then the core
// for another thread.
void SpinOnce(unsigned spins) {
  if (spins % 64 == 63) {
    std::this_thread::yield();
    return;
  }
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

// One grouped unit on its way through the writer's queue. Its owner waits
// while it is queued or taken; whoever holds the writer runs it. `taken` is
// decided under queue_mu_, so an owner withdraws only a unit nobody runs.
// The state moves kWaiting <-> kNudged, then to kRan or kDone once; what
// the owner reads afterwards is written before that last move.
struct Connection::Unit {
  enum State : int {
    kWaiting,  // not ended; the owner may sleep
    kNudged,   // not ended; the owner is awake (spinning), or being woken
    kRan,      // its writes are in the group: the owner goes on, owed the commit
    kDone,     // ended with `result`
  };
  const std::function<Status()>* work = nullptr;
  std::chrono::steady_clock::time_point deadline;
  bool may_owe = false;  // the owner holds OwedCommits: it goes on once the unit ran
  bool taken = false;    // guarded by queue_mu_
  std::atomic<int> state{kWaiting};
  Status result;                  // kDone: the unit's own failure, or its group's commit
  std::exception_ptr thrown;      // the unit threw: thrown again on its owner's thread
  std::shared_ptr<Group> group;   // kRan: the group whose commit the owner is owed
  UnitPtr next;  // the unit run after it: nudged once it ends (guarded by queue_mu_)

  bool Ended() const { return state.load(std::memory_order_acquire) >= kRan; }

  // Ends the unit; wakes its owner unless the owner is awake already (or
  // is the calling thread).
  void End(int final, const Unit* self = nullptr) {
    if (state.exchange(final, std::memory_order_acq_rel) == kWaiting && this != self) FutexWakeAll(state);
  }
  void Finish(Status st, const Unit* self = nullptr) {
    result = std::move(st);
    End(kDone, self);
  }
  // Tells a sleeping owner that its unit is about to run: it wakes and spins.
  void Nudge() {
    int waiting = kWaiting;
    if (state.compare_exchange_strong(waiting, kNudged, std::memory_order_acq_rel)) FutexWakeAll(state);
  }
};

std::vector<Connection::UnitPtr> Connection::TakeQueuedLocked(size_t most) {
  std::vector<UnitPtr> taken;
  while (!queue_.empty() && taken.size() < most) {
    UnitPtr u = std::move(queue_.front());
    queue_.pop_front();
    u->taken = true;
    taken.push_back(std::move(u));
  }
  // Each unit's owner wakes the next one's when its unit ends.
  for (size_t i = 0; i + 1 < taken.size(); ++i) taken[i]->next = taken[i + 1];
  grouped_waiting_.store(static_cast<int>(queue_.size()));
  return taken;
}

std::optional<Connection::GroupEnd> Connection::RunGroup(std::vector<UnitPtr> batch, const Unit& self,
                                                         bool& selfRan) {
  // The file's write lock, waited for (another process holds it) until the
  // first of the units' bounds: a unit whose bound has passed then fails
  // busy, the others go back to the head of the queue.
  auto earliest = batch.front()->deadline;
  for (const UnitPtr& u : batch) earliest = std::min(earliest, u->deadline);
  // In WAL mode the commit writes the group's frames without waiting for
  // the disk, and the WAL is synced once the writer has been handed on
  // (EndGroups): the next group runs while this one's sync takes its time.
  // Members hear of the commit only after that sync.
  const bool syncLater = readers_on_.load(std::memory_order_acquire) && RunSimple("PRAGMA synchronous=NORMAL");
  Status begun;
  {
    const WaitDeadline bound(earliest);
    begun = RunSimple("BEGIN IMMEDIATE");
  }
  if (!begun) {
    if (syncLater) (void)RunSimple("PRAGMA synchronous=FULL");
    const bool busy = begun.error().message() == kBusyText;
    const auto now = std::chrono::steady_clock::now();
    const platform::Error why(fmt::format("开启事务失败：{}", begun.error().message()));
    std::lock_guard q(queue_mu_);
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
      UnitPtr& u = *it;
      u->next.reset();
      if (busy && now < u->deadline) {
        u->taken = false;
        queue_.push_front(std::move(u));
      } else {
        u->Finish(std::unexpected(why));
      }
    }
    grouped_waiting_.store(static_cast<int>(queue_.size()));
    // Back in the queue: each looks at its own bound again.
    for (const UnitPtr& u : queue_) u->Nudge();
    return std::nullopt;
  }
  const auto group = std::make_shared<Group>();
  tx_owner_.store(std::this_thread::get_id());
  in_tx_.store(true);
  // The units' statements are theirs, not this thread's: nothing this
  // thread is owed is waited for inside them.
  OwedCommits* const leaders_owed = std::exchange(t_owed, nullptr);
  std::vector<UnitPtr> awaiting;  // ran, and wait for the commit
  size_t ran = 0;
  std::optional<platform::Error> broken;  // SQLite ended the transaction
  while (!batch.empty() && !broken) {
    for (size_t i = 0; i < batch.size(); ++i) {
      const UnitPtr& u = batch[i];
      if (broken) {
        // The rest of the batch goes back to the queue for the next group.
        std::lock_guard q(queue_mu_);
        for (size_t j = batch.size(); j-- > i;) {
          batch[j]->taken = false;
          batch[j]->next.reset();
          queue_.push_front(batch[j]);
        }
        grouped_waiting_.store(static_cast<int>(queue_.size()));
        break;
      }
      if (i + 1 == batch.size() && u->may_owe) {
        // The chain of wakes goes on into the units queued meanwhile: the
        // owner of this one wakes the next group's first.
        std::lock_guard q(queue_mu_);
        if (!queue_.empty()) u->next = queue_.front();
      }
      if (u.get() == &self) selfRan = true;
      Status own;
      {
        const WaitDeadline bound(u->deadline);
        in_unit_ = true;
        try {
          own = RunInSavepoint(*u->work);
        } catch (...) {
          u->thrown = std::current_exception();
          own = Errorf("写入异常中止");
        }
        in_unit_ = false;
      }
      ++ran;
      if (!w_.db || sqlite3_get_autocommit(w_.db)) {
        // An error that made SQLite end the transaction took the rows of
        // the members before with it; closing the handle did the same.
        broken = platform::Error(fmt::format("事务已被数据库回滚：{}", own ? "提交前连接已关闭" : own.error().message()));
      }
      if (!own) {
        u->Finish(std::move(own), &self);  // nothing of it stays in the group
      } else if (broken) {
        u->Finish(std::unexpected(*broken), &self);
      } else if (u->may_owe) {
        u->group = group;
        u->End(Unit::kRan, &self);
      } else {
        awaiting.push_back(u);
      }
    }
    if (broken || ran >= kMaxGroupUnits) break;
    // Units that came while these ran join the group.
    std::lock_guard q(queue_mu_);
    batch = TakeQueuedLocked(kMaxGroupUnits - ran);
  }
  if (selfRan) {
    // This thread lets the queue go after the commit: the owner of the
    // unit at its head wakes now, so as to take it over without a wait.
    std::lock_guard q(queue_mu_);
    if (!queue_.empty()) queue_.front()->Nudge();
  }
  Status result;
  if (broken) {
    result = std::unexpected(*broken);
  } else {
    TEST_POINT("database.group_commits");
    result = RunSimple("COMMIT");
    if (!result) result = Errorf("提交事务失败：{}", result.error().message());
  }
  // A broken group or a commit that failed must leave nothing half-done
  // behind: the whole group is rolled back and every member told.
  if (w_.db && !sqlite3_get_autocommit(w_.db)) (void)RunSimple("ROLLBACK");
  if (syncLater) (void)RunSimple("PRAGMA synchronous=FULL");
  in_tx_.store(false);
  tx_owner_.store(std::thread::id());
  t_owed = leaders_owed;
  GroupEnd end{group, std::move(result), std::move(awaiting), {}};
  if (syncLater && end.result) end.sync = reader_path_ + "-wal";
  return end;
}

namespace {

// Makes what was written to `path` durable (one sync covers every write
// before it). A WAL file that is gone was checkpointed into the database,
// and synced with it, when the last connection closed it.
Status SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return platform::Ok();
    return Errorf("{}", std::strerror(errno));
  }
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Errorf("{}", std::strerror(err));
  return platform::Ok();
}

}  // namespace

void Connection::EndGroups(std::vector<GroupEnd>& ended, const Unit& self) {
  // One sync for them all, when one of them needs it.
  std::optional<Status> synced;
  for (GroupEnd& end : ended) {
    if (!end.sync.empty() && !synced) {
      TEST_POINT("database.group_syncs");
      synced = SyncFile(end.sync);
    }
    if (!end.sync.empty() && !*synced) end.result = Errorf("提交事务失败：{}", synced->error().message());
    auto calls = EndGroup(end.group, end.result);
    for (const UnitPtr& u : end.awaiting) u->Finish(end.result, &self);
    CallEach(calls);
  }
  ended.clear();
}

void Connection::Lead(Unit& self) {
  std::vector<GroupEnd> ended;
  // The queue goes to the owner of its head (awake already, as a rule),
  // and only then are the groups synced and their members told: that is
  // this thread's own time, not the writer's.
  auto handOn = [&] {
    {
      std::lock_guard q(queue_mu_);
      leading_.store(false);
      if (!queue_.empty()) queue_.front()->Nudge();
    }
    EndGroups(ended, self);
  };
  // The writer, within the leader's own bound (a transaction or a hold of
  // another thread may have it).
  if (mu_.try_lock_until(self.deadline)) {
    try {
      for (bool selfRan = false; !selfRan && !self.Ended();) {
        std::vector<UnitPtr> batch;
        {
          std::lock_guard q(queue_mu_);
          batch = TakeQueuedLocked(kMaxGroupUnits);
        }
        if (batch.empty()) break;
        if (auto end = RunGroup(std::move(batch), self, selfRan)) ended.push_back(std::move(*end));
      }
    } catch (...) {
      mu_.unlock();
      handOn();
      throw;
    }
    mu_.unlock();
  }
  handOn();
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
  const auto u = std::make_shared<Unit>();
  u->work = &work;
  u->deadline = WaitDeadline::CurrentDeadline();
  u->may_owe = t_owed != nullptr;
  {
    std::lock_guard q(queue_mu_);
    queue_.push_back(u);
    grouped_waiting_.store(static_cast<int>(queue_.size()));
  }
  // Once the unit is taken it runs within the bound of the thread that took
  // it: its owner waits for it without a bound of its own.
  auto sleepUntil = u->deadline;
  constexpr auto kNotSpinning = std::chrono::steady_clock::time_point::max();
  auto spinUntil = kNotSpinning;
  for (unsigned spins = 0;; ++spins) {
    int state = u->state.load(std::memory_order_acquire);
    if (state >= Unit::kRan) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= sleepUntil) {
      std::unique_lock q(queue_mu_);
      if (!u->taken) {
        // Not taken within its bound: it withdraws, having written nothing.
        TEST_POINT("database.grouped_unit_withdraws");
        std::erase(queue_, u);
        grouped_waiting_.store(static_cast<int>(queue_.size()));
        if (!leading_.load() && !queue_.empty()) queue_.front()->Nudge();
        return Errorf("开启事务失败：{}", kBusyText);
      }
      sleepUntil = std::chrono::steady_clock::time_point::max();
    }
    if (!leading_.load()) {
      // Nobody holds the writer for the queue: this thread does, runs what
      // waits (its own unit among it) and hands the queue on.
      std::unique_lock q(queue_mu_);
      if (!leading_.load() && !u->taken) {
        leading_.store(true);
        q.unlock();
        Lead(*u);
        spinUntil = kNotSpinning;
        continue;
      }
    }
    if (state == Unit::kNudged) {
      if (spinUntil == kNotSpinning) spinUntil = now + kSpinFor;
      if (now < spinUntil) {
        SpinOnce(spins);
        continue;
      }
      // Spun long enough: back to sleep, unless the state moved meanwhile.
      if (!u->state.compare_exchange_strong(state, Unit::kWaiting, std::memory_order_acq_rel)) continue;
      state = Unit::kWaiting;
    }
    spinUntil = kNotSpinning;
    FutexWait(u->state, state, sleepUntil);
  }
  // The owners of the two units after this one wake, to be ready when
  // theirs end: one unit's time is not always enough to wake a thread.
  UnitPtr next, afterNext;
  {
    std::lock_guard q(queue_mu_);
    next = std::move(u->next);
    if (next) afterNext = next->next;
  }
  if (next) next->Nudge();
  if (afterNext) afterNext->Nudge();
  if (u->thrown) std::rethrow_exception(u->thrown);
  if (u->state.load(std::memory_order_acquire) == Unit::kRan) {
    t_owed->owed_.push_back({this, std::move(u->group)});  // the thread goes on; the commit is owed
    return platform::Ok();
  }
  return u->result;
}

}  // namespace zedu::database
