// Reader-writer lock of the voice engine's system wrappers: exclusive writers, shared readers.
#pragma once

#include <shared_mutex>

namespace webrtc {

// Forwards to std::shared_mutex, which is not recursive: a thread holding the lock in either mode
// must not acquire it again, and must itself release it in the mode it took.
class RWLockWrapper {
 public:
  void AcquireLockExclusive() { mutex_.lock(); }
  void ReleaseLockExclusive() { mutex_.unlock(); }
  void AcquireLockShared() { mutex_.lock_shared(); }
  void ReleaseLockShared() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds the lock exclusively until the end of the scope, early returns and exceptions included;
// the lock must outlive it.
class WriteLockScoped {
 public:
  explicit WriteLockScoped(RWLockWrapper& lock) : lock_(lock) { lock_.AcquireLockExclusive(); }
  ~WriteLockScoped() { lock_.ReleaseLockExclusive(); }
  WriteLockScoped(const WriteLockScoped&) = delete;
  WriteLockScoped& operator=(const WriteLockScoped&) = delete;

 private:
  RWLockWrapper& lock_;
};

class ReadLockScoped {
 public:
  explicit ReadLockScoped(RWLockWrapper& lock) : lock_(lock) { lock_.AcquireLockShared(); }
  ~ReadLockScoped() { lock_.ReleaseLockShared(); }
  // A copy would release the shared lock a second time.
  ReadLockScoped(const ReadLockScoped&) = delete;
  ReadLockScoped& operator=(const ReadLockScoped&) = delete;

 private:
  RWLockWrapper& lock_;
};

}  // namespace webrtc
