// Scriptable time zone for tests: local time is UTC shifted by the bias (plus a daylight
// hour when asked), and the bias reported is the standard one.
#pragma once

#include <atomic>

#include "platform/TimeZone.h"

namespace kst::platform {

class FakeTimeZone final : public TimeZone {
 public:
  explicit FakeTimeZone(int biasMinutes = 0) : bias_(biasMinutes) { setTimeZone(this); }
  ~FakeTimeZone() override { setTimeZone(nullptr); }

  std::tm toLocalTime(std::int64_t unixSeconds) override {
    time_t t = static_cast<time_t>(unixSeconds - bias_.load() * 60 + (daylight_ ? 3600 : 0));
    std::tm out{};
    gmtime_r(&t, &out);
    return out;
  }
  std::optional<int> standardBiasMinutes() override {
    if (!known_) return std::nullopt;
    return bias_.load();
  }

  void setBias(int minutes) { bias_ = minutes; }
  void setDaylight(bool on) { daylight_ = on; }
  void setKnown(bool known) { known_ = known; }

 private:
  std::atomic<int> bias_;
  std::atomic<bool> daylight_{false};
  std::atomic<bool> known_{true};
};

}  // namespace kst::platform
