// A poll whose time-out follows the library's rule (ToWin32Timeout) and that a signal does
// not cut short: an interrupted poll is repeated with the time that is left.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>

#include "Filum/Util/Impl/Posix/Deadline.h"

namespace Filum::Util::Posix {

int PollFor(pollfd* descriptors, size_t count, int64_t timeoutMs);

}  // namespace Filum::Util::Posix
