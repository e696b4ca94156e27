// The engine clock: microseconds in an unsigned 32-bit value that wraps after about 71.6
// minutes. Two readings may only be compared through cdsp_time_diff, which takes the
// difference modulo 2^32 as a signed 32-bit number; a plain subtraction does not compile, so
// no caller can misread a wrap as a jump of 71 minutes.
#pragma once

#include <cstdint>

struct cdsp_time {
  uint32_t us = 0;
};

// later − earlier, modulo 2^32, as signed 32-bit microseconds.
constexpr int32_t cdsp_time_diff(cdsp_time later, cdsp_time earlier) {
  return static_cast<int32_t>(later.us - earlier.us);
}

// Where an engine instance reads the time from. The production source is the monotonic
// system clock in milliseconds, scaled to microseconds; tests inject their own.
struct cdsp_clock_source {
  cdsp_time (*now)(void* context) = nullptr;
  void* context = nullptr;
};

cdsp_clock_source cdsp_monotonic_clock();
