/*
 * Reports which keys are held down by asking the X server, through a slot whose service can be
 * replaced.
 */
#include <X11/Xlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/KeyState.h"
#include "platform/ServiceSlot.h"

namespace kst::platform {
namespace {

class XKeyState final : public KeyState {
 public:
  Keymap keymap() override {
    // One connection for the process, opened on first use; asked about every 10 ms of capture.
    std::lock_guard lock(mutex_);
    if (!tried_) {
      // Set before the attempt, so a failed open is not repeated: without a display, later calls
      // return an all-clear keymap at once.
      tried_ = true;
      display_ = XOpenDisplay(nullptr);
    }
    Keymap keys{};
    if (!display_) return keys;
    char bits[32] = {};
    XQueryKeymap(display_, bits);
    std::memcpy(keys.data(), bits, keys.size());
    return keys;
  }

 private:
  std::mutex mutex_;
  Display* display_ = nullptr;  // guarded by mutex_
  bool tried_ = false;
};

ServiceSlot<KeyState>& slot() {
  static auto* s = new ServiceSlot<KeyState>(*new XKeyState);
  return *s;
}

}  // namespace

KeyState& keyState() { return slot().get(); }
void setKeyState(KeyState* replacement) { slot().set(replacement); }

bool anyKeyDown() {
  const Keymap keys = keyState().keymap();
  for (int code = 1; code <= 253; ++code) {
    // One bit per key code, lowest bit first: code 38 is byte 4, bit 6.
    if (keys[static_cast<std::size_t>(code / 8)] & (1u << (code % 8))) return true;
  }
  return false;
}

}  // namespace kst::platform
