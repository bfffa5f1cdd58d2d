// A read-write lock that prefers writers.
//
// Many endpoint runs hold the lock shared at once; a designer edit or a
// lifecycle change takes it exclusively. With a lock that lets readers in
// while a writer waits, a steady stream of requests would starve every edit,
// so waiting writers go first here (glibc's writer-preferring rwlock kind).
// It is not recursive: a thread that holds it must not take it again, in
// either mode (with a writer waiting, a second shared take would deadlock).
#pragma once

#include <pthread.h>

namespace core {

class RWLock {
 public:
  RWLock();
  ~RWLock();
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  // Takes the lock shared only when that needs no wait.
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace core
