#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "marrow/clientcore/callmanager/BandwidthLossMonitor.h"
#include "marrow/clientcore/callmanager/ExcessiveCpuMonitor.h"

namespace kst_loft {
namespace {

constexpr std::int64_t kT0 = 1457082307;
constexpr std::int32_t kMinRate = 64000;

LossSample at(std::int64_t secondsAfter, std::uint32_t packets, std::int32_t lost, std::int32_t ms = 0) {
  return {packets, lost, kT0 + secondsAfter, ms};
}

TEST(BandwidthLossMonitor, FiresOnceAWholeWindowAtMinimumRateLosesEnough) {
  BandwidthLossMonitor monitor("outbound", 45, 10);
  EXPECT_FALSE(monitor.check(kMinRate, at(0, 1000, 0)));
  EXPECT_FALSE(monitor.check(kMinRate, at(44, 2000, 100, 999)));  // 44.999 s: not yet a window
  EXPECT_TRUE(monitor.check(kMinRate, at(45, 2100, 110)));        // 110 of 1100
  EXPECT_EQ(monitor.queued(), 0u);                                // starts over
  EXPECT_FALSE(monitor.check(kMinRate, at(46, 2200, 120)));
}

TEST(BandwidthLossMonitor, ResetsOnRateCountersAndExcessLoss) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int32_t, LossSample>> samples;
    std::size_t queuedAfter;
  } cases[] = {
      // Exactly the threshold rate never fires and empties the queue.
      {"rate", {{kMinRate, at(0, 100, 0)}, {68096, at(50, 2000, 1000)}}, 0},
      // Statistics reset: the packet count went down, the window starts at the new sample.
      {"backwards", {{kMinRate, at(0, 5000, 0)}, {kMinRate, at(50, 100, 50)}}, 1},
      // Loss counter below the oldest: also a reset.
      {"lost backwards", {{kMinRate, at(0, 100, 50)}, {kMinRate, at(10, 200, 10)}}, 1},
      // The same packet count is not a new sample.
      {"same", {{kMinRate, at(0, 100, 0)}, {kMinRate, at(10, 100, 5)}}, 1},
      // More lost than sent over the window: nonsense, dropped.
      {"excess", {{kMinRate, at(0, 100, 0)}, {kMinRate, at(45, 150, 60)}}, 0},
  };
  for (Case& c : cases) {
    BandwidthLossMonitor monitor("inbound", 45, 10);
    for (auto& [rate, sample] : c.samples) EXPECT_FALSE(monitor.check(rate, sample)) << c.name;
    EXPECT_EQ(monitor.queued(), c.queuedAfter) << c.name;
  }
}

TEST(BandwidthLossMonitor, ThresholdOutsideOneToHundredMeansTen) {
  for (std::int32_t setting : {0, 101, -5}) {
    BandwidthLossMonitor low("outbound", 45, setting);
    low.check(kMinRate, at(0, 1000, 0));
    EXPECT_FALSE(low.check(kMinRate, at(45, 2000, 99))) << setting;  // 9.9 %
    BandwidthLossMonitor high("outbound", 45, setting);
    high.check(kMinRate, at(0, 1000, 0));
    EXPECT_TRUE(high.check(kMinRate, at(45, 2000, 100))) << setting;  // 10 %
  }
}

TEST(InsufficientBandwidthDetector, EachDirectionRaisesItsOwnEvent) {
  std::vector<std::string> events;
  InsufficientBandwidthDetector detector([&](const std::string& name) { events.push_back(name); }, 45, 10);
  detector.checkOutbound(kMinRate, at(0, 1000, 0));
  detector.checkInbound(kMinRate, at(0, 1000, 0));
  detector.checkInbound(kMinRate, at(45, 2000, 500));
  EXPECT_EQ(events, std::vector<std::string>{"VideoInboundBandwidthIsInsufficient"});
  detector.checkOutbound(kMinRate, at(45, 2000, 500));
  EXPECT_EQ(events.back(), "VideoOutboundBandwidthIsInsufficient");
  detector.checkOutbound(kMinRate, at(46, 2100, 500));
  detector.clear();
  EXPECT_EQ(detector.outbound().queued(), 0u);
  EXPECT_EQ(detector.inbound().queued(), 0u);
}

TEST(ExcessiveCpuMonitor, NeedsMoreThanEightSamplesOverThirtySeconds) {
  std::vector<std::string> events;
  ExcessiveCpuMonitor monitor([&](const std::string& name) { events.push_back(name); }, 96);
  // Nine samples 4 s apart: the ninth is 32 s after the first.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(monitor.check(kT0 + 4 * i, 0, 99)) << i;
  EXPECT_TRUE(monitor.check(kT0 + 32, 0, 99));
  EXPECT_EQ(events, std::vector<std::string>{"ExcessiveSystemCpuLoad"});
  EXPECT_EQ(monitor.count, 0u);
  // Many samples within 30 s are not enough; one below the threshold restarts the run.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(monitor.check(kT0 + 40 + i, 0, 97));
  EXPECT_FALSE(monitor.check(kT0 + 69, 999, 97));  // 29.999 s
  EXPECT_FALSE(monitor.check(kT0 + 70, 500, 95));
  EXPECT_EQ(monitor.count, 0u);
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(monitor.check(kT0 + 71 + i, 0, 96));
  EXPECT_TRUE(monitor.check(kT0 + 101, 0, 96));
  EXPECT_EQ(events.size(), 2u);
}

}  // namespace
}  // namespace kst_loft
