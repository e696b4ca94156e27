#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "marrow/clientcore/callmanager/BwMgr.h"
#include "marrow/clientcore/callmanager/tests/FakeBwStreams.h"
#include "platform/fake/FakeClock.h"

namespace kst_loft {
namespace {

using kst::platform::FakeClock;

struct Glue {
  FakeClock clock;
  FakeStreams::Shared streams;
  std::vector<std::uint32_t> posted;
  BwMgr mgr{std::make_unique<FakeStreams>(streams), clock, [this](std::uint32_t rate) {
              posted.push_back(rate);
              return true;
            }};
  // One controller cycle without TFRC (no packet size) at `rate`.
  void cycle(double loss) { mgr.updateSendRate(0, 100, loss); }
};

TEST(BwMgrTfrc, RatesFollowTheThroughputEquation) {
  struct Row {
    std::int16_t size;
    std::int32_t rttMs;
    double loss;
    std::int32_t rate;
  } rows[] = {
      // X = 8 s / (R sqrt(2p/3) + 4R (3 sqrt(3p/8)) p (1 + 32 p^2)), worked out beforehand.
      {1200, 100, 0.01, 1078389},
      {1200, 50, 0.1, 339859},
      {500, 200, 0.3, 3896},
      {1000, 20, 0.02, 2929958},
      {1200, 0, 0.1, -1},
      {1200, 100, 0.0, -1},
      {1200, 100, -0.5, -1},
  };
  for (const Row& r : rows) EXPECT_EQ(BwMgr::tfrcRate(r.size, r.rttMs, r.loss), r.rate) << r.size << " " << r.loss;
}

TEST(BwMgrCorrelation, CoefficientOfKnownPairs) {
  struct Case {
    std::vector<std::pair<double, double>> pairs;
    double c;
  } cases[] = {
      {{{500, 3}}, 1.0},
      {{{100, 1}, {200, 2}, {300, 3}}, 1.0},
      {{{100, 6}, {200, 4}, {300, 2}}, -1.0},
      {{{100, 1}, {100, 5}, {100, 9}}, 0.0},  // no spread in the rate: the root's product is 0
      {{{100, 1}, {200, 3}, {300, 2}}, 0.5},
  };
  for (const Case& c : cases) {
    BwMgr::Correlation w;
    for (auto [x, y] : c.pairs) w.add(x, y);
    EXPECT_NEAR(w.coefficient(), c.c, 1e-9);
  }
  // Only the last eight pairs count.
  BwMgr::Correlation w;
  w.add(1000, 50);
  for (int i = 1; i <= 8; ++i) w.add(100 * i, i);
  EXPECT_EQ(w.count, 8u);
  EXPECT_NEAR(w.coefficient(), 1.0, 1e-9);
}

TEST(BwMgrSendRate, DecreasesByHalfTheLossWithAFivePercentFloorUnlessTfrcAllowsMore) {
  struct Case {
    double loss;
    std::uint32_t packetSize;
    std::int32_t rttMs;
    std::int32_t after;
  } cases[] = {
      {0.30, 0, 100, 850000},
      {0.04, 0, 100, 950000},
      {0.30, 1200, 1, 1000000},  // TFRC 1870534 is above 850000: the decrease is dropped
      {0.30, 1200, 100, 850000},  // TFRC far below: the decrease stands
  };
  for (const Case& c : cases) {
    Glue g;
    g.mgr.sendRate = 1000000;
    g.mgr.correlation.add(900, 1);
    g.mgr.updateSendRate(c.packetSize, c.rttMs, c.loss);
    EXPECT_EQ(g.mgr.sendRate, c.after) << c.loss << " " << c.packetSize;
    if (c.loss > 0.25) {
      EXPECT_EQ(g.mgr.correlation.count, 1u);  // cleared, then this cycle's pair
    }
    EXPECT_TRUE(g.mgr.lossSeen);
    EXPECT_EQ(g.mgr.lossAverage.count, 0u);
  }
}

TEST(BwMgrSendRate, AfterADecreaseEightCleanCyclesGiveOneIncrease) {
  Glue g;
  g.mgr.sendRate = 1000000;
  g.cycle(0.10);
  ASSERT_EQ(g.mgr.sendRate, 950000);
  for (int i = 0; i < 7; ++i) {
    g.cycle(0.0);
    EXPECT_EQ(g.mgr.sendRate, 950000) << i;
    EXPECT_TRUE(g.mgr.lossSeen);
  }
  g.cycle(0.0);
  // The first increase after a loss decrease is taken at 1.01.
  EXPECT_EQ(g.mgr.sendRate, 959500);
  EXPECT_FALSE(g.mgr.lossSeen);
  EXPECT_DOUBLE_EQ(g.mgr.increaseFactor, 1.01);
}

TEST(BwMgrSendRate, IncreaseIsTheFactorOrThreeThousandWhicheverIsMore) {
  for (auto [from, to] : {std::pair{100000, 103000}, {200000, 206000}, {50000, 67000}}) {
    Glue g;
    g.mgr.sendRate = from;
    for (int i = 0; i < 8; ++i) g.cycle(0.0);
    EXPECT_EQ(g.mgr.sendRate, to) << from;  // 50000 is raised to the minimum first
  }
}

TEST(BwMgrSendRate, RatesStayBetweenMinimumAndCap) {
  Glue g;
  g.mgr.sendRate = 66000;
  g.cycle(0.30);
  EXPECT_EQ(g.mgr.sendRate, 64000);

  g.mgr.setRateCap(200000);
  EXPECT_EQ(g.mgr.rateCap, 384000);
  g.mgr.setRateCap(5000000);
  EXPECT_EQ(g.mgr.rateCap, BwMgr::kMaxRate);  // never above the maximum
  g.mgr.setRateCap(500000);
  EXPECT_EQ(g.mgr.policy().entry(BandwidthPolicy::kVideoOut).d, 500000u);
  Glue h;
  h.mgr.setRateCap(500000);
  h.mgr.sendRate = 490000;
  for (int i = 0; i < 8; ++i) h.cycle(0.0);
  EXPECT_EQ(h.mgr.sendRate, 500000);
}

TEST(BwMgrSendRate, HoldsFourCyclesAfterADecreaseTakenAtTheLowFactor) {
  Glue g;
  g.mgr.sendRate = 1000000;
  g.cycle(0.10);  // 950000, then the factor becomes 1.01 at the next increase
  for (int i = 0; i < 8; ++i) g.cycle(0.0);
  ASSERT_EQ(g.mgr.sendRate, 959500);
  g.cycle(0.10);  // a decrease at 1.01 arms the hold
  ASSERT_EQ(g.mgr.sendRate, 911525);
  EXPECT_TRUE(g.mgr.holdArmed);
  for (int i = 0; i < 8; ++i) g.cycle(0.0);
  const std::int32_t raised = 920640;  // 911525 * 1.01
  ASSERT_EQ(g.mgr.sendRate, raised);
  EXPECT_EQ(g.mgr.holdCount, 4);
  for (int i = 0; i < 4; ++i) {
    g.cycle(0.0);
    EXPECT_EQ(g.mgr.sendRate, raised) << i;
  }
  g.cycle(0.0);
  EXPECT_EQ(g.mgr.sendRate, 929846);
  EXPECT_EQ(g.mgr.holdCount, 4);
}

TEST(BwMgrSendRate, FrequentLossWithoutCorrelationRaisesBelow512k) {
  Glue g;
  g.mgr.sendRate = 300000;
  // Loss in every other cycle makes loss frequent (>= 40 % of eight cycles).
  for (int i = 0; i < 8; ++i) g.cycle(i % 2 ? 0.0 : 0.04);
  ASSERT_TRUE(g.mgr.frequentLoss);
  // Loss falls as the rate rises: the loss is not ours, a raise is allowed below 512000.
  for (auto [rate, result] : {std::pair{300000, 1}, {600000, 0}}) {
    g.mgr.correlation.clear();
    for (int i = 0; i < 7; ++i) g.mgr.correlation.add(100 * (i + 1), 12 - i);
    g.mgr.sendRate = rate;
    EXPECT_EQ(g.mgr.correlateLossAndRate(0.04), result) << rate;
    EXPECT_LT(g.mgr.correlation.coefficient(), 0);
  }
  // Loss that grows with the rate is ours: decrease.
  g.mgr.correlation.clear();
  for (int i = 0; i < 7; ++i) g.mgr.correlation.add(100 * (i + 1), 1 + 0.1 * i);
  EXPECT_EQ(g.mgr.correlateLossAndRate(0.04), -1);
}

TEST(BwMgrSendBitrate, SplitsBetweenCameraAndContent) {
  Glue g;
  g.mgr.setSendBitrate(0, false);
  EXPECT_TRUE(g.streams.bitrates.empty());
  g.mgr.setSendBitrate(10000, false);
  EXPECT_EQ(g.mgr.sendRate, 64000);
  EXPECT_EQ(g.streams.bitrates.back(), (std::pair<int, std::uint32_t>{1, 64000}));
  g.streams.bitrates.clear();
  g.mgr.policy().reset(true);
  g.mgr.setSendBitrate(1000000, true);
  EXPECT_EQ(g.streams.bitrates, (std::vector<std::pair<int, std::uint32_t>>{{1, 500000}, {2, 500000}}));
  EXPECT_EQ(g.streams.rcBandwidth, std::vector<std::uint32_t>{500000});
  EXPECT_TRUE(g.mgr.presentationMode);
}

TEST(BwMgrPeriodic, LossReportedByTheFarEndLowersTheRateAndReachesTheStream) {
  Glue g;
  g.mgr.setup(3);
  g.mgr.sendRate = 1000000;
  BwStreamStats& video = g.streams.stats[1];
  video.packetsSent = 1000;
  video.bytesSent = 1000000;
  g.clock.advanceMs(2000);
  g.mgr.onPeriodicStats(false, g.clock.unixSeconds(), g.clock.millisecond());
  EXPECT_EQ(g.mgr.sendRate, 1000000);
  EXPECT_EQ(g.mgr.record(1).sendBitrate, 4000001u);  // ceil(8e6 / 2 + 0.5)

  video.packetsSent = 2000;
  video.bytesSent = 2000000;
  video.remoteLost = 100;  // 10 % of this cycle's packets
  video.rttUs = 100000;
  g.clock.advanceMs(2000);
  g.mgr.onPeriodicStats(false, g.clock.unixSeconds(), g.clock.millisecond());
  EXPECT_EQ(g.mgr.sendRate, 950000);
  ASSERT_FALSE(g.streams.bitrates.empty());
  EXPECT_EQ(g.streams.bitrates.back(), (std::pair<int, std::uint32_t>{1, 950000}));
  EXPECT_FALSE(g.mgr.rateChanged);

  // No time passed: nothing happens.
  video.remoteLost = 500;
  g.mgr.onPeriodicStats(false, g.clock.unixSeconds(), g.clock.millisecond());
  EXPECT_EQ(g.mgr.sendRate, 950000);
}

TEST(BwMgrPeriodic, DelayBasedHandsTheSamplesToTheDetector) {
  Glue g;
  std::vector<std::string> events;
  g.mgr.createLossMonitors([&](const std::string& e) { events.push_back(e); }, 45, 10);
  g.mgr.setDelayBased(true);
  g.mgr.setup(3);
  ASSERT_NE(g.mgr.engine(), nullptr);
  g.mgr.sendRate = 64000;
  BwStreamStats& video = g.streams.stats[1];
  for (int i = 1; i <= 24; ++i) {
    video.packetsSent = 100u * i;
    video.remoteLost = 20 * i;
    video.bytesSent = 100000u * i;
    g.clock.advanceMs(2000);
    video.updateSeconds = g.clock.unixSeconds();
    g.mgr.onPeriodicStats(false, g.clock.unixSeconds(), g.clock.millisecond());
  }
  EXPECT_EQ(g.mgr.sendRate, 64000);  // the loss rule is off
  EXPECT_EQ(std::count(events.begin(), events.end(), "VideoOutboundBandwidthIsInsufficient"), 1);
}

TEST(BwMgrTmmbr, EngineChangesArePostedAndSentFailuresOnlyLog) {
  Glue g;
  BwMgr::BwMgrHandler handler(g.mgr);
  handler.OnIncomingBitrateChange(600000);
  handler.OnOutgoingBitrateChange(100000);
  EXPECT_EQ(g.posted, std::vector<std::uint32_t>{600000});
  g.mgr.sendTmmbr(600000);
  g.streams.tmmbrStatus = 70004;
  g.mgr.sendTmmbr(500000);
  EXPECT_EQ(g.streams.tmmbr, (std::vector<std::uint32_t>{600000, 500000}));
}

// An RTP packet of sequence `seq`, with the send-time element (id 1) when `sendTime`.
std::vector<std::uint8_t> rtp(std::uint16_t seq, bool sendTime, std::uint32_t ts = 90000) {
  std::vector<std::uint8_t> p = {0x80, 100, std::uint8_t(seq >> 8), std::uint8_t(seq), std::uint8_t(ts >> 24),
                                 std::uint8_t(ts >> 16), std::uint8_t(ts >> 8), std::uint8_t(ts), 0, 0, 0, 1};
  if (sendTime) {
    p[0] |= 0x10;
    p.insert(p.end(), {0xBE, 0xDE, 0, 1, 0x12, 0x01, 0x02, 0x03});
  }
  p.resize(p.size() + 200, 0xAB);
  return p;
}

TEST(BwMgrFeed, PacketsReachTheEngineWithOrWithoutTheSendTime) {
  Glue g;
  g.mgr.setDelayBased(true);
  g.mgr.setup(3);
  ASSERT_EQ(g.streams.hookOwner, &g.mgr);
  g.mgr.absSendTime[1] = 1;
  const auto withTime = rtp(1, true);
  g.clock.advanceMs(30);
  g.streams.hook(g.streams.hookOwner, 1, withTime.data(), withTime.size(), 0);
  EXPECT_EQ(g.mgr.packetTimeMs(1), g.clock.unixSeconds() * 1000 + g.clock.millisecond());
  EXPECT_EQ(g.mgr.engine()->mode(), bwmgr::AutoSelectBwMgr::kModeDelayBased);
  // Without the element the selector learns that the far end sends no send time.
  const auto without = rtp(2, false);
  g.mgr.feedRtpPacket(1, without.data(), without.size(), 2);
  EXPECT_EQ(g.mgr.engine()->mode(), bwmgr::AutoSelectBwMgr::kModeStateMachine);

  g.mgr.removePacketHook();
  EXPECT_EQ(g.streams.hook, nullptr);
}

TEST(BwMgrFeed, FlagZeroReadsNoSendTimeAndAudioOnlyStampsItsTime) {
  Glue g;
  g.mgr.setDelayBased(true);
  g.mgr.setup(3);
  // A one-byte element with id 0 is not the send time while the flag is 0.
  std::vector<std::uint8_t> p = rtp(1, true);
  p[16] = 0x02;
  g.mgr.feedRtpPacket(1, p.data(), p.size(), 0);
  EXPECT_EQ(g.mgr.engine()->mode(), bwmgr::AutoSelectBwMgr::kModeStateMachine);

  Glue h;
  h.mgr.setDelayBased(true);
  h.mgr.setup(3);
  h.clock.advanceMs(500);
  const auto audio = rtp(1, false);
  h.mgr.feedRtpPacket(0, audio.data(), audio.size(), 0);
  EXPECT_EQ(h.mgr.packetTimeMs(0), h.clock.unixSeconds() * 1000 + h.clock.millisecond());
  EXPECT_EQ(h.mgr.engine()->mode(), bwmgr::AutoSelectBwMgr::kModeDelayBased);  // not fed
  h.mgr.feedRtpPacket(1, audio.data(), 5, 0);  // too short for a header
  EXPECT_EQ(h.mgr.engine()->mode(), bwmgr::AutoSelectBwMgr::kModeDelayBased);
}

TEST(BwMgrFeed, ArrivalTimeIsTheLowThirtyTwoBitsSigned) {
  constexpr std::int64_t k32 = std::int64_t{1} << 32;
  EXPECT_EQ(BwMgr::arrivalTimeMs(1457082307250), 1088393906);
  EXPECT_EQ(BwMgr::arrivalTimeMs(339 * k32 + 3000000000), 3000000000 - k32);
  EXPECT_EQ(BwMgr::arrivalTimeMs(k32 - 1), -1);
  EXPECT_EQ(BwMgr::arrivalTimeMs(5 * k32), 0);
}

// A clock whose second turns over between the reads of its seconds and its milliseconds: the
// time is taken again rather than put a second behind (1700000000.001) (the estimator read that as a 1 s jump
// in delay and dropped its estimate to the minimum every few seconds).
TEST(BwMgrFeed, WallTimeIsOneConsistentReadingAcrossASecondTurningOver) {
  struct TurningClock : kst::platform::Clock {
    std::int64_t ms = 1700000000999;
    int reads = 0;
    std::int64_t unixSeconds() override {
      const std::int64_t out = ms / 1000;
      if (++reads == 1) ms += 2;  // turns over right after the first seconds read
      return out;
    }
    int millisecond() override { return static_cast<int>(ms % 1000); }
    std::int64_t monotonicMs() override { return ms; }
  } clock;
  EXPECT_EQ(BwMgr::wallMs(clock), 1700000001001);
  EXPECT_EQ(BwMgr::wallMs(clock), 1700000001001);
}

TEST(BwMgrSetup, MaxRateReachesPolicyAndEngine) {
  Glue g;
  g.mgr.setDelayBased(true);
  g.mgr.setup(3);
  g.mgr.setMaxRate(1500000);
  const BandwidthPolicy::Limits& video = g.mgr.policy().entry(BandwidthPolicy::kVideoOut);
  EXPECT_EQ(video.a, 1500000u);
  EXPECT_EQ(video.c, 1500000u);
  EXPECT_EQ(video.d, 1500000u);
  EXPECT_EQ(video.effective, 1500000u);
  EXPECT_EQ(g.mgr.maxRate, 1500000);
  // Delay-based off at set-up: no engine.
  Glue h;
  h.mgr.setup(3);
  EXPECT_EQ(h.mgr.engine(), nullptr);
}

}  // namespace
}  // namespace kst_loft
