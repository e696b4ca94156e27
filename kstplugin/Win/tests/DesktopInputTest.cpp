/*
 * Tests the desktop input helpers against X: faked user activity, the full-screen key and the
 * conversion of client to screen coordinates. The first test points DISPLAY at nothing and expects
 * zero counts and an untouched point. The second runs on a virtual server and reads the effects
 * back over its own connection, with XSync making sure earlier requests are done before a helper
 * looks.
 */
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, Status) clash with gtest's names; gtest comes first.
#include <X11/Xlib.h>

#include <cstdlib>

#include "tests/peers/XvfbDisplay.h"
#include "winUtils.h"

namespace {

struct Pointer {
  int x = 0, y = 0;
};

Pointer pointerOf(Display* display) {
  Window root, child;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
  return {rootX, rootY};
}

TEST(DesktopInput, WithoutADisplayNothingIsInsertedOrConverted) {
  const char* old = std::getenv("DISPLAY");
  // Copied because setenv may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  setenv("DISPLAY", ":65534", 1);  // nothing listens there
  EXPECT_EQ(simulateUserActivity(), 0);
  EXPECT_EQ(sendFullScreenKey(), 0);
  ClientPoint point{5, 7};
  clientToScreen(0x1234ul, point);
  EXPECT_EQ(point.x, 5);
  EXPECT_EQ(point.y, 7);
  if (old) setenv("DISPLAY", saved.c_str(), 1);
  else unsetenv("DISPLAY");
}

TEST(DesktopInput, OnARealDisplay) {
  kst::testing::XvfbDisplay xvfb;
  if (!xvfb.ready()) GTEST_SKIP() << "Xvfb could not be started";
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 50, 60, 100, 80, 0, 0, 0);
  XMapWindow(display, window);
  XSync(display, False);

  ClientPoint point{5, 7};
  clientToScreen(window, point);
  // The window's origin plus the point: 50 + 5 and 60 + 7, with no border to add.
  EXPECT_EQ(point.x, 55);
  EXPECT_EQ(point.y, 67);
  // A window that is gone leaves the point as it was and does not end the process.
  XDestroyWindow(display, window);
  XSync(display, False);
  point = {5, 7};
  clientToScreen(window, point);
  EXPECT_EQ(point.x, 5);
  EXPECT_EQ(point.y, 7);

  XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, 100, 100);
  XSync(display, False);
  // The pointer starts at 100, 100 and is moved by one pixel each way.
  EXPECT_EQ(simulateUserActivity(), 1);
  const Pointer moved = pointerOf(display);
  EXPECT_EQ(moved.x, 101);
  EXPECT_EQ(moved.y, 101);

  EXPECT_EQ(sendFullScreenKey(), 2);
  XCloseDisplay(display);
}

}  // namespace
