/*
 * Tests the monitor functions against Xvfb servers started for each test, with the window work
 * done inside onGuiThread. The first two tests check the list and the lookups with RandR and
 * without it. The last one creates windows whose procedure counts WM_DISPLAYCHANGE in file-level
 * variables, then changes the screen and its monitors and pumps messages until the expected count
 * is reached.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <utility>
#include <thread>

#include "platform/monitors/Monitors.h"
#include "platform/window/Window.h"
#include "platform/window/linux/X11Display.h"
#include "platform/window/tests/GuiThread.h"
#include "tests/peers/XvfbDisplay.h"

namespace kst::platform {
namespace {

int displayChanges = 0;
LPARAM lastDisplaySize = 0;

// Shared by the top-level window and its child, so a message that also reached the child would
// raise the count.
LRESULT listening(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DISPLAYCHANGE) {
    ++displayChanges;
    lastDisplaySize = lParam;
  }
  return DefWindowProc(window, message, wParam, lParam);
}

TEST(Monitors, RandrOrderPrimaryAndNames) {
  testing::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  onGuiThread([] {
    const auto monitors = EnumDisplayMonitors();
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(monitors[0].szDevice, "LEFT");
    EXPECT_EQ(monitors[0].dwFlags, MONITORINFOF_PRIMARY);
    EXPECT_EQ(monitors[0].rcMonitor, (RECT{0, 0, 640, 480}));
    EXPECT_EQ(monitors[1].szDevice, "RIGHT");
    EXPECT_EQ(monitors[1].dwFlags, 0u);
    EXPECT_EQ(monitors[1].rcMonitor, (RECT{640, 0, 1280, 480}));

    // x = 700 lies in 640 to 1279, the columns of RIGHT.
    EXPECT_EQ(MonitorFromPoint({700, 10}, MONITOR_DEFAULTTONULL), monitors[1].handle);
    EXPECT_EQ(MonitorFromPoint({5000, 10}, MONITOR_DEFAULTTONULL), 0u);
    // 5000 is 3721 columns past RIGHT but 4361 past LEFT, so RIGHT is the nearest.
    EXPECT_EQ(MonitorFromPoint({5000, 10}, MONITOR_DEFAULTTONEAREST), monitors[1].handle);
    EXPECT_EQ(MonitorFromPoint({5000, 10}, MONITOR_DEFAULTTOPRIMARY), monitors[0].handle);
    MONITORINFO info;
    ASSERT_TRUE(GetMonitorInfo(monitors[1].handle, &info));
    EXPECT_EQ(info.szDevice, "RIGHT");
    EXPECT_FALSE(GetMonitorInfo(12345, &info));

    // LEFT is drawn on the screen's output, whose modes it takes; RIGHT is on no output.
    int width = 0, height = 0;
    ASSERT_TRUE(GetLargestDisplayMode(monitors[0].handle, &width, &height));
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 480);
    // With no output to read modes from, the search finds nothing and the call fails.
    EXPECT_FALSE(GetLargestDisplayMode(monitors[1].handle, &width, &height));
    EXPECT_FALSE(GetLargestDisplayMode(12345, &width, &height));
  });
}

TEST(Monitors, WithoutRandrTheScreenIsTheOneMonitor) {
  // RANDR is named here so that the enumeration has to take its whole-screen path.
  testing::XvfbDisplay xvfb({800, 600, 16, {"RANDR"}});
  ASSERT_TRUE(xvfb.ready());
  onGuiThread([] {
    const auto monitors = EnumDisplayMonitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].rcMonitor, (RECT{0, 0, 800, 600}));
    EXPECT_EQ(monitors[0].dwFlags, MONITORINFOF_PRIMARY);
  });
}

TEST(Monitors, ScreenChangeReachesTopLevelWindows) {
  testing::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  onGuiThread([&] {
    WNDCLASS c;
    c.lpfnWndProc = listening;
    c.lpszClassName = "Listening";
    RegisterClass(c);
    // The window spans x 700 to 750, wholly inside RIGHT, which the MonitorFromWindow check below
    // relies on.
    const HWND window = CreateWindowEx(0, "Listening", "", WS_POPUP, 700, 10, 50, 50, 0, nullptr);
    ASSERT_NE(window, 0u);
    const HWND child = CreateWindowEx(0, "Listening", "", WS_CHILD, 0, 0, 5, 5, window, nullptr);
    ASSERT_NE(child, 0u);
    EXPECT_EQ(MonitorFromWindow(window, MONITOR_DEFAULTTONULL), EnumDisplayMonitors()[1].handle);
    displayChanges = 0;
    // Messages left from creating the windows are dispatched before the screen changes.
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    ASSERT_TRUE(xvfb.nudgeScreenSize());
    // Polls for up to about 5 seconds, since the change arrives asynchronously from the server.
    for (int i = 0; i < 1000 && displayChanges == 0; ++i) {
      while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
      if (!displayChanges) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(displayChanges, 1);  // the top-level window, not its child
    // The message carries the width in the low word and the height in the high word.
    EXPECT_EQ(lastDisplaySize, MAKELPARAM(1280, 480));

    // A monitor set or deleted alone changes no screen, yet it is a display change: once for the
    // pair of commands (told after both), none for a repeat that ends in the same monitors.
    constexpr const char* kResizeRight = "xrandr --delmonitor RIGHT && xrandr --setmonitor RIGHT 400/106x300/79+640+0 none";
    // The counts are running totals that go on from the 1 above: the first resize makes 2, its
    // repeat stays at 2 and the deletion makes 3.
    for (const auto& [command, changes] :
         {std::pair{kResizeRight, 2}, std::pair{kResizeRight, 2}, std::pair{"xrandr --delmonitor RIGHT", 3}}) {
      ASSERT_EQ(std::system(command), 0) << command;
      // The server has sent its events once another client's request got its answer.
      XSync(x11::threadDisplay(), False);
      // For the repeated command the total is already reached, so this loop ends at once and the
      // drain after it is what would reveal a surplus message.
      for (int i = 0; i < 200 && displayChanges < changes; ++i) {
        while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
        if (displayChanges < changes) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
      // Equality catches a missing message as well as one too many.
      EXPECT_EQ(displayChanges, changes) << command;
      EXPECT_EQ(lastDisplaySize, MAKELPARAM(1280, 480)) << command;
    }
    // Only LEFT remains once RIGHT is deleted.
    EXPECT_EQ(EnumDisplayMonitors().size(), 1u);
    DestroyWindow(window);
    UnregisterClass("Listening");
  });
}

}  // namespace
}  // namespace kst::platform
