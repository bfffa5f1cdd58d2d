#include "zedu/database/owed_commits.h"

#include <utility>

namespace zedu::database {

std::vector<std::function<void()>> CommitGroup::End(Status result) {
  std::vector<std::function<void(const Status&)>> then;
  {
    std::lock_guard lock(mu_);
    if (done_) return {};
    result_ = std::move(result);
    done_ = true;
    then.swap(then_);
  }
  ended_.notify_all();
  std::vector<std::function<void()>> calls;
  calls.reserve(then.size());
  // The result is constant once done_ is set: the calls read it unlocked.
  for (auto& call : then) calls.push_back([this, call = std::move(call)] { call(result_); });
  return calls;
}

Status CommitGroup::Wait() {
  std::unique_lock lock(mu_);
  ended_.wait(lock, [&] { return done_; });
  return result_;
}

bool CommitGroup::Ended() {
  std::lock_guard lock(mu_);
  return done_;
}

void CommitGroup::OnEnd(std::function<void(const Status&)> fn) {
  std::unique_lock lock(mu_);
  if (!done_) {
    then_.push_back(std::move(fn));
    return;
  }
  lock.unlock();
  fn(result_);
}

namespace {

thread_local OwedCommits* t_owed = nullptr;

}  // namespace

OwedCommits::OwedCommits() : outer_(t_owed) { t_owed = this; }

OwedCommits::~OwedCommits() {
  (void)AwaitOwedCommits();  // nothing is left behind unknown
  t_owed = outer_;
}

bool OwedCommits::owed() const { return !owed_.empty(); }

OwedCommits* OwedCommits::Current() { return t_owed; }

void OwedCommits::Owe(std::shared_ptr<CommitGroup> group) { owed_.push_back(std::move(group)); }

void OwedCommits::Then(std::function<void(Status)> done) {
  // Every owed group calls in once, and so does this pass: the last call
  // hands the result on.
  struct Join {
    std::mutex mu;
    size_t left;
    Status result;
    std::function<void(Status)> done;
    void Arrive(const Status& st) {
      std::unique_lock lock(mu);
      if (!st && result) result = st;
      if (--left > 0) return;
      lock.unlock();
      done(std::move(result));
    }
  };
  auto join = std::make_shared<Join>();
  join->left = owed_.size() + 1;
  join->result = failed_ ? Status(std::unexpected(*failed_)) : platform::Ok();
  join->done = std::move(done);
  // A group keeps itself alive while its calls are made: each call holds it.
  for (auto& group : std::exchange(owed_, {}))
    group->OnEnd([join, group](const Status& st) { join->Arrive(st); });
  join->Arrive(platform::Ok());
}

Status AwaitOwedCommits() {
  OwedCommits* owed = t_owed;
  if (!owed) return platform::Ok();
  for (auto& group : std::exchange(owed->owed_, {})) {
    Status st = group->Wait();
    if (!st && !owed->failed_) owed->failed_ = st.error();
  }
  if (owed->failed_) return std::unexpected(*owed->failed_);
  return platform::Ok();
}

}  // namespace zedu::database
