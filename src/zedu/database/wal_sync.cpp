#include "zedu/database/wal_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/log.h"
#include "platform/test_hooks.h"

namespace zedu::database {

using platform::Errorf;

WalSync::~WalSync() { Close(); }

void WalSync::Open(const std::string& walPath) {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return Idle(); });
  CloseLocked();
  path_ = walPath;
  synced_ = committed_.load(std::memory_order_acquire);
  failed_.reset();
  (void)OpenLocked();  // a file not there yet, or a failure, is met again at the first sync
}

void WalSync::Close() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return Idle(); });
  CloseLocked();
  path_.clear();
}

void WalSync::CloseLocked() {
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

platform::Status WalSync::OpenLocked() {
  if (path_.empty()) return platform::Ok();
  for (int& fd : fds_) {
    if (fd >= 0) continue;
    int err = EMFILE;
    if (!TEST_FAILS("database.wal_opens")) {
      fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      err = errno;
    }
    if (fd < 0) return Errorf("打开 WAL 文件 {} 失败：{}", path_, std::strerror(err));
  }
  return platform::Ok();
}

std::optional<platform::Error> WalSync::Failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

bool WalSync::Uncovered() const {
  const uint64_t covered = std::max(synced_, *std::max_element(covering_.begin(), covering_.end()));
  return std::any_of(pending_.begin(), pending_.end(), [&](const auto& p) { return p.first > covered; });
}

void WalSync::SyncThen(uint64_t n, std::function<void(platform::Status)> done) {
  std::unique_lock lock(mu_);
  std::optional<platform::Error> failed = failed_;
  // Covered already by a sync begun after it, or closed (the close made
  // it durable), or past saving.
  if (failed || synced_ >= n || path_.empty()) {
    lock.unlock();
    if (failed) return done(std::unexpected(std::move(*failed)));
    return done(platform::Ok());
  }
  pending_.emplace_back(n, std::move(done));
  if (!Uncovered()) return;  // a sync under way covers it
  const auto free = std::find(busy_.begin(), busy_.end(), false);
  if (free == busy_.end()) return;  // the next sync to end syncs again for it
  const int slot = static_cast<int>(free - busy_.begin());
  busy_[slot] = true;
  SyncPending(lock, slot);
  busy_[slot] = false;
  idle_.notify_all();
}

void WalSync::SyncPending(std::unique_lock<std::mutex>& lock, int slot) {
  while (Uncovered()) {
    // Every commit counted by now has written its frames: this sync covers them.
    const uint64_t upto = committed_.load(std::memory_order_acquire);
    covering_[slot] = upto;
    platform::Status st = OpenLocked();
    if (st) {
      const int fd = fds_[slot];  // not closed while a sync runs
      lock.unlock();
      TEST_POINT("database.group_syncs");
      int rc;
      int err = EIO;
      if (TEST_FAILS("database.wal_syncs")) {
        rc = -1;
      } else {
        do {
          rc = ::fdatasync(fd);
        } while (rc != 0 && errno == EINTR);
        err = errno;
      }
      lock.lock();
      if (rc != 0) st = Errorf("同步 WAL 文件 {} 失败：{}", path_, std::strerror(err));
    }
    covering_[slot] = 0;
    if (!st && !failed_) failed_ = st.error();
    if (!failed_) synced_ = std::max(synced_, upto);
    // What this sync settled: every completion once a sync failed, else
    // those whose commit is on disk by now.
    std::vector<std::function<void(platform::Status)>> ready;
    std::erase_if(pending_, [&](auto& p) {
      if (!failed_ && p.first > synced_) return false;
      ready.push_back(std::move(p.second));
      return true;
    });
    const platform::Status outcome = failed_ ? platform::Status(std::unexpected(*failed_)) : platform::Ok();
    lock.unlock();
    // A completion that throws must not keep the others, nor the sync.
    for (auto& done : ready) platform::CallLogged("数据库：同步后的回调失败", [&] { done(outcome); });
    lock.lock();
  }
}

}  // namespace zedu::database
