#include "zedu/database/writer_queue.h"

#include <algorithm>

#include "platform/test_hooks.h"

namespace zedu::database {

namespace {

// How long a nudged owner spins before it sleeps again: a few units' run.
constexpr auto kSpinFor = std::chrono::microseconds(500);

}  // namespace

WriterQueue::Turn WriterQueue::Wait(Unit& u) {
  std::unique_lock lock(mu_);
  queue_.push_back(&u);
  bool nudged = false;  // woken by a nudge: its turn comes soon
  for (;;) {
    // Read before the look: whatever moves the unit on after it wakes the
    // owner from the sleep below.
    const uint32_t seen = u.wake->Seen();
    if (u.wake->Closed()) {
      // Awake already, the owner wakes those whose turn comes next.
      for (const auto& w : u.after) {
        if (w) w->Signal();
      }
      return Turn::kEnded;
    }
    if (!u.taken) {
      if (queue_.front() == &u) {
        led_ = true;
        return Turn::kLead;
      }
      if (WakeWord::Clock::now() >= u.deadline) {
        // Not taken within its bound: it withdraws, having written nothing.
        TEST_POINT("database.grouped_unit_withdraws");
        std::erase(queue_, &u);
        return Turn::kWithdrawn;
      }
    }
    // A taken unit is ended by its group within the leader's bound.
    const auto until = u.taken ? WakeWord::Clock::time_point::max() : u.deadline;
    // An owner whose turn comes within about a unit's run spins first.
    const auto spin = nudged ? kSpinFor : WakeWord::Clock::duration::zero();
    lock.unlock();
    // A test may hold the owner here, between its look and its sleep, as a
    // pre-emption would.
    TEST_POINT("database.grouped_unit_sleeps");
    nudged = u.wake->Await(seen, spin, until);
    lock.lock();
  }
}

std::vector<WriterQueue::Unit*> WriterQueue::TakeBehind(const Unit& leader, size_t most) {
  std::vector<Unit*> taken;
  taken.reserve(most);  // nothing below throws once units are taken
  std::lock_guard lock(mu_);
  if (queue_.empty() || queue_.front() != &leader) return taken;  // only the leader takes
  while (queue_.size() > 1 && taken.size() < most) {
    Unit* u = queue_[1];
    queue_.erase(queue_.begin() + 1);
    u->taken = true;
    taken.push_back(u);
  }
  // Within the batch, each owner nudges the next two that go on once their
  // unit has run (set before any of them runs: the owners read it once
  // ended); the first is nudged now.
  const auto first = std::find_if(taken.begin(), taken.end(), [](const Unit* u) { return u->may_owe; });
  if (first != taken.end()) (*first)->wake->Signal();
  for (size_t i = 0; i < taken.size(); ++i) {
    size_t n = 0;
    for (size_t j = i + 1; j < taken.size() && n < taken[i]->after.size(); ++j) {
      if (taken[j]->may_owe) taken[i]->after[n++] = taken[j]->wake;
    }
  }
  return taken;
}

void WriterQueue::WakeNext(const Unit& leader) {
  std::lock_guard lock(mu_);
  if (queue_.size() > 1 && queue_.front() == &leader) queue_[1]->wake->Signal();
}

void WriterQueue::AwaitEnd(Unit& u) {
  for (;;) {
    const uint32_t seen = u.wake->Seen();
    if (u.wake->Closed()) return;
    (void)u.wake->Await(seen, WakeWord::Clock::duration::zero(), WakeWord::Clock::time_point::max());
  }
}

void WriterQueue::End(Unit& u) {
  // Once the owner sees the word closed it may return and free the unit.
  u.wake->Close();
}

void WriterQueue::HandOn(const Unit& leader) {
  std::lock_guard lock(mu_);
  if (!queue_.empty() && queue_.front() == &leader) queue_.pop_front();
  led_ = false;
  if (!queue_.empty()) queue_.front()->wake->Signal();
}

int WriterQueue::Waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(queue_.size()) - (led_ ? 1 : 0);
}

}  // namespace zedu::database
