// Points in the code where a test may step in: a test build (tests enabled,
// DADARED_TEST_HOOKS) lets a test run code of its own when a thread reaches
// a named point, so that a window between two steps of another thread can
// be held open on purpose (a race shown by the order of events, not by a
// sleep). In other builds TEST_POINT compiles to nothing. The sources that
// name points, and the tests that set hooks, are listed in the CMake files
// (src/ and tests/) as the ones compiled with DADARED_TEST_HOOKS.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform::test_hooks {

#ifdef DADARED_TEST_HOOKS
// Runs what is set for `point`, if anything, on the calling thread.
void Reach(std::string_view point);

// While one lives, `fn` runs whenever a thread reaches `point` (one hook
// per point; a later one replaces it until it ends).
class Hook {
 public:
  Hook(std::string point, std::function<void()> fn);
  ~Hook();
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

 private:
  std::string point_;
};

// For a step that a test may make fail (TEST_FAILS): runs what is set for
// `point`, and answers whether that called FailHere on this thread.
bool ReachFails(std::string_view point);
// Called by a hook: the step at the point it was reached at fails.
void FailHere();
#endif

}  // namespace platform::test_hooks

#ifdef DADARED_TEST_HOOKS
#define TEST_POINT(name) ::platform::test_hooks::Reach(name)
#define TEST_FAILS(name) ::platform::test_hooks::ReachFails(name)
#else
#define TEST_POINT(name) ((void)0)
#define TEST_FAILS(name) false
#endif
