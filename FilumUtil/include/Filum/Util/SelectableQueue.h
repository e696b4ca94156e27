// A first-in first-out queue of pointers whose state can be waited on: its not-empty event is
// set exactly while it holds an item, so a selector can wait for work beside sockets. The queue
// owns the items it holds; Clear deletes them, Discard only forgets them.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <utility>

#include "Filum/Util/EventHandle.h"
#include "Filum/Util/Lock.h"
#include "Filum/Util/ThreadError.h"
#include "Filum/Util/Time.h"

namespace Filum::Util {

template <typename T>
class SelectableQueue {
 public:
  static constexpr uint32_t kUnlimited = 0xFFFFFFFFu;

  explicit SelectableQueue(uint32_t capacity = kUnlimited) : capacity_(capacity) {
    if (capacity_ > 0) notFull_.Set();
  }
  ~SelectableQueue() { Clear(); }
  SelectableQueue(const SelectableQueue&) = delete;
  SelectableQueue& operator=(const SelectableQueue&) = delete;

  // Waits up to `waitMs` for room; false (thread error kErrorTimeout) when still full.
  bool Put(T item, int64_t waitMs = 0) {
    ScopedLock guard(&lock_);
    if (!WaitWhile(guard, [this] { return Full(); }, notFull_, waitMs)) return false;
    items_.push_back(std::move(item));
    if (items_.size() == 1) notEmpty_.Set();
    if (Full()) notFull_.Reset();
    return true;
  }

  // Waits up to `waitMs` for an item and takes the oldest.
  bool TryTake(T& item, int64_t waitMs = 0) {
    ScopedLock guard(&lock_);
    if (!WaitWhile(guard, [this] { return items_.empty(); }, notEmpty_, waitMs)) return false;
    bool wasFull = Full();
    item = std::move(items_.front());
    items_.pop_front();
    AfterTake(wasFull);
    return true;
  }

  // Moves the oldest n items (all for a negative n) into `out`, which is emptied first.
  int32_t TakeUpTo(std::list<T>& out, int64_t waitMs, int32_t n) {
    out.clear();
    if (n == 0) return 0;
    ScopedLock guard(&lock_);
    if (!WaitWhile(guard, [this] { return items_.empty(); }, notEmpty_, waitMs)) return 0;
    bool wasFull = Full();
    size_t count = (n < 0 || static_cast<size_t>(n) >= items_.size()) ? items_.size() : static_cast<size_t>(n);
    for (size_t i = 0; i < count; ++i) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    AfterTake(wasFull);
    return static_cast<int32_t>(count);
  }

  // Deletes every item.
  void Clear() {
    std::deque<T> old;
    {
      ScopedLock guard(&lock_);
      old.swap(items_);
      notEmpty_.Reset();
      if (capacity_ > 0) notFull_.Set();
    }
    for (T& item : old) delete item;
  }

  // Forgets every item without deleting it.
  void Discard() {
    ScopedLock guard(&lock_);
    items_.clear();
    notEmpty_.Reset();
    if (capacity_ > 0) notFull_.Set();
  }

  // Removes the items the predicate accepts, keeping the order of the rest; the predicate runs
  // under the queue lock.
  template <typename Predicate>
  int32_t RemoveIf(Predicate&& predicate) {
    ScopedLock guard(&lock_);
    bool wasFull = Full();
    int32_t removed = 0;
    for (auto it = items_.begin(); it != items_.end();) {
      if (predicate(*it)) {
        it = items_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    if (removed > 0) AfterTake(wasFull);
    return removed;
  }

  int32_t Count() {
    ScopedLock guard(&lock_);
    return static_cast<int32_t>(items_.size());
  }

  EventHandle& NotEmptyEvent() { return notEmpty_; }
  EventHandle& NotFullEvent() { return notFull_; }

 private:
  bool Full() const { return capacity_ != kUnlimited && items_.size() >= capacity_; }

  void AfterTake(bool wasFull) {
    if (items_.empty()) notEmpty_.Reset();
    if (wasFull && !Full()) notFull_.Set();
  }

  // Gives the queue lock up while waiting on `event`; true once `blocked` no longer holds.
  template <typename Blocked>
  bool WaitWhile(ScopedLock& guard, Blocked blocked, EventHandle& event, int64_t waitMs) {
    if (!blocked()) return true;
    if (waitMs <= 0) {
      SetThreadError(kErrorTimeout);
      return false;
    }
    int64_t end = waitMs == kTimeInfinite ? kTimeInfinite : GetMonotonicMs() + waitMs;
    while (blocked()) {
      int64_t left = end == kTimeInfinite ? kTimeInfinite : end - GetMonotonicMs();
      if (left <= 0) {
        SetThreadError(kErrorTimeout);
        return false;
      }
      guard.Unlock();
      event.Wait(left);
      guard.Lock();
    }
    return true;
  }

  const uint32_t capacity_;
  std::deque<T> items_;  // guarded by lock_
  Mutex lock_;
  EventHandle notEmpty_{false};
  EventHandle notFull_{false};
};

}  // namespace Filum::Util
