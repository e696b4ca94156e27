// A connected client's quality judgement through the library's exports: its statistics
// record, its system details, its alarms, its degraded status and the log entries the fake
// audio server receives and acknowledges.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "LibraryFixture.h"
#include "tools/voicetables/test_talker.h"

namespace {

using ovccl_test::Library;

constexpr int32_t kConnected = 2;
constexpr int32_t kDegradedUplink = 6;
constexpr int32_t kUplinkAlarm = 3;
constexpr int32_t kDownlinkAlarm = 4;

// The severities the host was told of one alarm type, in order.
std::vector<int32_t> SeveritiesOf(Library& lib, OVCCL_ClientHandle h, int32_t type) {
  std::vector<int32_t> out;
  for (const auto& alarm : lib.Alarms(h)) {
    if (alarm.type == type) out.push_back(alarm.severity);
  }
  return out;
}

int32_t LastSeverity(Library& lib, OVCCL_ClientHandle h, int32_t type) {
  const auto seen = SeveritiesOf(lib, h, type);
  return seen.empty() ? -1 : seen.back();
}

// One episode of an alarm: from normal through a single error back to normal (a warning may
// come on either side of the error, as the loss figure's window fills and drains).
void ExpectOneEpisode(const std::vector<int32_t>& seen) {
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen.back(), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 2), 1) << "one error for the episode";
}

std::vector<fakeas::LogEntry> EntriesOf(Library& lib, OVCCL_ClientHandle h, const std::string& category) {
  std::vector<fakeas::LogEntry> out;
  for (const auto& entry : lib.Server().Info(lib.ServerId(h)).logEntries) {
    if (entry.category == category) out.push_back(entry);
  }
  return out;
}

OVCCL_ClientStats Stats(OVCCL_ClientHandle h) {
  OVCCL_ClientStats stats{};
  EXPECT_EQ(OVCCL_GetClientStats(h, &stats), 0);
  return stats;
}

TEST(QualityCalls, StatisticsRecordFollowsTheCallAndTheMute) {
  Library lib;
  OVCCL_ClientStats stats{};
  EXPECT_EQ(OVCCL_GetClientStats(1, &stats), OVCCL_ERROR_NOT_INITIALIZED);
  ASSERT_EQ(lib.Init(), 0);
  OVCCL_ClientHandle h = lib.Client();
  EXPECT_EQ(OVCCL_GetClientStats(h, nullptr), OVCCL_ERROR_NULL_PARAMETER);
  EXPECT_EQ(OVCCL_GetClientStats(h + 7, &stats), OVCCL_ERROR_INVALID_HANDLE);

  // Never connected: the construction levels, codec 4 and nothing else.
  stats = Stats(h);
  EXPECT_EQ(stats.status.status, 0);
  EXPECT_EQ(stats.codec_id, 4u);
  EXPECT_EQ(stats.connected_to_server, 0u);
  EXPECT_STREQ(stats.client_id, "");
  EXPECT_EQ(stats.uplink_packet_count, 0u);
  EXPECT_FLOAT_EQ(stats.transmit_level, -100.0f);
  EXPECT_FLOAT_EQ(stats.avg_gain, 9.0f);
  EXPECT_FLOAT_EQ(stats.snr, 20.0f);
  EXPECT_FLOAT_EQ(stats.ser, 20.0f);
  EXPECT_EQ(stats.mic_clipping, 0);
  EXPECT_FLOAT_EQ(stats.output_level, -100.0f);

  ASSERT_EQ(OVCCL_StartRtpAudioCommunication(h, nullptr), 0);
  ASSERT_TRUE(lib.WaitStatus(h, kConnected));
  // The server's external id arrives with the totals; the host hears of it once.
  ASSERT_TRUE(lib.PumpUntil([&] { return std::string(Stats(h).client_id) == "client-1000"; }));
  // A telemetry reply has been taken in. Not a round trip above zero: over this in-process link
  // it is often under the whole millisecond it is counted in, and without sound devices the
  // uplink carries only about a packet a second.
  ASSERT_TRUE(lib.PumpUntil([&] {
    return lib.Logged("OVCL36 ClientTelemetryReply4 values") && Stats(h).downlink_packet_count > 0;
  }));
  stats = Stats(h);
  EXPECT_EQ(stats.status.status, kConnected);
  EXPECT_EQ(stats.connected_to_server, 1u);
  EXPECT_GT(stats.uplink_packet_count, 0u);
  EXPECT_GT(stats.uplink_payload_bytes, stats.uplink_packet_count);
  EXPECT_GT(stats.downlink_packet_count, 0u);
  EXPECT_EQ(stats.uplink_packet_loss_count, 0u);

  ASSERT_EQ(OVCCL_SetInputMute(h, 1), 0);
  stats = Stats(h);
  EXPECT_FLOAT_EQ(stats.transmit_level, -100.0f);
  EXPECT_EQ(stats.mic_clipping, 0);
  ASSERT_EQ(OVCCL_SetInputMute(h, 0), 0);

  ASSERT_EQ(OVCCL_StopRtpAudioCommunication(h), 0);
  ASSERT_TRUE(lib.WaitStatus(h, 0));
  ASSERT_TRUE(lib.PumpUntil([&] { return lib.ClientIds(h).size() >= 2; }));
  EXPECT_EQ(lib.ClientIds(h), (std::vector<std::string>{"client-1000", ""}));
  stats = Stats(h);
  EXPECT_EQ(stats.status.status, 0);
  EXPECT_STREQ(stats.client_id, "");
  EXPECT_EQ(stats.codec_id, 4u);
}

