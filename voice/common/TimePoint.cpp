/*
 * Reads the system clock in 100-ns units and converts seconds to UTC text or local calendar
 * fields. The conversions use the reentrant C functions with a local buffer, so threads do not
 * share a result.
 */
#include "voice/common/TimePoint.h"

#include <chrono>

#include "voice/common/Exception.h"

namespace OVC {

void TimePoint::Reset() {
  using Units = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  value_ = std::chrono::duration_cast<Units>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string FormatUtcTime(int64_t seconds) {
  std::time_t value = static_cast<std::time_t>(seconds);
  std::tm fields{};
  if (gmtime_r(&value, &fields) == nullptr) throw Exception("Can not get UTC time.");
  char text[64];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &fields);
  // strftime returns 0 when the text does not fit, and the buffer's content is then unspecified.
  if (length == 0) throw Exception("Can not get UTC time.");
  return std::string(text, length);
}

std::tm ToLocalTime(int64_t seconds) {
  std::time_t value = static_cast<std::time_t>(seconds);
  std::tm fields{};
  if (localtime_r(&value, &fields) == nullptr) throw Exception("Can not convert time value.");
  return fields;
}

}  // namespace OVC
