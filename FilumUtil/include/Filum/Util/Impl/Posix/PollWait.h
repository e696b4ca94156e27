// A poll whose time-out follows the library's rule (ToWin32Timeout) and that a signal does
// not cut short: an interrupted poll is repeated with the time that is left.
#pragma once

#include <poll.h>

#include <climits>
#include <cstddef>
#include <cstdint>

#include "Filum/Util/Impl/Posix/Deadline.h"
#include "Filum/Util/Time.h"

namespace Filum::Util::Posix {

int PollFor(pollfd* descriptors, size_t count, int64_t timeoutMs);

// What is left of a wait of timeoutMs that began at startMs (monotonic), never negative and
// never more than the whole wait, however the clock moved.
inline int64_t WaitTimeLeft(int64_t startMs, int64_t timeoutMs) {
  if (timeoutMs == kTimeInfinite) return kTimeInfinite;
  int64_t elapsed = GetMonotonicMs() - startMs;
  if (elapsed < 0) elapsed = 0;
  if (elapsed > timeoutMs) elapsed = timeoutMs < 0 ? 0 : timeoutMs;
  return timeoutMs - elapsed;
}

// A poll time for the time left: -1 waits without limit; long waits go in pieces.
inline int PollTime(int64_t remainingMs) {
  if (remainingMs == kTimeInfinite) return -1;
  if (remainingMs <= 0) return 0;
  return remainingMs > INT_MAX ? INT_MAX : static_cast<int>(remainingMs);
}

}  // namespace Filum::Util::Posix
