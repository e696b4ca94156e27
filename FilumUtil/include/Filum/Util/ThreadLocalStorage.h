// Thread-local slots that own their values: each value a slot stores is destroyed when its
// thread leaves through the library's thread exit path, or when the slot is freed.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "Filum/Util/Impl/Posix/ThreadLocalStorage_Posix.h"
#include "Filum/Util/Lock.h"

namespace Filum::Util {

class ThreadLocalSlot {
 public:
  using Destructor = void (*)(void*);

  explicit ThreadLocalSlot(Destructor destructor);
  ~ThreadLocalSlot();
  ThreadLocalSlot(const ThreadLocalSlot&) = delete;
  ThreadLocalSlot& operator=(const ThreadLocalSlot&) = delete;

  bool Allocate(Destructor destructor);
  bool Free();
  bool IsAllocated() const { return allocated_; }
  void* Get() const { return ThreadLocalGet(key_); }
  bool Set(void* value, bool destroyOld);
  bool ClearCurrent();
  bool IsCleanupArranged(bool* result);

  // Destroys the ending thread's owned values of every slot.
  static void OnThreadExit();
  // Frees every remaining slot and the slot list itself.
  static void Shutdown();

 private:
  using Owners = std::multimap<void*, uint32_t>;
  Owners::iterator FindOwner(void* value, uint32_t threadId);
  static std::set<ThreadLocalSlot*>* GlobalList();
  static Mutex* GlobalListLock();

  bool allocated_ = false;
  Destructor destructor_ = nullptr;
  uint32_t key_ = 0;
  Mutex lock_;
  Owners owners_;  // guarded by lock_
};

template <typename T>
class ThreadLocal : public ThreadLocalSlot {
 public:
  explicit ThreadLocal(bool createOnGet) : ThreadLocalSlot(&DeleteValue), createOnGet_(createOnGet) {}

  bool Get(T& result) {
    T* value = static_cast<T*>(ThreadLocalSlot::Get());
    if (value == nullptr) {
      if (!createOnGet_) return false;
      value = Create();
      if (value == nullptr) return false;
    }
    result = *value;
    return true;
  }

  bool Set(const T& source) {
    T* value = static_cast<T*>(ThreadLocalSlot::Get());
    if (value == nullptr) {
      value = Create();
      if (value == nullptr) return false;
    }
    *value = source;
    return true;
  }

  // The calling thread's value, or null.
  T* Peek() const { return static_cast<T*>(ThreadLocalSlot::Get()); }

 private:
  static void DeleteValue(void* value) { delete static_cast<T*>(value); }
  T* Create() {
    T* value = new T();
    if (!ThreadLocalSlot::Set(value, true)) {
      delete value;
      return nullptr;
    }
    return value;
  }

  bool createOnGet_;
};

}  // namespace Filum::Util
