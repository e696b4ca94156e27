// Connections whose server went away: closing one ends the close, not the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/window/linux/X11Display.h"
#include "tests/peers/XvfbDisplay.h"

namespace kst::platform {
namespace {

// The close's round trip finds the server gone. The process goes on and its exit, which closes
// the thread's own connection too, ends (a lost server made the close end the process from
// inside it, and that exit waited for ever on the close under way). The alarm turns such a
// wait into a failure.
TEST(X11DisplayDeathTest, ClosingAConnectionWhoseServerWentAwayReturns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(60);
        testing::XvfbDisplay xvfb;
        if (!xvfb.ready()) std::exit(3);
        Display* own = x11::openDisplay();
        if (!own || !x11::threadDisplay()) std::exit(4);
        xvfb.stop();
        x11::closeDisplay(own);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kst::platform