// The host's system fields and network type reach the server in the first second's client
// details and connection report.
TEST(QualityCalls, SystemInfoFieldsReachTheServerInTheClientDetails) {
  Library lib;
  EXPECT_EQ(OVCCL_SetSystemInfoField(1, "client_type", "OVCP"), OVCCL_ERROR_NOT_INITIALIZED);
  ASSERT_EQ(lib.Init(), 0);
  OVCCL_ClientHandle h = lib.Client();
  struct Case {
    OVCCL_ClientHandle handle;
    const char* key;
    const char* value;
    int32_t result;
  };
  const Case cases[] = {
      {h, nullptr, "x", OVCCL_ERROR_NULL_PARAMETER},
      {h, "x", nullptr, OVCCL_ERROR_NULL_PARAMETER},
      {h + 7, "client_type", "OVCP", OVCCL_ERROR_INVALID_HANDLE},
      {h, "client_type", "web_plugin", OVCCL_ERROR_INVALID_PARAMETER},
      {h, "client_type", "WEB_PLUGIN", OVCCL_ERROR_OK},
      {h, "os_version", "11", OVCCL_ERROR_OK},
      {h, "room", "first", OVCCL_ERROR_OK},
      {h, "room", "B}\"2", OVCCL_ERROR_OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OVCCL_SetSystemInfoField(c.handle, c.key, c.value), c.result)
        << (c.key ? c.key : "(null)") << "=" << (c.value ? c.value : "(null)");
  }
  ASSERT_EQ(OVCCL_SetNetworkType(1), 0);
  ASSERT_EQ(OVCCL_StartRtpAudioCommunication(h, nullptr), 0);
  ASSERT_TRUE(lib.WaitStatus(h, kConnected));
  ASSERT_TRUE(lib.PumpUntil([&] { return !EntriesOf(lib, h, "CLEVT03").empty(); }));
  EXPECT_EQ(EntriesOf(lib, h, "CLEVT03").front().content.rfind("{network type: Wi-Fi, ", 0), 0u);
  const std::string details = EntriesOf(lib, h, "CLEVT02").front().content;
  EXPECT_NE(details.find("\"type\": \"Web Plug-In\""), std::string::npos) << details;
  EXPECT_NE(details.find("\"os_version\": \"11\""), std::string::npos) << "a custom pair: " << details;
  EXPECT_NE(details.find("\"room\": \"B}\\\"2\""), std::string::npos) << "the second value, escaped: " << details;
  EXPECT_EQ(details.find("first"), std::string::npos) << details;
}

