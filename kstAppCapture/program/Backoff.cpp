/*
 * Sleeps for a time that grows while calls follow one another closely, measuring the gap from the
 * end of the previous sleep.
 */
#include "kstAppCapture/program/Backoff.h"

#include "platform/Clock.h"

namespace kst::appcapture {
namespace {

struct Step {
  int sleepMs;
  std::uint32_t limit;  // 0: no limit
};
constexpr Step kSteps[] = {{250, 20}, {2000, 60}, {5000, 0}};
constexpr std::int64_t kBurstGapMs = 2000;

}  // namespace

int Backoff::backoffSleep() {
  const std::int64_t now = platform::clock().monotonicMs();
  if (slept_ && now - lastSleepEndMs_ <= kBurstGapMs) {
    // count_ holds the sleeps already done at this step, so with limit 20 the 21st still runs here
    // and the 22nd moves on.
    if (kSteps[step_].limit != 0 && count_ > kSteps[step_].limit) {
      ++step_;
      count_ = 0;
    }
  } else {
    step_ = 0;
    count_ = 0;
  }
  const int ms = kSteps[step_].sleepMs;
  sleeper_(ms);
  lastSleepEndMs_ = platform::clock().monotonicMs();
  slept_ = true;
  ++count_;
  return ms;
}

}  // namespace kst::appcapture
