// The receive side's detectors: duplicate filter, packet window, loss monitor, smoothing
// filter, frame-delay tracker and delay histogram, and the receive manager's loss check.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "bwmgr/src/circularbuffer.h"
#include "bwmgr/src/delayhistogram.h"
#include "bwmgr/src/duplicatefilter.h"
#include "bwmgr/src/incomingbwmgr.h"
#include "bwmgr/src/lossmonitor.h"
#include "bwmgr/src/rtpstatsutil.h"
#include "bwmgr/src/windowedbitrateandlosstracker.h"
#include "bwmgr_test_support.h"

namespace bwmgr {
namespace {

using testing::LogRecorder;

TEST(DuplicateFilter, HistoryRejectsRepeatsAndRestartsOnJumps) {
  DuplicateFilter filter;
  const struct {
    uint16_t seq;
    bool accepted;
  } steps[] = {
      {100, true}, {101, true}, {101, false}, {100, false}, {99, true}, {99, false},
      {400, true},                          // d = 299 > 255: history restarts
      {399, true}, {144, false},            // 256 behind the newest: too old
      {static_cast<uint16_t>(400 - 5001), true},  // a jump back by 5001 restarts too
      {static_cast<uint16_t>(400 - 5002), true},
      {static_cast<uint16_t>(400 - 5001), false},
  };
  for (const auto& s : steps) EXPECT_EQ(filter.accept(s.seq), s.accepted) << s.seq;
  filter.reset();
  EXPECT_TRUE(filter.accept(400));
  EXPECT_FALSE(filter.accept(0));  // 400 behind, within the restart range: too old
  EXPECT_TRUE(filter.accept(65535 - 4000));  // 4401 behind: restart
}

TEST(PacketWindow, LossOverTheHeldNumbers) {
  WindowedBitrateAndLossTracker window;
  window.add(1000, 100, 1000);
  window.add(1010, 101, 1000);
  window.add(1020, 103, 1000);
  EXPECT_EQ(window.receivedCount(), 3);
  EXPECT_EQ(window.lostCount(), 1);
  EXPECT_DOUBLE_EQ(window.lossFraction(), 0.25);
  window.add(1030, 102, 1000);  // late packet fills the gap
  EXPECT_EQ(window.lostCount(), 0);
  EXPECT_EQ(window.lossFraction(), 0.0);
  // Across the wrap.
  WindowedBitrateAndLossTracker wrap;
  wrap.add(0, 65534, 100);
  wrap.add(1, 1, 100);
  EXPECT_EQ(wrap.lowest(), 65534);
  EXPECT_EQ(wrap.highest(), 1);
  EXPECT_EQ(wrap.lostCount(), 2);
}

TEST(PacketWindow, BitrateLeavesOutTheOldestPacket) {
  WindowedBitrateAndLossTracker window;
  EXPECT_EQ(window.bitrate(), 0u);
  window.add(1000, 1, 500);
  EXPECT_EQ(window.bitrate(), 0u);  // span 0
  for (int i = 1; i <= 100; ++i) window.add(1000 + 10 * i, static_cast<uint16_t>(1 + i), 500);
  // 100 packets of 500 bytes over 1000 ms.
  EXPECT_EQ(window.bitrate(), 400000u);
}

TEST(PacketWindow, TrimsByAgeOnlyAboveTheMinimumCount) {
  WindowedBitrateAndLossTracker window;
  for (int i = 0; i < 768; ++i) window.add(i, static_cast<uint16_t>(i), 100);
  // All 768 are older than 15 s now, yet kept until the next packet, which drops one.
  window.add(100000, 768, 100);
  EXPECT_EQ(window.packetCount(), 768u);
  EXPECT_EQ(window.lowest(), 1);
  EXPECT_EQ(window.receivedCount(), 768);
  EXPECT_EQ(window.lostCount(), 0);
  // Young packets are never dropped by age.
  WindowedBitrateAndLossTracker young;
  for (int i = 0; i < 2000; ++i) young.add(i, static_cast<uint16_t>(i), 100);
  EXPECT_EQ(young.packetCount(), 2000u);
}

TEST(PacketWindow, DroppingOldestKeepsReorderedNumbersCounted) {
  WindowedBitrateAndLossTracker window;
  // 1 arrives after 2 and 3: dropping the first two entries (2 and 3) keeps 1 the lowest.
  window.add(0, 2, 100);
  window.add(1, 3, 100);
  window.add(2, 1, 100);
  window.add(3, 4, 100);
  window.dropOldest(2);
  EXPECT_EQ(window.packetCount(), 2u);
  EXPECT_EQ(window.lowest(), 1);
  EXPECT_EQ(window.lostCount(), 0);
  window.dropOldest(10);
  EXPECT_EQ(window.packetCount(), 0u);
  EXPECT_EQ(window.receivedCount(), 0);
}

TEST(LossMonitor, EvaluateThresholds) {
  const struct {
    double loss;
    int expected;
  } cases[] = {{0.0, 1}, {0.0005, 1}, {0.001, 0}, {0.06, -1}, {0.05, -1}, {0.02, -1}};
  for (const auto& c : cases) {
    LossMonitor monitor;
    EXPECT_EQ(monitor.evaluate(c.loss, 600000), c.expected) << c.loss;
  }
}

// Drives a monitor into constant loss: loss that does not follow the bitrate.
void makeConstantLoss(LossMonitor& monitor) {
  // Bitrate rising while loss falls: a negative correlation every time.
  for (int i = 0; i < 20 && monitor.constantLoss() == 0.0; ++i) {
    monitor.update(0.03 - 0.001 * (i % 8), 400000 + 10000 * (i % 8));
  }
  ASSERT_GT(monitor.constantLoss(), 0.001);
}

TEST(LossMonitor, ConstantLossWithNegativeCorrelationHoldsOrGrows) {
  LogRecorder log;
  LossMonitor monitor(&LogRecorder::function, &log);
  makeConstantLoss(monitor);
  EXPECT_TRUE(log.has("Constant loss detected: "));
  EXPECT_EQ(monitor.regressionSize(), 8u);
  // Bitrate up and loss down once more: negative correlation.
  EXPECT_EQ(monitor.evaluate(0.02, 600000), 0);
  EXPECT_TRUE(log.has("No bitrate correlation("));
  EXPECT_FALSE(log.has("may increase bandwidth"));
  log.clear();
  LossMonitor low(&LogRecorder::function, &log);
  makeConstantLoss(low);
  EXPECT_EQ(low.evaluate(0.02, 500000), 1);
  EXPECT_TRUE(log.has(", may increase bandwidth"));
}

TEST(LossMonitor, SevenLossFreeUpdatesClearConstantLoss) {
  LogRecorder log;
  LossMonitor monitor(&LogRecorder::function, &log);
  makeConstantLoss(monitor);
  for (int i = 0; i < 6; ++i) monitor.update(0.0, 500000);
  EXPECT_GT(monitor.constantLoss(), 0.0);
  monitor.update(std::nan(""), 500000);  // not a number counts as loss-free
  EXPECT_EQ(monitor.constantLoss(), 0.0);
  EXPECT_TRUE(log.hasExact(2, "Constant loss situation no longer detected"));
}

TEST(LossMonitor, LossFollowingBitrateMatters) {
  LossMonitor monitor;
  makeConstantLoss(monitor);
  // Loss now rises with the bitrate: a strong positive correlation.
  int answer = 0;
  for (int i = 0; i < 8; ++i) answer = monitor.evaluate(0.01 + 0.004 * i, 400000 + 50000 * i);
  EXPECT_EQ(answer, -1);
}

TEST(CircularBuffer, RefusesZeroCapacityAndOverwritesOldest) {
  EXPECT_THROW(CircularBuffer<int>(0), AssertionFailure);
  CircularBuffer<int> ring(3);
  for (int i = 1; i <= 5; ++i) ring.push(i);
  EXPECT_EQ(ring.oldest(), 3);
  EXPECT_EQ(ring.newest(), 5);
  EXPECT_THROW(ring[3], AssertionFailure);
}

TEST(ExponentialFilter, TriggersOnTheEighthConsecutiveRise) {
  EXPECT_THROW(ExponentialFilter(0.0f, 7), AssertionFailure);
  EXPECT_THROW(ExponentialFilter(1.5f, 7), AssertionFailure);
  ExponentialFilter steady(0.24f, 7);
  for (int i = 0; i < 100; ++i) {
    steady.update(20);
    EXPECT_FALSE(steady.triggered());
  }
  ExponentialFilter rising(0.24f, 7);
  rising.update(0);
  int firstTrigger = -1;
  for (int i = 1; i < 20 && firstTrigger < 0; ++i) {
    rising.update(10.0f * i);
    if (rising.triggered()) firstTrigger = i;
  }
  EXPECT_EQ(firstTrigger, 8);
}

TEST(FrameDelayTracker, AveragesPacketsOfAFrameAgainstTheReference) {
  FrameDelayTracker tracker;
  EXPECT_TRUE(tracker.add(1000, 90000, 1));  // first packet: reference, nothing completed
  EXPECT_EQ(tracker.framesSinceReference(), 0);
  EXPECT_FALSE(tracker.add(1003, 90000, 2));
  // Next frame, sent 33 ms later (2970 ticks), arriving 40 and 42 ms later.
  EXPECT_TRUE(tracker.add(1040, 92970, 3));
  EXPECT_EQ(tracker.lastFrameDelay(), 2);  // (0 + 3) / 2 rounded
  EXPECT_FALSE(tracker.add(1042, 92970, 4));
  EXPECT_TRUE(tracker.add(1070, 95940, 5));
  EXPECT_EQ(tracker.lastFrameDelay(), 8);  // (7 + 9) / 2
  EXPECT_EQ(tracker.framesSinceReference(), 2);
}

// Feeds one packet per frame at 30 frames a second with the given extra delay per frame.
struct HistogramDriver {
  LogRecorder log;
  Logger logger{&LogRecorder::function, &log};
  DelayHistogram histogram{logger, 7, 9, 11, 0.24f, SmartPointer<Clock>(new ManualClock())};
  uint32_t timestamp = 0;
  int64_t sendMs = 0;
  uint16_t seq = 0;
  int64_t arrivalMs = 0;

