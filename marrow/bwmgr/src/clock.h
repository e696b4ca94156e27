// Time sources of the bandwidth library. Engines read time only through a Clock, so a trace can
// be replayed offline with a ManualClock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "bwmgr/src/noncopyable.h"
#include "bwmgr/src/smartpointer.h"

namespace bwmgr {

class Clock : private NonCopyable {
 public:
  virtual ~Clock() = default;
  virtual uint64_t nowMs() = 0;
  // (seconds, fraction in units of 2^-32).
  virtual std::pair<uint32_t, uint32_t> nowNtp();
};

// The high-resolution counter: the monotonic clock in nanoseconds stands in for the
// performance counter, read against the counter at library load.
class QPCClock : public Clock {
 public:
  QPCClock();
  uint64_t nowMs() override;
  std::pair<uint32_t, uint32_t> nowNtp() override;

  // The arithmetic on raw counter values, kept apart so it can be checked with any frequency.
  static uint64_t counterToMs(uint64_t difference, uint64_t frequency);
  static std::pair<uint32_t, uint32_t> counterToNtp(uint64_t difference, uint64_t frequency);

 private:
  uint64_t mStartCounter;
  uint64_t mFrequency;
};

// The 32-bit millisecond timer widened to 64 bits by a process-wide wrap counter.
class TimeGetTimeClock : public Clock {
 public:
  TimeGetTimeClock();
  ~TimeGetTimeClock() override;
  uint64_t nowMs() override;

  // Widens one 32-bit reading; shared by every instance in the process.
  static uint64_t widen(uint32_t milliseconds);
};

// A clock that moves only when told to; used for replaying traces and in tests.
class ManualClock : public Clock {
 public:
  explicit ManualClock(uint64_t startMs = 0) : mNowMs(startMs) {}
  uint64_t nowMs() override { return mNowMs.load(std::memory_order_relaxed); }
  void setMs(uint64_t ms) { mNowMs.store(ms, std::memory_order_relaxed); }
  void advanceMs(uint64_t ms) { mNowMs.fetch_add(ms, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> mNowMs;
};

// True where the high-resolution counter is usable; every Linux kernel we run on offers a
// monotonic nanosecond clock, so this always answers yes here.
bool isWindows8OrLater();

SmartPointer<Clock> makeClock();

}  // namespace bwmgr