// The client's first second sends its details, connection and devices reliably. Each packet
// goes out again in the resend pass of the same second, before any answer can come; the
// server's acknowledgement ends it there, and without one it goes out eleven times in all.
TEST(QualityCalls, LogEntriesAreResentUntilTheServerAcknowledges) {
  for (bool acknowledged : {true, false}) {
    SCOPED_TRACE(acknowledged ? "acknowledged" : "never acknowledged");
    Library lib;
    ASSERT_EQ(lib.Init(), 0);
    OVCCL_ClientHandle h = lib.Client();
    lib.Server().hostile.noLogAcks = !acknowledged;
    ASSERT_EQ(OVCCL_StartRtpAudioCommunication(h, nullptr), 0);
    ASSERT_TRUE(lib.WaitStatus(h, kConnected));
    const int id = lib.ServerId(h);
    const uint32_t copies = acknowledged ? 2 : 11;
    ASSERT_TRUE(lib.PumpUntil(
        [&] {
          const auto serials = lib.Server().Info(id).logSerials;
          return serials.size() >= 3 && serials.at(1) >= copies && serials.at(2) >= copies && serials.at(3) >= copies;
        },
        20000));
    // A further resend pass would show now.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const auto info = lib.Server().Info(id);
    EXPECT_EQ(info.logSerials.size(), 3u) << "nothing else in the first minute";
    for (uint32_t serial = 1; serial <= 3; ++serial) EXPECT_EQ(info.logSerials.at(serial), copies) << serial;
    for (const char* category : {"CLEVT02", "CLEVT03", "CLEVT04"}) {
      const auto entries = EntriesOf(lib, h, category);
      ASSERT_FALSE(entries.empty()) << category;
      EXPECT_EQ(entries.size(), copies) << category;
    }
  }
}

