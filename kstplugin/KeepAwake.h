// The desktop's screen-saver time-out, which the SIP thread reads to keep the display awake
// during a meeting.
#pragma once

#include <cstdint>

namespace KST {

// Seconds of idleness before the screen saver starts; 0 when it is off or there is no
// display to ask.
std::int32_t screenSaverTimeoutSeconds();

// Milliseconds until the next pointer nudge for a screen saver of `timeoutSeconds`: ten seconds
// before it would start, or halfway there when it starts within ten seconds (never 0, which
// would nudge without pause).
int keepAwakeDelayMs(std::int32_t timeoutSeconds);

}  // namespace KST
