// The audio loss monitor: estimator lengths, hysteresis on the averaged loss, the send deltas.
#include "marrow/clientcore/callmanager/AudioNetmon.h"

#include <gtest/gtest.h>
#include <pj/log.h>

#include <string>

namespace kst_loft {
namespace {

// Global because pjlib's log function is a plain function pointer, so the fixture's lambda can't
// capture the test object.
std::string logged;

class AudioNetmonTest : public ::testing::Test {
 protected:
  // Log level and function are process-wide in pjlib: the old pair is saved before it is replaced,
  // and the destructor puts it back for later tests.
  AudioNetmonTest() {
    savedLevel_ = pj_log_get_level();
    savedFunc_ = pj_log_get_log_func();
    pj_log_set_level(6);
    pj_log_set_log_func([](int, const char* data, int len) { logged.append(data, static_cast<std::size_t>(len)); });
    logged.clear();
  }
  ~AudioNetmonTest() override {
    pj_log_set_level(savedLevel_);
    pj_log_set_log_func(savedFunc_);
  }
  static std::size_t count(const std::string& text) {
    std::size_t n = 0;
    for (auto at = logged.find(text); at != std::string::npos; at = logged.find(text, at + 1)) ++n;
    return n;
  }
  // A receive report whose fraction lost truncates to `percent`.
  static pjmedia_aud_dev_stats rx(unsigned percent) {
    // Rounded up, or a percent is lost on the way back: 7 gives 1884 / 100 = 18, and 18 * 100 /
    // 255 is 7, while 17 would give 6.
    pjmedia_aud_dev_stats stat;
    stat.rx_fraction_lost = (percent * 255 + 99) / 100;
    return stat;
  }
  // Fills the 5-sample receive ring with `percent`; the events raised on the way.
  int settleRx(AudioNetmon& monitor, unsigned percent) {
    int events = 0;
    // A check that returns false adds nothing, whatever rxEvent() holds. Five samples replace the
    // whole ring only at length 5, so callers configure a receive tau below 12.
    for (int i = 0; i < 5; ++i) events += monitor.check(rx(percent)) && monitor.rxEvent();
    EXPECT_EQ(monitor.rxAverage(), percent);
    return events;
  }

