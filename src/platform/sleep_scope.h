// A thread that is about to sleep on another thread's work (a request's
// unit waiting for the database's writer, say) says so for as long as it
// sleeps. The pool that runs the thread may then run another of its queued
// tasks meanwhile: a sleeper holds no core, and the writer's groups grow
// with the work that reaches it rather than with the threads that compute.
#pragma once

namespace platform {

// What runs the calling thread and wants to hear of its sleeps. Set per
// thread by the pool (SleepScope::Listen); most threads have none.
class SleepListener {
 public:
  virtual void Sleeps() = 0;  // must not throw
  virtual void Wakes() = 0;   // must not throw

 protected:
  ~SleepListener() = default;
};

class SleepScope {
 public:
  SleepScope();
  ~SleepScope();
  SleepScope(const SleepScope&) = delete;
  SleepScope& operator=(const SleepScope&) = delete;

  // The listener of the calling thread's sleeps from now on (nullptr: none).
  static void Listen(SleepListener* listener);

 private:
  SleepListener* listener_;
};

}  // namespace platform
