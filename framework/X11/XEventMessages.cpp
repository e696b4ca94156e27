/*
 * Turns one X event into the window messages that stand for it, and offers such messages to a
 * plug-in's handlers. translate() switches on the event type and packs position, held keys and
 * scan code into the two message parameters; an event with no counterpart gives an empty list. The
 * only state kept between calls is the last button press, used to recognise double clicks, so a
 * window's events must pass through one translator in the order they happened. deliverMessages()
 * then walks the list on the caller's thread.
 */
#include "X11/XEventMessages.h"

// Before Xlib, whose macros would rename its words.
#include "platform/window/Window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace FB {

namespace {

namespace win = kst::platform;

struct ButtonMessages {
  uint32_t down, up, doubleClick;
  MouseButtonEvent::MouseButton button;
};

// Returns null for a button without messages of its own, such as 8 or 9, and translate() then
// drops the event.
const ButtonMessages* messagesOf(unsigned button) {
  static constexpr ButtonMessages left{win::WM_LBUTTONDOWN, win::WM_LBUTTONUP, win::WM_LBUTTONDBLCLK,
                                       MouseButtonEvent::MouseButton_Left};
  static constexpr ButtonMessages middle{win::WM_MBUTTONDOWN, win::WM_MBUTTONUP, win::WM_MBUTTONDBLCLK,
                                         MouseButtonEvent::MouseButton_Middle};
  static constexpr ButtonMessages right{win::WM_RBUTTONDOWN, win::WM_RBUTTONUP, win::WM_RBUTTONDBLCLK,
                                        MouseButtonEvent::MouseButton_Right};
  switch (button) {
    case Button1: return &left;
    case Button2: return &middle;
    case Button3: return &right;
    default: return nullptr;
  }
}

// The modifier flags of the mouse events: 1 Shift, 2 Control, 4 Alt.
unsigned modifiersOf(unsigned state) {
  // Shift and Alt together give 5; lock keys and held buttons in the state are left out.
  return ((state & ShiftMask) ? 1u : 0u) | ((state & ControlMask) ? 2u : 0u) | ((state & Mod1Mask) ? 4u : 0u);
}

}  // namespace

