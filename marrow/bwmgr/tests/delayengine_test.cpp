// The delay-based engine and its parts: group builder, Kalman filter, detector, AIMD control,
// rate meter, send-side estimator, probing and the combination of the two receive estimates.
#include <gtest/gtest.h>

#include <stdexcept>

#include "bwmgr/src/aimd_rate_control.h"
#include "bwmgr/src/inter_arrival.h"
#include "bwmgr/src/kstwebrtcbwmgrprivates.h"
#include "bwmgr/src/overuse_detector.h"
#include "bwmgr/src/overuse_estimator.h"
#include "bwmgr/src/rate_statistics.h"
#include "bwmgr/src/send_side_bandwidth_estimation.h"
#include "bwmgr_test_support.h"

namespace bwmgr::webrtc {
namespace {

using bwmgr::testing::LogRecorder;

// One millisecond is 67108.864 ticks and the fraction is cut off for each value, so expected
// differences are written as ticks(a) - ticks(b): ticks(10) - ticks(1) is 603980 while ticks(9) is
// 603979. Arguments must stay below 64000 ms, where the result no longer fits 32 bits.
constexpr uint32_t ticks(double ms) { return static_cast<uint32_t>(ms * (1 << 26) / 1000.0); }

struct Deltas {
  uint32_t timestamp = 0;
  int64_t arrival = 0;
  int size = 0;
};

// The log is declared before the builder because the builder's logger is given its address;
// members are set up in declaration order.
struct GroupBuilder {
  LogRecorder log;
  InterArrival builder{Logger(&LogRecorder::function, &log)};
  Deltas last;
  // The return value tells whether a pair of groups was completed; the tests read last only after
  // a true result.
  bool add(double sendMs, int64_t arrivalMs, size_t size = 100) {
    return builder.computeDeltas(ticks(sendMs), arrivalMs, size, &last.timestamp, &last.arrival, &last.size);
  }
};

// Time deltas run from the last packet of one group to the last packet of the next. Group one ends
// with the packet sent at 1 and received at 101, group two with the one sent at 10 and received at
// 112, hence 9 ms of send time and 11 ms of arrival. Sizes are summed per group: 100 + 50 = 150
// bytes against 300.
TEST(InterArrival, FirstDeltaWhenTheThirdGroupStarts) {
  GroupBuilder g;
  EXPECT_FALSE(g.add(0, 100, 100));
  EXPECT_FALSE(g.add(1, 101, 50));  // same 5 ms group
  EXPECT_FALSE(g.add(10, 112, 300));  // second group starts
  EXPECT_TRUE(g.add(20, 125, 10));    // third group starts: deltas of group two against one
  EXPECT_EQ(g.last.timestamp, ticks(10) - ticks(1));
  EXPECT_EQ(g.last.arrival, 11);
  EXPECT_EQ(g.last.size, 300 - 150);
}

TEST(InterArrival, BurstsJoinTheCurrentGroup) {
  GroupBuilder same;
  same.add(0, 100);
  EXPECT_FALSE(same.add(0, 120));  // same send time, 20 ms later: one group
  same.add(10, 130);
  // Completes the group sent at 10. Its arrival delta counts from 120, the later of the two
  // packets sent at 0, not from 100.
  EXPECT_TRUE(same.add(20, 140));
  EXPECT_EQ(same.last.arrival, 130 - 120);

  GroupBuilder burst;
  burst.add(0, 100);
  burst.add(5, 105);
  // 8 ms after the first packet (beyond 5 ms), 3 ms after the last, arriving 1 ms after it.
  burst.add(8, 106);
  burst.add(20, 130);
  // The group completed here holds only the packet sent at 20, so its send delta reaches back to
  // 8, the last send time before it.
  EXPECT_TRUE(burst.add(40, 150));
  EXPECT_EQ(burst.last.timestamp, ticks(20) - ticks(8));  // the burst packet ended group one
}

TEST(InterArrival, OlderPacketsAreIgnoredAndReorderingEndsAfterFifteenGroups) {
  GroupBuilder g;
  g.add(10, 100);
  EXPECT_FALSE(g.add(5, 101));  // before the current group's first send time
  g.add(20, 200);
  EXPECT_TRUE(g.add(30, 210));
  // Sent 1 ms after the packet at 30, so it joins group three and moves that group's arrival to
  // 150, before group two's 200: a delta of -50 ms once the group completes.
  g.add(31, 150);  // group three now completes before group two did
  // These packets arrive in good order, yet each of them is refused and logged: one group that
  // completed too early is enough to block the builder. The next call after the fifteenth refusal
  // throws instead of returning false.
  for (int i = 1; i <= 15; ++i) EXPECT_FALSE(g.add(31 + 10 * i, 230 + 10 * i)) << i;
  EXPECT_EQ(g.log.count("Packets are being reordered on the path from the socket to the bandwidth estimator."), 15);
  EXPECT_THROW(g.add(200, 200), std::runtime_error);
}

TEST(OveruseDetector, NeedsTwoDeltasAndHundredMillisecondsOfOveruse) {
  OveruseDetector detector;
  // A single delta is never enough evidence, even with an offset as large as 100.
  EXPECT_EQ(detector.detect(100.0, 33, 1, 0), BandwidthUsage::Normal);
  // 2 deltas, offset 7: T = 14 > 12.5; 16.5, 49.5, 82.5, 115.5 ms of over-use.
  EXPECT_EQ(detector.detect(7.0, 33, 2, 0), BandwidthUsage::Normal);
  EXPECT_EQ(detector.detect(7.0, 33, 2, 0), BandwidthUsage::Normal);
  EXPECT_EQ(detector.detect(7.0, 33, 2, 0), BandwidthUsage::Normal);
  // The first over-use counts half its 33 ms and the later ones count in full, so the sum passes
  // 100 ms only on this fourth call: 16.5 + 3 * 33 = 115.5.
  EXPECT_EQ(detector.detect(7.0, 33, 2, 0), BandwidthUsage::Overusing);
  // With 60 or more deltas the offset is scaled by 60.
  OveruseDetector scaled;
  EXPECT_EQ(scaled.detect(-0.21, 33, 500, 0), BandwidthUsage::Underusing);
  EXPECT_EQ(scaled.detect(0.2, 33, 500, 0), BandwidthUsage::Normal);
  for (int i = 0; i < 3; ++i) scaled.detect(0.21, 33, 500, 0);
  EXPECT_EQ(scaled.detect(0.21, 33, 500, 0), BandwidthUsage::Overusing);
  // A falling offset does not confirm over-use.
  OveruseDetector falling;
  // The offset runs from 0.99 down to 0.90, so the scaled value stays between 59.4 and 54, far
  // above 12.5, and ten deltas of 33 ms exceed 100 ms. Only the steady fall keeps over-use from
  // being reported.
  double offset = 1.0;
  for (int i = 0; i < 10; ++i) EXPECT_NE(falling.detect(offset -= 0.01, 33, 500, 0), BandwidthUsage::Overusing);
}

TEST(OveruseEstimator, OffsetFollowsTheDelayTrend) {
  LogRecorder log;
  OveruseEstimator rising{Logger(&LogRecorder::function, &log)};
  OveruseEstimator falling{Logger(&LogRecorder::function, &log)};
  // Each group arrives 3 ms later, or 3 ms earlier, than its 33 ms send spacing. The size delta is
  // 0, so group size cannot account for the difference and it has to show up in the offset.
  for (int i = 0; i < 100; ++i) {
    rising.update(36, 33.0, 0, BandwidthUsage::Normal);
    falling.update(30, 33.0, 0, BandwidthUsage::Normal);
  }
  EXPECT_GT(rising.offset(), 1.5);
  EXPECT_LT(falling.offset(), -1.5);
  EXPECT_EQ(rising.numOfDeltas(), 100);
  EXPECT_GE(rising.varNoise(), 1.0);
  EXPECT_FALSE(log.has("semi-definite"));
}

RateControlInput input(BandwidthUsage usage, uint32_t incoming) { return RateControlInput{usage, incoming, 1.0}; }

// One round of the control loop: update() takes in the detector's verdict first, since
// changeBitrate() acts on the state it leaves, and the result must be stored before the next round
// can build on it. The return value is the stored estimate read back.
uint32_t step(AimdRateControl& control, BandwidthUsage usage, uint32_t incoming, int64_t now) {
  control.update(input(usage, incoming), now);
  control.setCurrentBitrate(control.changeBitrate(control.latestEstimate(), incoming, now));
  return control.latestEstimate();
}

TEST(AimdRateControl, OveruseDecreasesFromTheIncomingRate) {
  // 0.85 of the incoming rate, but not below 30000: 29999 would give 25499. Every case gets a
  // fresh control, because a decrease leaves a known maximum behind.
  const struct {
    uint32_t incoming, expected;
  } cases[] = {{1000000, 850000}, {29999, 30000}, {100000, 85000}};
  for (const auto& c : cases) {
    AimdRateControl control;
    EXPECT_FALSE(control.validEstimate());
    EXPECT_EQ(step(control, BandwidthUsage::Overusing, c.incoming, 1000), c.expected) << c.incoming;
    EXPECT_TRUE(control.validEstimate());
    EXPECT_EQ(control.region(), AimdRateControl::RateControlRegion::NearMax);
  }
}

// A stall: the incoming rate collapses and the average maximum follows it down; the burst after
// it reads as over-use at a high incoming rate, whose decrease falls back on 0.85 of that
// average (6630 here). No decrease goes below the configured minimum, so the climb back starts
// from it: the first increase already lifts the estimate above the floor.
TEST(AimdRateControl, CollapseStopsAtTheMinimumAndRecoversFromIt) {
  AimdRateControl control;
  control.setMinBitrate(64000);
  EXPECT_EQ(step(control, BandwidthUsage::Overusing, 7800, 1000), 64000u);
  // 0.85 * 303160 = 257686 would raise the estimate, which a decrease must not do, hence the
  // fallback on the average maximum.
  EXPECT_EQ(step(control, BandwidthUsage::Overusing, 303160, 2000), 64000u);
  EXPECT_EQ(step(control, BandwidthUsage::Overusing, 70000, 3000), 64000u);  // 0.85 * 70000 = 59500
  // The first increase after a decrease adds only the 1000 step although a whole second has
  // passed; 8 % would have given 69120. The next one does use the elapsed second: 65000 * 1.08 =
  // 70200.
  EXPECT_EQ(step(control, BandwidthUsage::Normal, 600000, 4000), 65000u);
  EXPECT_EQ(step(control, BandwidthUsage::Normal, 600000, 5000), 70200u);  // 8 % a second
}

TEST(AimdRateControl, IncreasesAndTheirCaps) {
  // A probe result: the first increase adds the minimum step of 1000.
  AimdRateControl probe;
  probe.setEstimate(1920000, 1000);
  EXPECT_EQ(probe.latestEstimate(), 1921000u);

  // Near the maximum the increase is additive: about one packet per response time.
  AimdRateControl near;
  // The over-use has to come first: it supplies the known maximum that selects the additive
  // increase. In the last step below, 851000 / 30 / 3 is about 9455 bits a packet, and half of
  // that is 4727.
  step(near, BandwidthUsage::Overusing, 1000000, 1000);  // 850000, NearMax
  EXPECT_EQ(step(near, BandwidthUsage::Normal, 900000, 1100), 851000u);  // Hold -> Increase: k = 0
  // 150 ms later with RTT 200: k = 0.5 of 850000 / 30 / 3 packets.
  EXPECT_EQ(step(near, BandwidthUsage::Normal, 900000, 1250), 851000u + 4727u);

  // Without a known maximum it is multiplicative: 8 % per second.
  AimdRateControl far;
  far.setEstimate(1000000, 0);  // 1001000
  EXPECT_EQ(step(far, BandwidthUsage::Normal, 1000000, 1000), 1001000u + 80080u);

  // Never more than 1.5 times what arrives.
  AimdRateControl capped;
  capped.setEstimate(1000000, 0);
  // The cap is 1.5 * 600000 = 900000, already below the estimate. It blocks the increase but does
  // not pull the estimate down.
  EXPECT_EQ(step(capped, BandwidthUsage::Normal, 600000, 1000), 1001000u);

  // Not initialised: Normal input changes nothing until 5000 ms of incoming rate.
  AimdRateControl fresh;
  EXPECT_EQ(step(fresh, BandwidthUsage::Normal, 300000, 0), 30000000u);
  // Exactly 5000 ms after the first input is still too early; the limit must be exceeded, as it is
  // at 5001.
  EXPECT_EQ(step(fresh, BandwidthUsage::Normal, 300000, 5000), 30000000u);
  EXPECT_FALSE(fresh.validEstimate());
  step(fresh, BandwidthUsage::Normal, 300000, 5001);
  EXPECT_TRUE(fresh.validEstimate());
  EXPECT_GE(fresh.latestEstimate(), 300000u);
}

TEST(AimdRateControl, FeedbackIntervalAndReduction) {
  const struct {
    uint32_t bitrate;
    // The interval is inversely proportional to the bitrate, with a product of 12800000, and held
    // between 200 and 1000 ms: 32000 gives 400, while 10000 would give 1280 and is cut to 1000.
    int64_t interval;
  } cases[] = {{64000, 200}, {64000 * 200, 200}, {10000, 1000}, {32000, 400}};
  for (const auto& c : cases) {
    AimdRateControl control;
    control.setCurrentBitrate(c.bitrate);
    EXPECT_EQ(control.feedbackInterval(), c.interval) << c.bitrate;
  }
  AimdRateControl control;
  step(control, BandwidthUsage::Overusing, 1000000, 1000);
  control.setRtt(100);
  // The estimate is 850000 since time 1000. With 1000000 arriving there is no shortfall, so only
  // the time since the last decrease counts, and it must reach the RTT of 100 ms.
  EXPECT_FALSE(control.timeToReduceFurther(1099, 1000000));
  EXPECT_TRUE(control.timeToReduceFurther(1100, 1000000));
  // Only 50 ms have passed, but the estimate exceeds the incoming rate by 450000, more than 1.05
  // times that rate, which allows a further decrease before the RTT is over.
  EXPECT_TRUE(control.timeToReduceFurther(1050, 400000));  // 850000 - 400000 > 420000
}

TEST(RateStatistics, BytesOfTheLastSecond) {
  RateStatistics meter;
  for (int64_t t = 0; t < 1000; ++t) meter.update(100, 5000 + t);
  EXPECT_EQ(meter.rate(5999), 800000u);
  // The 500 updates from 5500 to 5999 still count: 500 * 100 bytes * 8 = 400000 bits in a second.
  EXPECT_EQ(meter.rate(6500), 400000u);
  meter.update(1000000, 100);  // older than the window: not counted
  EXPECT_EQ(meter.rate(6500), 400000u);
  EXPECT_EQ(meter.rate(20000), 0u);
}

TEST(SendSideBandwidthEstimation, GrowHoldAndCut) {
  SendSideBandwidthEstimation estimator;
  EXPECT_THROW(estimator.setMinMaxBitrate(0, 1000), AssertionFailure);
  EXPECT_THROW(estimator.setSendBitrate(0), AssertionFailure);
  estimator.setMinMaxBitrate(5000, 0);  // minimum raised to 10000, no maximum
  estimator.setSendBitrate(500000);
  estimator.updateReceiverBlock(0, 100, 10, 1000);  // fewer than 20 packets: nothing
  EXPECT_EQ(estimator.currentBitrate(), 500000);
  // The skipped report was kept, not lost: its 10 packets complete the 20, and its zero loss
  // halves the 5. Low loss then grows the rate by 8 % plus 1000: 540000 + 1000.
  estimator.updateReceiverBlock(5, 100, 10, 1100);  // 20 packets, loss 2.5/256 average
  EXPECT_EQ(estimator.currentBitrate(), 541000);

  SendSideBandwidthEstimation hold;
  hold.setMinMaxBitrate(10000, 2000000);
  hold.setSendBitrate(1000000);
  // 26 of 256 is the highest loss that still holds the rate; 27, in the next block, is the first
  // that cuts it.
  hold.updateReceiverBlock(26, 100, 20, 1000);
  EXPECT_EQ(hold.currentBitrate(), 1000000);

  SendSideBandwidthEstimation cut;
  cut.setMinMaxBitrate(10000, 2000000);
  cut.setSendBitrate(1000000);
  cut.updateReceiverBlock(27, 100, 20, 1000);
  EXPECT_EQ(cut.currentBitrate(), 947265);  // * 485 / 512
  cut.updateReceiverBlock(27, 100, 20, 1399);  // within 300 ms + RTT
  EXPECT_EQ(cut.currentBitrate(), 947265);
  cut.updateReceiverBlock(27, 100, 20, 1400);
  EXPECT_EQ(cut.currentBitrate(), 897311);
  // Heavy loss stops at the TFRC rate.
  SendSideBandwidthEstimation floor;
  floor.setMinMaxBitrate(10000, 2000000);
  floor.setSendBitrate(135000);
  // The plain cut would give 135000 * 485 / 512 = 127880, below the TFRC rate of about 131212, so
  // the latter is used.
  floor.updateReceiverBlock(27, 100, 20, 1000);
  EXPECT_EQ(floor.currentBitrate(), static_cast<int>(tfrcBitrate(100, 27)));
  EXPECT_NEAR(tfrcBitrate(100, 27), 131212, 10);
}

struct RecordingObserver : RemoteBitrateObserver {
  std::vector<uint32_t> reports;
  void OnReceiveBitrateChanged(const std::vector<uint32_t>&, uint32_t bitrate) override { reports.push_back(bitrate); }
};

TEST(RemoteBitrateEstimator, ProbeClusterSetsTheEstimate) {
  SmartPointer<ManualClock> clock(new ManualClock(10000));
  LogRecorder log;
  Logger logger(&LogRecorder::function, &log);
  RecordingObserver observer;
  RemoteBitrateEstimatorAbsSendTime estimator(&observer, clock, &logger);
  EXPECT_TRUE(log.hasExact(2, "RemoteBitrateEstimatorAbsSendTime: Instantiating."));
  // Packets are sent 4 ms apart and arrive 5 ms apart, which is within the 2 ms tolerance. The
  // estimate follows the slower, received rate: 1200 * 8000 / 5 = 1920000.
  for (int i = 0; i < 5; ++i) {
    clock->setMs(10000 + 5 * i);
    RTPHeader header;
    header.hasAbsoluteSendTime = true;
    header.absoluteSendTime = testing::absoluteSendTime(4 * i);
    estimator.IncomingPacket(static_cast<int64_t>(clock->nowMs()), 1200, header, true);
  }
  EXPECT_EQ(log.count("Probe packet received: "), 5);
  EXPECT_TRUE(log.has("Probe successful, sent at "));
  std::vector<uint32_t> ssrcs;
  uint32_t bitrate = 0;
  ASSERT_TRUE(estimator.LatestEstimate(&ssrcs, &bitrate));
  EXPECT_EQ(bitrate, 1200u * 8000 / 5 + 1000);  // received rate plus the first increase
  estimator.process();
  ASSERT_EQ(observer.reports.size(), 1u);
  EXPECT_EQ(observer.reports[0], bitrate);

  // Probes that arrive slower than sent by more than 2 ms fail.
  RecordingObserver other;
  // A new estimator, because the first one already holds a valid estimate. The log is shared, so
  // it is cleared before the second run. Here the spacing is 10 ms received against 4 ms sent, 6
  // ms too slow.
  RemoteBitrateEstimatorAbsSendTime slow(&other, clock, &logger);
  log.clear();
  for (int i = 0; i < 5; ++i) {
    clock->setMs(20000 + 10 * i);
    RTPHeader header;
    header.hasAbsoluteSendTime = true;
    header.absoluteSendTime = testing::absoluteSendTime(1000 + 4 * i);
    slow.IncomingPacket(static_cast<int64_t>(clock->nowMs()), 1200, header, true);
  }
  EXPECT_TRUE(log.has("Probe failed, sent at "));
  EXPECT_FALSE(slow.LatestEstimate(&ssrcs, &bitrate));
}

TEST(RemoteBitrateEstimator, SilentStreamsDropTheGroupBuilder) {
  SmartPointer<ManualClock> clock(new ManualClock(10000));
  Logger logger;
  RecordingObserver observer;
  RemoteBitrateEstimatorAbsSendTime estimator(&observer, clock, &logger);
  RTPHeader header;
  header.hasAbsoluteSendTime = true;
  header.ssrc = 7;
  estimator.IncomingPacket(10000, 100, header, false);
  // The clock stands still until line-up for the silence below: processing is due at once before
  // the first process() call and 500 ms after it.
  EXPECT_EQ(estimator.timeUntilNextProcess(), 0);
  estimator.process();
  EXPECT_EQ(estimator.timeUntilNextProcess(), 500);
  // 2600 ms after the stream's only packet.
  clock->setMs(12600);
  estimator.process();
  std::vector<uint32_t> ssrcs;
  uint32_t bitrate = 0;
  EXPECT_FALSE(estimator.LatestEstimate(&ssrcs, &bitrate));
  EXPECT_THROW(estimator.LatestEstimate(nullptr, &bitrate), AssertionFailure);
}

// The privates are given pointers to the log and the handler, so they are declared last: built
// after both and destroyed before them.
struct Combiner {
  SmartPointer<ManualClock> clock{new ManualClock(100000)};
  LogRecorder log;
  testing::RecordingHandler handler;
  std::unique_ptr<KstWebrtcBwMgr::Privates> privates;
  explicit Combiner(bool outgoing = false) {
    BwMgrConfig config = testing::callManagerConfig(clock, &log, &handler);
    config.mStartBitrate = 0;
    config.mOutgoingEnabled = outgoing;
    privates = std::make_unique<KstWebrtcBwMgr::Privates>(config);
  }
};

TEST(KstWebrtcCombiner, SmallRisesWithinHalfASecondAreDropped) {
  Combiner c;
  c.privates->OnReceiveBitrateChanged({}, 490000);
  EXPECT_TRUE(c.log.hasExact(2, "REMB bitrate changed to 490000"));
  c.clock->advanceMs(100);
  // Both limits must be missed for a rise to be dropped: 3 % of 490000 is 14700. The same step of
  // 10000 is accepted further down, once 500 ms have passed since the last accepted value.
  c.privates->OnReceiveBitrateChanged({}, 500000);  // +10000: below 12000 and 3 %
  EXPECT_EQ(c.privates->mDelayBitrate, 490000);
  c.privates->OnReceiveBitrateChanged({}, 520000);  // +30000: taken at once
  EXPECT_EQ(c.privates->mDelayBitrate, 520000);
  c.clock->advanceMs(500);
  c.privates->OnReceiveBitrateChanged({}, 530000);
  EXPECT_EQ(c.privates->mDelayBitrate, 530000);
  c.privates->OnReceiveBitrateChanged({}, 10000000);  // clamped to the incoming maximum
  EXPECT_EQ(c.privates->mDelayBitrate, 4032000);
  c.privates->OnReceiveBitrateChanged({}, 1000);  // and to the minimum
  EXPECT_EQ(c.privates->mDelayBitrate, 64000);
}

TEST(KstWebrtcCombiner, OutputIsTheLowerEstimateUnlessSendingIsEstimated) {
  Combiner c;
  c.privates->onLossBitrate(400000);
  c.privates->OnReceiveBitrateChanged({}, 900000);
  EXPECT_EQ(c.privates->mIncomingBitrate, 400000);
  EXPECT_TRUE(c.log.hasExact(2, "Loss bitrate changed to 400000"));
  EXPECT_EQ(c.handler.incoming, std::vector<int>{400000});  // 512000 -> 400000; 900000 changes nothing

  // With sending estimated as well, the loss estimate no longer limits the incoming side, so the
  // delay estimate passes unchanged.
  Combiner both(true);
  both.privates->onLossBitrate(400000);
  both.privates->OnReceiveBitrateChanged({}, 900000);
  EXPECT_EQ(both.privates->mIncomingBitrate, 900000);
}

struct Engine {
  SmartPointer<ManualClock> clock{new ManualClock(100000)};
  LogRecorder log;
  testing::RecordingHandler handler;
  std::unique_ptr<KstWebrtcBwMgr> engine;
  explicit Engine(bool outgoing = false) {
    BwMgrConfig config = testing::callManagerConfig(clock, &log, &handler);
    config.mStartBitrate = 0;
    config.mOutgoingEnabled = outgoing;
    config.mMediaTypesForOutLoss = kMediaVideo;
    config.mOutgoingHandler = &handler;
    engine = std::make_unique<KstWebrtcBwMgr>(config);
  }
  // The send time is derived from the sequence number, 4 ms per step, while the arrival time comes
  // from the clock, which the caller has to advance.
  void packet(int kind, uint16_t seq) {
    RtpPacketInfo info;
    info.arrivalTimeMs = static_cast<int64_t>(clock->nowMs());
    info.sequenceNumber = seq;
    info.size = 1220;
    info.hasAbsoluteSendTime = true;
    info.absoluteSendTime = testing::absoluteSendTime(seq * 4);
    engine->onRtpPacket(kMediaVideo, info, kind);
  }
};

TEST(KstWebrtcBwMgr, RecoveredPacketsStayOutOfDelayEstimation) {
  Engine e;
  // A recovered packet must leave no trace in the delay estimator, whereas a retransmitted one,
  // below, is measured like any other.
  e.packet(kPacketRecovered, 1);
  EXPECT_FALSE(e.log.has("Probe packet received"));
  EXPECT_EQ(e.engine->getIncomingBitrate(), 512000);
  e.packet(kPacketRetransmitted, 2);
  EXPECT_TRUE(e.log.has("Probe packet received"));
  RtpPacketInfo bare;
  EXPECT_THROW(e.engine->onRtpPacket(kMediaVideo, bare, kPacketAsReceived), AssertionFailure);
}

TEST(KstWebrtcBwMgr, LossReportsFeedTheSendSide) {
  Engine off;
  off.engine->onLossReport(kMediaVideo, LossReport{0.0, 100, 1000, 50});
  EXPECT_TRUE(off.handler.outgoing.empty());

  Engine e(true);
  e.engine->setMaxBitrate(2000000);
  e.engine->onLossReport(kMediaVideo, LossReport{0.5, 100, 1000, 10});  // 127/255, too few packets
  EXPECT_TRUE(e.handler.outgoing.empty());
  // The second report brings the count to 20 packets, the least the send side acts on. Both carry
  // 127, so the average is 127 and the rate becomes 512000 * 385 / 512 = 385000.
  e.engine->onLossReport(kMediaVideo, LossReport{0.5, 100, 1000, 10});
  ASSERT_EQ(e.handler.outgoing.size(), 1u);
  EXPECT_EQ(e.engine->getBitrate(), 512000 * (512 - 127) / 512);
  // Reading the flag also clears it, so the second call returns false.
  EXPECT_TRUE(e.engine->hasBitrateChanged());
  EXPECT_FALSE(e.engine->hasBitrateChanged());
}

}  // namespace
}  // namespace bwmgr::webrtc
