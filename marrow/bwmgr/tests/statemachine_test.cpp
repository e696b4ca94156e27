// The state-machine engine: rounding, steps, both transition tables, timers and the send-side
// loss test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bwmgr/src/bwmgr.h"
#include "bwmgr/src/incomingbwmgr.h"
#include "bwmgr/src/outgoingbwmgr.h"
#include "bwmgr/src/smdataandactions.h"
#include "bwmgr/src/statemachine.h"
#include "bwmgr_test_support.h"

namespace bwmgr {
namespace {

using testing::LogRecorder;
using testing::RecordingHandler;

TEST(RoundBitrate, BandsAndHalvesUpwards) {
  // The pairs around 1088000 show that rounding is not monotonic across a band edge: 1088000 is
  // 22.67 steps of 48000 and becomes 1104000, while 1088001 is 17 steps of 64000 and becomes
  // 1088000.
  const struct {
    uint32_t in, out;
  } cases[] = {
      {8000, 16000},       {7999, 0},          {24000, 32000},     {416000, 416000},   {424000, 416000},
      {432000, 448000},    {800000, 800000},   {800001, 816000},   {1088000, 1104000}, {1088001, 1088000},
      {1120000, 1152000},  {1500000, 1472000}, {1580000, 1600000}, {4096000, 4096000},
  };
  for (const auto& c : cases) EXPECT_EQ(roundBitrate(c.in), c.out) << c.in;
}

// Records the actions a state machine asks for, without acting on a bitrate.
struct RecordingActions : SMActionHandler {
  std::vector<std::string> calls;
  // getAdjustments() hands out a reference to this object, so it must live as long as the handler.
  StaticKSTAdjustments adjustments;
  void saveFallbackBitrate() override { calls.push_back("save"); }
  void restoreFallbackBitrate() override { calls.push_back("restore"); }
  // std::to_string prints six decimals, so a factor of 0.2 is recorded as "factor 0.200000", the
  // form the entry test expects.
  void setChangeFactor(double f) override { calls.push_back("factor " + std::to_string(f)); }
  // The real manager can post MaxRate from here when it reaches its maximum. Recording alone posts
  // nothing back, so a transition test sees just the event it sent.
  void increaseBitrate() override { calls.push_back("increase"); }
  void decreaseByFactor() override { calls.push_back("decreaseByFactor"); }
  void decreaseByLoss() override { calls.push_back("decreaseByLoss"); }
  void startTimer(int32_t ms) override { calls.push_back("timer " + std::to_string(ms)); }
  void setMaintainTimeout() override { calls.push_back("maintain"); }
  void recordProbeBitrate() override { calls.push_back("record"); }
  void stopTimer() override { calls.push_back("stop"); }
  const Adjustments& getAdjustments() const override { return adjustments; }
  void applyBitrate(int) override { calls.push_back("apply"); }
};

// Indexed by SMStateId, so the order must follow that enumeration. The names appear in failure
// messages.
const char* const kStateNames[] = {"StartUp", "FirstDelay", "FirstLoss", "AdaptToLoss",
                                   "AdaptToDelay", "RateProbe", "Maintain"};

// Events that lead from StartUp to each state.
std::vector<int> pathTo(StateMachine::Kind kind, SMStateId state) {
  // The two kinds need different routes to AdaptToLoss: a Loss in StartUp takes the incoming
  // machine to FirstLoss, so it has to pass through RateProbe first, while the outgoing machine
  // gets there directly. The FirstDelay, FirstLoss and AdaptToDelay paths work for the incoming
  // machine alone.
  const bool in = kind == StateMachine::Kind::Incoming;
  switch (state) {
    case kStateStartUp: return {};
    case kStateFirstDelay: return {kEventDelay};
    case kStateFirstLoss: return {kEventLoss};
    case kStateRateProbe: return {kEventTimeout};
    case kStateAdaptToLoss: return in ? std::vector<int>{kEventTimeout, kEventLoss} : std::vector<int>{kEventLoss};
    case kStateMaintain: return {kEventTimeout, kEventMaxRate};
    case kStateAdaptToDelay: return {kEventTimeout, kEventMaxRate, kEventDelay};
    // An unknown state yields no events and leaves the machine in StartUp, where the state check
    // in checkTable reports it.
    default: return {};
  }
}

// The callback is the action expected right after the old state's stop. A null one means that
// neither save nor restore may appear in that place.
struct TransitionCase {
  SMStateId from;
  int event;
  int to;  // -1: ignored
  const char* callback;
};

// Runs each row on a fresh machine, so that no row depends on the one before it: it walks to the
// starting state, clears the records, posts the one event and compares the outcome. A failed
// ASSERT leaves this function, so the remaining rows of that table are not run.
void checkTable(StateMachine::Kind kind, const std::vector<TransitionCase>& table) {
  for (const TransitionCase& c : table) {
    RecordingActions actions;
    LogRecorder log;
    StateMachine quiet(kind, actions, Logger(&LogRecorder::function, &log));
    StateMachine& m = quiet;
    for (int e : pathTo(kind, c.from)) m.postEvent(e);
    ASSERT_EQ(m.currentId(), c.from) << kStateNames[c.from];
    // Forgets the actions and log lines of the walk, so that what follows belongs to the tested
    // event.
    actions.calls.clear();
    log.clear();
    m.postEvent(c.event);
    const std::string where = std::string(m.name()) + " " + kStateNames[c.from] + " + " + eventName(c.event);
    // An ignored event must leave no trace at all: same state, no action, not even the stop of the
    // timer, and no log line.
    if (c.to < 0) {
      EXPECT_EQ(m.currentId(), c.from) << where;
      EXPECT_TRUE(actions.calls.empty()) << where;
      EXPECT_TRUE(log.lines.empty()) << where;
      continue;
    }
    EXPECT_EQ(m.currentId(), c.to) << where;
    ASSERT_GE(actions.calls.size(), 1u) << where;
    EXPECT_EQ(actions.calls[0], "stop") << where;  // onExit of the old state
    if (c.callback) {
      ASSERT_GE(actions.calls.size(), 2u) << where;
      EXPECT_EQ(actions.calls[1], c.callback) << where;
    } else if (actions.calls.size() >= 2) {
      EXPECT_NE(actions.calls[1], "save") << where;
      EXPECT_NE(actions.calls[1], "restore") << where;
    }
  }
}

// Covers seven states by four events. On Timeout the StartUp and First states go to RateProbe, but
// the Adapt states go to Maintain first. A Delay while probing restores the fallback and holds in
// Maintain instead of adapting, and the fallback is saved when one probe step follows another.
// MaxRate matters in RateProbe and Maintain and is ignored elsewhere.
TEST(StateMachineTable, IncomingEveryStateAndEvent) {
  const int X = -1;
  checkTable(StateMachine::Kind::Incoming,
             {
                 {kStateStartUp, kEventLoss, kStateFirstLoss, nullptr},
                 {kStateStartUp, kEventDelay, kStateFirstDelay, nullptr},
                 {kStateStartUp, kEventTimeout, kStateRateProbe, nullptr},
                 {kStateStartUp, kEventMaxRate, X, nullptr},
                 {kStateFirstDelay, kEventLoss, kStateFirstLoss, nullptr},
                 {kStateFirstDelay, kEventDelay, kStateFirstDelay, nullptr},
                 {kStateFirstDelay, kEventTimeout, kStateRateProbe, nullptr},
                 {kStateFirstDelay, kEventMaxRate, X, nullptr},
                 {kStateFirstLoss, kEventLoss, kStateFirstLoss, nullptr},
                 {kStateFirstLoss, kEventDelay, kStateFirstDelay, nullptr},
                 {kStateFirstLoss, kEventTimeout, kStateRateProbe, nullptr},
                 {kStateFirstLoss, kEventMaxRate, X, nullptr},
                 {kStateAdaptToLoss, kEventLoss, kStateAdaptToLoss, nullptr},
                 {kStateAdaptToLoss, kEventDelay, kStateAdaptToDelay, nullptr},
                 {kStateAdaptToLoss, kEventTimeout, kStateMaintain, nullptr},
                 {kStateAdaptToLoss, kEventMaxRate, X, nullptr},
                 {kStateAdaptToDelay, kEventLoss, kStateAdaptToLoss, nullptr},
                 {kStateAdaptToDelay, kEventDelay, kStateAdaptToDelay, nullptr},
                 {kStateAdaptToDelay, kEventTimeout, kStateMaintain, nullptr},
                 {kStateAdaptToDelay, kEventMaxRate, X, nullptr},
                 {kStateRateProbe, kEventLoss, kStateAdaptToLoss, nullptr},
                 {kStateRateProbe, kEventDelay, kStateMaintain, "restore"},
                 {kStateRateProbe, kEventTimeout, kStateRateProbe, "save"},
                 {kStateRateProbe, kEventMaxRate, kStateMaintain, nullptr},
                 {kStateMaintain, kEventLoss, kStateAdaptToLoss, nullptr},
                 {kStateMaintain, kEventDelay, kStateAdaptToDelay, nullptr},
                 {kStateMaintain, kEventTimeout, kStateRateProbe, nullptr},
                 {kStateMaintain, kEventMaxRate, kStateMaintain, nullptr},
             });
}

// The sending side has four reachable states and ignores Delay in all of them. A Loss while
// probing restores the fallback before adapting. Entering RateProbe by Timeout saves a fallback
// except from Maintain, and MaxRate has an effect in RateProbe alone.
TEST(StateMachineTable, OutgoingEveryStateAndEvent) {
  const int X = -1;
  checkTable(StateMachine::Kind::Outgoing,
             {
                 {kStateStartUp, kEventLoss, kStateAdaptToLoss, nullptr},
                 {kStateStartUp, kEventDelay, X, nullptr},
                 {kStateStartUp, kEventTimeout, kStateRateProbe, "save"},
                 {kStateStartUp, kEventMaxRate, X, nullptr},
                 {kStateAdaptToLoss, kEventLoss, kStateAdaptToLoss, nullptr},
                 {kStateAdaptToLoss, kEventDelay, X, nullptr},
                 {kStateAdaptToLoss, kEventTimeout, kStateRateProbe, "save"},
                 {kStateAdaptToLoss, kEventMaxRate, X, nullptr},
                 {kStateRateProbe, kEventLoss, kStateAdaptToLoss, "restore"},
                 {kStateRateProbe, kEventDelay, X, nullptr},
                 {kStateRateProbe, kEventTimeout, kStateRateProbe, "save"},
                 {kStateRateProbe, kEventMaxRate, kStateMaintain, nullptr},
                 {kStateMaintain, kEventLoss, kStateAdaptToLoss, nullptr},
                 {kStateMaintain, kEventDelay, X, nullptr},
                 {kStateMaintain, kEventTimeout, kStateRateProbe, nullptr},
                 {kStateMaintain, kEventMaxRate, X, nullptr},
             });
}

TEST(StateMachineEntry, ActionsAndLogLinesPerState) {
  // The order of the actions counts: the change factor is set before the increase or decrease that
  // uses it. FirstDelay sets a factor and a timer but does not cut the rate, whereas AdaptToDelay
  // does. StartUp cannot be listed, as its path posts no event and so yields no leading stop to
  // skip.
  const struct {
    SMStateId state;
    std::vector<std::string> actions;  // after onExit's stop and any callback
    int level;
    const char* line;
  } cases[] = {
      {kStateFirstDelay, {"factor 0.200000", "timer 5000"}, 3, "SM: IncomingSM, entering: FirstDelay - event: Delay"},
      {kStateFirstLoss, {"factor 0.000000", "timer 6000", "decreaseByLoss"}, 3,
       "SM: IncomingSM, entering: FirstLoss - event: Loss"},
      {kStateRateProbe, {"record", "factor 0.060000", "timer 1700", "increase"}, 2,
       "SM: IncomingSM, entering: RateProbe - event: Timeout"},
      {kStateMaintain, {"factor 0.000000", "maintain", "increase"}, 2,
       "SM: IncomingSM, entering: Maintain - event: MaxRate"},
      {kStateAdaptToLoss, {"factor 0.000000", "timer 6000", "decreaseByLoss"}, 2,
       "SM: IncomingSM, entering: AdaptToLoss - event: Loss"},
      {kStateAdaptToDelay, {"factor 0.200000", "timer 5000", "decreaseByFactor"}, 2,
       "SM: IncomingSM, entering: AdaptToDelay - event: Delay"},
  };
  for (const auto& c : cases) {
    RecordingActions actions;
    LogRecorder log;
    StateMachine machine(StateMachine::Kind::Incoming, actions, Logger(&LogRecorder::function, &log));
    for (int e : pathTo(StateMachine::Kind::Incoming, c.state)) {
      // Clearing before each event leaves the records of the last transition, the one that enters
      // the state under test.
      actions.calls.clear();
      log.clear();
      machine.postEvent(e);
    }
    // Skips the stop recorded when the previous state was left. None of these final transitions
    // has a save or restore, so the rest is purely the entry actions.
    std::vector<std::string> tail(actions.calls.begin() + 1, actions.calls.end());
    EXPECT_EQ(tail, c.actions) << kStateNames[c.state];
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, c.level);
    EXPECT_EQ(log.lines[0].second, c.line);
  }
}

// A send manager on a manual clock, with or without a handler.
struct Outgoing {
  // The timer test measures its deadlines from this same start value, so the two must change
  // together.
  SmartPointer<ManualClock> clock{new ManualClock(1000000)};
  LogRecorder log;
  RecordingHandler handler;
  std::unique_ptr<OutgoingBwMgr> manager;
  explicit Outgoing(bool withHandler) {
    BwMgrConfig config = testing::callManagerConfig(clock, &log);
    // The shared configuration leaves outgoing estimation off, and loss reports would then be
    // ignored.
    config.mOutgoingEnabled = true;
    // With a null handler a new bitrate is announced through the changed flag instead of a call.
    config.mOutgoingHandler = withHandler ? &handler : nullptr;
    manager = std::make_unique<OutgoingBwMgr>(config);
  }
};

// The step is the factor times the current rate, kept between 16000 and 80000, and the sum is then
// rounded. From 100000 the 6000 becomes 16000, and 116000 rounds to 112000. From 1500000 the 90000
// becomes 80000, and 1580000 rounds to 1600000. Reaching the maximum gives that exact value,
// although 1000000 is not on the rounding grid, and posts MaxRate; starting at it posts nothing.
TEST(SMActions, IncreaseStepsAndCaps) {
  const struct {
    int current;
    int maximum;
    int expected;
    bool maxRate;
  } cases[] = {
      {400000, -1, 416000, false},     // 6 % = 24000, 424000 rounds to 416000
      {1500000, -1, 1600000, false},   // step capped at 80000
      {100000, -1, 112000, false},     // step raised to 16000
      {960000, 1000000, 1000000, true},
      {1000000, 1000000, 1000000, false},  // at the maximum nothing happens
  };
  for (const auto& c : cases) {
    Outgoing o(true);
    o.manager->setMaxBitrate(c.maximum);
    o.manager->setBitrate(c.current);
    o.manager->setChangeFactor(0.06);
    o.manager->increaseBitrate();
    EXPECT_EQ(o.manager->getBitrate(), c.expected) << c.current;
    // StartUp ignores MaxRate, so the state would not show that it was posted; lastEvent() does.
    EXPECT_EQ(o.manager->stateMachine().lastEvent() == kEventMaxRate, c.maxRate) << c.current;
  }
}

TEST(SMActions, DecreasesNeverGoBelowMinimum) {
  Outgoing o(true);
  o.manager->setBitrate(500000);
  // The zero RTT gives no TFRC rate, so this report cannot post a Loss and cut the bitrate before
  // the explicit call below.
  o.manager->onLossReport(kMediaVideo, LossReport{0.05, 0, 1000, 50});  // stores the loss fraction only
  o.manager->decreaseByLoss();                                           // 0.05 -> 0.1
  // The loss of 0.05 is raised to 0.1, so 500000 falls to 450000, which rounds to 448000.
  EXPECT_EQ(o.manager->getBitrate(), 448000);
  o.manager->setBitrate(70000);
  // Ten percent off 70000 is 63000, which rounds back up to the minimum of 64000.
  o.manager->decreaseByLoss();
  EXPECT_EQ(o.manager->getBitrate(), 64000);
  o.manager->decreaseByLoss();  // at the minimum: re-applied
  EXPECT_EQ(o.manager->getBitrate(), 64000);
  EXPECT_EQ(o.handler.outgoing.back(), 64000);

  o.manager->setBitrate(1000000);
  o.manager->setChangeFactor(0);
  // Removes the earlier reports, so that an empty list proves the zero factor reported nothing.
  o.handler.outgoing.clear();
  o.manager->decreaseByFactor();  // factor 0 does nothing
  EXPECT_TRUE(o.handler.outgoing.empty());
  o.manager->setChangeFactor(0.2);
  o.manager->decreaseByFactor();
  EXPECT_EQ(o.manager->getBitrate(), 800000);
}

// Takes 85 % of the current rate, rounds it and holds it at 64000 or more. 1000000 gives 850000,
// rounded to 864000, and 100000 gives 85000, rounded to 80000. At 64000 the result would be 48000,
// so the minimum wins, and from 10000 the fallback even lies above the current rate.
TEST(SMActions, FallbackIsEightyFivePercentAtLeastOneStepLower) {
  const struct {
    int current, fallback;
  } cases[] = {{1000000, 864000}, {100000, 80000}, {64000, 64000}, {10000, 64000}};
  for (const auto& c : cases) {
    Outgoing o(true);
    o.manager->setBitrate(c.current);
    o.manager->saveFallbackBitrate();
    EXPECT_EQ(o.manager->fallbackBitrate(), c.fallback) << c.current;
  }
}

// Without a handler the change is left in a flag that hasBitrateChanged() reads and clears, so a
// second call returns false. With a handler the value is delivered directly and the flag stays
// clear.
TEST(SMActions, ApplyWithoutHandlerSetsChangedFlagAndLogs) {
  Outgoing o(false);
  o.manager->applyBitrate(300000);
  EXPECT_EQ(o.manager->getBitrate(), 300000);
  EXPECT_TRUE(o.log.hasExact(2, "OutgoingSM\tBandwidth needs updating, setting active bitrate to 300000"));
  EXPECT_TRUE(o.manager->hasBitrateChanged());
  EXPECT_FALSE(o.manager->hasBitrateChanged());

  Outgoing h(true);
  h.manager->applyBitrate(300000);
  EXPECT_EQ(h.handler.outgoing, std::vector<int>{300000});
  EXPECT_FALSE(h.manager->hasBitrateChanged());
}

// The library maximum itself is allowed; the refusal starts one bit per second above it.
TEST(SMActions, BitrateAboveLibraryMaximumIsRefused) {
  Outgoing o(true);
  EXPECT_THROW(o.manager->setBitrate(BWMGR_MAX_BITRATE + 1), AssertionFailure);
  EXPECT_THROW(o.manager->setMaxBitrate(4194304), AssertionFailure);
  EXPECT_NO_THROW(o.manager->setMaxBitrate(BWMGR_MAX_BITRATE));
}

TEST(SMActions, MaintainTimeoutGrowsWithProbesFromTheSameBand) {
  Outgoing o(true);
  o.manager->setMaxBitrate(4000000);
  o.manager->setBitrate(500000);
  // Indexed by the number of probes recorded so far. None and one both give 10000, after which
  // each probe adds 10000 until nine reach 90000, where the tenth changes nothing.
  const int expected[] = {10000, 10000, 20000, 30000, 40000, 50000, 60000, 70000, 80000, 90000, 90000};
  for (int probes = 0; probes <= 10; ++probes) {
    if (probes > 0) o.manager->recordProbeBitrate();
    o.manager->setMaintainTimeout();
    EXPECT_EQ(o.manager->timerTimeout(), expected[probes]) << probes;
  }
  EXPECT_TRUE(o.log.has("OutgoingSM\tSetting 'Maintain' timeout to 90000 -- bitrate: 500000"));
  // The timeout depends on the bitrate as well as on the probe count: this band gives 360000
  // though no probe was recorded at this rate.
  o.manager->setBitrate(4000000);
  o.manager->setMaintainTimeout();
  EXPECT_EQ(o.manager->timerTimeout(), 360000);
}

// The timeout must be exceeded, not just reached: 1700 ms is too early and 1701 fires. Asking is
// what restarts the timer, so the next deadline counts from 1701 and is passed at 3402, which
// makes the order of these calls part of the test. A stopped timer does not fire however late it
// is asked.
TEST(SMActions, TimerFiresOnceEachTimeoutAndRestarts) {
  Outgoing o(true);
  o.manager->startTimer(1700);
  const int64_t start = 1000000;
  EXPECT_FALSE(o.manager->timerExpired(start + 1700));
  EXPECT_TRUE(o.manager->timerExpired(start + 1701));
  EXPECT_FALSE(o.manager->timerExpired(start + 1702));
  EXPECT_TRUE(o.manager->timerExpired(start + 3402));
  o.manager->stopTimer();
  EXPECT_FALSE(o.manager->timerExpired(start + 100000));
}

// The arguments are the packet size in bytes, the RTT in milliseconds and the loss fraction. A
// zero RTT or loss would make the denominator zero, so -1 stands for no usable rate.
TEST(Tfrc, RateAndUnusableInputs) {
  EXPECT_EQ(tfrcRate(1000, 0, 0.1), -1);
  EXPECT_EQ(tfrcRate(0, 100, 0.1), -1);
  EXPECT_EQ(tfrcRate(1000, 100, 0.0), -1);
  // 1000-byte segments, 100 ms, 1 % loss: 8000 / (0.1 sqrt(0.02/3) + 1.2 sqrt(0.03/8) 0.01 (1.0032)).
  EXPECT_NEAR(tfrcRate(1000, 100, 0.01), 898650, 50);
}

TEST(OutgoingBwMgr, LossPostsOnlyWhenTfrcIsBelowTheActiveRate) {
  Outgoing o(true);
  o.manager->setMaxBitrate(4000000);
  o.manager->setBitrate(2000000);
  // 10 % loss at 100 ms RTT with 1000-byte packets: TFRC about 0.25 Mbit/s, below the active rate.
  o.clock->advanceMs(1001);
  o.manager->onLossReport(kMediaVideo, LossReport{0.1, 100, 1000, 100});
  // The outgoing machine goes from StartUp straight to AdaptToLoss, and entering that state makes
  // the cut checked next.
  EXPECT_EQ(o.manager->stateMachine().currentId(), kStateAdaptToLoss);
  EXPECT_LT(o.manager->getBitrate(), 2000000);

  // Zero RTT gives no TFRC rate: never a Loss.
  Outgoing z(true);
  z.manager->setMaxBitrate(4000000);
  z.manager->setBitrate(2000000);
  z.clock->advanceMs(1001);
  // Differs from the first report in its RTT alone, so the missing RTT is what keeps the machine
  // in StartUp.
  z.manager->onLossReport(kMediaVideo, LossReport{0.1, 0, 1000, 100});
  EXPECT_EQ(z.manager->stateMachine().currentId(), kStateStartUp);

  // Only video reports count.
  Outgoing a(true);
  a.manager->setBitrate(2000000);
  a.clock->advanceMs(1001);
  // Has the same figures as the first video report, so the media type is the one thing left to
  // explain why nothing is posted.
  a.manager->onLossReport(kMediaAudio, LossReport{0.1, 100, 1000, 100});
  EXPECT_EQ(a.manager->stateMachine().currentId(), kStateStartUp);
}

TEST(OutgoingBwMgr, ProbeUpThenLossReturnsToFallback) {
  Outgoing o(true);
  o.manager->setMaxBitrate(4000000);
  o.manager->setBitrate(1000000);
  // Loss-free reports every 500 ms: the start-up timer leads into probing steps.
  for (int i = 0; i < 12; ++i) {
    // Nothing else is called in this loop, so the loss reports themselves drive the timer. Twelve
    // of them cover 6000 ms, and zero loss gives no TFRC rate, so no Loss can interrupt the climb.
    o.clock->advanceMs(500);
    o.manager->onLossReport(kMediaVideo, LossReport{0.0, 100, 1000, 100});
  }
  EXPECT_EQ(o.manager->stateMachine().currentId(), kStateRateProbe);
  const int probed = o.manager->getBitrate();
  EXPECT_GT(probed, 1000000);
  // A save comes before the increase of the same step, so the fallback is about 85 % of the rate
  // before the last step: a save at 1000000 would give 864000.
  const int fallback = o.manager->fallbackBitrate();
  EXPECT_LT(fallback, probed);
  o.clock->advanceMs(1001);
  o.manager->onLossReport(kMediaVideo, LossReport{0.2, 100, 1000, 100});
  EXPECT_EQ(o.manager->stateMachine().currentId(), kStateAdaptToLoss);
  // Restored to the fallback, then decreased by the loss (0.2).
  EXPECT_EQ(o.manager->getBitrate(), static_cast<int>(roundBitrate(fallback - static_cast<int>(fallback * 0.2))));
}

// The setters without "Incoming" in their names act on the sending side alone: the incoming
// maximum reads 3000000 despite the other limit of 2000000, and setting a bitrate of 700000 leaves
// the incoming one at 0. An incoming minimum of 10000 is raised to 64000.
TEST(BwMgrEngine, RoutesByDirectionAndLogsItsSetters) {
  SmartPointer<ManualClock> clock(new ManualClock(1000000));
  LogRecorder log;
  RecordingHandler handler;
  BwMgrConfig config = testing::callManagerConfig(clock, &log, &handler);
  config.mOutgoingHandler = &handler;
  BwMgr engine(config);
  EXPECT_TRUE(log.hasExact(2, "Creating the Bandwidth Manager"));
  engine.setMaxBitrate(2000000);
  engine.setIncomingMaxBitrate(3000000);
  engine.setIncomingMinBitrate(10000);
  engine.setBitrate(700000);
  EXPECT_TRUE(log.hasExact(2, "BwMgr::setMaxBitrate: 2000000"));
  EXPECT_TRUE(log.hasExact(2, "BwMgr::setIncomingMaxBitrate: 3000000"));
  EXPECT_TRUE(log.hasExact(2, "BwMgr::setBitrate: 700000"));
  EXPECT_EQ(engine.getIncomingMaxBitrate(), 3000000);
  EXPECT_EQ(engine.incoming().minBitrate(), 64000);
  EXPECT_EQ(engine.getBitrate(), 700000);
  EXPECT_EQ(engine.getIncomingBitrate(), 0);
  // Outgoing estimation is off in this configuration: reports are ignored.
  clock->advanceMs(5000);
  // High loss, a usable RTT and five seconds on the clock leave the disabled estimation as the
  // reason the machine stays in StartUp.
  engine.onLossReport(kMediaVideo, LossReport{0.3, 100, 1000, 100});
  EXPECT_EQ(engine.outgoing().stateMachine().currentId(), kStateStartUp);
}

}  // namespace
}  // namespace bwmgr
