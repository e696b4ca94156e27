// Scriptable clock for tests; installs itself while it lives.
#pragma once

#include <atomic>

#include "platform/Clock.h"

namespace kst::platform {

// Serves wall time and a separate monotonic count from stored values, so time moves only when a
// test calls set or advanceMs. Setting the wall clock leaves the monotonic count alone.
class FakeClock final : public Clock {
 public:
  FakeClock(std::int64_t unixSeconds = 1457082307, int millisecond = 0)
      : seconds_(unixSeconds), ms_(millisecond) {
    setClock(this);
  }
  ~FakeClock() override { setClock(nullptr); }
  std::int64_t unixSeconds() override { return seconds_.load(); }
  int millisecond() override { return ms_.load(); }
  std::int64_t monotonicMs() override { return monotonic_.load(); }

  void set(std::int64_t unixSeconds, int millisecond) {
    seconds_ = unixSeconds;
    ms_ = millisecond;
  }
  // Moves both clocks forward.
  void advanceMs(std::int64_t ms) {
    monotonic_ += ms;
    // Whole seconds carry over: at 900 ms, advancing by 250 gives 1150, so one second is added and
    // 150 ms remain.
    std::int64_t total = ms_.load() + ms;
    seconds_ += total / 1000;
    ms_ = static_cast<int>(total % 1000);
  }

 private:
  std::atomic<std::int64_t> seconds_;
  std::atomic<int> ms_;
  std::atomic<std::int64_t> monotonic_{1000000};
};

}  // namespace kst::platform
