#include "zedu/database/wal_sync.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>

#include "platform/log.h"
#include "platform/test_hooks.h"

namespace zedu::database {

using platform::Errorf;

namespace {

// How long a sync thread waits for work before it leaves.
constexpr auto kIdleFor = std::chrono::seconds(2);
// How long after a failed open of a descriptor it is tried again.
constexpr auto kReopenAfter = std::chrono::seconds(1);

}  // namespace

WalSync::~WalSync() { Close(); }

void WalSync::Open(const std::string& walPath) {
  std::unique_lock lock(mu_);
  Drain(lock);
  path_ = walPath;
  synced_ = committed_.load(std::memory_order_acquire);
  failed_.reset();
  open_failing_ = false;
  reopen_at_ = {};
  OpenSlots();
}

void WalSync::Close() {
  std::unique_lock lock(mu_);
  Drain(lock);
}

void WalSync::Drain(std::unique_lock<std::mutex>& lock) {
  closing_ = true;
  if (!pending_.empty() || !posted_.empty()) Wake();
  work_.notify_all();
  threads_.wait(lock, [&] { return threads_running_ == 0; });
  while (Step(lock)) {  // when no sync thread could be started
  }
  closing_ = false;
  for (Slot& s : slots_) {
    if (s.fd >= 0) ::close(s.fd);
    s = Slot{};
  }
  path_.clear();
}

void WalSync::OpenSlots() {
  if (path_.empty()) return;
  bool opened = false;
  for (Slot& s : slots_) {
    if (s.fd >= 0) continue;
    int err = EMFILE;
    if (!TEST_FAILS("database.wal_opens")) {
      s.fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      err = errno;
    }
    if (s.fd < 0) {
      if (!open_failing_) {
        platform::Logf("数据库：打开 WAL 文件 {} 失败：{}（稍后重试，同步经已打开的描述符进行）", path_,
                       std::strerror(err));
      }
      open_failing_ = true;
      reopen_at_ = Clock::now() + kReopenAfter;
      return;
    }
    s.serves_after = committed_.load(std::memory_order_acquire);
    opened = true;
  }
  if (opened && std::exchange(open_failing_, false)) platform::Logf("数据库：已打开 WAL 文件 {}", path_);
}

int WalSync::FreeSlot() {
  if (open_failing_ ? Clock::now() >= reopen_at_ : false) OpenSlots();
  // One opened late serves once the commits before it are on disk, unless
  // no descriptor opened earlier is left to sync them.
  const auto serves = [&](const Slot& s) { return s.fd >= 0 && s.serves_after <= synced_; };
  const bool early = std::any_of(slots_.begin(), slots_.end(), serves);
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    if (s.fd >= 0 && !s.busy && (serves(s) || !early)) return static_cast<int>(i);
  }
  return -1;
}

bool WalSync::Uncovered() const {
  if (path_.empty() || failed_) return false;
  uint64_t covered = synced_;
  for (const Slot& s : slots_) covered = std::max(covered, s.covering);
  return std::any_of(pending_.begin(), pending_.end(), [&](const auto& p) { return p.first > covered; });
}

bool WalSync::Settled() const {
  if (!posted_.empty()) return true;
  if (path_.empty() || failed_) return !pending_.empty();
  return std::any_of(pending_.begin(), pending_.end(), [&](const auto& p) { return p.first <= synced_; });
}

bool WalSync::RunSettled(std::unique_lock<std::mutex>& lock) {
  if (!Settled()) return false;
  if (!posted_.empty()) {
    std::vector<std::function<void()>> calls = std::exchange(posted_, {});
    lock.unlock();
    for (auto& call : calls) platform::CallLogged("数据库：提交后的回调失败", call);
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

void WalSync::SyncThrough(std::unique_lock<std::mutex>& lock, int slot) {
  // Every commit counted by now has written its frames: this sync covers them.
  const uint64_t upto = committed_.load(std::memory_order_acquire);
  Slot& s = slots_[static_cast<size_t>(slot)];
  s.busy = true;
  s.covering = upto;
  const int fd = s.fd;  // not closed while a sync runs through it
  lock.unlock();
  TEST_POINT("database.group_syncs");
  int rc = -1;
  int err = EIO;
  if (!TEST_FAILS("database.wal_syncs")) {
    do {
      rc = ::fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
    err = errno;
  }
  lock.lock();
  s.busy = false;
  s.covering = 0;
  if (rc != 0 && !failed_) failed_ = platform::Error(fmt::format("同步 WAL 文件 {} 失败：{}", path_, std::strerror(err)));
  if (!failed_) synced_ = std::max(synced_, upto);
}

bool WalSync::Step(std::unique_lock<std::mutex>& lock) {
  // Closing: the idle threads look again after every piece of work, so that
  // they leave once nothing is pending.
  if (closing_) work_.notify_all();
  if (RunSettled(lock)) return true;
  if (!Uncovered()) return false;
  if (const int slot = FreeSlot(); slot >= 0) {
    SyncThrough(lock, slot);
    return true;
  }
  if (closing_ && std::none_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.fd >= 0; })) {
    // Closing, and no descriptor opens: these commits cannot be synced, so
    // their outcome is not known.
    failed_ = platform::Error(fmt::format("同步 WAL 文件 {} 失败：无法打开", path_));
    return true;
  }
  return false;
}

void WalSync::Run() {
  pthread_setname_np(pthread_self(), "db-walsync");
  std::unique_lock lock(mu_);
  for (;;) {
    if (Step(lock)) continue;
    if (closing_ && pending_.empty() && posted_.empty()) break;
    // Wakes for new work, for a failed open to be tried again, or leaves
    // once idle for long.
    const bool retry = open_failing_ && Uncovered();
    ++threads_idle_;
    const bool timedOut = work_.wait_until(lock, retry ? reopen_at_ : Clock::now() + kIdleFor) == std::cv_status::timeout;
    --threads_idle_;
    if (timedOut && !retry && pending_.empty() && posted_.empty()) break;
  }
  --threads_running_;
  threads_.notify_all();  // the last use of this WalSync by the thread
}

void WalSync::Wake() {
  if (threads_idle_ > 0) {
    work_.notify_one();
    return;
  }
  if (threads_running_ >= kThreads) return;  // one that runs gets to it
  try {
    std::thread([this] { Run(); }).detach();
    ++threads_running_;
  } catch (const std::system_error& e) {
    platform::Logf("数据库：无法启动 WAL 同步线程：{}", e.what());
  }
}

void WalSync::SyncThen(uint64_t n, std::function<void(platform::Status)> done) {
  std::unique_lock lock(mu_);
  pending_.emplace_back(n, std::move(done));
  Hand(lock);
}

void WalSync::Post(std::function<void()> call) {
  std::unique_lock lock(mu_);
  posted_.push_back(std::move(call));
  Hand(lock);
}

void WalSync::Hand(std::unique_lock<std::mutex>& lock) {
  Wake();
  // No sync thread runs and none could be started: this thread does their
  // work.
  if (threads_running_ == 0) {
    while (Step(lock)) {
    }
  }
}

platform::Status WalSync::Sync(uint64_t n) {
  auto done = std::make_shared<std::promise<platform::Status>>();
  auto outcome = done->get_future();
  SyncThen(n, [done](platform::Status st) { done->set_value(std::move(st)); });
  return outcome.get();
}

}  // namespace zedu::database
