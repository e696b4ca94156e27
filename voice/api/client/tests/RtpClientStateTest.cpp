/*
 * Drives the client's connection states without real time or a real engine. A fake clock fires the
 * timers, a fake engine returns chosen results, and a fake owner holds the current state and
 * records notified changes as pairs of new and previous status. The tests call the state's
 * operations through owner.Current(), then move the clock so that a polling tick can see the
 * engine's connected flag. Reset comes before Start, because until then the owner has no state.
 * The degradation substates are also tested alone, as plain objects that return their successor.
 */
#include "voice/api/client/RtpClientState.h"

#include <gtest/gtest.h>

#include <memory>

#include "FilumUtil/tests/FakeClock.h"
#include "StateFakes.h"
#include "voice/api/CustomClientLogging.h"

namespace OVConferenceClient::RtpClientState {
namespace {

using testing::FakeOwner;
using S = ConfClientState;

class MachineTest : public ::testing::Test {
 protected:
  // Moves the clock in 100 ms steps, firing what is due after each.
  void AdvanceMs(int ms) {
    // Timers already due at the present time run before the clock moves, so they are not counted
    // into the first step.
    owner.driver.RunDueTimers();
    // Rounds up to whole steps: 250 would move the clock by 300 ms in three steps.
    for (int t = 0; t < ms; t += 100) {
      clock.AdvanceMs(100);
      owner.driver.RunDueTimers();
    }
  }
  void StartConnecting() {
    owner.Reset();
    ASSERT_EQ(owner.Current().Start(), 0);
    owner.driver.RunDueTimers();
  }
  void Connect() {
    StartConnecting();
    // Setting the flag changes no state by itself; the tick 100 ms later polls it and makes the
    // transition.
    owner.engine.connected = 1;
    AdvanceMs(100);
    ASSERT_EQ(owner.Current().GetStatus(), S::Connected());
  }

