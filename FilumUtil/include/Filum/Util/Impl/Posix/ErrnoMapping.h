// The POSIX layer reports failures in the library's Windows numbering: errno values are
// mapped onto the system codes the callers compare with.
#pragma once

#include <cstdint>

namespace Filum::Util::Posix {

int32_t SystemCodeFromErrno(int errnoValue);
// Socket call failures in the socket numbering (WSAEWOULDBLOCK 10035 and its sisters).
int32_t SocketCodeFromErrno(int errnoValue);

}  // namespace Filum::Util::Posix
