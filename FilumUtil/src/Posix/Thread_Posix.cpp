/*
 * Runs a function on a pthread and controls its start, end, joining and priority. Start and the
 * new thread shake hands: the thread publishes its id, Start sees it and sets startEvent_, and
 * then Run begins. Leaving Entry goes through ExitPath, which may delete the object. Start and
 * Join only try mutex_, so a call that meets another one fails instead of blocking.
 */
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Impl/Posix/ErrnoMapping.h"
#include "Filum/Util/Thread.h"
#include "Filum/Util/ThreadError.h"
#include "Filum/Util/ThreadLocalStorage.h"

namespace Filum::Util {
namespace {

const char kSource[] = "FilumUtil/src/Posix/Thread_Posix";
constexpr int32_t kErrorInvalidData = 13;
constexpr int32_t kCodeInvalidParameter = 87;
constexpr int32_t kErrorPossibleDeadlock = 1131;
constexpr int32_t kErrorThreadAlreadyInTask = 1552;

void SetSystemError(int32_t code, uint32_t line) { SetThreadError(SystemError::Make(code, kSource, line)); }

// The platform priority of each library priority, as a nice value of the thread.
int NiceOf(int32_t priority) {
  // A lower nice value means a higher priority. Normal and unknown priorities both give 0.
  switch (priority) {
    case kPriorityLowest: return 2;
    case kPriorityBelowNormal: return 1;
    case kPriorityAboveNormal: return -1;
    case kPriorityHighest: return -2;
    case kPriorityRealtime:
    case kPriorityTimeCritical: return -15;
    default: return 0;
  }
}

}  // namespace

Thread::Thread(Function runFunction) : runFunction_(runFunction) {}

Thread::~Thread() {
  // A thread that deletes itself can get here while Start still holds mutex_, so this waits until
  // Start has let go.
  ScopedLock guard(&mutex_);
}

void Thread::Run() {
  if (runFunction_ != nullptr) runFunction_(this);
}

Thread::Function Thread::SetRunFunction(Function function) {
  Function previous = runFunction_;
  runFunction_ = function;
  return previous;
}

bool Thread::Start(void* argument) {
  ScopedLock guard(&mutex_, ScopedLock::NoHold{});
  if (!guard.TryLock()) {
    SetSystemError(kErrorThreadAlreadyInTask, __LINE__);
    return false;
  }
  // Stays true after the function has ended, until Join or a detached exit clears it; a finished
  // thread must be joined before it can start again.
  if (started_) {
    SetSystemError(kErrorInvalidData, __LINE__);
    return false;
  }
  // An event still set from an earlier start would let the new thread run before Start is done.
  if (!startEvent_.Reset()) return false;
  argument_ = argument;
  stopRequested_ = false;
  detached_ = false;
  deleteOnExit_ = false;
  // This value means "not published yet" to the loop below.
  threadId_ = 0xFFFFFFFFu;
  int result = pthread_create(&handle_, nullptr, &Thread::Entry, this);
  if (result != 0) {
    // pthread_create returns its error and does not set errno.
    SetSystemError(Posix::SystemCodeFromErrno(result), __LINE__);
    return false;
  }
  // Must come before startEvent_ is set: a detached thread clears started_ in ExitPath, and a
  // later write here would undo that.
  started_ = true;
  // The new thread publishes its id first thing, as the platform call would have returned it.
  while (threadId_ == 0xFFFFFFFFu) sched_yield();
  startEvent_.Set();
  return true;
}

void* Thread::Entry(void* self) {
  auto* thread = static_cast<Thread*>(self);
  thread->threadId_ = CurrentThreadId();
  thread->startEvent_.Wait(kTimeInfinite);
  // Being a destructor, this also runs when the stack is unwound.
  struct ExitOnLeave {
    Thread* thread;
    ~ExitOnLeave() { thread->ExitPath(); }
  } exitOnLeave{thread};
  thread->Run();
  return nullptr;
}

void Thread::ExitPath() {
  if (detached_) {
    pthread_detach(pthread_self());
    started_ = false;
  }
  // Read before OnExit, so no member is read after the exit function has run.
  bool deleteOnExit = deleteOnExit_;
  OnExit();
  if (deleteOnExit) delete this;
  // Comes last, so the exit function and the destructor run before the thread's slots are handled.
  ThreadLocalSlot::OnThreadExit();
}

void Thread::OnExit() {
  if (exitFunction_ != nullptr) exitFunction_(this);
}

// Just sets flags for ExitPath, where the thread detaches itself as it ends.
bool Thread::Detach(bool deleteOnExit) {
  detached_ = true;
  deleteOnExit_ = deleteOnExit;
  return true;
}

bool Thread::Join() {
  ScopedLock guard(&mutex_, ScopedLock::NoHold{});
  if (!guard.TryLock()) {
    SetSystemError(kErrorThreadAlreadyInTask, __LINE__);
    return false;
  }
  if (!started_ || detached_) {
    SetThreadError(Error(UtilError::NO_EFFECT.Category(), UtilError::NO_EFFECT.Code(), Any(), nullptr, kSource,
                         __LINE__));
    return false;
  }
  // A thread joining itself would wait for its own end.
  if (pthread_equal(handle_, pthread_self())) {
    SetSystemError(kErrorPossibleDeadlock, __LINE__);
    return false;
  }
  int result = pthread_join(handle_, nullptr);
  if (result != 0) {
    SetSystemError(kCodeInvalidParameter, __LINE__);
    ReportUnexpectedSystemError(kCodeInvalidParameter, nullptr, 0, "WaitForSingleObject");
    return false;
  }
  started_ = false;
  return true;
}

// A negative nice value usually needs a privilege; without it the call fails and the error is
// recorded.
bool Thread::SetPriority(int32_t priority) {
  if (!started_) {
    SetSystemError(kErrorInvalidData, __LINE__);
    return false;
  }
  // A thread that has finished but is not joined yet takes the setting like a live one.
  if (setpriority(PRIO_PROCESS, threadId_, NiceOf(priority)) != 0 && errno != ESRCH) {
    SetSystemError(Posix::SystemCodeFromErrno(errno), __LINE__);
    return false;
  }
  return true;
}

uint32_t Thread::GetProcessorCount() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure, which is reported as one processor.
  return count > 0 ? static_cast<uint32_t>(count) : 1;
}

void Thread::YieldThread() { sched_yield(); }

}  // namespace Filum::Util
