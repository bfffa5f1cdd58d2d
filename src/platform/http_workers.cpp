// The workers: the threads that run the work handlers leave off the event
// loops (RunOnWorker in http.h), so that waiting for the database costs no
// loop thread and no thread per request.
//
// Two lanes, each with its own workers and queue: the database lane (at
// most Options::workers threads computing, and as many more asleep in a
// SleepScope) and the design lane (a few). Work is taken in the order it
// was left, while fewer than the lane's most compute. A worker is started
// when work is left and no worker of its lane is free, or when one falls
// asleep with work waiting, and one that finds no work for worker_idle
// leaves, so a burst's threads are gone seconds after it. A worker runs the
// work under the same guard as a handler, writes the reply's head, sends
// what the socket takes, and hands the connection back to its loop, which
// sends the rest and reads the next request.
#include <pthread.h>

#include <atomic>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "platform/http_server_internal.h"
#include "platform/log.h"
#include "platform/sleep_scope.h"
#include "platform/test_hooks.h"

namespace platform {

using namespace http_internal;  // the transport's own names

namespace {

// How SuspendReply reaches the worker's request: set while a worker runs
// work (see RunDeferred).
thread_local ReplyResume (*t_suspend)(void*) = nullptr;
thread_local void* t_suspension = nullptr;

}  // namespace

ReplyResume SuspendReply() { return t_suspend ? t_suspend(t_suspension) : ReplyResume(); }

// The two parties of a suspended reply: the worker, which may still be
// returning through the handlers around the work (and must be the last of
// them to touch the Response), and the resume, which may come at once on
// the worker's own thread (a commit that has ended already) or later on any
// other. Whichever arrives second sends the reply.
struct HttpServer::Impl::ReplyJoin {
  Impl* impl;
  ConnPtr conn;
  std::mutex mu;
  bool worker_left = false;                // guarded by mu
  bool resumed = false;                    // guarded by mu
  std::function<void(Response&)> then;     // guarded by mu; set with resumed

  void Resume(std::function<void(Response&)> f) {
    {
      std::lock_guard lock(mu);
      if (resumed) return;
      resumed = true;
      if (!worker_left) {
        then = std::move(f);
        return;
      }
    }
    impl->SendResumed(conn, std::move(f));
  }
  void WorkerLeft() {
    std::function<void(Response&)> f;
    {
      std::lock_guard lock(mu);
      worker_left = true;
      if (!resumed) return;
      f = std::move(then);
    }
    impl->SendResumed(conn, std::move(f));
  }
};

// Held by every copy of a ReplyResume: the first call resumes; when the last
// copy goes uncalled (a completion dropped on the floor), the reply is a 500
// rather than a connection that waits for ever.
struct HttpServer::Impl::ResumeOnce {
  std::shared_ptr<ReplyJoin> join;
  std::atomic<bool> called{false};
  explicit ResumeOnce(std::shared_ptr<ReplyJoin> j) : join(std::move(j)) {}
  ~ResumeOnce() {
    if (called.load()) return;
    try {
      join->Resume([](Response& resp) {
        resp.Reset();
        resp.WriteError(StatusText(500), 500);
      });
    } catch (const std::exception& e) {
      Logf("http: cannot reply: {}", e.what());
    }
  }
  ResumeOnce(const ResumeOnce&) = delete;
  ResumeOnce& operator=(const ResumeOnce&) = delete;
};

ReplyResume HttpServer::Impl::Suspend(void* suspension) {
  auto& s = *static_cast<Suspension*>(suspension);
  if (!s.join) {
    s.join = std::make_shared<ReplyJoin>();
    s.join->impl = s.impl;
    s.join->conn = s.conn;
  }
  auto once = std::make_shared<ResumeOnce>(s.join);
  return [once](std::function<void(Response&)> then) {
    if (once->called.exchange(true)) return;
    once->join->Resume(std::move(then));
  };
}

void HttpServer::Impl::SendResumed(const ConnPtr& c, std::function<void(Response&)> then) {
  TEST_POINT("http.reply_resumed");
  asio::post(c->loop.ctx, [this, c, then = std::move(then)] {
    SendResult sent = SendResult::kFailed;
    try {
      if (then) then(c->resp);
      sent = FinishReply(*c);
    } catch (const std::exception& e) {
      Logf("http: cannot reply to {}: {}", c->remote, e.what());
    }
    InLoop(c->loop, [&] { GoOnWriting(c, sent); });
  });
}

void HttpServer::Impl::Defer(const ConnPtr& c) {
  WorkerPool& pool = pools[static_cast<int>(c->resp.lane)];
  if (c->resp.lane == Response::Lane::kDatabase) c->queued_until = Clock::now() + options.queue_wait;
  {
    std::lock_guard lock(pool.mu);
    pool.work.push_back(c);
    // A free worker takes it, or one that is busy takes it next.
    if (pool.free >= static_cast<int>(pool.work.size()) || pool.running - pool.asleep >= pool.max ||
        pool.running >= pool.most) {
      if (pool.free > 0 && pool.Computing() < pool.max) pool.cv.notify_one();
      return;
    }
    if (StartWorker(pool)) return;
    if (pool.running > 0) {
      pool.cv.notify_one();
      return;
    }
    pool.work.pop_back();  // still the last: the lock was held since
  }
  // No worker at all: the work runs here rather than never.
  RunDeferred(c);
}

bool HttpServer::Impl::StartWorker(WorkerPool& pool) {
  // Free from now on, so that the next work left does not start another.
  ++pool.running;
  ++pool.free;
  try {
    std::thread([this, &pool] { RunWorker(pool); }).detach();
    return true;
  } catch (const std::exception& e) {
    --pool.running;
    --pool.free;
    Logf("http: cannot start a worker: {}", e.what());
    return false;
  }
}

struct HttpServer::Impl::WorkerSleeps final : SleepListener {
  Impl* impl;
  WorkerPool* pool;
  WorkerSleeps(Impl* i, WorkerPool* p) : impl(i), pool(p) {}

