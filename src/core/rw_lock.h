// A read-write lock that prefers writers, and whose readers share no cache
// line.
//
// Many endpoint runs hold the lock shared at once; a designer edit or a
// lifecycle change takes it exclusively. With a lock that lets readers in
// while a writer waits, a steady stream of requests would starve every edit,
// so waiting writers go first here: a reader that finds a writer waiting
// steps back and waits for it.
//
// Readers count themselves in one of several slots, each on its own cache
// line, picked per thread: taking the lock shared writes only the thread's
// slot, not a counter that every thread writes. A writer announces itself,
// then waits for every slot to empty.
//
// It is not recursive: a thread that holds it must not take it again, in
// either mode (with a writer waiting, a second shared take would deadlock).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

namespace core {

class RWLock {
 public:
  RWLock() = default;
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  // Takes the lock shared only when that needs no wait.
  bool try_lock_shared();
  void unlock_shared();

 private:
  static constexpr size_t kSlots = 32;
  // Two lines apart: neighbouring lines are fetched in pairs.
  struct alignas(128) Slot {
    std::atomic<int> readers{0};
  };

  Slot& mySlot();
  // Leaves the slot, waking a writer that waits for it to empty.
  void leave(Slot& slot);

  Slot slots_[kSlots];
  // Set while a writer waits for readers to leave or holds the lock.
  alignas(128) std::atomic<bool> writer_{false};
  std::mutex writers_;  // one writer at a time
};

}  // namespace core
