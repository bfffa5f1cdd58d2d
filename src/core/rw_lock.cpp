#include "core/rw_lock.h"

namespace core {

// Readers and writers meet through sequentially consistent operations: a
// reader adds itself to its slot and then looks at writer_; a writer sets
// writer_ and then looks at the slots. Either the reader sees the writer
// (and steps back) or the writer sees the reader (and waits for it).

RWLock::Slot& RWLock::mySlot() {
  static std::atomic<size_t> next{0};
  thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slots_[index];
}

void RWLock::leave(Slot& slot) {
  if (slot.readers.fetch_sub(1) == 1 && writer_.load()) slot.readers.notify_all();
}

void RWLock::lock_shared() {
  Slot& slot = mySlot();
  while (true) {
    slot.readers.fetch_add(1);
    if (!writer_.load()) return;
    leave(slot);
    writer_.wait(true);
  }
}

bool RWLock::try_lock_shared() {
  Slot& slot = mySlot();
  slot.readers.fetch_add(1);
  if (!writer_.load()) return true;
  leave(slot);
  return false;
}

void RWLock::unlock_shared() { leave(mySlot()); }

void RWLock::lock() {
  writers_.lock();
  writer_.store(true);
  for (Slot& slot : slots_) {
    for (int n = slot.readers.load(); n != 0; n = slot.readers.load()) slot.readers.wait(n);
  }
}

void RWLock::unlock() {
  writer_.store(false);
  writer_.notify_all();
  writers_.unlock();
}

}  // namespace core