std::vector<WindowMessage> XEventTranslator::translate(const void* xevent) {
  const auto* e = static_cast<const XEvent*>(xevent);
  std::vector<WindowMessage> out;
  switch (e->type) {
    case ButtonPress:
    case ButtonRelease: {
      const XButtonEvent& b = e->xbutton;
      const uintptr_t keys = win::keyStateOfX(b.state);
      const intptr_t point = win::MAKELPARAM(b.x, b.y);
      if (b.button >= 4 && b.button <= 7) {
        // Wheel steps are not button presses.
        if (e->type == ButtonRelease) break;
        // X sends a press and a release for each wheel step, and only the press counts. Buttons 4
        // (up) and 7 (right) are positive, 5 (down) and 6 (left) negative.
        const int delta = (b.button == 4 || b.button == 7) ? win::WHEEL_DELTA : -win::WHEEL_DELTA;
        // The cut to 16 bits keeps a negative delta inside the high word: -120 becomes 0xFF88
        // there instead of filling all the bits above it.
        out.emplace_back(b.button <= 5 ? win::WM_MOUSEWHEEL : win::WM_MOUSEHWHEEL,
                         (uintptr_t(uint16_t(delta)) << 16) | keys, point);
        break;
      }
      const ButtonMessages* m = messagesOf(b.button);
      if (!m) break;
      if (e->type == ButtonRelease) {
        out.emplace_back(m->up, keys, point,
                         std::make_unique<MouseUpEvent>(m->button, b.x, b.y, modifiersOf(b.state)));
        break;
      }
      // X times are 32-bit millisecond counts that wrap. The difference is cut to 32 bits so it
      // stays right across the wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
      const bool twice = lastButton_ == b.button && uint32_t(b.time - lastPressTime_) <= unsigned(win::kDoubleClickMs) &&
                         std::abs(b.x - lastX_) <= win::kDoubleClickDistance &&
                         std::abs(b.y - lastY_) <= win::kDoubleClickDistance;
      if (twice) {
        // No button has number 0, so a third quick press counts as a new single press, not as
        // another double click.
        lastButton_ = 0;
        // The double click takes the place of the second down message: two quick clicks give down,
        // up, double click, up.
        out.emplace_back(m->doubleClick, keys, point, std::make_unique<MouseDoubleClickEvent>(b.x, b.y));
      } else {
        lastButton_ = b.button;
        lastPressTime_ = b.time;
        lastX_ = b.x;
        lastY_ = b.y;
        out.emplace_back(m->down, keys, point,
                         std::make_unique<MouseDownEvent>(m->button, b.x, b.y, modifiersOf(b.state)));
      }
      break;
    }
    case MotionNotify:
      // As on Windows, the cursor is asked for before every move.
      out.emplace_back(win::WM_SETCURSOR, window_, win::MAKELPARAM(int(win::HTCLIENT), int(win::WM_MOUSEMOVE)));
      out.emplace_back(win::WM_MOUSEMOVE, win::keyStateOfX(e->xmotion.state),
                       win::MAKELPARAM(e->xmotion.x, e->xmotion.y),
                       std::make_unique<MouseMoveEvent>(e->xmotion.x, e->xmotion.y));
      break;
    case LeaveNotify:
      // Into a child is not out of the window, and a grab moves no pointer.
      if (e->xcrossing.mode == NotifyNormal && e->xcrossing.detail != NotifyInferior)
        out.emplace_back(win::WM_MOUSELEAVE, 0, 0);
      break;
    case KeyPress:
    case KeyRelease: {
      // The keysym needs no display: the browser may hand us a synthetic event.
      XKeyEvent key = e->xkey;
      KeySym sym = NoSymbol;
      if (key.display) {
        char text[8];
        XLookupString(&key, text, sizeof text, &sym, nullptr);
      }
      // Index 0 is the keysym without modifiers, so vk is the same with and without Shift, while
      // sym above follows the modifiers.
      const unsigned vk = win::virtualKeyOfKeySym(key.display ? XLookupKeysym(&key, 0) : NoSymbol);
      // The low word is a repeat count of 1 and bits 16 to 23 hold the scan code, which is the X
      // keycode less 8: keycode 38 gives 30, so flags is 0x1E0001. A release also sets the two top
      // bits.
      const intptr_t flags = 1 | (intptr_t((key.keycode - 8) & 0xFF) << 16);
      if (e->type == KeyPress)
        out.emplace_back(win::WM_KEYDOWN, vk, flags, std::make_unique<KeyDownEvent>(uint32_t(sym), vk, key.state));
      else
        out.emplace_back(win::WM_KEYUP, vk, flags | intptr_t(0xC0000000),
                         std::make_unique<KeyUpEvent>(uint32_t(sym), vk, key.state));
      break;
    }
    case Expose:
    case GraphicsExpose:
      // One paint for a run of exposures.
      if ((e->type == Expose ? e->xexpose.count : e->xgraphicsexpose.count) != 0) break;
      // count is the number of exposures still to follow, so a run with counts 2, 1, 0 gives this
      // pair once.
      out.emplace_back(win::WM_ERASEBKGND, 0, 0);
      out.emplace_back(win::WM_PAINT, 0, 0, std::make_unique<RefreshEvent>());
      break;
    default: break;
  }
  return out;
}

// A handled message stops only its own specific event; the messages after it are still sent.
// Handlers get the stored event itself, which is how PluginWindowX11::deliver() can read lRes
// afterwards.
bool deliverMessages(PluginEventSource& source, std::vector<WindowMessage>& messages) {
  bool handled = false;
  for (auto& m : messages) {
    if (source.SendEvent(&m.event)) handled = true;
    else if (m.specific && source.SendEvent(m.specific.get())) handled = true;
  }
  return handled;
}

}  // namespace FB
