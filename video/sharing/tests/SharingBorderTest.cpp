// The sharing border and its info bar on a real X server with LEFT and RIGHT monitors: the frame
// around the shared monitor in its colour, following a size change on the next tick, fading on
// the injected clock, letting clicks through; the bar's clicks and drags, its wide mode and the
// content the widget sends it from another thread.
#include <gtest/gtest.h>
// After gtest: Xlib's macros would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "SharingBorderThread.h"
#include "platform/fake/FakeClock.h"
#include "platform/window/tests/GuiThread.h"
#include "tests/peers/XvfbDisplay.h"

namespace {

using namespace kst::platform;
using namespace kst::video;

constexpr std::uint32_t kGreen = 0x5FF500, kBlue = 0x0084D8;

// Polls until the condition holds: the server and the border thread answer in their own time,
// so this is bounded, not timed.
template <class Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Another client: XTest input, screen pixels and window properties.
class Client {
 public:
  Client() : display_(XOpenDisplay(nullptr)) {}
  ~Client() {
    if (display_) XCloseDisplay(display_);
  }
  void moveTo(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
  }
  void button(bool press) {
    XTestFakeButtonEvent(display_, 1, press, CurrentTime);
    XSync(display_, False);
  }
  std::uint32_t pixel(int x, int y) {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    const auto p = image ? static_cast<std::uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF : 0;
    if (image) XDestroyImage(image);
    return p;
  }
  // The window's opacity as a byte; 255 when the property is absent.
  int opacity(HWND window) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    int alpha = 255;
    if (XGetWindowProperty(display_, static_cast<Window>(window), XInternAtom(display_, "_NET_WM_WINDOW_OPACITY", False),
                           0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && count == 1)
      alpha = static_cast<int>((*reinterpret_cast<unsigned long*>(data) >> 24) & 0xFF);
    if (data) XFree(data);
    return alpha;
  }
  RECT rect(HWND window) {
    XWindowAttributes a{};
    Window child;
    int x = 0, y = 0;
    XGetWindowAttributes(display_, static_cast<Window>(window), &a);
    XTranslateCoordinates(display_, static_cast<Window>(window), DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y, x + a.width, y + a.height};
  }

 private:
  Display* display_;
};

HMONITOR monitorNamed(const std::string& name) {
  for (const auto& m : EnumDisplayMonitors())
    if (m.szDevice == name) return m.handle;
  return 0;
}

// A top-level window with a child standing for the tile, on a thread of their own: counts the
// widget messages the child gets, and presses on the top-level.
class PageWindows {
 public:
  PageWindows() {
    std::promise<void> made;
    thread_ = std::thread([&] {
      WNDCLASS c;
      c.lpfnWndProc = procedure;
      c.lpszClassName = "BorderTestPage";
      RegisterClass(c);
      top_ = CreateWindowEx(0, "BorderTestPage", "", WS_POPUP | WS_VISIBLE, 600, 100, 100, 100, 0, nullptr);
      child_ = CreateWindowEx(0, "BorderTestPage", "", WS_CHILD | WS_VISIBLE, 0, 0, 20, 20, top_, nullptr);
      made.set_value();
      MSG m;
      while (GetMessage(&m, 0, 0, 0)) {
        if (m.hwnd == child_ && m.message == RegisterWindowMessage(kBorderToWidgetMessage)) {
          if (m.wParam == 2) ++rightClicks;
          if (m.wParam == 1) ++created;
        }
        if (m.hwnd == top_ && m.message == WM_LBUTTONDOWN) ++topPresses;
        DispatchMessage(&m);
      }
      DestroyWindow(top_);
    });
    made.get_future().wait();
  }
  ~PageWindows() {
    PostMessage(top_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  static LRESULT procedure(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_CLOSE) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProc(w, m, wp, lp);
  }
  std::atomic<int> rightClicks{0}, created{0}, topPresses{0};

 private:
  HWND top_ = 0, child_ = 0;
  std::thread thread_;
};

class SharingBorderOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ready());
    // The monitor list is read on a thread of its own, whose X connection ends with it.
    onGuiThread([&] { right_ = monitorNamed("RIGHT"); });
    ASSERT_NE(right_, 0u);
  }
  // Moves the injected clock and wakes the border thread to look at its timers.
  void advance(SharingBorderThread& border, int ms) {
    clock_.advanceMs(ms);
    PostMessage(border.border().windows[0], WM_NULL, 0, 0);
  }
  kst::testing::XvfbDisplay xvfb_;
  FakeClock clock_;
  HMONITOR right_ = 0;
};

TEST_F(SharingBorderOnX, FramesTheSharedMonitorInItsColourAndLetsClicksThrough) {
  onGuiThread([&] {
    struct Case {
      bool application, infoBar;
      std::uint32_t colour;
    };
    for (const Case& c : {Case{false, true, kGreen}, Case{true, true, kGreen}, Case{true, false, kBlue}}) {
      PageWindows page;  // covers x 600..700 under the left edge of RIGHT
      SharingBorderThread border;
      border.startBorderWindowThread(right_, false, c.application, c.infoBar);
      Client client;
      ASSERT_TRUE(eventually([&] { return client.pixel(642, 300) == c.colour; })) << std::hex << client.pixel(642, 300);
      for (const POINT p : {POINT{1277, 300}, POINT{660, 2}, POINT{900, 477}})
        EXPECT_TRUE(eventually([&] { return client.pixel(p.x, p.y) == c.colour; })) << p.x << "," << p.y;
      EXPECT_NE(client.pixel(646, 300), c.colour);  // 5 pixels thick
      EXPECT_NE(client.pixel(637, 300), c.colour);  // LEFT is not framed
      EXPECT_EQ(FindWindow(kInfoBarClass, std::to_string(::getpid()).c_str()) != 0, c.infoBar);
      client.moveTo(642, 150);
      client.button(true);
      client.button(false);
      EXPECT_TRUE(eventually([&] { return page.topPresses == 1; }));
      border.stop();
      EXPECT_TRUE(eventually([&] { return client.pixel(1277, 300) != c.colour; }));
    }
  });
}

