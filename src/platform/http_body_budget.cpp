// The budget of request-body bytes in flight, and making room in it.
#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/post.hpp>

#include "platform/http_server_internal.h"
#include "platform/test_hooks.h"

namespace platform {

using namespace http_internal;  // the transport's own names

// ---- The budget ----

bool HttpServer::Impl::TryTakeBudget(std::size_t n) {
  std::size_t used = budget_used.load();
  while (used + n <= options.body_budget_bytes) {
    if (budget_used.compare_exchange_weak(used, used + n)) return true;
  }
  return false;
}

bool HttpServer::Impl::TakeBudget(const ConnPtr& c) {
  const std::size_t held = c->budget_held.load(std::memory_order_relaxed);
  const std::size_t n = BudgetTarget(*c) - held;
  if (TryTakeBudget(n)) {
    c->budget_held.store(held + n, std::memory_order_relaxed);
    return true;
  }
  EvictStaleBodies(n, c.get());
  c->budget_deadline = Clock::now() + options.body_budget_wait;
  c->waiting_budget.store(true);
  {
    std::lock_guard lock(budget_mu);
    budget_waiters.push_back(c);
  }
  // Room may have come back before we were listed.
  if (TryTakeBudget(n)) {
    c->budget_held.store(held + n, std::memory_order_relaxed);
    c->waiting_budget.store(false);
    std::lock_guard lock(budget_mu);
    std::erase(budget_waiters, c);
    return true;
  }
  return false;
}

void HttpServer::Impl::ReturnBudget(Conn& c) {
  const std::size_t n = c.budget_held.exchange(0, std::memory_order_relaxed);
  if (n == 0) return;
  budget_used.fetch_sub(n);
  std::vector<ConnPtr> waiters;
  {
    std::lock_guard lock(budget_mu);
    waiters.swap(budget_waiters);
  }
  for (ConnPtr& w : waiters) {
    Loop& loop = w->loop;
    asio::post(loop.ctx, [this, w = std::move(w)] { InLoop(w->loop, [&] { RetryBudget(w); }); });
  }
}

void HttpServer::Impl::RetryBudget(const ConnPtr& c) {
  if (c->closed || !c->waiting_budget.load()) return;
  const std::size_t held = c->budget_held.load(std::memory_order_relaxed);
  const std::size_t n = BudgetTarget(*c) - held;
  bool taken = TryTakeBudget(n);
  if (!taken) {
    {
      std::lock_guard lock(budget_mu);
      budget_waiters.push_back(c);
    }
    taken = TryTakeBudget(n);
    if (taken) {
      std::lock_guard lock(budget_mu);
      std::erase(budget_waiters, c);
    }
  }
  if (!taken) return;
  c->budget_held.store(held + n, std::memory_order_relaxed);
  c->waiting_budget.store(false);
  // The time it waited for us counts neither as a stall nor against its rate.
  const auto now = Clock::now();
  c->last_byte.store(Ticks(now), std::memory_order_relaxed);
  c->window_start = now;
  c->window_bytes = c->received.load(std::memory_order_relaxed);
  Parse(c);
}

void HttpServer::Impl::RefuseForBudget(const ConnPtr& c) {
  if (c->waiting_budget.exchange(false)) {
    std::lock_guard lock(budget_mu);
    std::erase(budget_waiters, c);
  }
  // Its room goes to the others now, whenever the client reads the reply.
  TEST_POINT("http.body_refused");
  ReturnBudget(*c);
  c->req.body.clear();
  FailRequest(c, 503, "503 Service Unavailable: too many request bodies in flight", "Retry-After: 1\r\n");
}

// Bodies that have stalled, stalest first, as many as free `need` bytes with
// what is free already; none when even all of them would not. A body has
// stalled when it has received nothing for a whole rate window: one that
// keeps the minimum rate over every window never has. A body whose request
// runs, or that waits for room itself, is never chosen.
void HttpServer::Impl::EvictStaleBodies(std::size_t need, const Conn* requester) {
  const std::int64_t stale_before = Ticks(Clock::now() - options.rate_window);
  struct Stale {
    std::int64_t last_byte;
    std::size_t held;
    ConnPtr conn;
    std::uint32_t epoch;
  };
  std::vector<Stale> stale;
  std::size_t freeable = 0;
  {
    std::lock_guard lock(mu);
    for (const auto& [fd, c] : connections) {
      if (c.get() == requester || c->phase.load() != Conn::kReading || !c->in_body.load() ||
          c->waiting_budget.load()) {
        continue;
      }
      const std::size_t held = c->budget_held.load(std::memory_order_relaxed);
      const std::int64_t last = c->last_byte.load(std::memory_order_relaxed);
      if (held == 0 || last > stale_before) continue;
      stale.push_back({last, held, c, c->epoch.load()});
      freeable += held;
    }
  }
  const std::size_t used = budget_used.load();
  const std::size_t free_now = used < options.body_budget_bytes ? options.body_budget_bytes - used : 0;
  if (free_now + freeable < need) return;
  std::sort(stale.begin(), stale.end(), [](const Stale& a, const Stale& b) { return a.last_byte < b.last_byte; });
  std::size_t freed = free_now;
  for (Stale& s : stale) {
    if (freed >= need) break;
    freed += s.held;
    Loop& loop = s.conn->loop;
    asio::post(loop.ctx, [this, s = std::move(s)] {
      InLoop(s.conn->loop, [&] { RefuseIfStalled(s.conn, s.epoch); });
    });
  }
}

void HttpServer::Impl::RefuseIfStalled(const ConnPtr& c, std::uint32_t epoch) {
  if (c->closed || c->phase.load() != Conn::kReading || c->epoch.load() != epoch || c->waiting_budget.load()) {
    return;
  }
  // Bytes waiting in the socket came while the loop was busy elsewhere.
  char byte;
  if (Ticks(Clock::now() - options.rate_window) < c->last_byte.load(std::memory_order_relaxed) ||
      ::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
    return;
  }
  RefuseForBudget(c);
}

}  // namespace platform
