// Commits as completions: a group commit that its members wait for or are
// called back from (CommitGroup), and the commits a thread is owed
// (OwedCommits) when its grouped units return before their group is on disk.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/error.h"

namespace zedu::database {

using platform::Status;

// One group commit's outcome, once it is known (committed and synced, or
// failed). Shared by the thread that ends it and every member that waits
// for it; safe to use from any thread.
class CommitGroup {
 public:
  // Ends the group with `result` and wakes the members that wait; returns
  // the calls of those that asked to be called back (OnEnd), for the caller
  // to make outside every lock. Ending twice keeps the first result.
  std::vector<std::function<void()>> End(Status result);
  // Waits until the group has ended; its result.
  Status Wait();
  // Whether it has ended.
  bool Ended();
  // Calls `fn` with the result once the group has ended: at once, on this
  // thread, when it has; else among the calls End returns.
  void OnEnd(std::function<void(const Status&)> fn);

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  bool done_ = false;                                   // guarded by mu_
  Status result_;                                       // guarded by mu_; set once with done_
  std::vector<std::function<void(const Status&)>> then_;  // guarded by mu_
};

// While one lives, the calling thread's grouped units (RunGrouped) need not
// wait for their group's commit and sync: RunGrouped returns once the
// writer has run the unit, and the group's commit is owed to the thread.
// Its next use of a Connection first waits for what it is owed (so it reads
// its own rows, and a failed commit is the failure of that use); what is
// still owed when its work is done is handed to Then, so that the work's
// caller answers once the rows are on disk while no thread waits for them.
// For the last writes of a request: waiting for the group's commit becomes
// a queued completion rather than a parked thread.
class OwedCommits {
 public:
  OwedCommits();
  // Waits for what is still owed, unless Then took it.
  ~OwedCommits();
  OwedCommits(const OwedCommits&) = delete;
  OwedCommits& operator=(const OwedCommits&) = delete;

  // Whether a commit is owed.
  bool owed() const;
  // Calls `done` with the owed commits' result (the first failure, or
  // success) once every one has ended: at once, on this thread, when they
  // have; else on the thread that ends the last, which must not be kept
  // long. Nothing is owed after it.
  void Then(std::function<void(Status)> done);

  // The calling thread's innermost OwedCommits, or nullptr.
  static OwedCommits* Current();
  // Adds a commit the thread is owed.
  void Owe(std::shared_ptr<CommitGroup> group);

 private:
  friend Status AwaitOwedCommits();
  std::vector<std::shared_ptr<CommitGroup>> owed_;
  std::optional<platform::Error> failed_;  // a commit awaited already that failed
  OwedCommits* outer_;
};

// Waits for the commits the calling thread is owed (OwedCommits); the first
// failure among them, or that of one awaited before. Every use of a
// Connection begins with it.
Status AwaitOwedCommits();

}  // namespace zedu::database
