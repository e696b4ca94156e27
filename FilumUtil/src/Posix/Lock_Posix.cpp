/*
 * Wraps a recursive pthread mutex and a condition variable tied to one such mutex, turning pthread
 * results into a bool plus the thread's error. The condition only borrows its mutex, which must
 * outlive it.
 */
#include <cerrno>
#include <ctime>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Impl/Posix/ErrnoMapping.h"
#include "Filum/Util/Lock.h"
#include "Filum/Util/ThreadError.h"

namespace Filum::Util {
namespace {
const char kConditionSource[] = "FilumUtil/include/Filum/Util/Impl/Posix/Condition_Posix";
}

Mutex::Mutex() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

// Does not sleep: a mutex held by another thread counts as a time-out at once, while the owner
// succeeds again and owes one more unlock.
bool Mutex::TryLock(uint64_t) {
  if (pthread_mutex_trylock(&mutex_) == 0) return true;
  SetThreadError(kErrorTimeout);
  return false;
}

VistaCondition::VistaCondition(Mutex* mutex) : mutex_(mutex) {
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  // Must match the clock read in Wait, or the deadline would be meaningless.
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&condition_, &attributes);
  pthread_condattr_destroy(&attributes);
}

VistaCondition::~VistaCondition() { pthread_cond_destroy(&condition_); }

// The caller must hold the mutex, and only once, as waiting gives up a single level of a recursive
// lock. True can also follow a spurious wake-up, so the awaited state must be checked again.
bool VistaCondition::Wait(int64_t timeoutMs) {
  uint32_t wait = ToWin32Timeout(timeoutMs);
  int result;
  if (wait == 0xFFFFFFFFu) {
    result = pthread_cond_wait(&condition_, mutex_->Native());
  } else {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += wait / 1000;
    deadline.tv_nsec += static_cast<long>(wait % 1000) * 1000000L;
    // Nanoseconds must stay below one second or the wait fails. At 10.7 s, 2500 ms gives 12 s and
    // 1200000000 ns, carried to 13 s and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    result = pthread_cond_timedwait(&condition_, mutex_->Native(), &deadline);
  }
  if (result == 0) return true;
  if (result == ETIMEDOUT) {
    SetThreadError(kErrorTimeout);
    return false;
  }
  // pthread calls return the error directly, so errno is not used.
  int32_t code = Posix::SystemCodeFromErrno(result);
  SetThreadError(SystemError::Make(code, kConditionSource, __LINE__));
  ReportUnexpectedSystemError(code, nullptr, 0, "SleepConditionVariableCS");
  return false;
}

bool VistaCondition::Signal() {
  pthread_cond_signal(&condition_);
  return true;
}

bool VistaCondition::Broadcast() {
  pthread_cond_broadcast(&condition_);
  return true;
}

}  // namespace Filum::Util
