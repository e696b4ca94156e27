// Key capture under a window manager whose Alt+Tab is a passive grab on the root: the tile
// still gets Alt and Tab, so the window manager gets neither.
#include <gtest/gtest.h>

#include "KeyCaptureCheck.h"
#include "tests/peers/XvfbDisplay.h"  // before WindowManager.h, which takes its headers
#include "tests/peers/WindowManager.h"

namespace {

TEST(KeyCaptureUnderWindowManager, AltTabReachesTheTile) {
  kst::testing::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  kst::testing::WindowManager wm;
  ASSERT_TRUE(wm.ready());
  kst::rdc_test::expectAltTabOnTheTile();
}

}  // namespace
