// Making a WAL file's commits durable after the writer has gone on.
//
// Every commit of the writing handle is counted (Committed) and what waits
// for it is handed to SyncThen with its number. One sync thread syncs the
// file and runs those completions, sync after sync: a sync covers every
// commit counted before it began, so the commits made while one runs share
// the next, which begins as soon as it ends and its completions have run.
// Completions run on the sync thread only, never on the thread that hands
// them over (the writer goes on at once, having woken the thread at most),
// and so do the calls handed over to run once the sync under way has ended
// (AfterSync).
// The thread is started when work comes and leaves when idle for a few
// seconds.
//
// Descriptors. The WAL's descriptor is opened with the file (Open) and
// kept, so a full descriptor table later fails no sync; the kernel reports
// a write-back error once to every descriptor open when it happens, and the
// syncs, one after the other, all go through this one. Open also syncs the
// folder, so that the WAL file SQLite has just created is found again after
// a power loss (SQLite syncs it later, at its first checkpoint, and ignores
// a failure there); a failure of that sync is a failed sync. A descriptor
// (or the folder) that cannot be opened is logged and opened again every
// second; a commit that waits kOpenWait without one fails as a failed sync
// would.
//
// A sync that fails is final: Linux may drop the pages it could not write,
// so a later sync that succeeds says nothing of the commits before it. From
// then on every completion gets the first failure.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace zedu::database {

class WalSync {
 public:
  WalSync() = default;
  ~WalSync();
  WalSync(const WalSync&) = delete;
  WalSync& operator=(const WalSync&) = delete;

  // How long a commit waits for a descriptor of the WAL (or of its folder)
  // that cannot be opened before its sync counts as failed.
  static constexpr std::chrono::seconds kOpenWait{5};

  // The WAL file to sync (the database file's name with "-wal"): its
  // descriptor opened now (SQLite creates the file with the database) and
  // its folder synced. Ends what the earlier file had under way first (see
  // Close).
  void Open(const std::string& walPath);
  // Syncs for the completions handed over so far and runs them, stops the
  // sync thread and closes the descriptor. Completions handed over later
  // run at once, with success: a closed database has checkpointed its WAL
  // into the file and synced it.
  void Close();

  // Counts a commit whose frames are written; its number for SyncThen.
  uint64_t Committed() { return committed_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  // Calls `done` on the sync thread once commit `n` is on disk (0: at
  // once), with the failure of the sync that was to put it there or of any
  // sync before.
  void SyncThen(uint64_t n, std::function<void(platform::Status)> done);
  // Calls SyncThen and waits for its completion; its status.
  platform::Status Sync(uint64_t n);

  // Whether the calling thread is the sync thread (a completion runs).
  bool OnSyncThread() const;
  // On the sync thread, does its work until `done` is true: a completion
  // that waits for a later sync, or for a group's commit, would otherwise
  // wait for itself. `done` is asked with the sync's lock held.
  void ServeUntil(const std::function<bool()>& done);

  // Whether a sync runs now: a commit made meanwhile waits for the next one.
  bool Syncing() const { return syncing_.load(std::memory_order_acquire); }
  // Calls `call` on the sync thread once the sync under way has ended
  // (before its completions), or soon when none runs: for work that may
  // wait that long, taken off a thread that is busier.
  void AfterSync(std::function<void()> call);
  // Called on the sync thread each time a sync ends, before its completions
  // run (the writer waits for it to commit what it has). Set before the
  // first commit; must not throw.
  void OnSyncEnds(std::function<void()> call) { sync_ends_ = std::move(call); }

 private:
  using Clock = std::chrono::steady_clock;

  // The sync thread's loop: Step while there is work; leaves when idle for
  // long, or closing with nothing pending.
  void Run();
  // Waits for work (or for the time to open a descriptor again); false
  // when it waited long for none. REQUIRES: `lock` holds mu_.
  bool AwaitWork(std::unique_lock<std::mutex>& lock);
  // One piece of work: runs the settled completions, or syncs for an
  // uncovered commit; whether there was one. REQUIRES: `lock` holds mu_.
  bool Step(std::unique_lock<std::mutex>& lock);
  // Whether a completion waits for a commit that no finished sync covers.
  // REQUIRES: mu_.
  bool Uncovered() const;
  // Whether a call is to be made (AfterSync) or a completion's outcome is
  // known (closed file, failed, synced). REQUIRES: mu_.
  bool Settled() const;
  // Opens what is not open yet (the folder's sync first, then the
  // descriptor) when it is time to try, logging the first failure of a run
  // of them; whether both are done. REQUIRES: mu_.
  bool Ready();
  // Syncs the WAL's folder; the reason in `err` when it is not synced.
  enum class Folder { kSynced, kCannotOpen, kUnsupported, kFailed };
  Folder SyncFolder(int& err) const;
  // Syncs through the descriptor and records what that settled.
  // REQUIRES: `lock` holds mu_; Ready().
  void SyncNow(std::unique_lock<std::mutex>& lock);
  // Makes the calls handed over and runs the settled completions, with mu_
  // let go meanwhile; whether there were any. REQUIRES: `lock` holds mu_.
  bool RunSettled(std::unique_lock<std::mutex>& lock);
  // Starts the sync thread, or wakes it, for what was just handed over; or
  // does its work here when it cannot start. REQUIRES: `lock` holds mu_.
  void Hand(std::unique_lock<std::mutex>& lock);
  // Lets the sync thread drain what is pending and end; closes the
  // descriptor. REQUIRES: `lock` holds mu_.
  void Drain(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable work_;    // for the idle sync thread
  std::condition_variable ended_;   // the sync thread ended
  std::string path_;                // guarded by mu_
  int fd_ = -1;                     // guarded by mu_: not closed while a sync runs through it
  bool folder_synced_ = false;      // guarded by mu_
  bool open_failing_ = false;       // guarded by mu_: the last open failed (and was logged)
  Clock::time_point reopen_at_{};   // guarded by mu_: when a failed open is tried again
  // Guarded by mu_: since when a commit waits for a sync that cannot run
  // for want of a descriptor.
  std::optional<Clock::time_point> waiting_since_;
  uint64_t synced_ = 0;             // guarded by mu_: every commit up to it is on disk
  std::optional<platform::Error> failed_;  // guarded by mu_
  // Guarded by mu_: completions whose commit is not known to be on disk,
  // and the calls to make after the sync under way (AfterSync).
  std::vector<std::pair<uint64_t, std::function<void(platform::Status)>>> pending_;
  std::vector<std::function<void()>> after_;
  bool running_ = false;            // guarded by mu_: the sync thread runs
  bool idle_ = false;               // guarded by mu_: ...and waits for work
  bool closing_ = false;            // guarded by mu_: the thread ends once nothing is pending
  std::atomic<bool> syncing_{false};
  std::function<void()> sync_ends_;
  std::atomic<uint64_t> committed_{0};
};

}  // namespace zedu::database
