// The workers: the threads that run the work handlers leave off the event
// loops (RunOnWorker in http.h), so that waiting for the database costs no
// loop thread and no thread per request.
//
// Two lanes, each with its own workers and queue: the database lane (at
// most Options::workers threads) and the design lane (a few). Work is taken
// in the order it was left. A worker is started when work is left and no
// worker of its lane is free, and one that finds no work for worker_idle
// leaves, so a burst's threads are gone seconds after it. A worker runs the
// work under the same guard as a handler, writes the reply's head, sends
// what the socket takes, and hands the connection back to its loop, which
// sends the rest and reads the next request.
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "platform/http_server_internal.h"
#include "platform/log.h"

namespace platform {

using namespace http_internal;  // the transport's own names

namespace {

// How SuspendReply reaches the worker's request: set while a worker runs
// work (see RunDeferred).
thread_local ReplyResume (*t_suspend)(void*) = nullptr;
thread_local void* t_suspension = nullptr;

}  // namespace

ReplyResume SuspendReply() { return t_suspend ? t_suspend(t_suspension) : ReplyResume(); }

ReplyResume HttpServer::Impl::Suspend(void* suspension) {
  auto& s = *static_cast<Suspension*>(suspension);
  s.suspended = true;
  return [impl = s.impl, c = s.conn](std::function<void(Response&)> then) {
    asio::post(c->loop.ctx, [impl, c, then = std::move(then)] {
      SendResult sent = SendResult::kFailed;
      try {
        if (then) then(c->resp);
        sent = impl->FinishReply(*c);
      } catch (const std::exception& e) {
        Logf("http: cannot reply to {}: {}", c->remote, e.what());
      }
      impl->InLoop(c->loop, [&] { impl->GoOnWriting(c, sent); });
    });
  };
}

void HttpServer::Impl::Defer(const ConnPtr& c) {
  WorkerPool& pool = pools[static_cast<int>(c->resp.lane)];
  {
    std::lock_guard lock(pool.mu);
    pool.work.push_back(c);
    if (pool.free >= static_cast<int>(pool.work.size()) || pool.running >= pool.max) {
      pool.cv.notify_one();
      return;
    }
    // Free from now on, so that the next work left does not start another.
    ++pool.running;
    ++pool.free;
    try {
      std::thread([this, &pool] { RunWorker(pool); }).detach();
      return;
    } catch (const std::exception& e) {
      --pool.running;
      --pool.free;
      Logf("http: cannot start a worker: {}", e.what());
      if (pool.running > 0) {
        pool.cv.notify_one();
        return;
      }
      pool.work.pop_back();  // still the last: the lock was held since
    }
  }
  // No worker at all: the work runs here rather than never.
  RunDeferred(c);
}

void HttpServer::Impl::RunWorker(WorkerPool& pool) {
  std::unique_lock lock(pool.mu);
  for (;;) {
    if (!pool.cv.wait_for(lock, options.worker_idle, [&] { return !pool.work.empty() || pool.stop; })) break;
    if (pool.work.empty()) break;  // stopping
    ConnPtr c = std::move(pool.work.front());
    pool.work.pop_front();
    --pool.free;
    lock.unlock();
    RunDeferred(c);
    c.reset();
    lock.lock();
    ++pool.free;
  }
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
    Suspension suspension{this, c};
    t_suspend = &Impl::Suspend;
    t_suspension = &suspension;
    RunHandler(rest, conn.req, conn.resp);
    t_suspend = nullptr;
    t_suspension = nullptr;
    if (suspension.suspended) {
      // The reply is written when the work's caller resumes it.
      if (large) GiveMemoryBack();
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
