/*
 * Drives a NetworkDegradationMonitor with severities per direction on a clock the test moves by
 * hand. Each simulated second advances the clock and then evaluates, so a threshold in seconds
 * equals a number of evaluations. The fixture is itself the monitor's observer and collects the
 * state changes, while the fake engine and audio manager record what the monitor does about them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "voice/api/NetworkDegradationMonitor.h"
#include "voice/api/tests/QualityFakes.h"

namespace {

using namespace OVConferenceClient;
using namespace OVConferenceClient::testing;

constexpr int64_t kMs = 10000;  // 100 ns units

class DegradationTest : public ::testing::Test, public DegradedNetworkObserver {
 protected:
  // Keeps each notification as {direction, restored}: {0, 0} says direction 0 became degraded, {0,
  // 1} that it recovered.
  void OnDegradationChanged(uint32_t direction, uint32_t restored) override {
    changes.push_back({direction, restored});
  }
  // The clock lambda reads the fixture's now through this, so the monitor must not outlive the
  // fixture; the tests hold it in a local.
  std::unique_ptr<NetworkDegradationMonitor> Make(uint32_t downAction = 0, uint32_t upAction = 0) {
    return std::make_unique<NetworkDegradationMonitor>(&engineClient, &engine, &audio, downAction, upAction,
                                                       this, DegradationParameters{}, [this] { return now; });
  }
  // Evaluates once a second for the given seconds.
  void Run(NetworkDegradationMonitor& m, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      // The clock moves first, so the twentieth evaluation after an alarm sees it held for 20 s,
      // and the nineteenth only 19 s.
      now += 1000 * kMs;
      m.Evaluate();
    }
  }

  int engineClient = 0;
  FakeEngine engine;
  FakeAudioManager audio;
  int64_t now = 1700000000LL * 1000 * kMs;
  std::vector<std::pair<uint32_t, uint32_t>> changes;
};

using Changes = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(DegradationTest, ErrorHeldTwentySecondsDegradesAndTenNormalSecondsRestore) {
  auto m = Make();
  Run(*m, 100);  // no samples: stays normal
  EXPECT_EQ(changes, Changes{});

  m->OnNetworkAlarm(0, 2);
  Run(*m, 19);
  EXPECT_EQ(changes, Changes{});
  Run(*m, 1);
  EXPECT_EQ(changes, (Changes{{0, 0}}));
  Run(*m, 5);  // the same state again notifies nothing
  EXPECT_EQ(changes.size(), 1u);

  m->OnNetworkAlarm(0, 0);
  Run(*m, 9);
  EXPECT_EQ(changes.size(), 1u);
  Run(*m, 1);
  EXPECT_EQ(changes, (Changes{{0, 0}, {0, 1}}));
  // Direction 1 got no alarm and still reports 1, the normal state.
  EXPECT_EQ(m->State(1), 1u);

  // Action 0: nothing muted, no engine call; destruction still clears bits 16 and 8.
  EXPECT_TRUE(engine.reservedCalls.empty());
  EXPECT_TRUE(audio.calls.empty());
  m.reset();
  EXPECT_EQ(audio.calls, (std::vector<std::string>{"in -16", "out -16", "in -8", "out -8"}));
}

TEST_F(DegradationTest, OnlyEnoughErrorWithinTheWindowDegrades) {
  struct Burst {
    int errorSeconds;
    int normalSeconds;
  };
  // The first row collects 15 s of error and stays below the 20 s needed. The second reaches 11 +
  // 9 = 20 s in the ninth second of its second burst, 25 s after the start.
  const struct {
    const char* what;
    std::vector<Burst> bursts;
    bool degraded;
  } rows[] = {
      {"15 s of error in 30 s", {{15, 15}}, false},
      {"two 11 s bursts within 30 s", {{11, 5}, {11, 0}}, true},
      {"warnings record nothing: error counts until a normal sample", {{25, 0}}, true},
  };
  for (const auto& row : rows) {
    changes.clear();
    auto m = Make();
    bool degraded = false;
    for (const Burst& b : row.bursts) {
      m->OnNetworkAlarm(1, 2);
      for (int s = 0; s < b.errorSeconds; ++s) {
        // If the warning ended the error, the 25 s burst would stop counting after 3 s and the
        // last row would not degrade.
        if (s == 3) m->OnNetworkAlarm(1, 1);  // a warning in between changes nothing
        Run(*m, 1);
        degraded = degraded || !changes.empty();
      }
      // Skipping here keeps a normal sample from being fed after a burst that has no normal
      // seconds.
      if (b.normalSeconds == 0) continue;
      m->OnNetworkAlarm(1, 0);
      for (int s = 0; s < b.normalSeconds; ++s) {
        Run(*m, 1);
        degraded = degraded || !changes.empty();
      }
    }
    EXPECT_EQ(degraded, row.degraded) << row.what;
    if (row.degraded) EXPECT_EQ(changes.front(), (std::pair<uint32_t, uint32_t>{1, 0})) << row.what;
  }
}

// Direction 0 takes the first action and holds reason 16; direction 1 takes the second and holds
// reason 8 on the input.
TEST_F(DegradationTest, MuteActionsSetAndClearTheirReasonsAndCallTheEngine) {
  auto m = Make(1, 3);
  m->OnNetworkAlarm(0, 2);
  m->OnNetworkAlarm(1, 2);
  Run(*m, 20);
  EXPECT_EQ(audio.outputReasons, 16u);
  EXPECT_EQ(audio.inputReasons, 16u | 8u);
  EXPECT_EQ(engine.reservedCalls, (std::vector<std::pair<uint32_t, uint32_t>>{{200, 1000}, {200, 1000}}));

  m->OnNetworkAlarm(1, 0);
  Run(*m, 10);
  // Only bit 8 goes: 24 & ~8 = 16, so the input stays muted on behalf of direction 0, which is
  // still degraded.
  EXPECT_EQ(audio.inputReasons, 16u);
  EXPECT_EQ(engine.reservedCalls.back(), (std::pair<uint32_t, uint32_t>{0, 0}));
  m.reset();
  EXPECT_EQ(audio.inputReasons, 0u);
  EXPECT_EQ(audio.outputReasons, 0u);
}

TEST_F(DegradationTest, ALongCallKeepsItsSampleListsBounded) {
  auto m = Make();
  for (int i = 0; i < 5000; ++i) {
    // Alternating severities add a new sample every second, so without pruning the list would grow
    // towards 5000.
    m->OnNetworkAlarm(0, i % 2 == 0 ? 2 : 0);
    Run(*m, 1);
  }
  EXPECT_LE(m->SampleCount(0), 40u);
}

}  // namespace
