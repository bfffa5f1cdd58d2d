#include "core/rw_lock.h"

#include <cstdlib>

namespace core {

// Failures of the pthread calls below mean a broken lock (or a misuse such
// as unlocking a lock not held); nothing sensible can go on after that.
RWLock::RWLock() {
  pthread_rwlockattr_t attr;
  if (pthread_rwlockattr_init(&attr) != 0) std::abort();
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&rw_, &attr) != 0) std::abort();
  pthread_rwlockattr_destroy(&attr);
}

RWLock::~RWLock() { pthread_rwlock_destroy(&rw_); }

void RWLock::lock() {
  if (pthread_rwlock_wrlock(&rw_) != 0) std::abort();
}
void RWLock::unlock() {
  if (pthread_rwlock_unlock(&rw_) != 0) std::abort();
}
void RWLock::lock_shared() {
  if (pthread_rwlock_rdlock(&rw_) != 0) std::abort();
}
bool RWLock::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }

void RWLock::unlock_shared() {
  if (pthread_rwlock_unlock(&rw_) != 0) std::abort();
}

}  // namespace core
