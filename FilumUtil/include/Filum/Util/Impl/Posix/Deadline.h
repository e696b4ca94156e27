// Absolute monotonic deadlines for the timed waits of the POSIX layer.
#pragma once

#include <ctime>
#include <cstdint>

namespace Filum::Util::Posix {

inline timespec DeadlineAfterMs(uint32_t ms) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

}  // namespace Filum::Util::Posix
