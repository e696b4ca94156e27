#include "KeepAwake.h"

#include <X11/Xlib.h>

namespace KST {

std::int32_t screenSaverTimeoutSeconds() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  int timeout = 0, interval = 0, preferBlanking = 0, allowExposures = 0;
  XGetScreenSaver(display, &timeout, &interval, &preferBlanking, &allowExposures);
  XCloseDisplay(display);
  return timeout > 0 ? timeout : 0;
}

}  // namespace KST
