#include "zedu/database/wake_word.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace zedu::database {
namespace {

using Clock = WakeWord::Clock;

// A move made after the sleeper read the count, before it sleeps, ends the
// wait at once, spinning or not; a word nobody moves lets the bound pass.
TEST(WakeWord, AMoveBetweenTheLookAndTheSleepIsNotLostAndABoundEndsTheWait) {
  for (const auto spin : {Clock::duration::zero(), Clock::duration(std::chrono::milliseconds(1))}) {
    WakeWord w;
    const uint32_t seen = w.Seen();
    w.Signal();
    EXPECT_TRUE(w.Await(seen, spin, Clock::time_point::max()));
    EXPECT_FALSE(w.Closed());
    EXPECT_FALSE(w.Await(w.Seen(), spin, Clock::now() + std::chrono::milliseconds(1)));
  }
}

// The closer's writes are visible once Closed is seen, and the owner may free
// the word then: the closer touches nothing of it afterwards (AddressSanitizer
// would see it). Many rounds, so that the close meets the owner asleep as well
// as awake.
TEST(WakeWord, TheOwnerSeesWhatTheCloserWroteAndMayFreeTheWordAtOnce) {
  for (int round = 0; round < 200; ++round) {
    auto w = std::make_unique<WakeWord>();
    int value = 0;
    std::thread closer([&, word = w.get()] {
      value = round + 1;
      word->Close();
    });
    for (;;) {
      const uint32_t seen = w->Seen();
      if (w->Closed()) break;
      (void)w->Await(seen, Clock::duration::zero(), Clock::time_point::max());
    }
    EXPECT_EQ(value, round + 1);
    w.reset();
    closer.join();
  }
}

}  // namespace
}  // namespace zedu::database
