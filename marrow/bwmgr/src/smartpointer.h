// Reference-counted pointer of the bandwidth library. The count is atomic because the packet
// thread and the SIP thread both hold references to the current engine.
#pragma once

#include <atomic>
#include <utility>

#include "bwmgr/src/bwmgrassert.h"

namespace bwmgr {

template <class T>
class SmartPointer {
 public:
  SmartPointer() = default;
  // Takes ownership and starts a new counter at 1. Wrapping the same raw pointer twice would start
  // two counters and delete the object twice, so copy an existing SmartPointer instead. Null gets
  // no counter.
  explicit SmartPointer(T* pointer) : mPointer(pointer), mRef(pointer ? new std::atomic<long>(1) : nullptr) {}
  SmartPointer(const SmartPointer& rhs) : mPointer(rhs.mPointer), mRef(rhs.mRef) { acquire(); }
  SmartPointer(SmartPointer&& rhs) noexcept : mPointer(rhs.mPointer), mRef(rhs.mRef) {
    rhs.mPointer = nullptr;
    rhs.mRef = nullptr;
  }
  // Shares the source's counter. The last holder may be a SmartPointer<T> that deletes a U, so T
  // needs a virtual destructor when it is a base of U.
  template <class U>
  SmartPointer(const SmartPointer<U>& rhs) : mPointer(rhs.mPointer), mRef(rhs.mRef) {
    acquire();
  }
  ~SmartPointer() { release(); }

  SmartPointer& operator=(const SmartPointer& rhs) {
    if (mPointer == rhs.mPointer) {
      // One object under two counters would be deleted twice.
      BWMGR_ASSERT(mRef == rhs.mRef, "mRef == rhs.mRef");
      return *this;
    }
    // The copy takes its reference first; the old object is released when the copy goes out of
    // scope, after this pointer already holds the new one.
    SmartPointer copy(rhs);
    swap(copy);
    return *this;
  }
  SmartPointer& operator=(SmartPointer&& rhs) noexcept {
    SmartPointer moved(std::move(rhs));
    swap(moved);
    return *this;
  }

  void reset() { SmartPointer().swap(*this); }
  void swap(SmartPointer& other) noexcept {
    std::swap(mPointer, other.mPointer);
    std::swap(mRef, other.mRef);
  }

  T* get() const { return mPointer; }
  T* operator->() const { return mPointer; }
  T& operator*() const { return *mPointer; }
  explicit operator bool() const { return mPointer != nullptr; }
  long useCount() const { return mRef ? mRef->load() : 0; }

 private:
  template <class U>
  friend class SmartPointer;

  void acquire() {
    if (mRef) mRef->fetch_add(1, std::memory_order_relaxed);
  }
  void release() {
    // fetch_sub returns the count before the subtraction, so 1 marks the last holder.
    // Acquire-release ordering makes the other holders' writes visible before the delete.
    if (mRef && mRef->fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete mPointer;
      delete mRef;
    }
    mPointer = nullptr;
    mRef = nullptr;
  }

  T* mPointer = nullptr;
  std::atomic<long>* mRef = nullptr;
};

template <class T, class... Args>
SmartPointer<T> makeSmartPointer(Args&&... args) {
  return SmartPointer<T>(new T(std::forward<Args>(args)...));
}

}  // namespace bwmgr
