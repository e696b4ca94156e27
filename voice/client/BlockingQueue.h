// A FIFO shared between threads whose not-empty event can sit in a selector, so a network
// thread can wait for outgoing packets beside its sockets. Events mirror the count: not-empty
// is set exactly while items wait, not-full is clear exactly while the queue is at capacity.
#pragma once

#include <cstdint>
#include <list>
#include <utility>

#include "Filum/Util/EventHandle.h"
#include "Filum/Util/Lock.h"
#include "Filum/Util/ThreadError.h"

namespace OVCL {

template <typename T>
class BlockingQueue {
 public:
  static constexpr uint32_t kUnbounded = 0xffffffffu;
  static constexpr int64_t kNoTimeLimit = INT64_MAX;

  explicit BlockingQueue(uint32_t capacity = kUnbounded) : capacity_(capacity), notEmpty_(false), notFull_(true) {
    if (capacity_ == 0) notFull_.Reset();
  }
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // False when there was no room within the time-out (0 polls; a poll that fails leaves the
  // thread error kErrorTimeout). The item is moved in only on success.
  bool Push(T& item, int64_t timeoutMs) {
    Filum::Util::ScopedLock guard(&lock_);
    while (count_ >= capacity_) {
      if (!WaitFor(guard, notFull_, timeoutMs)) return false;
    }
    items_.push_back(std::move(item));
    if (count_++ == 0) notEmpty_.Set();
    if (count_ >= capacity_) notFull_.Reset();
    return true;
  }
  bool Push(T&& item, int64_t timeoutMs) { return Push(item, timeoutMs); }

  // Moves up to n items (all for n < 0) into out, oldest first; the number moved.
  int64_t PopUpTo(std::list<T>& out, int64_t timeoutMs, int64_t n) {
    out.clear();
    if (n == 0) return 0;
    Filum::Util::ScopedLock guard(&lock_);
    while (count_ == 0) {
      if (!WaitFor(guard, notEmpty_, timeoutMs)) return 0;
    }
    bool wasFull = count_ >= capacity_;
    if (n < 0 || static_cast<uint64_t>(n) >= count_) {
      out.swap(items_);
    } else {
      auto end = items_.begin();
      std::advance(end, n);
      out.splice(out.end(), items_, items_.begin(), end);
    }
    count_ -= static_cast<uint32_t>(out.size());
    if (count_ == 0) notEmpty_.Reset();
    if (wasFull && count_ < capacity_) notFull_.Set();
    return static_cast<int64_t>(out.size());
  }

  bool Pop(T& out, int64_t timeoutMs) {
    std::list<T> one;
    if (PopUpTo(one, timeoutMs, 1) != 1) return false;
    out = std::move(one.front());
    return true;
  }

  Filum::Util::EventHandle& NotEmptyEvent() { return notEmpty_; }

  bool IsEmpty() { return Count() == 0; }
  uint32_t Count() {
    Filum::Util::ScopedLock guard(&lock_);
    return count_;
  }

 private:
  // Called with the lock held; false when the caller must give up.
  bool WaitFor(Filum::Util::ScopedLock& guard, Filum::Util::EventHandle& event, int64_t timeoutMs) {
    if (timeoutMs == 0) {
      Filum::Util::SetThreadError(Filum::Util::kErrorTimeout);
      return false;
    }
    // A queue that can hold nothing would wait for ever.
    if (capacity_ == 0 && timeoutMs == kNoTimeLimit) return false;
    guard.Unlock();
    bool signalled = event.Wait(timeoutMs == kNoTimeLimit ? Filum::Util::kTimeInfinite : timeoutMs);
    guard.Lock();
    return signalled;
  }

  const uint32_t capacity_;
  Filum::Util::Mutex lock_;
  Filum::Util::EventHandle notEmpty_;
  Filum::Util::EventHandle notFull_;
  std::list<T> items_;
  uint32_t count_ = 0;
};

}  // namespace OVCL
