#include "zedu/database/wal_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/test_hooks.h"

namespace zedu::database {

using platform::Errorf;

WalSync::~WalSync() { Close(); }

void WalSync::Open(const std::string& walPath) {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_ = walPath;
  synced_ = committed_.load(std::memory_order_acquire);
  failed_.reset();
  (void)OpenLocked();  // a file not there yet, or a failure, is met again at the first sync
}

void WalSync::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

platform::Status WalSync::OpenLocked() {
  if (fd_ >= 0 || path_.empty()) return platform::Ok();
  int fd = -1;
  int err = EMFILE;
  if (!TEST_FAILS("database.wal_opens")) {
    fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    err = errno;
  }
  if (fd < 0) return Errorf("打开 WAL 文件 {} 失败：{}", path_, std::strerror(err));
  fd_ = fd;
  return platform::Ok();
}

platform::Status WalSync::Sync(uint64_t n) {
  std::lock_guard lock(mu_);
  if (failed_) return std::unexpected(*failed_);
  if (synced_ >= n) return platform::Ok();  // a sync begun after it covered it
  if (path_.empty()) return platform::Ok();  // closed: the close made it durable
  // Every commit counted by now has written its frames: this sync covers them.
  const uint64_t upto = committed_.load(std::memory_order_acquire);
  TEST_POINT("database.group_syncs");
  platform::Status st = OpenLocked();
  if (st) {
    int rc;
    int err = EIO;
    if (TEST_FAILS("database.wal_syncs")) {
      rc = -1;
    } else {
      do {
        rc = ::fdatasync(fd_);
      } while (rc != 0 && errno == EINTR);
      err = errno;
    }
    if (rc != 0) st = Errorf("同步 WAL 文件 {} 失败：{}", path_, std::strerror(err));
  }
  if (!st) {
    failed_ = st.error();
    return st;
  }
  synced_ = upto;
  return platform::Ok();
}

std::optional<platform::Error> WalSync::Failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

}  // namespace zedu::database
