// Waiting in tests: a test waits for the condition it needs, never for a
// fixed time, so that it passes however busy the machine is. The limit only
// ends a test that would otherwise hang; it is far above any normal wait.
//
//   ASSERT_TRUE(test_support::WaitUntil([&] { return done.load(); }));
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// How long a test waits for something that should happen at once.
inline constexpr std::chrono::seconds kPatience{120};

// Polls `done` until it holds or `limit` passes; the last answer of `done`.
template <class Pred>
bool WaitUntil(Pred&& done, std::chrono::steady_clock::duration limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace test_support