  bool frame(int delayMs) {
    sendMs += 33;
    timestamp += 2970;
    arrivalMs = sendMs + delayMs;
    histogram.clearDelayUp();
    if (histogram.addPacket(arrivalMs, timestamp, seq++)) histogram.update(arrivalMs);
    return histogram.delayUp();
  }
};

TEST(DelayHistogram, SteadyDelayNeverTriggers) {
  HistogramDriver d;
  for (int i = 0; i < 3000; ++i) ASSERT_FALSE(d.frame(20 + (i % 3))) << i;
  EXPECT_FALSE(d.log.has("Emitting"));
}

TEST(DelayHistogram, GrowingDelaySignalsAShortTermSpikeThenGuards) {
  HistogramDriver d;
  for (int i = 0; i < 300; ++i) d.frame(20);
  int spikeAt = -1;
  for (int i = 1; i <= 60 && spikeAt < 0; ++i) {
    if (d.frame(20 + 10 * i)) spikeAt = i;
  }
  // Eight rises in a row once the value stands clear of the median (about 30 ms above it).
  ASSERT_GT(spikeAt, 0);
  EXPECT_GE(spikeAt, 8);
  EXPECT_LE(spikeAt, 16);
  const int64_t firstSpikeMs = d.arrivalMs;
  EXPECT_TRUE(d.log.has("Emitting short term delay spike notification as delay went from "));
  EXPECT_TRUE(d.log.has("Smoothed delays: "));
  EXPECT_TRUE(d.log.has("Raw delays: "));
  EXPECT_TRUE(d.histogram.guardOn());
  // Still rising, but within the 3000 ms guard: no second spike.
  int second = -1;
  for (int i = 1; i <= 150 && second < 0; ++i) {
    if (d.frame(20 + 10 * (spikeAt + i))) second = i;
  }
  ASSERT_GT(second, 0);
  EXPECT_GE(d.arrivalMs - firstSpikeMs, 3000);
}

// The 60-value window of short-term values behind the deviation: once full, each addition first
// takes back the step stored in the slot it overwrites; the M2 step pairs the new mean with the
// mean as it stood after the previous addition.
TEST(DelayHistogram, DeviationWindowSlidesOverSixtyShortTermValues) {
  HistogramDriver d;
  std::array<float, 60> meanSteps{}, m2Steps{};
  int n = 0;
  size_t slot = 0;
  float mean = 0, m2 = 0, meanAfterAddition = 0, expected = 0;
  for (int i = 0; i < 200; ++i) {
    d.frame(i < 40 ? 200 : 20 + 150 * (i % 2));
    if (i < 2) continue;  // the first two frames only set the reference
    const float x = static_cast<float>(d.histogram.shortTermValue());
    if (n == 60) {
      mean -= meanSteps[slot];
      m2 -= m2Steps[slot];
    } else {
      ++n;
    }
    meanSteps[slot] = (x - mean) / static_cast<float>(n);
    mean += meanSteps[slot];
    m2Steps[slot] = (x - mean) * (x - meanAfterAddition);
    m2 += m2Steps[slot];
    meanAfterAddition = mean;
    slot = (slot + 1) % 60;
    const float q = n < 2 ? 0.0f : m2 / static_cast<float>(n - 1);
    expected = std::clamp(q >= 0 ? std::sqrt(q) : 0.0f, 15.0f, 70.0f);
    ASSERT_FLOAT_EQ(d.histogram.deviation(), expected) << "frame " << i;
  }
}

TEST(DelayHistogram, MedianOfEmptyHistogramAndBins) {
  HistogramDriver d;
  EXPECT_EQ(d.histogram.median(), 304);
  const struct {
    int delay, bin;
  } bins[] = {{-441, 0}, {-440, 1}, {-9, 27}, {-8, 28}, {0, 28}, {7, 28}, {8, 29}, {1047, 93}, {1048, 94}, {100000, 94}};
  for (const auto& b : bins) EXPECT_EQ(DelayHistogram::binOf(b.delay), b.bin) << b.delay;
}

TEST(DelayHistogram, MedianOnTheTopEdgeResets) {
  HistogramDriver d;
  d.frame(0);
  int spikes = 0;
  for (int i = 0; i < 1200; ++i) spikes += d.frame(1500);  // constant, far beyond the top bin
  EXPECT_TRUE(d.log.has("Delay histogram has a median on an edge bin.  Issuing a reset and triggering a delay spike."));
  EXPECT_GE(spikes, 1);
}

TEST(KeyframeArrival, LossThatStarvesAKeyframe) {
  LogRecorder log;
  Logger logger(&LogRecorder::function, &log);
  // 1 Mbit/s: 21 packets, 18 unprotected: 0.97^18 = 0.58 survives, 0.96^18 = 0.48 does not.
  EXPECT_FALSE(keyframeArrivalAtRisk(logger, "IncomingSM", 0.03f, 1000000));
  EXPECT_TRUE(keyframeArrivalAtRisk(logger, "IncomingSM", 0.04f, 1000000));
  EXPECT_TRUE(log.has("IncomingSM\tToo much loss (0.0400) to adequately sustain the current bitrate: 1000000"));
}

}  // namespace
}  // namespace bwmgr

