// A lock that spins a while before it sleeps: the engine's locks are held for a few
// instructions on the audio threads, where a sleep costs more than the wait.
#pragma once

#include <condition_variable>
#include <mutex>

namespace cdsp {

constexpr int kSpinCount = 4000;

template <class Mutex>
class SpinningLock {
 public:
  void lock() {
    for (int i = 0; i < kSpinCount; ++i) {
      if (mutex_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  Mutex mutex_;
};

// Recursive, like the critical sections the engine's design counts on: the thread that
// holds it may enter again, and a try by that thread succeeds.
using RecursiveCriticalSection = SpinningLock<std::recursive_mutex>;
using CriticalSection = SpinningLock<std::mutex>;

// A manual-reset event.
class ManualResetEvent {
 public:
  explicit ManualResetEvent(bool signalled) : signalled_(signalled) {}
  void Set() {
    std::lock_guard<std::mutex> hold(mutex_);
    signalled_ = true;
    changed_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> hold(mutex_);
    signalled_ = false;
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return signalled_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_;  // guarded by mutex_
};

}  // namespace cdsp