TEST(QualityCalls, UplinkLossRaisesTheUplinkAlarmAndItsEndClearsIt) {
  Library lib;
  lib.subsystem.AddDevice(1, 1, {48000});
  lib.subsystem.AddDevice(2, 2, {48000});
  ASSERT_EQ(lib.Init(), 0);
  OVCCL_ClientHandle h = lib.Client();
  ASSERT_EQ(OVCCL_StartRtpAudioCommunication(h, nullptr), 0);
  ASSERT_TRUE(lib.WaitStatus(h, kConnected));
  // The first tick reports all five alarms, each once.
  ASSERT_TRUE(lib.PumpUntil([&] { return lib.Alarms(h).size() >= 5; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  OVCCL_DoCallbacks();
  for (int32_t type = 0; type < 5; ++type) EXPECT_EQ(SeveritiesOf(lib, h, type).size(), 1u) << type;
  EXPECT_EQ(SeveritiesOf(lib, h, kUplinkAlarm), std::vector<int32_t>{0});

  lib.Server().hostile.uplinkLossEvery = 3;  // a third: above the error threshold of 20 %
  ASSERT_TRUE(lib.PumpUntil([&] { return LastSeverity(lib, h, kUplinkAlarm) == 2; }, 15000));
  EXPECT_TRUE(lib.Logged("Quality alarm status changed. Alarm: "));
  OVCCL_ClientStats stats = Stats(h);
  EXPECT_GT(stats.uplink_packet_loss_count, 0u);
  EXPECT_GT(stats.uplink_packet_loss_event_count, 0u);
  lib.Server().hostile.uplinkLossEvery = 0;
  ASSERT_TRUE(lib.PumpUntil([&] { return LastSeverity(lib, h, kUplinkAlarm) == 0; }, 15000));
  ExpectOneEpisode(SeveritiesOf(lib, h, kUplinkAlarm));
  EXPECT_EQ(SeveritiesOf(lib, h, kDownlinkAlarm), std::vector<int32_t>{0}) << "the downlink was never hit";
  EXPECT_EQ(lib.LastStatus(h), kConnected) << "too short to degrade";
  // The first second's device report names the devices in use.
  const auto devices = EntriesOf(lib, h, "CLEVT04");
  ASSERT_FALSE(devices.empty());
  EXPECT_EQ(devices.front().content.rfind("input device: dev1, type: Physical", 0), 0u) << devices.front().content;
  EXPECT_NE(devices.front().content.find("; output device: dev2, type: Physical"), std::string::npos);
}

// The loss figure and the alarm's thresholds are both fractions: with losses one at a time
// (burstiness 0) the uplink alarm warns from 5.3 % and errs from 20 %. Each rate on a fresh
// connection: a client whose microphone is silent sends only its first ten seconds of probing.
TEST(QualityCalls, UplinkLossIsJudgedAgainstTheThresholdsAsAFraction) {
  const struct {
    uint32_t every;
    int32_t worst;
  } rows[] = {{100, 0}, {10, 1}, {3, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.every);
    Library lib;
    lib.subsystem.AddDevice(1, 1, {48000});
    lib.subsystem.AddDevice(2, 2, {48000});
    ASSERT_EQ(lib.Init(), 0);
    OVCCL_ClientHandle h = lib.Client();
    lib.Server().hostile.uplinkLossEvery = row.every;
    ASSERT_EQ(OVCCL_StartRtpAudioCommunication(h, nullptr), 0);
    ASSERT_TRUE(lib.WaitStatus(h, kConnected));
    // The five-second window fills and the alarm takes two samples to move.
    lib.PumpUntil([&] { return LastSeverity(lib, h, kUplinkAlarm) == 2; }, 8000);
    EXPECT_GT(Stats(h).uplink_packet_loss_count, 0u) << "the loss was counted";
    const auto seen = SeveritiesOf(lib, h, kUplinkAlarm);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(*std::max_element(seen.begin(), seen.end()), row.worst);
  }
}

// Two clients that hear each other: what the server relays is lost on the way, so both
// downlink alarms go to error while their whole uplinks stay normal, and back to normal once
// the loss ends.
TEST(QualityCalls, DownlinkLossRaisesTheDownlinkAlarmsOnly) {
  Library lib;
  lib.subsystem.AddDevice(1, 1, {48000});
  lib.subsystem.AddDevice(2, 2, {48000});
  ASSERT_EQ(lib.Init(), 0);
  const OVCCL_ClientHandle clients[] = {lib.Client(), lib.Client()};
  for (OVCCL_ClientHandle h : clients) {
    ASSERT_EQ(OVCCL_StartRtpAudioCommunication(h, nullptr), 0);
    ASSERT_TRUE(lib.WaitStatus(h, kConnected));
  }
  const auto all = [&](int32_t severity) {
    return [&lib, &clients, severity] {
      for (OVCCL_ClientHandle h : clients) {
        if (LastSeverity(lib, h, kDownlinkAlarm) != severity) return false;
      }
      return true;
    };
  };
  ASSERT_TRUE(lib.PumpUntil(all(0)));
  lib.Server().hostile.downlinkLossEvery = 3;  // a third: above the error threshold of 20 %
  ASSERT_TRUE(lib.PumpUntil(all(2), 15000));
  const OVCCL_ClientStats stats = Stats(clients[1]);
  EXPECT_GT(stats.downlink_packet_loss_count, 0u);
  EXPECT_GT(stats.downlink_packet_loss_event_count, 0u);
  for (OVCCL_ClientHandle h : clients) {
    EXPECT_EQ(SeveritiesOf(lib, h, kDownlinkAlarm).front(), 0) << h;
    EXPECT_EQ(SeveritiesOf(lib, h, kUplinkAlarm), std::vector<int32_t>{0}) << h;
  }
  // The loss ends: both alarms return to normal within the five-second window, one episode each.
  lib.Server().hostile.downlinkLossEvery = 0;
  ASSERT_TRUE(lib.PumpUntil(all(0), 15000));
  for (OVCCL_ClientHandle h : clients) ExpectOneEpisode(SeveritiesOf(lib, h, kDownlinkAlarm));
}

namespace whole_chain {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A third of the uplink lost: the uplink alarm goes to error, the status to DEGRADED_UPLINK
// after twenty seconds of it and back to CONNECTED ten seconds after the alarm clears; the
// host's uplink policy 3 mutes the microphone meanwhile. The minute's alarm report goes out
// in one reliable packet that the server acknowledges. The user talks throughout: a silent
// microphone sends only the first ten seconds' probing burst, after which the server has no
// packets to lose and the alarm goes back to normal while the loss goes on.
TEST(QualityCalls, UplinkLossDegradesTheClientUntilTenSecondsAfterItEnds) {
  Library lib;
  lib.subsystem.AddDevice(1, 1, {48000});
  lib.subsystem.AddDevice(2, 2, {48000});
  // Ten whole phrases, so the loop's seam falls in a pause.
  const double phrase = voicetables::kTalkerSyllableSeconds * (voicetables::kTalkerPhraseSyllables + 1);
  lib.subsystem.Speak(voicetables::TestTalker(48000, 10 * phrase));
  ASSERT_EQ(lib.Init(), 0);
  OVCCL_ClientHandle h = lib.Client();
  OVCCL_DegradedMuteConfig policy{0, 3};
  OVCCL_RtpInternalConfig internal{&policy, nullptr};
  OVCCL_RtpConfig rtp{nullptr, &internal};
  ASSERT_EQ(OVCCL_StartRtpAudioCommunication(h, &rtp), 0);
  ASSERT_TRUE(lib.WaitStatus(h, kConnected));
  const Clock::time_point connected = Clock::now();
  const auto inputMuted = [h] {
    int32_t muted = -1;
    EXPECT_EQ(OVCCL_GetInputMute(h, &muted), 0);
    return muted;
  };
  EXPECT_EQ(inputMuted(), 0);

  lib.Server().hostile.uplinkLossEvery = 3;
  ASSERT_TRUE(lib.PumpUntil([&] { return LastSeverity(lib, h, kUplinkAlarm) == 2; }, 15000));
  const Clock::time_point error = Clock::now();
  ASSERT_TRUE(lib.WaitStatus(h, kDegradedUplink, 40000));
  EXPECT_GE(SecondsSince(error), 18.0) << "twenty seconds of error samples within thirty";
  EXPECT_EQ(LastSeverity(lib, h, kUplinkAlarm), 2) << "degraded while the loss goes on";
  EXPECT_EQ(lib.Statuses(h).back().previous.status, kConnected);
  EXPECT_EQ(inputMuted(), 1) << "the uplink policy mutes while degraded";

  lib.Server().hostile.uplinkLossEvery = 0;
  ASSERT_TRUE(lib.PumpUntil([&] { return LastSeverity(lib, h, kUplinkAlarm) == 0; }, 15000));
  const Clock::time_point normal = Clock::now();
  ASSERT_TRUE(lib.WaitStatus(h, kConnected, 25000));
  EXPECT_GE(SecondsSince(normal), 8.5) << "ten seconds of normal samples";
  EXPECT_EQ(lib.Statuses(h).back().previous.status, kDegradedUplink);
  EXPECT_EQ(inputMuted(), 0) << "and lets go when restored";
  ExpectOneEpisode(SeveritiesOf(lib, h, kUplinkAlarm));

  // Second 60 of the connection: the minute's report in one packet, acknowledged.
  const int id = lib.ServerId(h);
  ASSERT_TRUE(lib.PumpUntil([&] { return !EntriesOf(lib, h, "CLEVT00").empty(); },
                            static_cast<int>((75.0 - SecondsSince(connected)) * 1000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const auto report = EntriesOf(lib, h, "CLEVT00");
  ASSERT_EQ(report.size(), 14u) << "seven entries, sent and resent once in the same second";
  const uint32_t serial = report.front().serial;
  EXPECT_GT(serial, 3u);
  for (const auto& entry : report) EXPECT_EQ(entry.serial, serial);
  EXPECT_EQ(lib.Server().Info(id).logSerials.at(serial), 2u) << "acknowledged: no third copy";
  EXPECT_NE(report[3].content.find("Client alarm: network uplink alarm, current state: normal"), std::string::npos)
      << report[3].content;
  EXPECT_NE(report[6].content.find("Client traffic: total audio packets up: "), std::string::npos)
      << report[6].content;
}

}  // namespace whole_chain

}  // namespace
