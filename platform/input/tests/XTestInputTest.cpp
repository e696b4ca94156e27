// The XTest backend on a private Xvfb (LEFT primary on the left half, RIGHT on the right half).
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <thread>

#include "platform/input/InputService.h"
#include "tests/peers/XvfbDisplay.h"

namespace kst::platform {
namespace {

// Asks over the test's own connection, in root window coordinates, so the answer comes from the
// server and not from the service under test.
POINT pointer(Display* display) {
  Window root, child;
  int x = -1, y = -1, wx, wy;
  unsigned mask;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
  return {x, y};
}

unsigned buttons(Display* display) {
  Window root, child;
  int x, y, wx, wy;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
  // The mask also carries modifier keys and buttons 4 and 5, which would upset an exact
  // comparison.
  return mask & (Button1Mask | Button2Mask | Button3Mask);
}

// The type is left at its default, INPUT_MOUSE.
INPUT mouse(DWORD flags, std::int32_t x = 0, std::int32_t y = 0, std::int32_t data = 0) {
  INPUT in;
  in.mi = {x, y, data, flags, 0};
  return in;
}

INPUT key(std::uint16_t vk, DWORD flags) {
  INPUT in;
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = flags;
  return in;
}

// The list's array lives until the end of the full expression, so the span stays valid for the
// whole call.
UINT send(std::initializer_list<INPUT> inputs) { return inputService().SendInput({inputs.begin(), inputs.size()}); }

// Each test has its own server; the thread keeps the window layer's connection to it.
template <class F>
void onThread(F f) {
  // Joining here also keeps the test's server object alive until the thread has finished with it.
  std::thread(f).join();
}

TEST(XTestInput, AbsolutePositionsCoverThePrimaryMonitorOrTheWholeDesktop) {
  testing::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  onThread([] {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    constexpr DWORD kAbsolute = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    // The desktop is 1280 by 480 and the primary monitor 640 by 480. So 65535 across gives 1279 on
    // the desktop but 639 on the primary monitor, and 32768 gives 640 by 240. In the last row -5
    // is clamped to 0 and 70000 to 65535.
    const std::tuple<DWORD, std::int32_t, std::int32_t, POINT> cases[] = {
        {kAbsolute | MOUSEEVENTF_VIRTUALDESK, 65535, 65535, {1279, 479}},
        {kAbsolute | MOUSEEVENTF_VIRTUALDESK, 32768, 32768, {640, 240}},
        {kAbsolute, 65535, 65535, {639, 479}},
        {kAbsolute, 0, 0, {0, 0}},
        {kAbsolute, -5, 70000, {0, 479}},
    };
    for (const auto& [flags, x, y, at] : cases) {
      ASSERT_EQ(send({mouse(flags, x, y)}), 1u);
      const POINT p = pointer(display);
      EXPECT_EQ(p.x, at.x) << x;
      EXPECT_EQ(p.y, at.y) << y;
    }
    XCloseDisplay(display);
  });
}

TEST(XTestInput, ButtonsAndKeysPressAndRelease) {
  testing::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  onThread([] {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    send({mouse(MOUSEEVENTF_LEFTDOWN), mouse(MOUSEEVENTF_RIGHTDOWN)});
    EXPECT_EQ(buttons(display), unsigned(Button1Mask | Button3Mask));
    send({mouse(MOUSEEVENTF_LEFTUP), mouse(MOUSEEVENTF_RIGHTUP), mouse(MOUSEEVENTF_MIDDLEDOWN)});
    EXPECT_EQ(buttons(display), unsigned(Button2Mask));
    send({mouse(MOUSEEVENTF_MIDDLEUP)});
    EXPECT_EQ(buttons(display), 0u);

    const KeyCode a = XKeysymToKeycode(display, XStringToKeysym("a"));
    const auto down = [&](KeyCode code) {
      char keys[32];
      XQueryKeymap(display, keys);
      // The key map holds one bit per key code: code 38 is bit 6 of byte 4.
      return (keys[code / 8] >> (code % 8)) & 1;
    };
    send({key('A', 0)});
    EXPECT_TRUE(down(a));
    send({key('A', KEYEVENTF_KEYUP)});
    EXPECT_FALSE(down(a));

    EXPECT_FALSE(inputService().KeyToggled(VK_CAPITAL));
    // A lock key changes state with a full press and release, so the second pair turns it off
    // again.
    send({key(VK_CAPITAL, 0), key(VK_CAPITAL, KEYEVENTF_KEYUP)});
    EXPECT_TRUE(inputService().KeyToggled(VK_CAPITAL));
    send({key(VK_CAPITAL, 0), key(VK_CAPITAL, KEYEVENTF_KEYUP)});
    EXPECT_FALSE(inputService().KeyToggled(VK_CAPITAL));
    XCloseDisplay(display);
  });
}

TEST(XTestInput, WheelClicksEveryHundredAndTwentyUnitsKeepingTheRest) {
  testing::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  onThread([] {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XSetWindowAttributes attributes;
    // Keeps a window manager from moving or framing the window, which must cover the desktop to
    // receive the clicks.
    attributes.override_redirect = True;
    attributes.event_mask = ButtonPressMask;
    const Window window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 1280, 480, 0, 0, InputOnly,
                                        CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapWindow(display, window);
    // The clicks arrive over another connection, so the window must be in place on the server
    // before they are sent.
    XSync(display, False);
    send({mouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK, 100, 100)});
    // 60 gives nothing, the next 60 completes a click up, 120 gives another, -240 gives two down,
    // and 50 stays below a click. The horizontal 130 below gives one click to the right, as it has
    // its own remainder.
    for (std::int32_t delta : {60, 60, 120, -240, 50}) send({mouse(MOUSEEVENTF_WHEEL, 0, 0, delta)});
    send({mouse(MOUSEEVENTF_HWHEEL, 0, 0, 130)});
    send({mouse(MOUSEEVENTF_LEFTDOWN), mouse(MOUSEEVENTF_LEFTUP)});  // the end marker
    std::vector<unsigned> pressed;
    // XNextEvent blocks when nothing is queued, so the loop ends on the left button and not on an
    // empty queue.
    for (;;) {
      XEvent e;
      XNextEvent(display, &e);
      if (e.type != ButtonPress) continue;
      if (e.xbutton.button == 1) break;
      pressed.push_back(e.xbutton.button);
    }
    EXPECT_EQ(pressed, (std::vector<unsigned>{4, 4, 5, 5, 7}));
    XCloseDisplay(display);
  });
}

}  // namespace
}  // namespace kst::platform
