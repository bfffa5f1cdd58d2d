// Keeping a second server off the data files of a running one.
//
// Two servers on one nvdata.db and data.db would each keep their own
// picture of the applications in memory and overwrite each other's edits.
// The first to start holds an exclusive lock (flock) on nvdata.db itself for
// as long as it runs: the lock cannot be removed apart from the designs it
// guards, and the kernel lets go of it however the process ends (kill -9
// too), so nothing is left behind. flock locks are separate from the record
// locks SQLite takes on the same file. Closing any descriptor of a file drops
// every record lock the process holds on it, SQLite's included, so the lock
// is let go only after every connection to nvdata.db has closed: in main it
// is made first and destroyed last.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "platform/error.h"

namespace plugin::server {

class DataFilesLock {
 public:
  // Why Acquire failed.
  enum class Failure {
    kHeld,         // another process holds the lock: a server runs on these files
    kUnavailable,  // the lock could not be taken (file not openable, no locks on the file system)
  };

  // Takes the lock of the data files in `dir`, creating an empty nvdata.db
  // when there is none (SQLite takes an empty file for a new database).
  // Fails, naming the files and, where the kernel tells it, the holder's
  // process ID, when another process holds the lock; fails as well when the
  // lock cannot be taken at all, since then nothing would keep a second
  // server off, saying so first when the folder, or nvdata.db itself (with
  // its owner), is not writable.
  static platform::Result<DataFilesLock> Acquire(const std::filesystem::path& dir, Failure* why = nullptr);

  DataFilesLock(DataFilesLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DataFilesLock& operator=(DataFilesLock&&) = delete;
  DataFilesLock(const DataFilesLock&) = delete;
  ~DataFilesLock();

 private:
  explicit DataFilesLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace plugin::server
