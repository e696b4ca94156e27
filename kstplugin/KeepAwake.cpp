/*
 * Asks the X server for its screen-saver time-out over a connection opened for that one question,
 * and works out from a time-out how long to wait before the next nudge.
 */
#include "KeepAwake.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <limits>

namespace KST {

std::int32_t screenSaverTimeoutSeconds() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  int timeout = 0, interval = 0, preferBlanking = 0, allowExposures = 0;
  XGetScreenSaver(display, &timeout, &interval, &preferBlanking, &allowExposures);
  XCloseDisplay(display);
  return timeout > 0 ? timeout : 0;
}

int keepAwakeDelayMs(std::int32_t timeoutSeconds) {
  const std::int64_t timeoutMs = std::int64_t{timeoutSeconds} * 1000;
  // 60 s gives 50000 ms, 8 s gives 4000, 0 gives 1.
  const std::int64_t delay = timeoutMs > 10000 ? timeoutMs - 10000 : std::max<std::int64_t>(timeoutMs / 2, 1);
  return static_cast<int>(std::min<std::int64_t>(delay, std::numeric_limits<int>::max()));
}

}  // namespace KST
