/*
 * Reads CLOCK_MONOTONIC through a stateless callback, so the source's context stays null.
 */
#include "voice/engine/engine_clock.h"

#include <ctime>

namespace {

cdsp_time MonotonicNow(void*) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  // The cast keeps the low 32 bits: 4294968 ms gives 704 us.
  return cdsp_time{static_cast<uint32_t>(ms * 1000u)};
}

}  // namespace

cdsp_clock_source cdsp_monotonic_clock() { return cdsp_clock_source{&MonotonicNow, nullptr}; }
