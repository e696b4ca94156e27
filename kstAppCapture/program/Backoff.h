// Pauses between repeated set-ups that keep answering "later": a burst sleeps 250 ms 21 times,
// then 2000 ms 61 times, then 5000 ms for ever; more than two seconds after the last pause
// ended it starts again at 250 ms.
#pragma once

#include <cstdint>
#include <functional>

namespace kst::appcapture {

class Backoff {
 public:
  using Sleeper = std::function<void(int ms)>;
  explicit Backoff(Sleeper sleeper) : sleeper_(std::move(sleeper)) {}
  // Sleeps the current step's time, on the process clock's monotonic milliseconds.
  // Answers the time slept.
  int backoffSleep();

 private:
  Sleeper sleeper_;
  std::uint32_t step_ = 0;
  std::uint32_t count_ = 0;
  bool slept_ = false;
  std::int64_t lastSleepEndMs_ = 0;
};

}  // namespace kst::appcapture
