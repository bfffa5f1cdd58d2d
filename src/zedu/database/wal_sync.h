// Making a WAL file's commits durable after the writer has gone on.
//
// The writer commits a group without waiting for the disk (synchronous=
// NORMAL) and counts the commit (Committed); the thread that ends the group
// then hands its completion to SyncThen with that count. A sync covers every
// commit counted before it began, so a commit that a finished sync covered
// needs none of its own. A few syncs may run at once, each through a
// descriptor of its own: the group that commits while another's sync runs
// starts its own at once rather than after it. When all of them are busy,
// the completion waits for the next sync to end, and the thread that ran
// that sync syncs again for it and runs it: the other threads go back to
// their work.
//
// The WAL's descriptors are opened once and kept, so a full descriptor
// table cannot fail a sync. The kernel reports a write-back error once to
// every descriptor opened before it, so every sync under way when a page
// fails to reach the disk hears of it. A sync that fails is final: Linux may
// drop the pages it could not write, so a later sync that succeeds says
// nothing of the commits before it. From then on every completion gets the
// first failure (Failed).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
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

  // How many syncs may run at once.
  static constexpr int kSyncers = 4;

  // The WAL file to sync (the database file's name with "-wal"); opened
  // now when it exists, else at the first sync. Forgets an earlier file and
  // its failure. Waits for the syncs under way.
  void Open(const std::string& walPath);
  // Closes the descriptors; completions after it succeed at once (a closed
  // database has checkpointed its WAL into the file and synced it). Waits
  // for the syncs under way.
  void Close();

  // Counts a commit whose frames are written; its number for SyncThen.
  uint64_t Committed() { return committed_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  // Calls `done` once commit `n` is on disk, with the failure of the sync
  // that was to put it there or of any sync before: on this thread, which
  // syncs for it when fewer than kSyncers do (and then also runs the
  // completions of the commits made meanwhile), or on a thread that syncs.
  void SyncThen(uint64_t n, std::function<void(platform::Status)> done);
  // The first sync failure, if one happened.
  std::optional<platform::Error> Failed() const;

 private:
  // Opens the descriptors not open yet; the first failure. REQUIRES: mu_.
  platform::Status OpenLocked();
  // Closes every descriptor. REQUIRES: mu_, and no sync under way.
  void CloseLocked();
  // Whether no sync runs. REQUIRES: mu_.
  bool Idle() const { return std::ranges::find(busy_, true) == busy_.end(); }
  // Whether a completion waits for a commit that no finished sync and no
  // sync under way covers. REQUIRES: mu_.
  bool Uncovered() const;
  // Syncs through descriptor `slot` while Uncovered, running the
  // completions as their commits reach the disk. REQUIRES: `lock` holds
  // mu_, and this thread took `slot`.
  void SyncPending(std::unique_lock<std::mutex>& lock, int slot);

  static std::array<int, kSyncers> NoDescriptors() {
    std::array<int, kSyncers> fds;
    fds.fill(-1);
    return fds;
  }

  mutable std::mutex mu_;
  std::condition_variable idle_;            // a sync ended
  std::string path_;                        // guarded by mu_
  std::array<int, kSyncers> fds_ = NoDescriptors();  // guarded by mu_
  std::array<bool, kSyncers> busy_{};       // guarded by mu_: a sync runs through fds_[i]
  // Guarded by mu_: the commit each sync under way covers (0: none).
  std::array<uint64_t, kSyncers> covering_{};
  uint64_t synced_ = 0;                     // guarded by mu_: every commit up to it is on disk
  std::optional<platform::Error> failed_;   // guarded by mu_
  // Guarded by mu_: completions whose commit is not known to be on disk.
  std::vector<std::pair<uint64_t, std::function<void(platform::Status)>>> pending_;
  std::atomic<uint64_t> committed_{0};
};

}  // namespace zedu::database
