// Keeping a second server off the data files of a running one.
//
// Two servers on one nvdata.db and data.db would each keep their own
// picture of the applications in memory and overwrite each other's edits.
// The first to start holds an exclusive lock (flock) on "dadared.lock"
// beside the files for as long as it runs; the kernel lets go of it however
// the process ends (kill -9 too), so a lock is never left behind. The file
// holds the process ID of its holder, for the refusal's message.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "platform/error.h"

namespace plugin::server {

class DataFilesLock {
 public:
  // Takes the lock of the data files in `dir`. Fails, naming the files and
  // the running server's process ID, when another process holds it; when
  // the lock cannot be taken for another reason (a file system without
  // locks, say) it logs a warning and holds nothing.
  static platform::Result<DataFilesLock> Acquire(const std::filesystem::path& dir);

  DataFilesLock(DataFilesLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DataFilesLock& operator=(DataFilesLock&&) = delete;
  DataFilesLock(const DataFilesLock&) = delete;
  ~DataFilesLock();

 private:
  explicit DataFilesLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace plugin::server
