/*
 * Turns SendInput-style mouse and keyboard records into XTest events on the server that DISPLAY
 * names, and reads the lock keys from the keyboard indicators. The two public calls take the mutex
 * and then call open(), which connects or reconnects; the private helpers rely on both having been
 * done. State kept between calls is the connection, the wheel movement that has not yet made a
 * full click, and the key codes borrowed for symbols the keyboard lacks. That state belongs to one
 * server and is dropped when the connection is replaced.
 */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <map>
#include <mutex>

#include "platform/ServiceSlot.h"
#include "platform/input/InputService.h"
#include "platform/monitors/Monitors.h"
#include "platform/window/linux/VirtualKeys.h"

namespace kst::platform {
namespace {

struct Area {
  long left = 0, top = 0, width = 0, height = 0;
};

// Absolute input runs from 0 to 65535 across the area: pixel = value * size / 65536.
long pixelOf(std::int32_t value, long size) {
  // With a width of 1280, 65535 gives 1279 and 32768 gives 640. Values outside the range are
  // pulled to its ends first, so -5 counts as 0.
  const long v = std::clamp<long>(value, 0, 65535);
  // The inner maximum keeps the upper bound from going below the lower one when the size is 0,
  // which std::clamp does not allow.
  return std::clamp<long>(v * size / 65536, 0, std::max(0L, size - 1));
}

// Whether the server still holds the connection; asked without reading from it, as a read on a
// closed connection ends the process.
bool alive(Display* display) {
  pollfd fd{ConnectionNumber(display), POLLIN, 0};
  // With a timeout of 0 this returns at once; nothing waiting and no hang-up means the connection
  // still stands.
  if (::poll(&fd, 1, 0) <= 0) return true;
  if (fd.revents & (POLLHUP | POLLERR)) return false;
  char c;
  // Zero bytes from a readable socket means the other end has closed. MSG_PEEK leaves waiting
  // bytes in place for Xlib, which would lose its position in the stream without them.
  return ::recv(fd.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
}

class XTestInput final : public InputService {
 public:
  UINT SendInput(std::span<const INPUT> inputs) override {
    std::lock_guard lock(mutex_);
    if (!open()) return 0;
    UINT sent = 0;
    for (const INPUT& input : inputs) {
      if (input.type == INPUT_MOUSE)
        mouse(input.mi);
      else if (input.type == INPUT_KEYBOARD)
        key(input.ki);
      else
        continue;
      ++sent;
    }
    // Sends the queued requests and waits until the server has handled them, so a caller that then
    // asks for the pointer or key state sees the result.
    XSync(display_, False);
    return sent;
  }

  bool KeyToggled(std::uint16_t virtualKey) override {
    const char* name = virtualKey == VK_CAPITAL ? "Caps Lock"
                       : virtualKey == VK_NUMLOCK ? "Num Lock"
                       : virtualKey == VK_SCROLL  ? "Scroll Lock"
                                                  : nullptr;
    if (!name) return false;
    std::lock_guard lock(mutex_);
    if (!open()) return false;
    Bool on = False;
    const Atom indicator = XInternAtom(display_, name, False);
    // An indicator that the server does not know counts as off.
    if (!XkbGetNamedIndicator(display_, indicator, nullptr, &on, nullptr, nullptr)) return false;
    return on;
  }

 private:
  // Connects on first use, and again when DISPLAY names another server.
  bool open() {
    const char* env = std::getenv("DISPLAY");
    const std::string name = env ? env : "";
    // A failed attempt is remembered as well: with the same DISPLAY the next call does not try
    // again.
    if (tried_ && (name != name_ || (display_ && !alive(display_)))) {
      // The old server may be gone, and closing a dead connection ends the process: it is left.
      display_ = nullptr;
      // The borrowed codes were mapped on the old server and mean nothing on the next one.
      borrowed_.clear();
      verticalRest_ = horizontalRest_ = 0;
      tried_ = false;
    }
    if (!tried_) {
      tried_ = true;
      name_ = name;
      display_ = XOpenDisplay(nullptr);
      int event = 0, error = 0, major = 0, minor = 0;
      // Without the XTest extension nothing can be injected, so the connection counts as failed
      // and SendInput returns 0.
      if (display_ && !XTestQueryExtension(display_, &event, &error, &major, &minor)) {
        XCloseDisplay(display_);
        display_ = nullptr;
      }
    }
    return display_ != nullptr;
  }

  Area screen() const {
    const int s = DefaultScreen(display_);
    return {0, 0, DisplayWidth(display_, s), DisplayHeight(display_, s)};
  }

  // Without MOUSEEVENTF_VIRTUALDESK absolute input covers the primary monitor.
  Area primary() const {
    for (const MONITORINFO& m : EnumDisplayMonitors())
      if (m.dwFlags & MONITORINFOF_PRIMARY)
        return {m.rcMonitor.left, m.rcMonitor.top, m.rcMonitor.right - m.rcMonitor.left,
                m.rcMonitor.bottom - m.rcMonitor.top};
    return screen();
  }

  void mouse(const MOUSEINPUT& in) {
    if (in.dwFlags & MOUSEEVENTF_MOVE) {
      if (in.dwFlags & MOUSEEVENTF_ABSOLUTE) {
        const Area a = (in.dwFlags & MOUSEEVENTF_VIRTUALDESK) ? screen() : primary();
        // Screen -1 means the one the pointer is on.
        XTestFakeMotionEvent(display_, -1, int(a.left + pixelOf(in.dx, a.width)),
                             int(a.top + pixelOf(in.dy, a.height)), CurrentTime);
      } else {
        XTestFakeRelativeMotionEvent(display_, in.dx, in.dy, CurrentTime);
      }
    }
    const auto press = [&](unsigned button, bool down) { XTestFakeButtonEvent(display_, button, down, CurrentTime); };
    // X numbers the buttons left 1, middle 2, right 3, so right and middle are not in the order of
    // the flags.
    if (in.dwFlags & MOUSEEVENTF_LEFTDOWN) press(1, true);
    if (in.dwFlags & MOUSEEVENTF_LEFTUP) press(1, false);
    if (in.dwFlags & MOUSEEVENTF_RIGHTDOWN) press(3, true);
    if (in.dwFlags & MOUSEEVENTF_RIGHTUP) press(3, false);
    if (in.dwFlags & MOUSEEVENTF_MIDDLEDOWN) press(2, true);
    if (in.dwFlags & MOUSEEVENTF_MIDDLEUP) press(2, false);
    // mouseData holds a wheel delta in wheel inputs, so the button is pressed only if an XDOWN or
    // XUP flag comes with it.
    const unsigned xButton = in.mouseData == std::int32_t(XBUTTON1) ? 8 : in.mouseData == std::int32_t(XBUTTON2) ? 9 : 0;
    if (xButton && (in.dwFlags & MOUSEEVENTF_XDOWN)) press(xButton, true);
    if (xButton && (in.dwFlags & MOUSEEVENTF_XUP)) press(xButton, false);
    // One wheel click per 120 units; what is left over counts towards the next input.
    const auto wheel = [&](std::int64_t& rest, unsigned positive, unsigned negative) {
      // Deltas of 60 and 60 make one click on the second input; 130 makes one click and leaves 10.
      // Movement the other way first uses up what was left.
      rest += in.mouseData;
      for (; rest >= WHEEL_DELTA; rest -= WHEEL_DELTA) press(positive, true), press(positive, false);
      for (; rest <= -WHEEL_DELTA; rest += WHEEL_DELTA) press(negative, true), press(negative, false);
    };
    // X has no wheel events, only buttons: 4 and 5 are up and down, 6 and 7 left and right.
    if (in.dwFlags & MOUSEEVENTF_WHEEL) wheel(verticalRest_, 4, 5);
    if (in.dwFlags & MOUSEEVENTF_HWHEEL) wheel(horizontalRest_, 7, 6);
  }

  void key(const KEYBDINPUT& in) {
    const KeySym symbol = x11::keySymOf(in.wVk);
    if (symbol == NoSymbol) return;
    const bool down = !(in.dwFlags & KEYEVENTF_KEYUP);
    KeyCode code = XKeysymToKeycode(display_, symbol);
    if (!code) code = spareKeyCode(symbol, down);
    if (code) XTestFakeKeyEvent(display_, code, down, CurrentTime);
  }

  // A symbol that no key types is put on a key code that has no symbols, kept for it.
  KeyCode spareKeyCode(KeySym symbol, bool down) {
    // The release has to use the same code as the press, so the pairing is looked up before
    // anything else.
    if (auto it = borrowed_.find(symbol); it != borrowed_.end()) return it->second;
    // A release with no borrowed code has no press to end, so it does not change the keyboard
    // mapping.
    if (!down) return 0;
    int low = 0, high = 0;
    XDisplayKeycodes(display_, &low, &high);
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(display_, KeyCode(low), high - low + 1, &perCode);
    if (!map) return 0;
    KeyCode found = 0;
    for (int code = high; code >= low && !found; --code) {
      bool empty = true;
      // The mapping is a flat table with perCode symbols for each code, starting at low. With low
      // 8 and 7 symbols per code, code 10 has entries 14 to 20.
      for (int i = 0; i < perCode; ++i) empty = empty && map[(code - low) * perCode + i] == NoSymbol;
      const bool taken = std::any_of(borrowed_.begin(), borrowed_.end(), [&](const auto& b) { return b.second == code; });
      if (empty && !taken) found = KeyCode(code);
    }
    XFree(map);
    if (!found) return 0;
    // The symbol fills both the plain and the Shift position, so a held Shift does not change what
    // is typed.
    KeySym symbols[2] = {symbol, symbol};
    XChangeKeyboardMapping(display_, found, 2, symbols, 1);
    // The server must have the new mapping before key() sends the event that uses this code.
    XSync(display_, False);
    borrowed_[symbol] = found;
    return found;
  }

  std::mutex mutex_;
  Display* display_ = nullptr;
  bool tried_ = false;
  std::string name_;
  std::int64_t verticalRest_ = 0, horizontalRest_ = 0;
  std::map<KeySym, KeyCode> borrowed_;
};

ServiceSlot<InputService>& slot() {
  // Neither object is ever deleted, so the service can still be used while other static objects
  // are being destroyed.
  static auto* s = new ServiceSlot<InputService>(*new XTestInput);
  return *s;
}

}  // namespace

InputService& inputService() { return slot().get(); }
void setInputService(InputService* replacement) { slot().set(replacement); }

}  // namespace kst::platform
