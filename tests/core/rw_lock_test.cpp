#include "core/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace core {
namespace {

// Readers on many threads (so on many slots) never see a writer's half-done
// change, and the writers' changes all land.
TEST(RWLock, ConcurrentReadersAndWritersExclude) {
  RWLock lock;
  int first = 0, second = 0;  // the writers keep them equal
  std::atomic<bool> torn{false};
  constexpr int kWriters = 2, kReaders = 6, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_lock<RWLock> hold(lock);
        ++first;
        ++second;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < kRounds; ++i) {
        std::shared_lock<RWLock> hold(lock, std::defer_lock);
        if (r % 2 == 0) {
          hold.lock();
        } else if (!hold.try_lock()) {
          continue;
        }
        if (first != second) torn = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(first, kWriters * kRounds);
  EXPECT_EQ(second, kWriters * kRounds);
}

// Readers share the lock; a writer waits for them, and once it waits no new
// reader gets in before it, so a stream of readers cannot starve an edit.
TEST(RWLock, WaitingWriterGoesFirst) {
  RWLock lock;
  lock.lock_shared();
  std::thread other([&] {
    ASSERT_TRUE(lock.try_lock_shared());  // shared with this thread
    lock.unlock_shared();
  });
  other.join();

  std::atomic<bool> writing{false}, wrote{false};
  std::thread writer([&] {
    lock.lock();
    writing = true;
    wrote = true;
    writing = false;
    lock.unlock();
  });
  // Waiting for this thread's share, the writer turns new readers away.
  ASSERT_TRUE(test_support::WaitUntil([&] {
    bool refused = false;
    std::thread probe([&] {
      refused = !lock.try_lock_shared();
      if (!refused) lock.unlock_shared();
    });
    probe.join();
    return refused;
  }));
  EXPECT_FALSE(wrote.load());
  std::atomic<bool> readerIn{false}, sawWriter{false};
  std::thread reader([&] {
    lock.lock_shared();  // waits behind the writer
    sawWriter = writing.load();
    readerIn = true;
    lock.unlock_shared();
  });
  lock.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_TRUE(wrote.load());
  EXPECT_TRUE(readerIn.load());
  EXPECT_FALSE(sawWriter.load());
}

}  // namespace
}  // namespace core
