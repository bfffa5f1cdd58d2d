// Making a WAL file's commits durable after the writer has gone on.
//
// The writer commits a group without waiting for the disk (synchronous=
// NORMAL) and counts the commit (Committed); the thread that answers the
// group's members then calls Sync with that count. Syncs run one at a time:
// a sync covers every commit counted before it began, so a commit that a
// finished sync covered needs none of its own, and the commits made while a
// sync runs share the next one.
//
// The WAL's descriptor is opened once and kept, so a full descriptor table
// cannot fail a sync, and the kernel reports to it every write-back error
// from the moment it was opened. A sync that fails is final: Linux reports
// such an error once and may drop the pages it could not write, so a later
// sync that succeeds says nothing of the commits before it. From then on
// every Sync fails with the first failure (Failed).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.h"

namespace zedu::database {

class WalSync {
 public:
  WalSync() = default;
  ~WalSync();
  WalSync(const WalSync&) = delete;
  WalSync& operator=(const WalSync&) = delete;

  // The WAL file to sync (the database file's name with "-wal"); opened
  // now when it exists, else at the first sync. Forgets an earlier file and
  // its failure.
  void Open(const std::string& walPath);
  // Closes the descriptor; syncs after it succeed at once (a closed
  // database has checkpointed its WAL into the file and synced it).
  void Close();

  // Counts a commit whose frames are written; its number for Sync.
  uint64_t Committed() { return committed_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  // Returns once commit `n` is on disk; the failure of the sync that was to
  // put it there, or of any sync before.
  platform::Status Sync(uint64_t n);
  // The first sync failure, if one happened.
  std::optional<platform::Error> Failed() const;

 private:
  // Opens the file when it is not open. REQUIRES: mu_.
  platform::Status OpenLocked();

  mutable std::mutex mu_;               // one sync at a time
  std::string path_;                    // guarded by mu_
  int fd_ = -1;                         // guarded by mu_
  uint64_t synced_ = 0;                 // guarded by mu_: every commit up to it is on disk
  std::optional<platform::Error> failed_;  // guarded by mu_
  std::atomic<uint64_t> committed_{0};
};

}  // namespace zedu::database
