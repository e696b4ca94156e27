/*
 * Runs the call manager's periodic statistics by hand and checks what would be sent to the video
 * stream. Machine moves the CPU counters and the fake clock together, then a test calls
 * updateSystemStats, and RecordingManager keeps the values that come out. The counters must move
 * before each update, because a load is worked out from the change since the previous reading. The
 * remaining tests check how the processor table and the bandwidth setting cap the bitrates, and
 * how the audio metrics record is laid out as a list.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>

#include "marrow/clientcore/callmanager/SipManager.h"
#include "sipstack/pjmedia/tests/test_support.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeSystemSources.h"

namespace kst_loft {
namespace {

using kst::platform::FakeClock;
using kst::platform::FakeSystemSources;

using PjLog = media_test::LogRecorder;

// The platform call manager with the call's video stream stood in for: statistics and
// encoder steps are recorded, and the Wi-Fi answers can be scripted.
class RecordingManager : public tamberSipManager {
 public:
  // Only the once-a-second test passes a SIP thread, since it counts the messages posted there.
  RecordingManager(talk_base::Thread* sip, SipManagerSettings settings = {})
      : tamberSipManager(sip, nullptr, nullptr, std::move(settings)) {}
  // The value is recorded before the answer is given, so a refused statistic still shows up in
  // stats.
  bool setRtcpStat(std::uint8_t id, std::uint32_t value) override {
    stats[id].push_back(value);
    return streamAccepts;
  }
  bool setVideoEncoderFlag(std::int32_t step) override {
    steps.push_back(step);
    return true;
  }
  // Each call uses up one scripted answer; with none left, the platform's own answer is used.
  void wifiSignalQuality(std::int32_t& strength, bool& error) override {
    if (wifi.empty()) return tamberSipManager::wifiSignalQuality(strength, error);
    std::tie(strength, error) = wifi.front();
    wifi.pop_front();
  }
  std::map<std::uint8_t, std::vector<std::uint32_t>> stats;
  std::vector<std::int32_t> steps;
  std::deque<std::pair<std::int32_t, bool>> wifi;
  bool streamAccepts = true;
};

// A four-processor machine whose CPU counters the test drives.
struct Machine : FakeSystemSources {
  Machine() {
    online = affinity = 4;
    currentMhz = {2400.0};
  }
  // One second in which `busy` per mille of the processors worked.
  void second(FakeClock& clock, std::uint64_t busy) {
    // The total grows by 1000 a second, so busy reads directly as per mille: 500 gives a load of
    // 50 %.
    cpuTimes->busy += busy;
    cpuTimes->total += 1000;
    clock.advanceMs(1000);
  }
};

TEST(SystemStats, WifiStrengthReachesTheReportAndLogsOnlyChanges) {
  PjLog log;
  RecordingManager manager(nullptr);
  manager.wifi = {{50, false}, {50, false}, {0, true}, {60, false}};
  for (int i = 0; i < 4; ++i) manager.updateWifiStatistic();
  // The failed third query sends nothing, while the unchanged second 50 is sent again although it
  // is not logged again.
  EXPECT_EQ(manager.stats[SipManager::kStatWifiStrength], (std::vector<std::uint32_t>{50, 50, 60}));
  EXPECT_EQ(log.count("Current wifi strength is: 50"), 1u);
  EXPECT_EQ(log.count("Current wifi strength is: 60"), 1u);
  // A failed Wi-Fi query does not count as a failed update; this line is logged when the stream
  // refuses the value, as below.
  EXPECT_EQ(log.count("ERROR IN UPDATING WIFI STRENGTH TO RTCP"), 0u);

  manager.streamAccepts = false;
  manager.wifi = {{60, false}};
  manager.updateWifiStatistic();
  EXPECT_EQ(log.count("ERROR IN UPDATING WIFI STRENGTH TO RTCP"), 1u);
  // The base call manager has no platform to ask: it reports an error.
  std::int32_t strength = 7;
  bool error = false;
  manager.SipManager::wifiSignalQuality(strength, error);
  EXPECT_TRUE(error);
}

TEST(SystemStats, LoadsEverySecondFrequencyEveryMinuteFanEveryTenSeconds) {
  FakeClock clock;
  Machine machine;
  talk_base::Thread sip;
  RecordingManager manager(&sip);
  manager.meetingFeatures = {"log_fan_speed"};
  for (int i = 0; i < 60; ++i) {
    machine.second(clock, 500);
    *machine.processTicks += 100;  // a whole processor of four
    manager.updateSystemStats();
  }
  const auto& system = manager.stats[SipManager::kStatSystemCpuLoad];
  ASSERT_EQ(system.size(), 60u);
  EXPECT_EQ(system[0], 0u);  // the monitor's load before its first check
  EXPECT_EQ(system[1], 50u);
  // 100 ticks in a second keep one processor busy, and one of four is 25 %.
  EXPECT_EQ(manager.stats[SipManager::kStatProcessCpuLoad].back(), 25u);
  EXPECT_EQ(manager.stats[SipManager::kStatCpuFrequency], (std::vector<std::uint32_t>{2400}));
  const float zero = 0.0f;
  std::uint32_t zeroBits = 0;
  // The fan speed travels as the bit pattern of a float in the 32-bit value, so the expectation is
  // built from the bits. Sixty runs at one report in ten give six entries.
  std::memcpy(&zeroBits, &zero, 4);
  EXPECT_EQ(manager.stats[SipManager::kStatFanSpeed], std::vector<std::uint32_t>(6, zeroBits));
  EXPECT_TRUE(manager.steps.empty());  // without "enable_new_cpu_monitor"

  // Each run posts the next one a second later (delayed messages follow the platform clock).
  clock.advanceMs(1000);
  talk_base::Message msg;
  int pending = 0;
  // Messages are only counted, not dispatched, so no run can post a further one. Get waits at most
  // 100 ms, which ends the loop if fewer than 60 arrive.
  while (pending < 60 && sip.Get(&msg, 100, false)) {
    if (msg.message_id == MSG_UPDATE_SYSTEM_STATS) ++pending;
  }
  EXPECT_EQ(pending, 60);
}

TEST(SystemStats, NewCpuMonitorStepsTheVideoEncoder) {
  FakeClock clock;
  Machine machine;
  RecordingManager manager(nullptr);
  manager.meetingFeatures = {"enable_new_cpu_monitor"};
  // Seven runs rather than five, because the first update still reports the load from before any
  // check.
  for (int i = 0; i < 7; ++i) {
    machine.second(clock, 900);
    manager.updateSystemStats();
  }
  EXPECT_EQ(manager.steps, (std::vector<std::int32_t>{1}));  // 90 % held five seconds
  EXPECT_EQ(manager.cpuMonitor.dropCount(), 1);
  for (int i = 0; i < 7; ++i) {
    machine.second(clock, 100);
    manager.updateSystemStats();
  }
  // Sustained low load sends step 2 after the earlier step 1, and again just once in seven
  // seconds.
  EXPECT_EQ(manager.steps, (std::vector<std::int32_t>{1, 2}));
}

TEST(SystemStats, CpuParametersAndBitrateCaps) {
  struct Case {
    std::int32_t maxKbps;
    const char* features;
    std::int32_t encHeight, encodeBitrate, decodeBitrate;
  };
  // A maximum of 0 means no setting and gives 1200000. Otherwise the kbps value times 1000 is cut
  // to a ceiling set by the picture size: 5000 becomes 4032000 at 720 lines but 900000 at 360.
  // Decoding stays at 720 lines in every row, so "small" lowers only the encode side.
  const Case cases[] = {
      {0, "", 720, 1200000, 1200000},
      {500, "", 720, 500000, 500000},
      {5000, "", 720, 4032000, 4032000},
      {5000, "small", 360, 900000, 4032000},
      {0, "small", 360, 900000, 1200000},
      {800, "small", 360, 800000, 800000},
  };
  for (const Case& c : cases) {
    Machine machine;
    machine.setVendor("VendorVendor");
    machine.firmware = {"Acme", "Box", std::nullopt, std::nullopt};
    // "small" is no meeting feature; it only selects the encoder height written into this
    // processor row.
    const std::string xml = std::string("<c><cpus><cpu machine=\"Acme~\" vendor=\"VendorVendor\" family=\"0\" model=\"0\" "
                                        "stepping=\"0\" vcores=\"1\" frequency=\"1\" encwidth=\"640\" encheight=\"") +
                            (std::string(c.features) == "small" ? "360" : "720") +
                            "\" encfps=\"30\" decwidth=\"1280\" decheight=\"720\" decfps=\"30\"/></cpus></c>";
    RecordingManager manager(nullptr, SipManagerSettings{c.maxKbps, xml});
    manager.createConfigHandler();
    manager.meetingFeatures = {"win_gpu_logging", "win_baseboard_manufacturer_model"};
    // Must follow createConfigHandler, since the ceilings depend on the picture sizes of the row
    // chosen from the XML.
    manager.applyCodecBitrates();
    EXPECT_EQ(manager.cpuParams().machineModel, "Acme~");
    EXPECT_EQ(manager.cpuParams().encHeight, c.encHeight);
    EXPECT_EQ(manager.encodeBitrate(), c.encodeBitrate) << c.maxKbps << " " << c.features;
    EXPECT_EQ(manager.decodeBitrate(), c.decodeBitrate) << c.maxKbps << " " << c.features;
    std::string description;
    manager.platformCpuMonitor().describeSystem(description);
    // Values that cannot be read keep their label and say so, instead of being dropped from the
    // text.
    EXPECT_NE(description.find("BaseBoardMachineModel:Not available, Processor:Undefined, GPU#nDisplays:Not available"),
              std::string::npos)
        << description;
  }
}

}  // namespace
}  // namespace kst_loft

namespace kst_loft {
namespace {

// Message 65: the record's fields as one list, 84 before 80, narrow fields widened unsigned.
TEST(SystemStats, AudioDspMetricsTravelAsOneListInTheirOrder) {
  webrtc::AudioDspMetrics metrics;
  auto* bytes = reinterpret_cast<std::uint8_t*>(&metrics);
  // Each byte below offset 128 gets its own value, so a field read from the wrong place shows. The
  // set top bit also exposes sign extension: the byte at 108 must arrive as 0xEC, not 0xFFFFFFEC.
  for (std::size_t i = 0; i < sizeof metrics; ++i) bytes[i] = static_cast<std::uint8_t>(0x80 | i);
  const auto list = SipManager::audioDspStatistics(metrics);
  ASSERT_EQ(list.size(), 31u);
  auto word = [&](int at) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes + at, 4);
    return v;
  };
  // The rows sample places where order or width could slip. Entries 15 and 16 take the words at 84
  // and 80, and 0xE9E8 is the two bytes at 104 and 105, low byte first.
  struct Row {
    std::size_t index;
    std::uint8_t id;
    std::uint32_t value;
  } rows[] = {
      {0, 0x94, word(4)},     {8, 0x26, word(44)},  {15, 0xBA, word(84)},  {16, 0xBB, word(80)},
      {21, 0xC0, 0xE9E8},     {23, 0xC2, 0xEC},     {25, 0xC4, 0xF1F0},    {30, 0xCC, word(136)},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(list[r.index].first, r.id) << r.index;
    EXPECT_EQ(list[r.index].second, r.value) << r.index;
  }
}

}  // namespace
}  // namespace kst_loft