TEST_F(SharingBorderOnX, FollowsTheMonitorOnTheNextTickAndFadesAfterFiveSeconds) {
  onGuiThread([&] {
    SharingBorderThread border;
    border.startBorderWindowThread(right_, false, false, false);
    ASSERT_TRUE(eventually([&] { return border.borderCreated(); }));
    Client client;
    ASSERT_TRUE(eventually([&] { return client.pixel(1277, 300) == kGreen; }));
    ASSERT_EQ(std::system("xrandr --delmonitor RIGHT && xrandr --setmonitor RIGHT 400/106x300/79+640+0 none"), 0);
    const HWND right = border.border().windows[1];
    EXPECT_EQ(client.rect(right), (RECT{1275, 5, 1280, 475}));  // unchanged until the timer
    advance(border, 500);
    EXPECT_TRUE(eventually([&] { return client.rect(right) == RECT{1035, 5, 1040, 295}; }));
    EXPECT_TRUE(eventually([&] { return client.pixel(1037, 150) == kGreen; }));

    const HWND left = border.border().windows[0];
    EXPECT_EQ(client.opacity(left), 255);
    advance(border, 4499);
    EXPECT_FALSE(border.border().fading);
    advance(border, 1);  // 5 s since the start: the fade begins, each step 200 ms later
    ASSERT_TRUE(eventually([&] { return border.border().fading.load(); }));
    EXPECT_EQ(client.opacity(left), 255);
    for (int alpha = 239; alpha >= 127; alpha -= 16) {
      advance(border, 200);
      // The border thread sets the four windows one after another: wait for each.
      for (const HWND w : border.border().windows)
        EXPECT_TRUE(eventually([&] { return client.opacity(w) == alpha; })) << alpha;
    }
    EXPECT_TRUE(eventually([&] { return !border.border().fading; }));  // and it stays half transparent
    EXPECT_EQ(client.opacity(left), 127);
    border.stop();
  });
}

TEST_F(SharingBorderOnX, InfoBarButtonClicksDragsWideModeAndContent) {
  onGuiThread([&] {
    for (bool windows8 : {true, false}) {
      PageWindows page;
      SharingBorderThread border;
      border.windows8OrLater = windows8;
      border.startBorderWindowThread(right_, false, false, true);
      ASSERT_TRUE(eventually([&] { return page.created == 1; }));
      const HWND bar = FindWindow(kInfoBarClass, std::to_string(::getpid()).c_str());
      ASSERT_NE(bar, 0u);
      Client client;
      const RECT placed = client.rect(bar);
      EXPECT_EQ(placed, (RECT{737, 0, 1183, 22}));

      // Press and release on the right button.
      client.moveTo(placed.right - 60, 10);
      client.button(true);
      client.button(false);
      EXPECT_TRUE(eventually([&] { return page.rightClicks == 1; }));
      // Press on the centre, drag down and left, release: the bar slides along the top edge only.
      client.moveTo(900, 10);
      client.button(true);
      client.moveTo(880, 60);
      client.moveTo(850, 120);
      client.button(false);
      EXPECT_TRUE(eventually([&] { return client.rect(bar) == RECT{687, 0, 1133, 22}; })) << windows8;
      // Far to the left it stops at the monitor's left edge.
      client.moveTo(700, 10);
      client.button(true);
      client.moveTo(500, 10);
      client.moveTo(300, 50);
      client.button(false);
      EXPECT_TRUE(eventually([&] { return client.rect(bar) == RECT{640, 0, 1086, 22}; })) << windows8;
      // Pressing on the button and releasing elsewhere is no click either.
      const RECT moved = client.rect(bar);
      client.moveTo(moved.right - 60, 10);
      client.button(true);
      client.moveTo(moved.right - 100, 10);
      client.button(false);
      // Content from the widget's thread, then wide mode from the capturer's.
      const std::string title = "You are sharing this Screen", stop = "Stop Sharing";
      SendMessage(bar, kInfoBarContentMessage, 2, reinterpret_cast<LPARAM>(title.c_str()));
      SendMessage(bar, kInfoBarContentMessage, 1, reinterpret_cast<LPARAM>(stop.c_str()));
      EXPECT_EQ(border.border().bar.centreText, title);
      EXPECT_EQ(border.border().bar.rightLabel, stop);
      border.setInfoBarWideMode(true);
      EXPECT_TRUE(eventually([&] { return client.rect(bar).right - client.rect(bar).left == 646; }));
      EXPECT_EQ(client.rect(bar).left, moved.left);
      EXPECT_EQ(page.rightClicks, 1) << windows8;
      border.stop();
    }
  });
}

}  // namespace
