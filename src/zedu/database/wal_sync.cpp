#include "zedu/database/wal_sync.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "platform/log.h"
#include "platform/test_hooks.h"

namespace zedu::database {

using platform::Errorf;

namespace {

// How long the sync thread waits for work before it leaves.
constexpr auto kIdleFor = std::chrono::seconds(2);
// How long after a failed open of a descriptor it is tried again.
constexpr auto kReopenAfter = std::chrono::seconds(1);

// The WalSync whose sync thread the calling thread is.
thread_local const WalSync* t_sync_thread_of = nullptr;

// fdatasync of `fd` (a folder's too: its entries are its data), again when
// a signal broke it off; 0 or errno.
int SyncFd(int fd) {
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

WalSync::~WalSync() { Close(); }

void WalSync::Open(const std::string& walPath) {
  std::unique_lock lock(mu_);
  Drain(lock);
  path_ = walPath;
  synced_ = committed_.load(std::memory_order_acquire);
  failed_.reset();
  folder_synced_ = false;
  open_failing_ = false;
  waiting_since_.reset();
  reopen_at_ = {};
  (void)Ready();
}

void WalSync::Close() {
  std::unique_lock lock(mu_);
  Drain(lock);
}

void WalSync::Drain(std::unique_lock<std::mutex>& lock) {
  closing_ = true;
  if (running_) {
    work_.notify_one();
  } else if (!pending_.empty() || !after_.empty()) {
    Hand(lock);
  }
  ended_.wait(lock, [&] { return !running_; });
  while (Step(lock)) {  // when no sync thread could be started
  }
  closing_ = false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

WalSync::Folder WalSync::SyncFolder(int& err) const {
  std::string folder = std::filesystem::path(path_).parent_path().string();
  if (folder.empty()) folder = ".";
  err = EMFILE;
  int dir = -1;
  if (!TEST_FAILS("database.folder_opens")) {
    dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    err = errno;
  }
  if (dir < 0) return Folder::kCannotOpen;
  err = TEST_FAILS("database.folder_syncs") ? EIO : SyncFd(dir);
  ::close(dir);
  if (err == 0) return Folder::kSynced;
  // A file system that cannot sync a folder (some network and FUSE ones)
  // keeps its entries as it keeps its files.
  if (err == EINVAL || err == ENOTSUP || err == ENOSYS) return Folder::kUnsupported;
  return Folder::kFailed;
}

bool WalSync::Ready() {
  if (path_.empty() || failed_) return false;
  if (folder_synced_ && fd_ >= 0) return true;
  const auto now = Clock::now();
  if (open_failing_ && now < reopen_at_) return false;
  int err = 0;
  const char* what = " ";
  if (!folder_synced_) {
    switch (SyncFolder(err)) {
      case Folder::kSynced: folder_synced_ = true; break;
      case Folder::kUnsupported:
        platform::Logf("数据库：文件系统不支持同步 WAL 文件 {} 所在的文件夹（{}），其目录项的持久性由文件系统决定", path_,
                       std::strerror(err));
        folder_synced_ = true;
        break;
      case Folder::kFailed:
        // The folder's entry of the WAL may not be on disk: the commits in
        // it are not known to be durable, as after a failed sync of the file.
        failed_ = platform::Error(fmt::format("同步 WAL 文件 {} 所在的文件夹失败：{}", path_, std::strerror(err)));
        return false;
      case Folder::kCannotOpen: what = " 所在的文件夹"; break;
    }
  }
  if (folder_synced_ && fd_ < 0) {
    err = EMFILE;
    if (!TEST_FAILS("database.wal_opens")) {
      fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      err = errno;
    }
  }
  if (folder_synced_ && fd_ >= 0) {
    if (open_failing_) platform::Logf("数据库：已打开 WAL 文件 {}", path_);
    open_failing_ = false;
    return true;
  }
  if (!open_failing_) {
    platform::Logf("数据库：打开 WAL 文件 {}{}失败：{}（每秒重试；提交等待超过 {} 秒仍无法打开则视为同步失败）", path_, what,
                   std::strerror(err), kOpenWait.count());
    open_failing_ = true;
  }
  reopen_at_ = now + kReopenAfter;
  return false;
}

bool WalSync::Uncovered() const {
  if (path_.empty() || failed_) return false;
  return std::any_of(pending_.begin(), pending_.end(), [&](const auto& p) { return p.first > synced_; });
}

bool WalSync::Settled() const {
  if (!after_.empty()) return true;
  if (path_.empty() || failed_) return !pending_.empty();
  return std::any_of(pending_.begin(), pending_.end(), [&](const auto& p) { return p.first <= synced_; });
}

bool WalSync::RunSettled(std::unique_lock<std::mutex>& lock) {
  if (!Settled()) return false;
  if (!after_.empty()) {
    std::vector<std::function<void()>> calls = std::exchange(after_, {});
    lock.unlock();
    for (auto& call : calls) platform::CallLogged("数据库：同步后的调用失败", call);
    lock.lock();
    return true;
  }
  // Every completion once a sync failed or the file closed, else those
  // whose commit is on disk by now.
  const bool all = path_.empty() || failed_;
  std::vector<std::function<void(platform::Status)>> ready;
  std::erase_if(pending_, [&](auto& p) {
    if (!all && p.first > synced_) return false;
    ready.push_back(std::move(p.second));
    return true;
  });
  const platform::Status outcome = failed_ ? platform::Status(std::unexpected(*failed_)) : platform::Ok();
  lock.unlock();
  // A completion that throws must not keep the others, nor the sync.
  for (auto& done : ready) platform::CallLogged("数据库：同步后的回调失败", [&] { done(outcome); });
  lock.lock();
  return true;
}

void WalSync::SyncNow(std::unique_lock<std::mutex>& lock) {
  // Every commit counted by now has written its frames: this sync covers them.
  const uint64_t upto = committed_.load(std::memory_order_acquire);
  const int fd = fd_;
  syncing_.store(true, std::memory_order_release);
  lock.unlock();
  TEST_POINT("database.group_syncs");
  const int err = TEST_FAILS("database.wal_syncs") ? EIO : SyncFd(fd);
  lock.lock();
  syncing_.store(false, std::memory_order_release);
  waiting_since_.reset();
  if (err != 0 && !failed_) failed_ = platform::Error(fmt::format("同步 WAL 文件 {} 失败：{}", path_, std::strerror(err)));
  if (!failed_) synced_ = std::max(synced_, upto);
  if (sync_ends_) {
    lock.unlock();
    sync_ends_();
    lock.lock();
  }
}

bool WalSync::Step(std::unique_lock<std::mutex>& lock) {
  if (RunSettled(lock)) return true;
  if (!Uncovered()) return false;
  if (Ready()) {
    SyncNow(lock);
    return true;
  }
  if (failed_) return true;  // the folder's sync failed: RunSettled tells them
  const auto now = Clock::now();
  if (!waiting_since_) waiting_since_ = now;
  if (closing_ || now - *waiting_since_ >= kOpenWait) {
    // These commits cannot be synced: their outcome is not known.
    failed_ = platform::Error(fmt::format("同步 WAL 文件 {} 失败：{} 秒内无法打开它或它所在的文件夹", path_, kOpenWait.count()));
    return true;
  }
  return false;
}

bool WalSync::AwaitWork(std::unique_lock<std::mutex>& lock) {
  // Wakes for new work, for a failed open to be tried again, or gives up
  // once idle for long.
  const bool retry = waiting_since_.has_value() && Uncovered();
  idle_ = true;
  const auto until = retry ? std::min(reopen_at_, *waiting_since_ + kOpenWait) : Clock::now() + kIdleFor;
  const bool timedOut = work_.wait_until(lock, until) == std::cv_status::timeout;
  idle_ = false;
  return !(timedOut && !retry && pending_.empty() && after_.empty());
}

void WalSync::Run() {
  pthread_setname_np(pthread_self(), "db-walsync");
  t_sync_thread_of = this;
  std::unique_lock lock(mu_);
  for (;;) {
    if (Step(lock)) continue;
    if (closing_ && pending_.empty() && after_.empty()) break;
    if (!AwaitWork(lock)) break;
  }
  running_ = false;
  t_sync_thread_of = nullptr;
  ended_.notify_all();  // the last use of this WalSync by the thread
}

bool WalSync::OnSyncThread() const { return t_sync_thread_of == this; }

void WalSync::ServeUntil(const std::function<bool()>& done) {
  std::unique_lock lock(mu_);
  while (!done()) {
    if (!Step(lock)) (void)AwaitWork(lock);
  }
}

void WalSync::Hand(std::unique_lock<std::mutex>& lock) {
  if (running_) {
    if (idle_) work_.notify_one();
    return;
  }
  try {
    std::thread([this] { Run(); }).detach();
    running_ = true;
    return;
  } catch (const std::system_error& e) {
    platform::Logf("数据库：无法启动 WAL 同步线程：{}", e.what());
  }
  // No sync thread: this thread does its work.
  while (Step(lock)) {
  }
}

void WalSync::AfterSync(std::function<void()> call) {
  std::unique_lock lock(mu_);
  after_.push_back(std::move(call));
  Hand(lock);
}

void WalSync::SyncThen(uint64_t n, std::function<void(platform::Status)> done) {
  std::unique_lock lock(mu_);
  pending_.emplace_back(n, std::move(done));
  Hand(lock);
}

platform::Status WalSync::Sync(uint64_t n) {
  if (OnSyncThread()) {
    // A completion's own write: this thread makes its sync.
    std::optional<platform::Status> outcome;
    {
      std::lock_guard lock(mu_);
      pending_.emplace_back(n, [&](platform::Status st) { outcome = std::move(st); });
    }
    ServeUntil([&] { return outcome.has_value(); });
    return std::move(*outcome);
  }
  auto done = std::make_shared<std::promise<platform::Status>>();
  auto outcome = done->get_future();
  SyncThen(n, [done](platform::Status st) { done->set_value(std::move(st)); });
  return outcome.get();
}

}  // namespace zedu::database
