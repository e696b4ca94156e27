// Locks: the lock interface, the recursive mutex, the scope guard that is itself a lock,
// and the condition variable with its mutex type. Also the rule that turns a 64-bit
// millisecond time-out into a bounded wait value.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace Filum::Util {

// As a time-out: wait without limit. As a time: never.
inline constexpr int64_t kTimeInfinite = INT64_MAX;

// 0 or less polls (0), kTimeInfinite waits without limit (0xFFFFFFFF), longer finite
// time-outs are cut to 0xFFFFFFFE so that they never turn into an unlimited wait.
constexpr uint32_t ToWin32Timeout(int64_t timeoutMs) {
  if (timeoutMs <= 0) return 0;
  if (timeoutMs == kTimeInfinite) return 0xFFFFFFFFu;
  if (timeoutMs <= 0xFFFFFFFEll) return static_cast<uint32_t>(timeoutMs);
  return 0xFFFFFFFEu;
}

class Lockable {
 public:
  virtual ~Lockable() = default;
  virtual void Lock(uint64_t context = 0) = 0;
  virtual void Unlock(uint64_t context = 0) = 0;
  virtual bool TryLock(uint64_t context = 0) = 0;

  // Mode 0 takes nothing, 1 blocks, 2 tries; anything else fails.
  bool Acquire(int mode, uint64_t context = 0) {
    switch (mode) {
      case 0: return true;
      case 1: Lock(context); return true;
      case 2: return TryLock(context);
      default: return false;
    }
  }
};

// Recursive: the owning thread may lock again and unlocks as often as it locked.
class Mutex : public Lockable {
 public:
  Mutex();
  ~Mutex() override;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock(uint64_t context = 0) override { pthread_mutex_lock(&mutex_); }
  void Unlock(uint64_t context = 0) override { pthread_mutex_unlock(&mutex_); }
  // Held by another thread: false with kErrorTimeout as the thread's last error.
  bool TryLock(uint64_t context = 0) override;

  pthread_mutex_t* Native() { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

// Holds its target as often as it was locked through it and releases exactly that many
// holds when it ends. A null target holds nothing.
class ScopedLock : public Lockable {
 public:
  explicit ScopedLock(Lockable* target, uint64_t context = 0) : target_(target) { Lock(context); }
  // Sets up the scope without taking the lock; the caller then calls TryLock or Lock.
  struct NoHold {};
  ScopedLock(Lockable* target, NoHold) : target_(target) {}
  ~ScopedLock() override {
    while (count_ > 0) {
      --count_;
      target_->Unlock(0);
    }
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  void Lock(uint64_t context = 0) override {
    if (target_ == nullptr) return;
    target_->Lock(context);
    ++count_;
  }
  void Unlock(uint64_t context = 0) override {
    if (target_ == nullptr || count_ <= 0) return;
    --count_;
    target_->Unlock(context);
  }
  bool TryLock(uint64_t context = 0) override {
    if (target_ == nullptr) return false;
    if (!target_->TryLock(context)) return false;
    ++count_;
    return true;
  }
  int32_t Count() const { return count_; }

 private:
  Lockable* target_;
  int32_t count_ = 0;
};

class VistaCondition {
 public:
  class Mutex : public Filum::Util::Mutex {};

  explicit VistaCondition(Mutex* mutex);
  ~VistaCondition();
  VistaCondition(const VistaCondition&) = delete;
  VistaCondition& operator=(const VistaCondition&) = delete;

  // The caller holds the mutex; it is released while sleeping and held again on return.
  // A time-out gives false with kErrorTimeout. Spurious wake-ups happen.
  bool Wait(int64_t timeoutMs);
  bool Signal();
  bool Broadcast();

 private:
  Mutex* mutex_;
  pthread_cond_t condition_;
};

}  // namespace Filum::Util
