#include "zedu/database/wake_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <thread>

namespace zedu::database {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

uint32_t* FutexWord(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

// Sleeps while `a` holds `expected`, at most `left` (negative: no bound).
// Returns at once when `a` holds something else; may return for no reason.
void FutexWait(std::atomic<uint32_t>& a, uint32_t expected, std::chrono::nanoseconds left) {
  timespec ts{};
  timespec* timeout = nullptr;
  if (left.count() >= 0) {
    ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    timeout = &ts;
  }
  // EINTR, EAGAIN and ETIMEDOUT all send the caller to look again.
  (void)syscall(SYS_futex, FutexWord(a), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void WakeWord::Signal() { Move(0); }

void WakeWord::Close() { Move(kClosed); }

void WakeWord::Move(uint32_t mark) {
  uint32_t w = word_.load(std::memory_order_relaxed);
  while (!word_.compare_exchange_weak(w, (w + kStep) | mark, std::memory_order_acq_rel)) {
  }
  // From here on the owner may have freed the word: only its address is used.
  if (w & kAsleep) (void)syscall(SYS_futex, FutexWord(word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool WakeWord::Await(uint32_t seen, Clock::duration spin, Clock::time_point until) {
  if (spin > Clock::duration::zero()) {
    // A hint to the processor each turn, and now and then the core for
    // another thread.
    const auto stop = Clock::now() + spin;
    for (unsigned turns = 1;; ++turns) {
      if (Seen() != seen) return true;
      if (turns % 64 == 0) {
        if (Clock::now() >= stop) break;
        std::this_thread::yield();
      } else {
        CpuRelax();
      }
    }
  }
  uint32_t w = word_.load(std::memory_order_acquire);
  while ((w >> kCountShift) == seen) {
    std::chrono::nanoseconds left(-1);
    if (until != Clock::time_point::max()) {
      left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
    }
    // Says it sleeps before it does: a Signal after this sees the mark and
    // wakes it; one before it changed the word, and the mark is not set.
    if (!(w & kAsleep) && !word_.compare_exchange_weak(w, w | kAsleep, std::memory_order_acq_rel)) continue;
    FutexWait(word_, w | kAsleep, left);
    w = word_.fetch_and(~kAsleep, std::memory_order_acq_rel) & ~kAsleep;
  }
  return true;
}

}  // namespace zedu::database
