/*
 * Checks how quality samples turn into alarm severities, where 0 is normal, 1 warning and 2 error.
 * The first tests feed calculators directly, one sample for each second, and compare the severity
 * after each. The AlarmTicks tests go through QualityEventSender instead: they change a scripted
 * statistics record, call Tick, and the fixture, being the sender's alarm sink, collects what is
 * reported. Severity depends on earlier samples, so the order and number of feeds and ticks are
 * part of each expectation.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "voice/api/QualityEventSender.h"
#include "voice/api/tests/QualityFakes.h"

namespace {

using namespace OVConferenceClient;
using namespace OVConferenceClient::testing;

std::unique_ptr<AlarmCalculator> Make(uint32_t type) {
  switch (type) {
    case 0:
      // The second argument is the number of samples needed to get worse, the third the number
      // needed to improve. With 2 and identical samples discarded, 3.0 repeated ten times stays at
      // 0, while 3.0, 3.0, 2.9999998 holds two counted samples and reaches warning.
      return std::make_unique<ThreeStateDiscardIdenticalFrameCalculator>(0, 2, 5, 4.0f, -2.0f);
    case 1:
      // A value of 5.0 is below 6.0 and so an error, and one sample is enough to raise it. A value
      // of 12.0 already counts as normal, and five better samples in a row are needed to leave the
      // error.
      return std::make_unique<ThreeStateAlaramCalculator>(1, 1, 5, 12.0f, 6.0f);
    case 2:
      return std::make_unique<BinaryAlarmCalculator>(2, 0, 1);
    default:
      // Any type other than 0 to 2 ends up here; the tests use 3 and 4. Two bad samples raise the
      // alarm, and the release time of 0 lets a single good one clear it.
      return std::make_unique<NetworkAlarmCalculator>(type, 2, 0);
  }
}

// Both lists must have the same length, because the loop in the test runs over samples and uses
// the same index for severities.
struct Row {
  const char* what;
  uint32_t type;
  std::vector<std::vector<float>> samples;  // one per second
  std::vector<uint32_t> severities;         // after each sample
};

TEST(AlarmCalculators, OneSecondSamplesMoveTheAlarmWithHysteresis) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Row> rows = {
      {"snr steady at 3.0 is discarded after the first",
       0,
       {{3.0f}, {3.0f}, {3.0f}, {3.0f}, {3.0f}, {3.0f}, {3.0f}, {3.0f}, {3.0f}, {3.0f}},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"a value differing by any amount counts", 0, {{3.0f}, {3.0f}, {2.9999998f}}, {0, 0, 1}},
      {"error then warning moves to the milder", 0, {{-3.0f}, {-1.0f}}, {0, 1}},
      {"echo 5.0 is error at once, five good samples leave it",
       1,
       {{5.0f}, {12.0f}, {12.0f}, {12.0f}, {12.0f}, {12.0f}},
       {2, 2, 2, 2, 2, 0}},
      {"a warning run leaves error for warning",
       1,
       {{5.0f}, {7.0f}, {12.0f}, {7.0f}, {20.0f}, {8.0f}},
       {2, 2, 2, 2, 2, 1}},
      {"a NaN is normal", 1, {{5.0f}, {nan}, {nan}, {nan}, {nan}, {nan}}, {2, 2, 2, 2, 2, 0}},
      {"clipping one second each way", 2, {{1.0f}, {0.0f}, {0.4f}, {0.6f}}, {2, 0, 0, 2}},
      {"loss 0.045 at burstiness 0.38 (bucket 8)", 3, {{0.045f, 0.38f}, {0.045f, 0.38f}}, {0, 1}},
      {"loss 0.045 at burstiness 0.1 (bucket 2) is fine", 3, {{0.045f, 0.1f}, {0.045f, 0.1f}}, {0, 0}},
      {"burstiness 2.0 uses bucket 20", 4, {{0.127f, 2.0f}, {0.127f, 2.0f}}, {0, 2}},
      {"release 0 improves on the first sample", 4, {{0.3f, 0.0f}, {0.3f, 0.0f}, {0.0f, 0.0f}}, {0, 2, 0}},
      {"a wrong number of values is normal", 3, {{0.9f}, {0.9f}}, {0, 0}},
  };
  for (const Row& row : rows) {
    // Each row gets a new calculator, since run counts and the current severity would otherwise
    // carry over from the row before.
    auto calculator = Make(row.type);
    for (size_t i = 0; i < row.samples.size(); ++i) {
      EXPECT_EQ(calculator->Feed(row.samples[i].data(), row.samples[i].size()), row.severities[i])
          << row.what << ", sample " << i;
    }
  }
}

TEST(AlarmCalculators, CountersAndDump) {
  auto echo = Make(1);
  // The first 5.0 raises error at once, and the fifth 7.0 releases it to warning. Seconds one to
  // six therefore count as error and the seventh as warning, which gives the durations 6 and 1
  // below.
  for (float v : {5.0f, 5.0f, 7.0f, 7.0f, 7.0f, 7.0f, 7.0f}) echo->Feed(v);
  EXPECT_EQ(echo->Current(), 1u);
  EXPECT_TRUE(echo->HasChanges());
  std::vector<SeverityRecord> changes;
  // Collecting with true also clears the counters: HasChanges is false afterwards and the dump
  // shows zero durations and counts, while current_state stays at 1.
  echo->CollectChanges(changes, true);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].severity, 1);
  EXPECT_EQ(changes[0].duration, 1);
  EXPECT_EQ(changes[1].severity, 2);
  EXPECT_EQ(changes[1].duration, 6);
  EXPECT_FALSE(echo->HasChanges());

  std::ostringstream dump;
  echo->Dump(dump, ">", "  ");
  EXPECT_EQ(
      dump.str(),
      ">echo level alarm:\n>  current_state: 1\n>  next_state: 1\n>  aquire_time: 1\n>  release_time: 5\n"
      ">  next_state_count: 1\n>    normal level duration: 0 count: 0\n"
      ">    warning level duration: 0 count: 0\n>    error level duration: 0 count: 0\n");
}

// The alarm side of the event calculator, driven through the sender on scripted records.
class AlarmTicks : public ::testing::Test, public AlarmSink {
 protected:
  void OnAlarm(uint32_t type, uint32_t severity) override { reports.push_back({type, severity}); }
  void SetUp() override {
    // Both values lie above the normal limits of their calculators, 4 and 12, and media is
    // connected, so a test starts with all alarms normal.
    stats.record.snr = 20.0f;
    stats.record.ser = 20.0f;
    stats.record.media_connected = 1;
    sender.SetEnabled(true);
    sender.ResetCalculators();
  }
  std::vector<std::pair<uint32_t, uint32_t>> Tick() {
    // Clearing first makes the returned list hold the reports of this tick alone; they arrive
    // through OnAlarm while sender.Tick() runs.
    reports.clear();
    sender.Tick();
    return reports;
  }

  CapturingLog log, events;
  ScriptedStatistics stats;
  RecordingLogSender logSender;
  FakeEngine engine;
  std::vector<std::pair<uint32_t, uint32_t>> reports;
  // Declared last because it takes the addresses of the members above; it is built after them and
  // destroyed before them.
  QualityEventSender sender{&log, &events, &stats, this, &logSender, nullptr, nullptr, &engine};
};

using Reports = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(AlarmTicks, FirstTickReportsAllThenOnlyChanges) {
  EXPECT_EQ(Tick(), (Reports{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}));
  stats.record.snr = 21.0f;
  EXPECT_EQ(Tick(), Reports{});

  // Media lost: both network alarms reach error on the second tick, each reported once.
  stats.record.media_connected = 0;
  EXPECT_EQ(Tick(), Reports{});
  EXPECT_EQ(Tick(), (Reports{{3, 2}, {4, 2}}));
  EXPECT_EQ(Tick(), Reports{});

  // A muted input while noise is at error reports noise normal at once.
  for (float snr : {-5.0f, -6.0f}) {
    // The two values must differ, because the noise calculator discards a repeat and needs two
    // counted samples to reach error.
    stats.record.snr = snr;
    Tick();
  }
  EXPECT_EQ(sender.Alarms().Calculator(0).Current(), 2u);
  stats.record.input_muted = 1;
  EXPECT_EQ(Tick(), (Reports{{0, 0}}));
  stats.record.snr = -7.0f;
  // One error value could not raise the noise alarm again by itself, as type 0 needs two, so this
  // shows that no further report follows the one sent on muting.
  EXPECT_EQ(Tick(), Reports{});
}

TEST_F(AlarmTicks, AMinuteWithAnAlarmWritesSevenEntriesInOnePacket) {
  stats.record.out_packets_total = 3000;
  stats.record.in_packets_total = 2900;
  stats.record.avg_gain = 6.0f;
  stats.record.transmit_level = -30.0f;
  stats.record.mic_clipping = 1;  // clipping error on the first second
  // This is second 1 of 60, the only one with clipping. The 59 ticks below complete the minute
  // that makes the sender write its entries.
  Tick();
  stats.record.mic_clipping = 0;
  for (int second = 2; second <= 60; ++second) Tick();

  std::vector<RecordingLogSender::Sent> minute;
  for (const auto& s : logSender.sent) {
    if (s.category == "CLEVT00") minute.push_back(s);
  }
  ASSERT_EQ(minute.size(), 7u);
  // Equal call numbers show that the seven entries went out in one send and not one by one.
  for (const auto& s : minute) EXPECT_EQ(s.call, minute.front().call);
  EXPECT_EQ(
      minute[2].content,
      "Client alarm: mic clipping alarm, current state: normal level, number of seconds: 1, last minute "
      "history: warning level for 0 seconds, 0 change(s), error level for 1 seconds, 1 change(s)");
  // With position 0, rfind tests only for a prefix. The average is 20 because snr stays at 20 for
  // the whole minute.
  EXPECT_EQ(minute[0].content.rfind(
                "Client alarm: noise level alarm, current state: normal level, average: 20,", 0),
            0u)
      << minute[0].content;
  EXPECT_EQ(minute[5].content, "Client AGC: 6dB, voice level: -30dB");
  EXPECT_EQ(minute[6].content,
            "Client traffic: total audio packets up: 3000, total audio packets down: 2900");

  std::vector<LoggedRecord> lines = events.Take();
  std::vector<LoggedRecord> spl;
  for (const auto& r : lines) {
    // Drops SPL06 to SPL09, so that the alarm lines remain. Only the clipping alarm left its
    // normal level during the minute, hence the single line expected below.
    if (r.id.rfind("SPL0", 0) == 0 && r.id != "SPL06" && r.id != "SPL07" && r.id != "SPL08" &&
        r.id != "SPL09")
      spl.push_back(r);
  }
  ASSERT_EQ(spl.size(), 1u);
  EXPECT_EQ(spl[0].id, "SPL03");
  EXPECT_EQ(
      spl[0].text,
      "AlarmType:{mic clipping alarm} triggered for AlarmDuration:{1} with AlarmChanges:{1} in the last "
      "minute, current AlarmSeverity:{normal level}");
}

}  // namespace