  void Sleeps() override {
    std::lock_guard lock(pool->mu);
    ++pool->asleep;
    if (pool->work.empty()) return;
    if (pool->free > 0) {
      pool->cv.notify_one();
    } else if (pool->running < pool->most) {
      impl->StartWorker(*pool);  // when it cannot start, the work waits for this one
    }
  }
  void Wakes() override {
    std::lock_guard lock(pool->mu);
    --pool->asleep;
  }
};

void HttpServer::Impl::ExpireQueued(WorkerPool& pool) {
  std::vector<ConnPtr> expired;
  {
    std::lock_guard lock(pool.mu);
    const auto now = Clock::now();
    // In the order left, so the first that may still wait ends the look.
    while (!pool.work.empty() && pool.work.front()->queued_until && *pool.work.front()->queued_until <= now) {
      expired.push_back(std::move(pool.work.front()));
      pool.work.pop_front();
    }
  }
  for (const ConnPtr& c : expired) {
    // The connection is this thread's now, as a worker's.
    SendResult sent = SendResult::kFailed;
    try {
      c->queued_until.reset();
      c->resp.Reset();
      c->resp.headers.Set("Retry-After", "1");
      c->resp.WriteError("503 Service Unavailable: waited too long for a worker", 503);
      sent = FinishReply(*c);
    } catch (const std::exception& e) {
      Logf("http: cannot reply to {}: {}", c->remote, e.what());
    }
    asio::post(c->loop.ctx, [this, c, sent] { InLoop(c->loop, [&] { GoOnWriting(c, sent); }); });
  }
}

void HttpServer::Impl::RunWorker(WorkerPool& pool) {
  WorkerSleeps sleeps(this, &pool);
  const bool database = &pool == &pools[static_cast<int>(Response::Lane::kDatabase)];
  pthread_setname_np(pthread_self(), database ? "db-lane" : "design-lane");
  SleepScope::Listen(database ? &sleeps : nullptr);
  std::unique_lock lock(pool.mu);
  for (;;) {
    // Work is taken while fewer than the lane's most compute: a worker
    // whose request woke up finishes it first.
    if (!pool.cv.wait_for(lock, options.worker_idle, [&] {
          return pool.stop || (!pool.work.empty() && pool.Computing() < pool.max);
        }))
      break;
    if (pool.work.empty()) break;  // stopping
    if (pool.work.front()->queued_until && *pool.work.front()->queued_until <= Clock::now()) {
      lock.unlock();
      ExpireQueued(pool);
      lock.lock();
      continue;
    }
    ConnPtr c = std::move(pool.work.front());
    pool.work.pop_front();
    c->queued_until.reset();
    --pool.free;
    lock.unlock();
    RunDeferred(c);
    c.reset();
    lock.lock();
    ++pool.free;
  }
  SleepScope::Listen(nullptr);
  --pool.free;
  --pool.running;
  pool.done_cv.notify_all();  // last use of this Impl by the thread
}

void HttpServer::Impl::RunDeferred(const ConnPtr& c) {
  Conn& conn = *c;
  SendResult sent = SendResult::kFailed;
  const bool large = conn.req.body.size() > kLargeBody;
  try {
    // What the work frees of a large body's values goes back at once.
    const EagerDecommit eager(large);
    Handler rest = std::exchange(conn.resp.deferred, nullptr);
    Suspension suspension{this, c, nullptr};
    t_suspend = &Impl::Suspend;
    t_suspension = &suspension;
    RunHandler(rest, conn.req, conn.resp);
    t_suspend = nullptr;
    t_suspension = nullptr;
    if (suspension.join) {
      // The reply is written when the work's caller resumes it, once this
      // thread is done with the connection.
      if (large) GiveMemoryBack();
      TEST_POINT("http.worker_leaving");
      suspension.join->WorkerLeft();
      return;
    }
    if (conn.resp.deferred) {
      // Off the loop, work runs at once: nothing can be left again.
      conn.resp.Reset();
      conn.resp.WriteError(StatusText(500), 500);
    }
    sent = FinishReply(conn);
  } catch (const std::exception& e) {
    t_suspend = nullptr;
    t_suspension = nullptr;
    // Out of memory writing the reply, say: the connection goes.
    Logf("http: cannot reply to {}: {}", conn.remote, e.what());
  }
  if (large || conn.resp.body.size() > kLargeBody) GiveMemoryBack();
  asio::post(conn.loop.ctx, [this, c, sent] { InLoop(c->loop, [&] { GoOnWriting(c, sent); }); });
}

void HttpServer::Impl::StopWorkers() {
  for (WorkerPool& pool : pools) {
    std::unique_lock lock(pool.mu);
    pool.stop = true;
    pool.cv.notify_all();
    pool.done_cv.wait(lock, [&] { return pool.running == 0; });
  }
}

}  // namespace platform
