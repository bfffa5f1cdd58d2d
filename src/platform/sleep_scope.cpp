/*
 * Reports a thread's sleep to its listener; the pointer kept at construction sends both calls to
 * the same one.
 */
#include "platform/sleep_scope.h"

namespace platform {

namespace {
thread_local SleepListener* t_listener = nullptr;
}  // namespace

SleepScope::SleepScope() : listener_(t_listener) {
  if (listener_) listener_->Sleeps();
}

SleepScope::~SleepScope() {
  if (listener_) listener_->Wakes();
}

void SleepScope::Listen(SleepListener* listener) { t_listener = listener; }

}  // namespace platform
