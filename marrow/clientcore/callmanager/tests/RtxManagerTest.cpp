// The retransmission manager on a hand-moved clock: RTT smoothing and the delay it asks for,
// when RTX comes on and goes off, the loss window and the NACK repeat count.
#include <gtest/gtest.h>

#include <pj/log.h>

#include <string>
#include <vector>

#include "marrow/clientcore/callmanager/RtxManager.h"

namespace kst_loft {
namespace {

class Recorder : public RtxEventHandler {
 public:
  // Calls are kept as text in one list, so a test can check their order across kinds as well as
  // their values.
  std::vector<std::string> calls;
  void OnRtxEnablementChange(bool on) override { calls.push_back(on ? "on" : "off"); }
  void OnRtxDelayChange(unsigned ms) override { calls.push_back("delay " + std::to_string(ms)); }
  void OnRtxOutboundLossRateChange(float loss) override {
    // Adding 0.5 before the cast rounds to the nearest thousandth, so float noise cannot change
    // the text: 0.01 becomes "loss 10/1000".
    calls.push_back("loss " + std::to_string(static_cast<int>(loss * 1000 + 0.5f)) + "/1000");
  }
  void OnRtxRttChange(unsigned ms) override { calls.push_back("rtt " + std::to_string(ms)); }
  void OnRtxNumNackRetransmitChange(unsigned count) override { calls.push_back("nack " + std::to_string(count)); }
  void OnRtxNackIntervalChange(unsigned) override { calls.push_back("interval"); }
  // The calls since the last take.
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

// The log callback is a plain function pointer and its lambda cannot capture the fixture, so the
// lines live in a function-level static that SetUp() empties for each test.
std::vector<std::string>& logLines() {
  static std::vector<std::string> lines;
  return lines;
}

struct Rtx : ::testing::Test {
  // The log level and writer belong to the whole process, so the old pair is saved here and put
  // back in TearDown().
  void SetUp() override {
    logLines().clear();
    oldLevel = pj_log_get_level();
    oldFunc = pj_log_get_log_func();
    pj_log_set_level(6);
    pj_log_set_log_func([](int, const char* data, int len) { logLines().emplace_back(data, static_cast<size_t>(len)); });
  }
  void TearDown() override {
    pj_log_set_log_func(oldFunc);
    pj_log_set_level(oldLevel);
  }
  // Replaces the manager but keeps the handler and the clock. Calls recorded under the previous
  // manager stay in the list until take(), and a test that needs time zero again sets now itself.
  RtxManager& make(bool ready = true, RtxSettings settings = {}) {
    manager = std::make_unique<RtxManager>(&handler, ready, settings, [this] { return now; });
    return *manager;
  }
  bool logged(const std::string& text) const {
    for (const auto& l : logLines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Sets the clock in milliseconds, so halves of a second work: at(123.5) gives 123500.
  void at(double seconds) { now = static_cast<std::int64_t>(seconds * 1000); }

  int oldLevel = 0;
  pj_log_func oldFunc = nullptr;
  std::int64_t now = 0;
  Recorder handler;
  // Declared last and so destroyed first, because the manager holds a pointer to handler and a
  // clock that reads now.
  std::unique_ptr<RtxManager> manager;
};

TEST_F(Rtx, ReadyHandlerHearsTheStartingState) {
  make(false);
  EXPECT_TRUE(handler.take().empty());
  EXPECT_TRUE(logged("RtxManager configured to mMaxAllowedDelayInMs: 300 mTolerableInBoundLoss: 0.001000"));
  manager->setHandlerReady(true);
  // Nothing was sent while the handler was not ready; becoming ready sends the whole current state
  // at once, with the switch-on last.
  EXPECT_EQ(handler.take(), (std::vector<std::string>{"delay 120", "nack 1", "on"}));
  EXPECT_TRUE(logged("Handler is ready and RtxManager is enabled."));
  manager->setHandlerReady(false);
  EXPECT_TRUE(logged("Handler is NOT ready and RtxManager is enabled."));
  // Reports while not ready change nothing.
  manager->onRtcpStats(500, 10, 100);
  manager->RtxInBound(50, 100);
  manager->RtxInBound(90, 200);
  EXPECT_TRUE(handler.take().empty());
  // 80 is the average before any round trip is heard, so the 500 ms report left no trace.
  EXPECT_EQ(manager->averageRtt(), 80u);
  EXPECT_EQ(manager->inBoundLossRate(), 0.0f);
}

TEST_F(Rtx, RoundTripTimeFloorSaturationAndDelay) {
  make();
  handler.take();
  manager->onRtcpStats(3, 0, 100);
  // The first report replaces the starting 80 instead of being averaged with it.
  EXPECT_EQ(manager->averageRtt(), 10u) << "3 ms counts as 10";

  make();
  manager->onRtcpStats(100, 0, 100);
  EXPECT_EQ(manager->maxDelay(), 160u);
  manager->onRtcpStats(400, 0, 200);
  // The cut value goes into the mean, not the raw one: (100 + 166) / 2 = 133.
  EXPECT_EQ(manager->averageRtt(), 133u) << "400 after an average of 100 is cut to 166";
  EXPECT_TRUE(logged("saturated RTT 166"));

  make();
  manager->onRtcpStats(101, 0, 100);
  // One millisecond more than the 100 above lifts the delay from 160 to 180, so it moves in steps
  // and does not follow the average evenly.
  EXPECT_EQ(manager->maxDelay(), 180u);
}

TEST_F(Rtx, DelayRisesAtOnceAndFallsAfterAMinute) {
  make();
  handler.take();
  // All eight reports come at time 0, which is therefore when the delay rises and when the 60 s
  // wait before a decrease begins.
  for (int i = 0; i < 8; ++i) manager->onRtcpStats(200, 0, 100 * (i + 1));
  EXPECT_EQ(handler.calls[0], "rtt 200");
  EXPECT_EQ(handler.calls[1], "delay 260");
  EXPECT_TRUE(logged("Increasing delay from 120 ms to 260 ms."));
  EXPECT_EQ(manager->currentDelay(), 260u);
  handler.take();
  // Eight short round trips replace the window; the largest then sets the delay wanted.
  for (int i = 0; i < 8; ++i) {
    at(1 + i);
    manager->onRtcpStats(10, 0, 1000 + i);
  }
  EXPECT_EQ(manager->maxDelay(), 80u);
  EXPECT_EQ(manager->currentDelay(), 260u) << "no decrease within 60 s of the increase";
  handler.take();
  at(61);
  manager->onRtcpStats(10, 0, 2000);
  EXPECT_TRUE(logged("Decreasing delay from 260 to 100"));
  // The delay applied is 100 although maxDelay() was 80 for the same round trips, so the two
  // values are not interchangeable.
  EXPECT_EQ(handler.take(), (std::vector<std::string>{"rtt 10", "delay 100", "loss 0/1000"}));
}

TEST_F(Rtx, OffAfterTwoMinutesWithoutLossBackOnAfterTwoSecondsOfLoss) {
  make();
  handler.take();
  manager->onRtcpStats(100, 0, 1000);
  EXPECT_EQ(handler.take(), (std::vector<std::string>{"rtt 100", "delay 160"}));
  manager->RtxInBound(0, 1000);
  at(120);
  manager->RtxInBound(0, 2000);
  EXPECT_TRUE(manager->enabled()) << "exactly 120 s is not more";
  at(121);
  manager->RtxInBound(0, 3000);
  EXPECT_FALSE(manager->enabled());
  // Switching off also reports a delay of 0, so the handler need not work that out from "off".
  EXPECT_EQ(handler.take(), (std::vector<std::string>{"off", "delay 0"}));
  EXPECT_EQ(manager->currentDelay(), 0u);

  at(122);
  manager->RtxInBound(100, 3900);  // 10 % lost since the sample at 120 s
  EXPECT_FALSE(manager->enabled()) << "1 s after the conditions last failed";
  // The repeat count follows the loss even while RTX is off; only the switch and the delay wait.
  EXPECT_EQ(handler.take(), (std::vector<std::string>{"nack 3"}));
  // 2.5 s after the loss-free sample at 121 s, and so past the two seconds of loss needed. The
  // delay of 160 comes back from the 100 ms round trip heard before RTX went off.
  at(123.5);
  manager->RtxInBound(200, 4800);
  EXPECT_TRUE(manager->enabled());
  EXPECT_EQ(handler.take(), (std::vector<std::string>{"on", "delay 160"}));
  EXPECT_TRUE(logged("RtxInBound: inLossPercent : "));
}

// With a tolerable loss of 0.1, a rate of exactly 0.1 meets neither condition: going off needs
// less loss and coming on needs more, so RTX stays as it was.
TEST_F(Rtx, ExactlyTolerableLossKeepsRtxOnButDoesNotTurnItOn) {
  make(true, {300, 0.1f});
  handler.take();
  manager->RtxInBound(0, 0);
  for (int s = 10; s <= 300; s += 10) {
    at(s);
    manager->RtxInBound(10 * s, 90 * s);  // 10 % over every window
  }
  EXPECT_TRUE(manager->enabled());
  EXPECT_FLOAT_EQ(manager->inBoundLossRate(), 0.1f);

  now = 0;
  make(true, {300, 0.1f});
  manager->RtxInBound(0, 0);
  at(121);
  manager->RtxInBound(0, 1000);
  ASSERT_FALSE(manager->enabled());
  for (int s = 130; s <= 300; s += 10) {
    at(s);
    // From 130 s on, each step adds 100 lost and 900 received, again exactly 10 %, but this time
    // starting from the off state.
    manager->RtxInBound(10 * (s - 121), 1000 + 90 * (s - 121));
  }
  EXPECT_FALSE(manager->enabled());
}

// The rate is lost / (lost + received), and each case with loss adds up to 1000 packets. 30 lost
// is 3 % and still gives 2 repeats, while 31 gives 3, so the upper bound belongs to the lower
// count.
TEST_F(Rtx, LossSetsTheNackRepeatCount) {
  struct Case {
    std::int32_t lost, received;
    unsigned repeats;
  } cases[] = {{1, 999, 1}, {5, 995, 1}, {30, 970, 2}, {31, 969, 3}, {0, 1000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lost);
    now = 0;
    make();
    // Counters are cumulative, so this first sample only sets the base from which the next one is
    // measured.
    manager->RtxInBound(0, 1000);
    at(1);
    manager->RtxInBound(c.lost, 1000 + c.received);
    EXPECT_EQ(manager->nackRetransmits(), c.repeats);
  }
  // The outbound side counts as well: the larger of the two decides.
  now = 0;
  make();
  manager->onRtcpStats(50, 0, 1000);
  at(10);
  manager->onRtcpStats(50, 100, 1900);
  EXPECT_EQ(manager->nackRetransmits(), 3u);
  EXPECT_FLOAT_EQ(manager->outboundLossRate(), 0.1f);
}

TEST_F(Rtx, LossWindowDropsRepeatsResetsOnBackwardCountersAndReportsEveryEightSeconds) {
  make();
  manager->RtxInBound(0, 1000);
  at(1);
  manager->RtxInBound(100, 1900);
  const float rate = manager->inBoundLossRate();
  handler.take();
  at(2);
  manager->RtxInBound(900, 1900);  // same received count: dropped
  EXPECT_EQ(manager->inBoundLossRate(), rate);
  EXPECT_TRUE(handler.take().empty());
  at(3);
  manager->RtxInBound(100, 500);
  // Deltas are taken from the oldest sample, the one at 0 s: 500 - 1000 = -500 packets and 100 - 0
  // = 100 lost.
  EXPECT_TRUE(logged("Resetting InBoundloss details -- deltaPackets: -500 deltaLoss: 100"));
  at(4);
  manager->RtxInBound(0, 600);
  // The sample that caused the reset became the new base: 600 - 500 = 100 and 0 - 100 = -100.
  EXPECT_TRUE(logged("Resetting InBoundloss details -- deltaPackets: 100 deltaLoss: -100")) << "lost fell by over 5 %";

  now = 0;
  make();
  handler.take();
  manager->onRtcpStats(50, 0, 1000);
  at(1);
  manager->onRtcpStats(50, 10, 1990);
  at(5);
  manager->onRtcpStats(50, 20, 2980);
  at(10);
  manager->onRtcpStats(50, 30, 3970);
  std::vector<std::string> reports;
  for (const auto& c : handler.take())
    if (c.rfind("loss", 0) == 0) reports.push_back(c);
  // The first sample has nothing to compare with. At 5 s only 4 s have passed since the report at
  // 1 s; at 10 s it is 9 s. Each step is 10 lost out of 1000.
  EXPECT_EQ(reports, (std::vector<std::string>{"loss 10/1000", "loss 10/1000"})) << "at 1 s and 10 s only";
}

}  // namespace
}  // namespace kst_loft