 private:
  int savedLevel_;
  pj_log_func savedFunc_;
};

TEST_F(AudioNetmonTest, EstimatorLengthIsHalfTheTimeConstantButAtLeastFive) {
  struct Case {
    unsigned tau;
    unsigned length;
  } cases[] = {{0, 5}, {10, 5}, {11, 5}, {12, 6}, {30, 15}, {1000, 500}};
  for (const Case& c : cases) {
    AudioNetmon monitor;
    ASSERT_EQ(monitor.configure(25, c.tau, 30, c.tau), 0);
    EXPECT_EQ(monitor.rxLength(), c.length) << c.tau;
    EXPECT_EQ(monitor.txLength(), c.length) << c.tau;
  }
  // The logged tau is the estimator length: 500 for the last row's 1000.
  EXPECT_NE(logged.find("rx loss = 25 rx tau = 500 tx loss = 30 tx tau = 500"), std::string::npos) << logged;
}

TEST_F(AudioNetmonTest, DisabledUntilConfigured) {
  AudioNetmon monitor;
  EXPECT_FALSE(monitor.check(rx(100)));
  EXPECT_FALSE(monitor.rxBad());
  EXPECT_TRUE(logged.empty()) << logged;
}

TEST_F(AudioNetmonTest, ReceiveStateFiresOnceAboveThresholdPlusTwoAndClearsAtMinusTwo) {
  AudioNetmon monitor;
  ASSERT_EQ(monitor.configure(5, 10, 50, 10), 0);
  EXPECT_EQ(settleRx(monitor, 7), 0);
  EXPECT_FALSE(monitor.rxBad());
  // The average must exceed 5 + 2. Over a ring of 7s, four 8s still give 39 / 5 = 7; the fifth
  // gives 8 and raises the one event.
  EXPECT_EQ(settleRx(monitor, 8), 1);
  EXPECT_TRUE(monitor.rxBad());
  EXPECT_EQ(settleRx(monitor, 4), 0);  // averages 7, 6, 5, 4, 4: still above 3
  EXPECT_TRUE(monitor.rxBad());
  // The first 3 already brings the average to 19 / 5 = 3, the clearing limit. Turning good raises
  // no event.
  EXPECT_EQ(settleRx(monitor, 3), 0);
  EXPECT_FALSE(monitor.rxBad());
  EXPECT_EQ(settleRx(monitor, 8), 1);
  EXPECT_EQ(count("AO audio stream degraded"), 2u);
  EXPECT_EQ(count("AI audio stream degraded"), 0u);
  EXPECT_NE(logged.find("rx audio = bad tx_net = good"), std::string::npos);
  EXPECT_FALSE(monitor.txEvent());
}

// Below 2 the good-again limit is 0: an unsigned threshold - 2 would wrap, turn the state good at
// once and fire again on every check.
TEST_F(AudioNetmonTest, SmallThresholdStaysBadUntilLossEnds) {
  AudioNetmon monitor;
  ASSERT_EQ(monitor.configure(1, 10, 50, 10), 0);
  EXPECT_EQ(settleRx(monitor, 4), 1);
  EXPECT_EQ(settleRx(monitor, 4), 0);
  // An average of 1 is no higher than the threshold, yet still above the good-again limit of 0.
  EXPECT_EQ(settleRx(monitor, 1), 0);
  EXPECT_TRUE(monitor.rxBad());
  EXPECT_EQ(settleRx(monitor, 0), 0);
  EXPECT_FALSE(monitor.rxBad());
}

TEST_F(AudioNetmonTest, SendSampleIsTheLostShareOfTheSentPacketsClampedToAHundred) {
  // Counters are compared by their 32-bit difference: 0xFFFFFFF6 to 10 is 20 packets, and
  // 0xFFFFFFFE to 3 is 5 lost. A step from 20 to 17 counts as a fall and gives 0, as does a report
  // with no new packets, where there is nothing to divide by.
  struct Case {
    const char* name;
    std::uint32_t pkt0, loss0, pkt1, loss1;
    unsigned percent;
  } cases[] = {
      {"plain", 100, 5, 200, 15, 10},
      {"truncated", 0, 0, 3, 1, 33},
      {"loss fell with duplicates", 100, 20, 200, 17, 0},
      {"more lost than sent", 100, 0, 110, 25, 100},
      {"sent counter wrapped", 0xFFFFFFF6u, 0, 10, 5, 25},
      {"loss counter wrapped", 0, 0xFFFFFFFEu, 10, 3, 50},
      {"nothing sent", 7, 0, 7, 4, 0},
  };
  for (const Case& c : cases) {
    pjmedia_aud_dev_stats before, now;
    before.packets_sent = c.pkt0;
    before.tx_cumulative_lost = c.loss0;
    now.packets_sent = c.pkt1;
    now.tx_cumulative_lost = c.loss1;
    EXPECT_EQ(AudioNetmon::sendLossPercent(now, before), c.percent) << c.name;
  }
}

TEST_F(AudioNetmonTest, SendAverageFollowsOnlyNewPacketsAndFallingLossRaisesNothing) {
  AudioNetmon monitor;
  ASSERT_EQ(monitor.configure(50, 10, 5, 10), 0);
  pjmedia_aud_dev_stats stat;
  stat.packets_sent = 100;
  stat.tx_cumulative_lost = 20;
  EXPECT_TRUE(monitor.check(stat));  // 20 % of the first 100
  EXPECT_TRUE(monitor.txEvent());
  EXPECT_EQ(monitor.txAverage(), 20u);
  stat.tx_cumulative_lost = 90;  // same packets-sent count: no sample
  EXPECT_FALSE(monitor.check(stat));
  EXPECT_EQ(monitor.txAverage(), 20u);
  EXPECT_TRUE(monitor.txBad());
  // The loss falls against the kept record: a 0 sample, never a wrapped share over 100.
  stat.packets_sent = 200;
  // The kept loss must be 90, taken over even from the report that gave no sample. Against 20 this
  // would be 60 lost of 100 and an average of 40; against 90 the sample is 0 and the average (20 +
  // 0) / 2 = 10.
  stat.tx_cumulative_lost = 80;
  EXPECT_FALSE(monitor.check(stat));
  EXPECT_EQ(monitor.txAverage(), 10u);
  EXPECT_EQ(count("AI audio stream degraded"), 1u);
  EXPECT_NE(logged.find("rx = 0 tx = 10"), std::string::npos);
}

TEST_F(AudioNetmonTest, ResizeWhileSendEstimatorHoldsSamplesDisables) {
  AudioNetmon monitor;
  ASSERT_EQ(monitor.configure(5, 10, 5, 10), 0);
  pjmedia_aud_dev_stats stat;
  stat.packets_sent = 50;
  monitor.check(stat);
  // Tau 30 needs length 15, but the check above left a sample in the send estimator of length 5.
  // The refused resize keeps that length and switches the whole monitor off, so even full receive
  // loss goes unreported afterwards.
  EXPECT_EQ(monitor.configure(5, 30, 5, 30), -1);
  EXPECT_NE(logged.find("Unable to resize outbound loss estimator."), std::string::npos);
  EXPECT_FALSE(monitor.enabled());
  EXPECT_EQ(monitor.txLength(), 5u);
  EXPECT_FALSE(monitor.check(rx(100)));
}

}  // namespace
}  // namespace kst_loft
