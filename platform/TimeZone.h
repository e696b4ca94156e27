// Local time conversion and the zone's standard offset.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace kst::platform {

class TimeZone {
 public:
  virtual ~TimeZone() = default;
  virtual std::tm toLocalTime(std::int64_t unixSeconds) = 0;
  // Minutes to add to local standard time to get UTC (west of UTC is positive); daylight
  // saving is not included. Empty when the zone cannot be determined.
  virtual std::optional<int> standardBiasMinutes() = 0;
};

TimeZone& timeZone();
void setTimeZone(TimeZone* replacement);

}  // namespace kst::platform