  // Declared before the owner, so the clock is constructed first and destroyed last; keep this
  // order.
  Filum::Util::Testing::FakeClock clock;
  FakeOwner owner;
};

TEST_F(MachineTest, NormalCallReportsEachChangeButTheFirst) {
  EXPECT_EQ(owner.Current().GetStatus(), S::FailedUnknown()) << "no state yet";
  owner.Reset();
  EXPECT_TRUE(owner.changes.empty()) << "the first transition is not notified";
  EXPECT_EQ(owner.Current().Stop(), 1) << "stop while pending";
  EXPECT_EQ(owner.Current().Start(), 0);
  owner.driver.RunDueTimers();
  EXPECT_EQ(owner.Current().Start(), 1) << "second start";
  owner.engine.connected = 1;
  AdvanceMs(100);
  EXPECT_EQ(owner.testStops, 1) << "entering Connected stops the library's audio tests";
  EXPECT_EQ(owner.Current().Start(), 1);
  EXPECT_EQ(owner.Current().Stop(), 0);
  // Three changes for four transitions: the one into Pending made by Reset is left out, and the
  // refused Start and Stop calls add nothing.
  ASSERT_EQ(owner.changes.size(), 3u);
  EXPECT_EQ(owner.changes[0].first, S::ConnectingAudio());
  EXPECT_EQ(owner.changes[0].second, S::Pending());
  EXPECT_EQ(owner.changes[1].first, S::Connected());
  EXPECT_EQ(owner.changes[1].second, S::ConnectingAudio());
  EXPECT_EQ(owner.changes[2].first, S::Pending());
  EXPECT_EQ(owner.changes[2].second, S::Connected());
}

TEST_F(MachineTest, EngineThatNeverConnectsTimesOutOnceAfterFourteenPointNineSeconds) {
  StartConnecting();
  // Stops one step short of the limit, so the single step below pins the time-out to exactly 14.9
  // s.
  AdvanceMs(14800);
  EXPECT_EQ(owner.timeouts, 0);
  EXPECT_EQ(owner.Current().GetStatus(), S::ConnectingAudio());
  clock.AdvanceMs(100);
  owner.driver.RunDueTimers();
  EXPECT_EQ(owner.timeouts, 1);
  const ConfClientState failed = owner.Current().GetStatus();
  EXPECT_EQ(failed.Status().status, 3);
  EXPECT_EQ(failed.Status().component, 3);
  EXPECT_EQ(failed.Status().error, 26);
  EXPECT_EQ(failed.Status().sip_code, 0);
  // The time-out must end the polling too: 5 s more would otherwise add about fifty polls and
  // might report the time-out again.
  const int polls = owner.engine.statsCalls;
  AdvanceMs(5000);
  EXPECT_EQ(owner.timeouts, 1);
  EXPECT_EQ(owner.engine.statsCalls, polls) << "no tick after the time-out";
  EXPECT_EQ(owner.Current().Start(), 34) << "a failed client does not retry";
  EXPECT_EQ(owner.Current().Stop(), 0);
  EXPECT_EQ(owner.changes.back().first, S::Pending());
  EXPECT_EQ(owner.changes.back().second, S::FailedMedia(26));
}

TEST_F(MachineTest, DropWhileDegradedReconnectsWithTheLongerLimit) {
  Connect();
  // The reference form of dynamic_cast throws if the state is not Connected. Degradation changes
  // only a substate inside this object, so the status differs while the object stays the same.
  auto& connected = dynamic_cast<Connected&>(owner.Current());
  connected.OnDegradationChanged(ConnectionState::kUplink, 0);
  EXPECT_EQ(owner.Current().GetStatus(), S::DegradedUplink());
  owner.engine.connected = 0;
  AdvanceMs(100);
  EXPECT_EQ(owner.changes.back().first, S::ConnectingAudio());
  EXPECT_EQ(owner.changes.back().second, S::DegradedUplink());
  // Counted from the drop: 29.8 s passes quietly and the step to 29.9 s times out, against 14.9 s
  // for a first connection.
  AdvanceMs(29800);
  EXPECT_EQ(owner.timeouts, 0);
  AdvanceMs(100);
  EXPECT_EQ(owner.timeouts, 1);
  EXPECT_EQ(owner.Current().GetStatus(), S::FailedMedia(26));
}

TEST_F(MachineTest, EngineCallsBeforeTheConnectionAreRefusedWithoutReachingTheEngine) {
  // The first pass checks the pending state, the second the connecting one; no timers are run, so
  // it cannot move on.
  for (bool started : {false, true}) {
    owner.Reset();
    if (started) owner.Current().Start();
    EXPECT_EQ(owner.Current().SendDtmf("1", 200), 18);
    EXPECT_EQ(owner.Current().SetFecDelay(0), 34);
    EXPECT_EQ(owner.Current().SetFecBitrate(0), 34);
    EXPECT_EQ(owner.Current().UpdateNetworkProbing(0), 34);
    // Starts at 9 so that the 0 expected below proves the call wrote its output.
    int32_t protocol = 9;
    EXPECT_EQ(owner.Current().GetProtocol(protocol), 0);
    EXPECT_EQ(protocol, 0);
  }
  EXPECT_EQ(owner.engine.calls, 0);
}

TEST_F(MachineTest, ConnectedMapsEngineResults) {
  Connect();
  // Engine code 14 maps to 6 for all four operations, but 15 is special only to SendDtmf and 21
  // only to SetFecDelay: 21 gives 38 there and the general 34 elsewhere.
  struct Case {
    int32_t engine;
    int32_t dtmf, fecDelay, fecBitrate, probing;
  } cases[] = {
      {0, 0, 0, 0, 0},
      {14, 6, 6, 6, 6},
      {15, 5, 34, 34, 34},
      {21, 34, 38, 34, 34},
      {99, 34, 34, 34, 34},
  };
  State& s = owner.Current();
  for (const auto& c : cases) {
    owner.engine.dtmfResult = owner.engine.fecDelayResult = owner.engine.fecBitrateResult =
        owner.engine.probingResult = c.engine;
    EXPECT_EQ(s.SendDtmf("1", 200), c.dtmf) << c.engine;
    EXPECT_EQ(s.SetFecDelay(2), c.fecDelay) << c.engine;
    EXPECT_EQ(s.SetFecBitrate(8000), c.fecBitrate) << c.engine;
    EXPECT_EQ(s.UpdateNetworkProbing(1), c.probing) << c.engine;
  }
  int32_t protocol = 0;
  EXPECT_EQ(s.GetProtocol(protocol), 0);
  EXPECT_EQ(protocol, 4);
}

TEST_F(MachineTest, TickOfAReplacedStateIsDropped) {
  StartConnecting();
  State* old = &owner.Current();
  owner.Current().Stop();
  owner.Current().Start();
  ASSERT_FALSE(owner.IsCurrent(old) && &owner.Current() != old);
  // The new state may be allocated at the old one's address. The pointers then cannot be told
  // apart, so the stale tick is delivered only when they differ.
  if (&owner.Current() != old) {
    owner.DeliverTick(old, false);
    EXPECT_EQ(owner.dropped, 1);
  }
  // The new state ticks at its own pace: one poll per 100 ms, none left from the old timer.
  owner.driver.RunDueTimers();
  // Taken after the due timers have run, so 1000 ms gives exactly ten polls; a surviving old timer
  // would add more.
  const int polls = owner.engine.statsCalls;
  AdvanceMs(1000);
  EXPECT_EQ(owner.engine.statsCalls - polls, 10);
}

TEST_F(MachineTest, StateWithoutEngineClientStandsInUnknown) {
  owner.Reset();
  owner.handle = nullptr;
  EXPECT_EQ(owner.Current().Start(), 0);
  EXPECT_EQ(owner.Current().GetStatus(), S::FailedUnknown());
  EXPECT_EQ(owner.changes.back().first, S::FailedUnknown());
  EXPECT_EQ(owner.changes.back().second, S::Pending());
  // Unlike a media failure, where Stop returns 0 and leads back to Pending, Unknown refuses it.
  EXPECT_EQ(owner.Current().Stop(), 34) << "stop in Unknown";
}

TEST(ConnectionStateTest, FollowsTheDegradationTable) {
  // The values index both status and table, so their order must match the rows: DU is row 2, where
  // a degraded downlink leads to D.
  enum Kind { N, DD, DU, D };
  auto make = [](Kind k) -> std::unique_ptr<ConnectionState> {
    switch (k) {
      case N: return std::make_unique<Normal>();
      case DD: return std::make_unique<DegradedDownlink>();
      case DU: return std::make_unique<DegradedUplink>();
      default: return std::make_unique<Degraded>();
    }
  };
  const ConfClientState status[] = {S::Connected(), S::DegradedDownlink(), S::DegradedUplink(),
                                    S::DegradedNetwork()};
  // Columns: (down, degraded), (up, degraded), (down, restored), (up, restored); -1 is itself.
  const int table[4][4] = {{DD, DU, -1, -1}, {-1, D, N, -1}, {D, -1, -1, N}, {-1, -1, DU, DD}};
  const uint32_t reports[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (int from = 0; from < 4; ++from) {
    auto state = make(static_cast<Kind>(from));
    EXPECT_EQ(state->GetStatus(), status[from]);
    for (int r = 0; r < 4; ++r) {
      ConnectionState* next = state->Next(reports[r][0], reports[r][1]);
      // Next returns either the object itself or a new one that the caller owns. Holding the
      // former here as well would delete it twice.
      std::unique_ptr<ConnectionState> owned(next == state.get() ? nullptr : next);
      if (table[from][r] < 0) {
        EXPECT_EQ(next, state.get()) << from << " report " << r;
      } else {
        ASSERT_NE(next, state.get()) << from << " report " << r;
        EXPECT_EQ(next->GetStatus(), status[table[from][r]]) << from << " report " << r;
      }
    }
    // Values outside the two directions and the two flags change nothing.
    EXPECT_EQ(state->Next(2, 0), state.get());
    EXPECT_EQ(state->Next(0, 2), state.get());
  }
}

TEST_F(MachineTest, SubstateChangesAreReportedOnlyWhenTheyChange) {
  Connect();
  auto& connected = dynamic_cast<Connected&>(owner.Current());
  const size_t before = owner.changes.size();
  connected.OnDegradationChanged(ConnectionState::kDownlink, 0);
  connected.OnDegradationChanged(ConnectionState::kDownlink, 0);  // repeated
  connected.OnDegradationChanged(ConnectionState::kUplink, 0);
  connected.OnDegradationChanged(ConnectionState::kUplink, 1);
  // Four reports give three changes: downlink, then both directions, then downlink again once the
  // uplink is restored.
  ASSERT_EQ(owner.changes.size(), before + 3);
  EXPECT_EQ(owner.changes[before + 2].first, S::DegradedDownlink());
  EXPECT_EQ(owner.changes[before + 2].second, S::DegradedNetwork());
}

// The server's acknowledgement is traced as received: printed at DEBUG2, described at DEBUG1,
// not at all below; one with a spare byte is refused and logged.
TEST_F(MachineTest, ReceivedAcknowledgementIsTracedAtTheFrontendsLevel) {
  Connect();
  Packet::ConferenceClient::CustomClientLoggingResponse expected;
  expected.serial_no = 1;
  // Packet number 193, then serial number 1 in four bytes, highest byte first.
  const std::string bytes = {static_cast<char>(193), 0, 0, 0, 1};
  struct Case {
    int32_t mask;
    int32_t level;  // 0: no trace
    std::string text;
  };
  const Case cases[] = {
      {Filum::Util::DEBUG2 | Filum::Util::DEBUG1, Filum::Util::DEBUG2, "RX internal packet: " + expected.Print()},
      {Filum::Util::DEBUG1, Filum::Util::DEBUG1, "RX internal packet: " + expected.Describe()},
      {Filum::Util::DEBUG, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    owner.log.SetLevelMask(c.mask);
    // Discards what was logged earlier, so only this delivery's records are counted.
    owner.log.Take();
    EXPECT_TRUE(DeliverServerMessage(owner.Current(), bytes, &owner.log));
    std::vector<std::pair<int32_t, std::string>> traces;
    for (const auto& record : owner.log.Take()) {
      if (record.second.find("internal packet") != std::string::npos) traces.push_back(record);
    }
    if (c.level == 0) {
      EXPECT_TRUE(traces.empty());
    } else {
      ASSERT_EQ(traces.size(), 1u);
      EXPECT_EQ(traces[0].first, c.level);
      EXPECT_EQ(traces[0].second, c.text);
    }
  }
  // Sets all mask bits, so the level cannot hide the refusal.
  owner.log.SetLevelMask(-1);
  // Appending the character '\0' makes six bytes; the string literal "\0" would append nothing.
  EXPECT_FALSE(DeliverServerMessage(owner.Current(), bytes + '\0', &owner.log));
  bool refused = false;
  for (const auto& record : owner.log.Take()) refused = refused || record.second.find("while decoding packet (193)") != std::string::npos;
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace OVConferenceClient::RtpClientState
