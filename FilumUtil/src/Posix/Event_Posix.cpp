// Events share one process-wide lock, so that a wait for all of several events checks and
// takes them in one step; each waiter sleeps on its own condition and every event wakes
// the waiters registered with it.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Event.h"
#include "Filum/Util/Impl/Posix/Deadline.h"
#include "Filum/Util/Impl/Posix/ErrnoMapping.h"
#include "Filum/Util/ThreadError.h"

namespace Filum::Util {
namespace Posix {

// Lives on the stack of WaitOn, so it must be out of every event's list before that function
// returns.
struct Waiter {
  pthread_cond_t condition;
};

// All fields that change are guarded by gKernelLock. The waiters are borrowed pointers, and one
// waiter appears twice if its caller listed the event twice.
struct EventObject {
  bool signalled;
  bool autoReset;
  std::vector<Waiter*> waiters;
  int pollFd = -1;  // an eventfd kept readable exactly while the event is signalled, or -1
};

}  // namespace Posix

namespace {

const char kSource[] = "FilumUtil/src/Posix/Event_Posix";
constexpr int32_t kErrorInvalidHandle = 6;

pthread_mutex_t gKernelLock = PTHREAD_MUTEX_INITIALIZER;

// The mutex is not recursive, so code running under a guard must not create another one on the
// same thread.
class KernelGuard {
 public:
  KernelGuard() { pthread_mutex_lock(&gKernelLock); }
  ~KernelGuard() { pthread_mutex_unlock(&gKernelLock); }
};

// Under the kernel lock, so that the pollable mirror never disagrees with the state.
void SetSignalled(Posix::EventObject* event, bool signalled) {
  // Only a change of state touches the eventfd, so its counter stays at 0 or 1: setting twice
  // writes once, and one read empties it. The test needs the old state, so it comes before the
  // assignment.
  if (event->pollFd >= 0 && signalled != event->signalled) {
    uint64_t value = 1;
    ssize_t done = signalled ? write(event->pollFd, &value, sizeof value) : read(event->pollFd, &value, sizeof value);
    (void)done;
  }
  event->signalled = signalled;
}

// Wakes every waiter, and each checks again with TryTake. For an auto-reset event the first to get
// the lock takes it and the others go back to sleep.
void Wake(Posix::EventObject* event) {
  for (Posix::Waiter* waiter : event->waiters) pthread_cond_signal(&waiter->condition);
}

// Under the kernel lock: the first index that satisfies the wait, consuming auto-reset
// events, or -1.
int32_t TryTake(const std::vector<Posix::EventObject*>& objects, bool waitAll) {
  // Nothing is consumed until all events are known to be signalled. With the first set and the
  // second not, the result is -1 and the first stays set.
  if (waitAll) {
    for (Posix::EventObject* object : objects)
      if (!object->signalled) return -1;
    for (Posix::EventObject* object : objects)
      if (object->autoReset) SetSignalled(object, false);
    return 0;
  }
  for (size_t i = 0; i < objects.size(); ++i) {
    // The lowest index wins. If events 1 and 2 are both set, 1 is returned and 2 stays set for a
    // later wait.
    if (objects[i]->signalled) {
      if (objects[i]->autoReset) SetSignalled(objects[i], false);
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

// Under the kernel lock: waits until the set is satisfied or the converted time-out ends.
int32_t WaitOn(const std::vector<Posix::EventObject*>& objects, bool waitAll, uint32_t wait) {
  int32_t index = TryTake(objects, waitAll);
  if (index >= 0 || wait == 0) return index;
  Posix::Waiter waiter;
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  // The deadline passed to the timed wait is compared with this clock, so it must be measured on
  // it too.
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&waiter.condition, &attributes);
  pthread_condattr_destroy(&attributes);
  // The lock has been held since the first TryTake, and the condition wait releases it only as it
  // goes to sleep, so no Set can slip in unnoticed between check and sleep.
  for (Posix::EventObject* object : objects) object->waiters.push_back(&waiter);
  // Computed once as an absolute time, so wake-ups that find nothing to take do not lengthen the
  // wait.
  timespec deadline = Posix::DeadlineAfterMs(wait);
  while ((index = TryTake(objects, waitAll)) < 0) {
    int result = wait == 0xFFFFFFFFu ? pthread_cond_wait(&waiter.condition, &gKernelLock)
                                     : pthread_cond_timedwait(&waiter.condition, &gKernelLock, &deadline);
    if (result == ETIMEDOUT) {
      // An event may have been set between the time-out and regaining the lock, so one last check
      // prefers success.
      index = TryTake(objects, waitAll);
      break;
    }
  }
  // Done before the lock is released, so that Wake cannot signal a destroyed condition. One entry
  // is erased per listed object, which also clears duplicates.
  for (Posix::EventObject* object : objects) {
    auto& list = object->waiters;
    list.erase(std::find(list.begin(), list.end(), &waiter));
  }
  pthread_cond_destroy(&waiter.condition);
  return index;
}

void Fail(int32_t code, uint32_t line, const char* call) {
  SetThreadError(SystemError::Make(code, kSource, line));
  ReportUnexpectedSystemError(code, nullptr, 0, call);
}

}  // namespace

Event::Event(bool initiallySet, bool autoReset) : handle_(new Posix::EventObject{initiallySet, autoReset, {}}) {}

Event::~Event() {
  if (handle_ != nullptr && handle_->pollFd >= 0) close(handle_->pollFd);
  delete handle_;
}

// Creates the descriptor on first use, starting at 1 if the event is already set; later calls
// return the same one. The event owns it and closes it in its destructor. It is non-blocking so
// that SetSignalled cannot stall while holding the lock.
int Event::MakePollable() {
  KernelGuard guard;
  if (handle_->pollFd >= 0) return handle_->pollFd;
  int fd = eventfd(handle_->signalled ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    int32_t code = Posix::SystemCodeFromErrno(errno);
    SetThreadError(SystemError::Make(code, kSource, __LINE__));
    ReportUnexpectedSystemError(code, nullptr, 0, "CreateEvent");
    return -1;
  }
  handle_->pollFd = fd;
  return fd;
}

bool Event::Set() {
  if (handle_ == nullptr) {
    Fail(kErrorInvalidHandle, __LINE__, "SetEvent");
    return false;
  }
  KernelGuard guard;
  SetSignalled(handle_, true);
  Wake(handle_);
  return true;
}

bool Event::Reset() {
  if (handle_ == nullptr) {
    Fail(kErrorInvalidHandle, __LINE__, "ResetEvent");
    return false;
  }
  KernelGuard guard;
  SetSignalled(handle_, false);
  return true;
}

bool Event::Wait(int64_t timeoutMs) {
  if (handle_ == nullptr) {
    Fail(kErrorInvalidHandle, __LINE__, "WaitForSingleObject");
    return false;
  }
  int32_t index;
  {
    KernelGuard guard;
    index = WaitOn({handle_}, false, ToWin32Timeout(timeoutMs));
  }
  // With a single object the index is either 0 or -1, and -1 means the time ran out.
  if (index == 0) return true;
  SetThreadError(kErrorTimeout);
  return false;
}

// Returns the index of the event taken, 0 when waitAll is met, or -1. The thread's error tells a
// time-out from bad arguments.
int32_t Event::WaitAny(const std::vector<Event*>& events, bool waitAll, int64_t timeoutMs) {
  if (events.empty()) {
    SetThreadError(Error(kErrorInvalidParameter.Category(), kErrorInvalidParameter.Code(), Any(), nullptr, kSource,
                         __LINE__));
    return -1;
  }
  std::vector<Posix::EventObject*> objects;
  objects.reserve(events.size());
  // A null event and an event without a handle both become null here, so one search rejects either
  // before the lock is taken.
  for (Event* event : events) objects.push_back(event != nullptr ? event->handle_ : nullptr);
  bool valid = events.size() <= kMaxWaitObjects &&
               std::find(objects.begin(), objects.end(), nullptr) == objects.end();
  if (!valid) {
    Fail(events.size() > kMaxWaitObjects ? 87 : kErrorInvalidHandle, __LINE__, "WaitForMultipleObjects");
    return -1;
  }
  int32_t index;
  {
    KernelGuard guard;
    index = WaitOn(objects, waitAll, ToWin32Timeout(timeoutMs));
  }
  if (index < 0) SetThreadError(kErrorTimeout);
  return index;
}

}  // namespace Filum::Util
