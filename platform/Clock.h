// Wall clock and monotonic clock. Code asks clock() for the process-wide clock; tests install
// a FakeClock with setClock so that time stamps and timers are predictable.
#pragma once

#include <cstdint>

namespace kst::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since 1970 (time()).
  virtual std::int64_t unixSeconds() = 0;
  // Milliseconds of the current second, 0-999.
  virtual int millisecond() = 0;
  // A clock that never goes back, in ms; only differences mean anything.
  virtual std::int64_t monotonicMs() = 0;
};

Clock& clock();
// Replaces the process-wide clock; nullptr brings back the system one. The caller keeps ownership.
void setClock(Clock* replacement);

}  // namespace kst::platform
