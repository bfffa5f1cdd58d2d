#include "zedu/database/writer_queue.h"

#include <algorithm>

#include "platform/test_hooks.h"

namespace zedu::database {

WriterQueue::Turn WriterQueue::Wait(Unit& u) {
  std::unique_lock lock(mu_);
  queue_.push_back(&u);
  for (;;) {
    if (u.ended) return Turn::kEnded;
    if (!u.taken && queue_.front() == &u) {
      led_ = true;
      return Turn::kLead;
    }
#ifdef DADARED_TEST_HOOKS
    // A test may hold the owner between its look and its sleep, as a
    // pre-emption would: the look is made again before it sleeps.
    lock.unlock();
    TEST_POINT("database.grouped_unit_sleeps");
    lock.lock();
    if (u.ended || (!u.taken && queue_.front() == &u)) continue;
#endif
    if (u.taken) {
      // Its group runs it and ends it within the leader's bound.
      u.wake.wait(lock);
    } else if (u.wake.wait_until(lock, u.deadline) == std::cv_status::timeout && !u.taken && !u.ended &&
               queue_.front() != &u) {
      // Not taken within its bound: it withdraws, having written nothing.
      TEST_POINT("database.grouped_unit_withdraws");
      std::erase(queue_, &u);
      return Turn::kWithdrawn;
    }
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
  return taken;
}

void WriterQueue::End(Unit& u) {
  // Woken under the mutex: once the owner sees `ended` it may return and
  // free the unit, condition variable and all.
  std::lock_guard lock(mu_);
  u.ended = true;
  u.wake.notify_one();
}

void WriterQueue::HandOn(const Unit& leader) {
  std::lock_guard lock(mu_);
  if (!queue_.empty() && queue_.front() == &leader) queue_.pop_front();
  led_ = false;
  if (!queue_.empty()) queue_.front()->wake.notify_one();
}

int WriterQueue::Waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(queue_.size()) - (led_ ? 1 : 0);
}

}  // namespace zedu::database
