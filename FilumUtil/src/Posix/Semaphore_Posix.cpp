/*
 * Builds a counting semaphore from a count, the mutex that guards it and a condition variable. A
 * waiter sleeps until the count is above zero and takes one; Release adds to the count and wakes
 * waiters. Failures are recorded as the thread's error after the mutex is unlocked.
 */
#include <cerrno>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Impl/Posix/Deadline.h"
#include "Filum/Util/Semaphore.h"
#include "Filum/Util/ThreadError.h"

namespace Filum::Util {
namespace {
const char kSource[] = "FilumUtil/include/Filum/Util/Impl/Posix/Semaphore_Posix";
constexpr int32_t kErrorTooManyPosts = 298;
}  // namespace

Semaphore::Semaphore(int32_t initialCount) : count_(initialCount) {
  pthread_mutex_init(&mutex_, nullptr);
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  // The condition must read the same clock as the deadline; its default is the realtime clock,
  // which can be set.
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&condition_, &attributes);
  pthread_condattr_destroy(&attributes);
}

Semaphore::~Semaphore() {
  pthread_cond_destroy(&condition_);
  pthread_mutex_destroy(&mutex_);
}

bool Semaphore::Wait() { return TimedWait(kTimeInfinite); }

bool Semaphore::TimedWait(int64_t timeoutMs) {
  uint32_t wait = ToWin32Timeout(timeoutMs);
  timespec deadline = Posix::DeadlineAfterMs(wait == 0xFFFFFFFFu ? 0 : wait);
  pthread_mutex_lock(&mutex_);
  // Waking proves nothing: it may be spurious, or another thread may have taken the count first.
  while (count_ == 0) {
    if (wait == 0) break;
    int result = wait == 0xFFFFFFFFu ? pthread_cond_wait(&condition_, &mutex_)
                                     : pthread_cond_timedwait(&condition_, &mutex_, &deadline);
    if (result == ETIMEDOUT) break;
  }
  // The count decides, not the timeout, so a post that arrives just as the time runs out is still
  // taken.
  bool taken = count_ > 0;
  if (taken) --count_;
  pthread_mutex_unlock(&mutex_);
  if (!taken) SetThreadError(kErrorTimeout);
  return taken;
}

bool Semaphore::Release(int32_t count) {
  pthread_mutex_lock(&mutex_);
  bool ok = count > 0 && count_ + count <= kMaxCount;
  if (ok) {
    count_ += count;
    // One post can serve one waiter. More wake them all, and those that find zero sleep again.
    if (count == 1) {
      pthread_cond_signal(&condition_);
    } else {
      pthread_cond_broadcast(&condition_);
    }
  }
  pthread_mutex_unlock(&mutex_);
  if (!ok) {
    int32_t code = count > 0 ? kErrorTooManyPosts : 87;
    SetThreadError(SystemError::Make(code, kSource, __LINE__));
    ReportUnexpectedSystemError(code, nullptr, 0, "ReleaseSemaphore");
  }
  return ok;
}

}  // namespace Filum::Util
