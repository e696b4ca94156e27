// A counting semaphore with a maximum count of 0x7FFFFFFF.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "Filum/Util/Lock.h"

namespace Filum::Util {

class Semaphore {
 public:
  static constexpr int64_t kMaxCount = 0x7FFFFFFF;

  explicit Semaphore(int32_t initialCount);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  bool Wait();
  // A time-out gives false with kErrorTimeout.
  bool TimedWait(int64_t timeoutMs);
  // Fails (and reports) when the count would pass the maximum; the count is then unchanged.
  bool Release(int32_t count = 1);

 private:
  pthread_mutex_t mutex_;
  pthread_cond_t condition_;
  int64_t count_;  // guarded by mutex_
};

}  // namespace Filum::Util