namespace bwmgr {
namespace {

// A receive manager fed at a steady packet rate with every n-th packet lost.
struct LossyStream {
  SmartPointer<ManualClock> clock{new ManualClock(1000000)};
  LogRecorder log;
  testing::RecordingHandler handler;
  std::unique_ptr<IncomingBwMgr> manager;
  uint16_t seq = 0;

  LossyStream() { manager = std::make_unique<IncomingBwMgr>(testing::callManagerConfig(clock, &log, &handler)); }
  void run(int packets, int intervalMs, uint16_t bytes, int lossEvery) {
    for (int i = 0; i < packets; ++i) {
      clock->advanceMs(static_cast<uint64_t>(intervalMs));
      const uint16_t s = seq++;
      if (lossEvery > 0 && s % lossEvery == 0) continue;
      RtpPacketInfo info;
      info.arrivalTimeMs = static_cast<int64_t>(clock->nowMs());
      info.sequenceNumber = s;
      info.timestamp = s * 90u * static_cast<uint32_t>(intervalMs);
      info.size = bytes;
      manager->onRtpPacket(kMediaVideo, info, kPacketAsReceived);
    }
  }
};

TEST(IncomingLossCheck, SignificantLossPostsLossAndHalvesTheWindow) {
  LossyStream s;
  s.run(250, 10, 1000, 10);  // 100 packets a second, 10 % lost
  EXPECT_TRUE(s.log.has("IncomingSM\tStarting active bitrate set at "));
  EXPECT_TRUE(s.log.has("IncomingSM\tSignificant loss detected: 0.0990 @ activebw: 720398"));
  EXPECT_EQ(s.manager->stateMachine().currentId(), kStateFirstLoss);
  ASSERT_FALSE(s.handler.incoming.empty());
  EXPECT_LT(s.handler.incoming.front(), 720000);
  EXPECT_LT(s.manager->packetWindow().packetCount(), 150u);
}

TEST(IncomingLossCheck, ModerateLossAtLowBitrateIsIgnored) {
  LossyStream s;
  s.run(400, 25, 800, 17);  // 40 packets a second, about 256 kbit/s, 1 in 17 lost
  EXPECT_TRUE(s.log.has("IncomingSM\tIgnoring significant detected loss: 0.05"));
  EXPECT_FALSE(s.log.has("Significant loss detected"));
  EXPECT_NE(s.manager->stateMachine().currentId(), kStateFirstLoss);
}

TEST(IncomingBwMgr, ConstructionChecksTheMasks) {
  SmartPointer<ManualClock> clock(new ManualClock(1000));
  BwMgrConfig config = testing::callManagerConfig(clock);
  config.mMediaTypesForDelay = kMediaVideo | kMediaAudio;
  EXPECT_THROW(IncomingBwMgr{config}, AssertionFailure);
  config.mMediaTypesForDelay = kMediaAudio;
  EXPECT_THROW(IncomingBwMgr{config}, AssertionFailure);
  config.mMediaTypesForDelay = 0;
  EXPECT_NO_THROW(IncomingBwMgr{config});
}

}  // namespace
}  // namespace bwmgr
