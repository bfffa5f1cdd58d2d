// Making a WAL file's commits durable after the writer has gone on.
//
// Every commit of the writing handle is counted (Committed) and what waits
// for it is handed to SyncThen with its number. Threads of the sync's own
// sync the file and run those completions: a sync covers every commit
// counted before it began, so a commit that a finished sync covered needs
// none of its own, and a commit that no sync under way covers starts one at
// once, on an idle sync thread or a new one, up to kSyncers at a time; the
// commits that come while all of them run share the next. Completions run
// on the sync threads only, never on the thread that hands them over (the
// writer goes on at once, having woken one thread at most), and so do the
// calls posted to run at once (Post), for which one thread more than syncs
// may run is there. A sync thread idle for a few seconds leaves.
//
// Descriptors. The WAL's descriptors are opened with the file (Open) and
// kept, so a full descriptor table later fails no sync. The kernel reports
// a write-back error once to every descriptor open when it happens, so
// every sync under way has a descriptor of its own and hears of it. A
// descriptor that cannot be opened is logged and opened again later;
// meanwhile the syncs go through those that did open. One opened later
// than the others serves once the commits made before it are on disk, as
// an error on their pages that another reader saw first would not reach
// it.
//
// A sync that fails is final: Linux may drop the pages it could not write,
// so a later sync that succeeds says nothing of the commits before it. From
// then on every completion gets the first failure.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

  // How many syncs may run at once (and descriptors of the WAL are kept).
  static constexpr int kSyncers = 4;
  // How many sync threads there may be: one more than syncs, so that the
  // posted calls never wait behind a sync.
  static constexpr int kThreads = kSyncers + 1;

  // The WAL file to sync (the database file's name with "-wal"), its
  // descriptors opened now (SQLite creates the file with the database).
  // Ends what the earlier file had under way first (see Close).
  void Open(const std::string& walPath);
  // Syncs for the completions handed over so far and runs them, stops the
  // sync threads and closes the descriptors. Completions handed over later
  // run at once, with success: a closed database has checkpointed its WAL
  // into the file and synced it.
  void Close();

  // Counts a commit whose frames are written; its number for SyncThen.
  uint64_t Committed() { return committed_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  // Calls `done` on a sync thread once commit `n` is on disk (0: at once),
  // with the failure of the sync that was to put it there or of any sync
  // before.
  void SyncThen(uint64_t n, std::function<void(platform::Status)> done);
  // Calls `call` on a sync thread at once, without waiting for any sync.
  void Post(std::function<void()> call);
  // Calls SyncThen and waits for its completion; its status.
  platform::Status Sync(uint64_t n);

 private:
  using Clock = std::chrono::steady_clock;
  // One descriptor of the WAL, and the sync that runs through it.
  struct Slot {
    int fd = -1;
    bool busy = false;      // a sync runs through it
    uint64_t covering = 0;  // the commit that sync covers
    uint64_t serves_after = 0;  // it serves once every commit up to it is on disk
  };

  // A sync thread's loop: Step while there is work; leaves when idle for
  // long, or closing with nothing pending.
  void Run();
  // One piece of work: runs the settled completions, or syncs for an
  // uncovered commit; whether there was one. REQUIRES: `lock` holds mu_.
  bool Step(std::unique_lock<std::mutex>& lock);
  // Whether a completion waits for a commit that no finished sync and no
  // sync under way covers. REQUIRES: mu_.
  bool Uncovered() const;
  // Whether a posted call is to be made, or a completion's outcome is
  // known (closed file, failed, synced). REQUIRES: mu_.
  bool Settled() const;
  // A free descriptor a sync may run through now, opening one when it is
  // time to try again; -1 when there is none. REQUIRES: mu_.
  int FreeSlot();
  // Opens the descriptors not open yet, logging the first failure of a
  // run of them. REQUIRES: mu_.
  void OpenSlots();
  // Syncs through `slot` and runs what that settled. REQUIRES: `lock`
  // holds mu_; `slot` is free.
  void SyncThrough(std::unique_lock<std::mutex>& lock, int slot);
  // Makes the posted calls and runs the settled completions, with mu_ let
  // go meanwhile; whether there were any. REQUIRES: `lock` holds mu_.
  bool RunSettled(std::unique_lock<std::mutex>& lock);
  // Starts a sync thread, or wakes an idle one, when there is work for it.
  // REQUIRES: mu_.
  void Wake();
  // Wakes a sync thread for what was just handed over, or does the work
  // itself when none can run. REQUIRES: `lock` holds mu_.
  void Hand(std::unique_lock<std::mutex>& lock);
  // Lets the sync threads drain what is pending and end; closes the
  // descriptors. REQUIRES: `lock` holds mu_.
  void Drain(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable work_;     // for the idle sync threads
  std::condition_variable threads_;  // a sync thread ended
  std::string path_;                 // guarded by mu_
  std::array<Slot, kSyncers> slots_{};  // guarded by mu_
  Clock::time_point reopen_at_{};    // guarded by mu_: when a failed open is tried again
  bool open_failing_ = false;        // guarded by mu_: the last open failed (and was logged)
  uint64_t synced_ = 0;              // guarded by mu_: every commit up to it is on disk
  std::optional<platform::Error> failed_;  // guarded by mu_
  // Guarded by mu_: completions whose commit is not known to be on disk,
  // and the calls to make at once (Post).
  std::vector<std::pair<uint64_t, std::function<void(platform::Status)>>> pending_;
  std::vector<std::function<void()>> posted_;
  int threads_running_ = 0;  // guarded by mu_: sync threads, idle ones among them
  int threads_idle_ = 0;     // guarded by mu_
  bool closing_ = false;     // guarded by mu_: the threads end once nothing is pending
  std::atomic<uint64_t> committed_{0};
};

}  // namespace zedu::database
