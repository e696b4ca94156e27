#include <X11/Xlib.h>

#include <algorithm>
#include <mutex>

#include "platform/KeyState.h"

namespace kst::platform {

bool anyKeyDown() {
  // One connection for the process, opened on first use; asked about every 10 ms of capture.
  static std::mutex mutex;
  static Display* display = nullptr;
  static bool tried = false;
  std::lock_guard lock(mutex);
  if (!tried) {
    tried = true;
    display = XOpenDisplay(nullptr);
  }
  if (!display) return false;
  char keys[32] = {};
  XQueryKeymap(display, keys);
  return std::any_of(std::begin(keys), std::end(keys), [](char bits) { return bits != 0; });
}

}  // namespace kst::platform
