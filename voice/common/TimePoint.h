// Wall-clock time stamps in 100-ns units since 1970 and the time texts of the audio
// client's file and entry names.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace OVC {

class TimePoint {
 public:
  static constexpr int64_t kUnitsPerMs = 10000;

  TimePoint() { Reset(); }
  // A time point at a given count of 100-ns units since 1970 (0 is "not set").
  static TimePoint FromUnits(int64_t units) { return TimePoint(units); }

  void Reset();
  bool IsSet() const { return value_ != 0; }
  int64_t Units() const { return value_; }
  // (later - this) in ms, truncated toward zero.
  int64_t ElapsedMs(const TimePoint& later) const { return (later.value_ - value_) / kUnitsPerMs; }

 private:
  explicit TimePoint(int64_t units) : value_(units) {}

  int64_t value_ = 0;
};

// "%Y-%m-%d_%H-%M-%S" of the UTC time; throws Exception when it cannot be converted.
std::string FormatUtcTime(int64_t seconds);
// The local broken-down time; throws Exception when it cannot be converted.
std::tm ToLocalTime(int64_t seconds);

}  // namespace OVC
