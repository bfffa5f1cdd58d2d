// The queue of grouped units waiting for a Connection's writer
// (Connection::RunGrouped): one mutex, a deque of units, and the unit at the
// front leads by construction. Its owner's thread takes the writer, runs its
// own unit and those queued behind it (TakeBehind) in one transaction, then
// leaves the front (HandOn): the next unit's owner leads the next group
// while the first ends its own (the sync, the members' replies).
//
// A unit is decided under the one mutex: once taken it belongs to the
// group and runs, and its owner waits for the end however long it takes,
// without the mutex (the writer takes it for every batch); until then the
// owner may withdraw it when its bound passes. An owner sleeps on its
// unit's WakeWord, read under the mutex with what it looks at (before it
// looks, once taken), so neither a hand-on nor an end can be missed. The leader ends a unit without the mutex and
// without a system call unless the owner sleeps.
//
// Waking a sleeping thread takes the kernel about as long as a unit's run,
// so an owner whose turn comes soon is nudged awake and spins a little
// before it sleeps again: the owner of the unit that leads next (nudged as
// the group ahead commits), and the owners of the two units taken after a
// unit that ends, when they go on as soon as theirs has run (nudged by the
// owner of that unit). The leader takes more units while two are still to
// run, so that those owners nudge the first of them too: the writer itself
// rarely makes a system call to wake anybody. Nobody else spins: a
// spinning thread takes a core from the requests.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/error.h"
#include "zedu/database/owed_commits.h"
#include "zedu/database/wake_word.h"

namespace zedu::database {

class WriterQueue {
 public:
  // One grouped unit on its way through the queue. Lives on its owner's
  // stack; the leader reaches it only while it is queued or taken.
  struct Unit {
    const std::function<Status()>* work = nullptr;
    std::chrono::steady_clock::time_point deadline;  // of the owner's wait to be taken
    bool may_owe = false;  // the owner holds OwedCommits: it goes on once the unit ran
    // Written by the leader before the unit ends, read by its owner after.
    Status result;                        // its own failure, or its group's outcome
    std::exception_ptr thrown;            // the unit threw: thrown again on its owner's thread
    std::shared_ptr<CommitGroup> owed;    // ran, and its group's commit is owed to the owner
    // Set under the queue's mutex, never cleared: once taken, the owner
    // waits for the end without the mutex.
    std::atomic<bool> taken{false};
    // Moved on when it comes to the front or its turn comes soon; closed
    // when it ends. Shared with the owners of the units taken just before
    // it, which nudge it.
    std::shared_ptr<WakeWord> wake = std::make_shared<WakeWord>();
    // Set when taken: the words of the two units taken right after it whose
    // owners go on once theirs has run. Its owner nudges them when it ends.
    std::array<std::shared_ptr<WakeWord>, 2> after;
  };

  enum class Turn {
    kLead,       // at the front: the owner leads, then calls HandOn
    kEnded,      // another thread ran and ended it
    kWithdrawn,  // its bound passed before anybody took it: nothing ran
  };

  // Queues `u` and waits for its turn.
  Turn Wait(Unit& u);
  // The leader takes up to `most` of the units queued behind it, oldest
  // first, onto the end of `taken`; none of them can withdraw any more.
  // `taken[from..]` have not run yet: the owners among them that go on once
  // their unit has run nudge the next ones. REQUIRES: `leader` leads, and
  // `taken` has room for `most` more.
  void TakeBehind(const Unit& leader, size_t most, std::vector<Unit*>& taken, size_t from);
  // Waits until taken `u` has ended; spins first when `nudged`.
  static void AwaitEnd(Unit& u, bool nudged = false);
  // Wakes the owner of the unit that leads next, to spin until it leads:
  // the leader is about to hand on. REQUIRES: `leader` leads.
  void WakeNext(const Unit& leader);
  // Ends a taken unit whose fields are written: its owner goes on.
  void End(Unit& u);
  // The leader leaves the front; the owner of the next unit leads.
  void HandOn(const Unit& leader);
  // How many units wait to be taken (a snapshot).
  int Waiting() const;

 private:
  mutable std::mutex mu_;
  std::deque<Unit*> queue_;  // guarded by mu_: the leader first, then units not taken
  bool led_ = false;         // guarded by mu_: the front unit leads
};

}  // namespace zedu::database
