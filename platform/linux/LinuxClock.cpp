#include "platform/Clock.h"

#include <time.h>

#include "platform/ServiceSlot.h"

namespace kst::platform {
namespace {

class LinuxClock final : public Clock {
 public:
  // The same clock as millisecond(): time() reads a coarse clock that turns over to the next
  // second a few ms late, so a time made of the two would now and then fall back a second.
  std::int64_t unixSeconds() override {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec);
  }
  int millisecond() override {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int>(ts.tv_nsec / 1000000);
  }
  std::int64_t monotonicMs() override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
};

// Leaked on purpose: log lines may be stamped while static objects are being destroyed.
ServiceSlot<Clock>& slot() {
  static auto* s = new ServiceSlot<Clock>(*new LinuxClock);
  return *s;
}

}  // namespace

Clock& clock() {
  return slot().get();
}
void setClock(Clock* replacement) {
  slot().set(replacement);
}

}  // namespace kst::platform
