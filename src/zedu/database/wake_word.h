// WakeWord: a word one thread sleeps on until others move it on (a counter
// over a Linux futex). It replaces a mutex and condition variable where the
// waker must not take a lock, and lets a waker skip the system call when
// nobody sleeps.
//
// The sleeper reads the count (Seen), looks at the state it waits for, and
// sleeps only while the count has not moved since: a Signal between the
// look and the sleep is never lost. Only one thread sleeps on a word at a
// time (its owner).
//
// Close is the last move: its one atomic write both moves the word on and
// says that nothing more will come, so the owner may free the word as soon
// as it sees Closed. The futex wake-up that may follow touches only the
// address, and every sleeper here looks at its state again when woken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zedu::database {

class WakeWord {
 public:
  using Clock = std::chrono::steady_clock;

  // How often the word has been moved on.
  uint32_t Seen() const { return word_.load(std::memory_order_acquire) >> kCountShift; }
  // Whether it was closed; what the closer wrote before is visible.
  bool Closed() const { return word_.load(std::memory_order_acquire) & kClosed; }

  // Moves the word on, and wakes its owner if it sleeps.
  void Signal();
  // Moves the word on for the last time. REQUIRES: called once.
  void Close();

  // Waits while the count is still `seen`: spins up to `spin` first, then
  // sleeps until `until` (Clock::time_point::max(): no bound). Returns
  // whether the word moved on.
  bool Await(uint32_t seen, Clock::duration spin, Clock::time_point until);

 private:
  static constexpr uint32_t kAsleep = 1;  // the owner sleeps
  static constexpr uint32_t kClosed = 2;
  static constexpr int kCountShift = 2;
  static constexpr uint32_t kStep = 1u << kCountShift;

  // Moves the word on, adding `mark`; wakes the owner if it sleeps.
  void Move(uint32_t mark);

  // The count above two marks.
  std::atomic<uint32_t> word_{0};
};

}  // namespace zedu::database
