// Both engines in closed loop with a sender over a bottleneck link: they settle near the
// capacity, notice a sender that exceeds it, and follow steps of the capacity.
#include <gtest/gtest.h>

#include "bwmgr/src/bwmgr.h"
#include "bwmgr/src/kstwebrtcbwmgr.h"
#include "link_simulator.h"

namespace bwmgr {
namespace {

using testing::LinkSimulator;

struct EngineCase {
  bool absoluteSendTime;
  double capacityBps;
};

std::string caseName(const ::testing::TestParamInfo<EngineCase>& info) {
  return std::string(info.param.absoluteSendTime ? "DelayBased" : "StateMachine") + "_" +
         std::to_string(static_cast<int>(info.param.capacityBps / 1000)) + "kbps";
}

class Settling : public ::testing::TestWithParam<EngineCase> {};

TEST_P(Settling, SettlesWithinFifteenPercentAndNoticesOveruse) {
  const EngineCase c = GetParam();
  LinkSimulator::Options options;
  options.capacityBps = c.capacityBps;
  options.absoluteSendTime = c.absoluteSendTime;
  LinkSimulator sim(options);
  // Long enough for the state machine's probing (+6 %, at most +80 kbit/s per 1.7 s step) to
  // climb from 512 kbit/s to 2.5 Mbit/s.
  sim.run(120000);
  EXPECT_EQ(sim.selector().mode(), c.absoluteSendTime ? AutoSelectBwMgr::kModeDelayBased
                                                      : AutoSelectBwMgr::kModeStateMachine);
  const auto settled = sim.lastWindow(30000);
  EXPECT_NEAR(settled.mean, c.capacityBps, 0.15 * c.capacityBps);
  EXPECT_LE(settled.maximum, 1.2 * c.capacityBps);
  EXPECT_GE(settled.minimum, 0.7 * c.capacityBps);

  // A sender that ignores the estimate and passes the capacity by 30 %: the engine must see
  // over-use (the queue grows) and cut its estimate below where it stood.
  const size_t mark = sim.log().lines.size();
  const int before = sim.rate();
  int delayBefore = 0;
  if (auto* engine1 = dynamic_cast<webrtc::KstWebrtcBwMgr*>(sim.selector().engine().get())) {
    delayBefore = engine1->delayBasedBitrate();
  }
  const double start = sim.nowMs();
  sim.run(4000, 1.3 * c.capacityBps);
  if (c.absoluteSendTime) {
    const long lowest = sim.lowestDelayReportSince(mark);
    ASSERT_GT(lowest, 0) << "no delay-based report while over-used";
    EXPECT_LT(lowest, delayBefore);
    EXPECT_LT(lowest, 0.9 * c.capacityBps);
  } else {
    EXPECT_GT(sim.countSince(mark, "INCOMINGBWMGR\tDelay UP EVENT @ ") + sim.countSince(mark, "Significant loss detected"), 0);
  }
  const double cut = sim.firstTime(start, [&](int estimate) { return estimate < before && estimate < c.capacityBps; });
  ASSERT_GE(cut, 0) << "over-use went unnoticed";
  EXPECT_LE(cut - start, 4000);
}

INSTANTIATE_TEST_SUITE_P(Bottleneck, Settling,
                         ::testing::Values(EngineCase{true, 300000}, EngineCase{true, 1000000},
                                           EngineCase{true, 2500000}, EngineCase{false, 300000},
                                           EngineCase{false, 1000000}, EngineCase{false, 2500000}),
                         caseName);

struct StepCase {
  bool absoluteSendTime;
  double fromBps;
  double toBps;
  double withinMs;
};

class CapacityStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(CapacityStep, FollowsWithinTheImpliedTime) {
  const StepCase c = GetParam();
  LinkSimulator::Options options;
  options.capacityBps = c.fromBps;
  options.absoluteSendTime = c.absoluteSendTime;
  LinkSimulator sim(options);
  sim.run(100000);
  sim.setCapacity(c.toBps);
  const double step = sim.nowMs();
  sim.run(c.withinMs + 30000);
  const double reached = sim.firstTime(step, [&](int estimate) {
    return estimate >= 0.85 * c.toBps && estimate <= 1.15 * c.toBps;
  });
  ASSERT_GE(reached, 0);
  EXPECT_LE(reached - step, c.withinMs);
  EXPECT_NEAR(sim.lastWindow(20000).mean, c.toBps, 0.15 * c.toBps);
}

// Down: over-use is acted on at once (delay engine: 0.85 of the arriving rate at least every
// 200 ms; state machine: a Delay or Loss event per guard or loss check, each cutting 10 to
// 25 %). Up: both climb with the state machine's probe steps, about 16 steps of 1.7 s from 1 to
// 2.1 Mbit/s, plus one Maintain period.
INSTANTIATE_TEST_SUITE_P(Bottleneck, CapacityStep,
                         ::testing::Values(StepCase{true, 1000000, 300000, 10000},
                                           StepCase{true, 1000000, 2500000, 60000},
                                           StepCase{false, 1000000, 300000, 15000},
                                           StepCase{false, 1000000, 2500000, 60000}),
                         [](const ::testing::TestParamInfo<StepCase>& info) {
                           return std::string(info.param.absoluteSendTime ? "DelayBased" : "StateMachine") +
                                  (info.param.toBps > info.param.fromBps ? "_Up" : "_Down");
                         });

}  // namespace
}  // namespace bwmgr
