/*
 * Drives the CPU monitor through rising and falling load and checks when it asks for a step down
 * or up. One test passes the time to evaluate() and reads signed steps, positive for a drop; the
 * other lets check() read a fake clock and expects 1 for a drop, 2 for a raise and 0 for neither.
 */
#include "marrow/clientcore/callmanager/MrwCpuMonitor.h"

#include <gtest/gtest.h>

#include "platform/fake/FakeClock.h"

namespace {

constexpr std::int64_t T = 1700000000;

TEST(MrwCpuMonitor, ThresholdsAndHoldTimes) {
  struct Step {
    std::int64_t at;
    std::uint32_t load;
    std::int32_t step;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // 100 % lies 25 above the upper threshold of 75 and gives 5; 30 % lies 30 below the lower
  // threshold of 60 and gives -6.
  const Case cases[] = {
      {"76 % held five seconds drops once", {{0, 76, 0}, {4, 76, 0}, {5, 76, 1}, {6, 76, 0}}},
      {"100 % steps by five", {{0, 100, 0}, {5, 100, 5}}},
      {"75 % is not above and restarts the high period", {{0, 76, 0}, {1, 75, 0}, {2, 76, 0}, {6, 76, 0}, {7, 76, 1}}},
      {"low for five seconds raises by the distance", {{0, 30, 0}, {4, 30, 0}, {5, 30, -6}}},
      {"59 % raises by one", {{0, 59, 0}, {5, 59, -1}}},
      {"60 % between the thresholds restarts the low period", {{0, 30, 0}, {3, 60, 0}, {4, 30, 0}, {8, 30, 0}, {9, 30, -6}}},
      {"a high sample ends the low period", {{0, 30, 0}, {3, 90, 0}, {4, 30, 0}, {8, 30, 0}, {9, 30, -6}}},
  };
  for (const Case& c : cases) {
    // A fresh monitor per case, as hold periods carry over between samples.
    MrwCpuMonitor monitor;
    for (const Step& s : c.steps) EXPECT_EQ(monitor.evaluate(T + s.at, s.load), s.step) << c.what << " at " << s.at;
  }
}

TEST(MrwCpuMonitor, CheckAnswersAndBacksOffAfterFiveDrops) {
  kst::platform::FakeClock clock(T);
  MrwCpuMonitor monitor;
  // Samples once a second from 0 to the given second inclusive and returns the last answer.
  auto hold = [&](std::uint32_t load, int seconds) {
    std::int32_t last = 0;
    for (int i = 0; i <= seconds; ++i) {
      last = monitor.check(load);
      if (i < seconds) clock.advanceMs(1000);
    }
    clock.advanceMs(1000);
    return last;
  };
  EXPECT_EQ(hold(100, 5), 1);  // a step of 5 is still one drop
  EXPECT_EQ(monitor.dropCount(), 1);
  EXPECT_EQ(hold(30, 5), 2);
  // With the first drop these make five; the raise in between did not reset the count.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(hold(90, 5), 1);
  EXPECT_EQ(monitor.dropCount(), 5);
  // The first low period after five drops does not raise; it backs off to 30 s and 40 %.
  EXPECT_EQ(hold(30, 5), 0);
  EXPECT_EQ(monitor.upgradeTime(), 30);
  EXPECT_EQ(monitor.lowerThreshold(), 40);
  EXPECT_EQ(hold(50, 29), 0);  // no longer low
  // Covers seconds 0 to 29; the helper then adds one more, so the next check falls at second 30.
  EXPECT_EQ(hold(30, 29), 0);
  EXPECT_EQ(monitor.check(30), 2);  // 30 s below 40 %: raise and restore
  EXPECT_EQ(monitor.upgradeTime(), 5);
  EXPECT_EQ(monitor.lowerThreshold(), 60);
  EXPECT_EQ(monitor.dropCount(), 0);
}

}  // namespace
