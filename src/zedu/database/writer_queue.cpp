#include "zedu/database/writer_queue.h"

#include <algorithm>

#include "platform/test_hooks.h"

namespace zedu::database {

namespace {

// How long a nudged owner spins before it sleeps again: a few units' run.
constexpr auto kSpinFor = std::chrono::microseconds(500);

}  // namespace

WriterQueue::Turn WriterQueue::Wait(Unit& u) {
  bool nudged = false;  // woken by a nudge: its turn comes soon
  {
    std::unique_lock lock(mu_);
    queue_.push_back(&u);
    while (!u.taken.load(std::memory_order_relaxed)) {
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
      // Read under the mutex, before the look above is acted on: a hand-on
      // or a take after it moves the word on, and the sleep below ends.
      const uint32_t seen = u.wake->Seen();
      // An owner whose turn comes within about a unit's run spins first.
      const auto spin = nudged ? kSpinFor : WakeWord::Clock::duration::zero();
      lock.unlock();
      // A test may hold the owner here, between its look and its sleep, as a
      // pre-emption would.
      TEST_POINT("database.grouped_unit_sleeps");
      nudged = u.wake->Await(seen, spin, u.deadline);
      // Taken (the end is then all that is left to wait for): no need of
      // the mutex, which the writer takes for every batch.
      if (u.taken.load(std::memory_order_acquire)) break;
      lock.lock();
    }
  }
  // A taken unit is ended by its group within the leader's bound.
  AwaitEnd(u, nudged);
  // Awake already, the owner wakes those whose turn comes next.
  for (const auto& w : u.after) {
    if (w) w->Signal();
  }
  return Turn::kEnded;
}

void WriterQueue::TakeBehind(const Unit& leader, size_t most, std::vector<Unit*>& taken, size_t from) {
  const size_t first = taken.size();
  {
    std::lock_guard lock(mu_);
    if (queue_.empty() || queue_.front() != &leader) return;  // only the leader takes
    while (queue_.size() > 1 && taken.size() - first < most) {
      Unit* u = queue_[1];
      queue_.erase(queue_.begin() + 1);
      u->taken.store(true, std::memory_order_release);
      taken.push_back(u);  // the caller made room: nothing throws once taken
    }
  }
  // Nobody else reaches these units now. Each owner that goes on once its
  // unit has run nudges the next two such owners as it goes (set before
  // the unit runs: the owner reads it once ended), so that the writer
  // rarely has to wake one.
  for (size_t i = from; i < taken.size(); ++i) {
    size_t n = 0;
    for (size_t j = i + 1; j < taken.size() && n < taken[i]->after.size(); ++j) {
      if (taken[j]->may_owe) taken[i]->after[n++] = taken[j]->wake;
    }
  }
  // The first new one, unless a unit still to run nudges it.
  const auto at = [&](size_t i) { return taken.begin() + static_cast<std::ptrdiff_t>(i); };
  const auto owes = [](const Unit* u) { return u->may_owe; };
  if (std::any_of(at(from), at(first), owes)) return;
  const auto next = std::find_if(at(first), taken.end(), owes);
  if (next != taken.end()) (*next)->wake->Signal();
}

void WriterQueue::WakeNext(const Unit& leader) {
  std::shared_ptr<WakeWord> next;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() > 1 && queue_.front() == &leader) next = queue_[1]->wake;
  }
  if (next) next->Signal();
}

void WriterQueue::AwaitEnd(Unit& u, bool nudged) {
  for (;;) {
    const uint32_t seen = u.wake->Seen();
    if (u.wake->Closed()) return;
    nudged = u.wake->Await(seen, nudged ? kSpinFor : WakeWord::Clock::duration::zero(),
                           WakeWord::Clock::time_point::max());
  }
}

void WriterQueue::End(Unit& u) {
  // Once the owner sees the word closed it may return and free the unit.
  u.wake->Close();
}

void WriterQueue::HandOn(const Unit& leader) {
  // Signalled once the mutex is let go, so that the new leader does not
  // wake to find it held; the word outlives its unit.
  std::shared_ptr<WakeWord> next;
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty() && queue_.front() == &leader) queue_.pop_front();
    led_ = false;
    if (!queue_.empty()) next = queue_.front()->wake;
  }
  if (next) next->Signal();
}

int WriterQueue::Waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(queue_.size()) - (led_ ? 1 : 0);
}

}  // namespace zedu::database
