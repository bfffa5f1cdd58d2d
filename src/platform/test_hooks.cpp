/*
 * Lets a test run a function of its own at a named point. Hook puts it in a map under a mutex, and
 * Reach looks it up and runs it on the reaching thread. FailHere answers ReachFails through a
 * per-thread flag, so it must be called on that same thread.
 */
#include "platform/test_hooks.h"

#ifdef DADARED_TEST_HOOKS

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace platform::test_hooks {

namespace {

std::atomic<int> g_set{0};  // hooks alive: the points cost one load without any
std::mutex g_mu;
std::map<std::string, std::shared_ptr<const std::function<void()>>, std::less<>>& Hooks() {
  static auto* hooks = new std::map<std::string, std::shared_ptr<const std::function<void()>>, std::less<>>();
  return *hooks;
}

}  // namespace

void Reach(std::string_view point) {
  if (g_set.load(std::memory_order_acquire) == 0) return;
  std::shared_ptr<const std::function<void()>> fn;
  {
    std::lock_guard lock(g_mu);
    auto it = Hooks().find(point);
    if (it == Hooks().end()) return;
    // The copy keeps the function alive if its Hook ends meanwhile, and lets it run outside the
    // lock, so it may block or set hooks itself.
    fn = it->second;
  }
  (*fn)();
}

namespace {
thread_local bool t_fail = false;
}  // namespace

bool ReachFails(std::string_view point) {
  t_fail = false;
  Reach(point);
  return std::exchange(t_fail, false);
}

void FailHere() { t_fail = true; }

Hook::Hook(std::string point, std::function<void()> fn) : point_(std::move(point)) {
  std::lock_guard lock(g_mu);
  Hooks()[point_] = std::make_shared<const std::function<void()>>(std::move(fn));
  g_set.fetch_add(1, std::memory_order_release);
}

Hook::~Hook() {
  std::lock_guard lock(g_mu);
  Hooks().erase(point_);
  g_set.fetch_sub(1, std::memory_order_release);
}

}  // namespace platform::test_hooks

#endif
