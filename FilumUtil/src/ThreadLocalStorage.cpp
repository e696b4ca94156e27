/*
 * Wraps pthread keys in plain functions and in ThreadLocalSlot, which can also destroy the values
 * it holds. Each allocated slot enters itself in a global list, and one with a destructor records
 * in owners_ which thread holds which value. OnThreadExit walks the list to clear the exiting
 * thread's values, Free destroys the recorded values of all threads, and Shutdown frees the slots
 * that are left. The list has its own lock, while lock_ guards the owners_ of one slot.
 */
#include "Filum/Util/ThreadLocalStorage.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "Filum/Util/Impl/Posix/ErrnoMapping.h"
#include "Filum/Util/StaticInit.h"
#include "Filum/Util/ThreadError.h"

namespace Filum::Util {
namespace {

StaticInit gStaticInit("FilumUtil/src/ThreadLocalStorage", __LINE__);

// Made on first use, so a slot created by another file's initialiser finds them whatever the
// order.
std::set<ThreadLocalSlot*>* gGlobalList = nullptr;
Mutex* gGlobalListLock = nullptr;

// The pthread calls return their error number instead of setting errno, so it is passed in.
void Report(int result, uint32_t line, const char* call) {
  ReportUnexpectedSystemError(Posix::SystemCodeFromErrno(result), kThreadLocalSource, line, call);
}

}  // namespace

bool ThreadLocalAllocSilent(uint32_t* key) {
  pthread_key_t k;
  if (pthread_key_create(&k, nullptr) != 0) return false;
  *key = static_cast<uint32_t>(k);
  return true;
}

bool ThreadLocalAlloc(uint32_t* key) {
  pthread_key_t k;
  // The key gets no pthread destructor, so nothing is destroyed at thread exit unless OnThreadExit
  // runs.
  int result = pthread_key_create(&k, nullptr);
  if (result != 0) {
    Report(result, __LINE__, "ThreadLocalAlloc()");
    return false;
  }
  *key = static_cast<uint32_t>(k);
  return true;
}

bool ThreadLocalFreeSilent(uint32_t key) { return pthread_key_delete(static_cast<pthread_key_t>(key)) == 0; }

bool ThreadLocalFree(uint32_t key) {
  int result = pthread_key_delete(static_cast<pthread_key_t>(key));
  if (result == 0) return true;
  Report(result, __LINE__, "ThreadLocalFree(key)");
  return false;
}

bool ThreadLocalSetSilent(uint32_t key, void* data_in) {
  return pthread_setspecific(static_cast<pthread_key_t>(key), data_in) == 0;
}

bool ThreadLocalSet(uint32_t key, void* data_in) {
  int result = pthread_setspecific(static_cast<pthread_key_t>(key), data_in);
  if (result == 0) return true;
  Report(result, __LINE__, "ThreadLocalSet(key, data_in)");
  return false;
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

std::set<ThreadLocalSlot*>* ThreadLocalSlot::GlobalList() {
  if (gGlobalList == nullptr) gGlobalList = new std::set<ThreadLocalSlot*>();
  return gGlobalList;
}

Mutex* ThreadLocalSlot::GlobalListLock() {
  if (gGlobalListLock == nullptr) gGlobalListLock = new Mutex();
  return gGlobalListLock;
}

ThreadLocalSlot::ThreadLocalSlot(Destructor destructor) { allocated_ = Allocate(destructor); }

ThreadLocalSlot::~ThreadLocalSlot() {
  if (allocated_) Free();
}

bool ThreadLocalSlot::Allocate(Destructor destructor) {
  if (allocated_) return false;
  if (!ThreadLocalAlloc(&key_)) return false;
  allocated_ = true;
  destructor_ = destructor;
  ScopedLock guard(GlobalListLock());
  GlobalList()->insert(this);
  return true;
}

bool ThreadLocalSlot::Free() {
  if (!allocated_) return false;
  {
    ScopedLock guard(GlobalListLock());
    GlobalList()->erase(this);
  }
  if (destructor_ != nullptr) {
    ScopedLock guard(&lock_);
    // Deleting a pthread key runs no destructors, so the values of all threads are destroyed here
    // first.
    for (auto& [value, thread] : owners_) destructor_(value);
    owners_.clear();
  }
  ThreadLocalFree(key_);
  allocated_ = false;
  return true;
}

// Several threads may hold the same value, so the thread id picks the entry.
ThreadLocalSlot::Owners::iterator ThreadLocalSlot::FindOwner(void* value, uint32_t threadId) {
  auto [first, last] = owners_.equal_range(value);
  for (auto it = first; it != last; ++it)
    if (it->second == threadId) return it;
  return owners_.end();
}

bool ThreadLocalSlot::Set(void* value, bool destroyOld) {
  if (!allocated_) return false;
  // Read before the key is overwritten; afterwards the old value's entry could not be found.
  void* old = destructor_ != nullptr ? ThreadLocalGet(key_) : nullptr;
  if (!ThreadLocalSet(key_, value)) return false;
  if (destructor_ != nullptr) {
    uint32_t self = CurrentThreadId();
    ScopedLock guard(&lock_);
    auto it = FindOwner(old, self);
    if (it != owners_.end()) {
      owners_.erase(it);
      // Never destroy the value that stays current.
      if (destroyOld && old != value) destructor_(old);
    }
    owners_.emplace(value, self);
  }
  return true;
}

bool ThreadLocalSlot::ClearCurrent() {
  if (destructor_ == nullptr) return true;
  void* value = ThreadLocalGet(key_);
  // Cleared first, so the destructor does not run on a value that is still current.
  ThreadLocalSet(key_, nullptr);
  ScopedLock guard(&lock_);
  auto it = FindOwner(value, CurrentThreadId());
  if (it != owners_.end()) {
    owners_.erase(it);
    destructor_(value);
  }
  return true;
}

bool ThreadLocalSlot::IsCleanupArranged(bool* result) {
  if (destructor_ == nullptr) {
    *result = true;
    return true;
  }
  void* value = ThreadLocalGet(key_);
  ScopedLock guard(&lock_);
  *result = FindOwner(value, CurrentThreadId()) != owners_.end();
  return true;
}

void ThreadLocalSlot::OnThreadExit() {
  ScopedLock guard(GlobalListLock());
  for (ThreadLocalSlot* slot : *GlobalList()) slot->ClearCurrent();
}

void ThreadLocalSlot::Shutdown() {
  size_t count = GlobalList()->size();
  for (size_t i = 0; i < count; ++i) {
    if (GlobalList()->empty()) break;
    // Free erases the slot from the list, so each round starts again at begin(); count bounds the
    // rounds.
    ThreadLocalSlot* slot = *GlobalList()->begin();
    if (slot->allocated_) {
      // Free also clears allocated_, so a slot destroyed later leaves the deleted list alone.
      slot->Free();
    } else {
      GlobalList()->erase(slot);
    }
  }
  delete gGlobalList;
  gGlobalList = nullptr;
  delete gGlobalListLock;
  gGlobalListLock = nullptr;
}

}  // namespace Filum::Util
