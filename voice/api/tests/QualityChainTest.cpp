// The quality objects wired as a connected client wires them, on an injected clock with
// scripted engine statistics, a fake audio server that acknowledges every log packet, and
// the host listener.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "voice/api/ClientStatisticsCache.h"
#include "voice/api/CustomClientLogSender.h"
#include "voice/api/NetworkDegradationMonitor.h"
#include "voice/api/QualityEventSender.h"
#include "voice/api/tests/QualityFakes.h"

namespace {

using namespace OVConferenceClient;
using namespace OVConferenceClient::testing;
using Packet::ConferenceClient::CustomClientLogging;
using Packet::ConferenceClient::CustomClientLoggingResponse;

// Decodes what the client sends and answers each reliable packet.
class FakeServer : public Network::PacketSender {
 public:
  bool SendPacket(Packet::Packet& packet) override {
    const Packet::Bytes wire = packet.Encode();
    CustomClientLogging received(wire.data(), wire.size());
    packets.push_back({received.serial_no, received.log_entries});
    if (received.serial_no != 0) {
      CustomClientLoggingResponse response;
      response.serial_no = received.serial_no;
      responses.push_back(response.Encode());
    }
    return true;
  }
  struct Received {
    uint32_t serial;
    std::vector<Packet::ConferenceClient::LogEntry> entries;
  };
  std::vector<Received> packets;
  std::vector<Packet::Bytes> responses;
};

class Chain : public ::testing::Test, public AlarmSink, public DegradedNetworkObserver {
 protected:
  // The connected state's forwarder: the cache first, then the network directions.
  void OnAlarm(uint32_t type, uint32_t severity) override {
    cache.OnAlarmChanged(type, severity);
    if (type == 3) monitor.OnNetworkAlarm(1, severity);
    if (type == 4) monitor.OnNetworkAlarm(0, severity);
  }
  void OnDegradationChanged(uint32_t direction, uint32_t restored) override {
    degraded[direction] = restored == 0;
    const char* status = degraded[0] && degraded[1] ? "DEGRADED_NETWORK"
                         : degraded[1]              ? "DEGRADED_UPLINK"
                         : degraded[0]              ? "DEGRADED_DOWNLINK"
                                                    : "CONNECTED";
    statusChanges.push_back({second, status});
  }
  void Second() {
    ++second;
    now += 1000LL * 10000;
    cache.Refresh(&audioClient);
    sender.Tick();
    monitor.Evaluate();
    for (const auto& bytes : server.responses) {
      CustomClientLoggingResponse response(bytes.data(), bytes.size());
      logSender.OnResponse(response.serial_no);
    }
    server.responses.clear();
  }

  int client = 0, audioClient = 0, second = 0;
  int64_t now = 0;
  bool degraded[2] = {false, false};
  std::vector<std::pair<int, std::string>> statusChanges;
  CapturingLog log, serviceProvider, events;
  FakeEngine engine;
  FakeAudioManager audio;
  RecordingListener host;
  FakeServer server;
  CustomClientLogSender logSender{&server};
  ClientStatisticsCache cache{&log, &serviceProvider, &engine, {&client, &host}, {&client, &host}};
  NetworkDegradationMonitor monitor{
      &audioClient, &engine, &audio, 0, 0, this, DegradationParameters{}, [this] { return now; }};
  QualityEventSender sender{&log, &events, &cache, this, &logSender, nullptr, nullptr, &engine};
};

TEST_F(Chain, UplinkLossDegradesTheUplinkAndTheMinuteIsReportedOnce) {
  engine.stats.connected_to_server = 1;
  engine.stats.audio_stats = {-30.0f, 6.0f, 25.0f, 30.0f, 0, -20.0f};
  sender.ResetCalculators();
  sender.SetEnabled(true);
  sender.RefreshDevices();

  for (int s = 1; s <= 10; ++s) Second();
  // A quarter of the uplink lost (the engine reports a fraction) at burstiness 0.1.
  engine.stats.out_packet_loss_percent_responsive = 0.25f;
  engine.stats.out_packet_loss_burstiness_responsive = 0.1f;
  for (int s = 11; s <= 50; ++s) Second();
  engine.stats.out_packet_loss_percent_responsive = 0.0f;
  for (int s = 51; s <= 70; ++s) Second();

  // The host saw every alarm at the first second, then the uplink's error and its end.
  std::vector<std::pair<uint32_t, uint32_t>> uplink;
  for (const auto& a : host.alarms) {
    if (a.first == 3) uplink.push_back(a);
  }
  EXPECT_EQ(host.alarms.size(), 7u);
  EXPECT_EQ(uplink, (std::vector<std::pair<uint32_t, uint32_t>>{{3, 0}, {3, 2}, {3, 0}}));
  EXPECT_EQ(statusChanges,
            (std::vector<std::pair<int, std::string>>{{32, "DEGRADED_UPLINK"}, {61, "CONNECTED"}}));

  // The minute's seven alarm entries went out in one reliable packet, acknowledged at once.
  std::vector<FakeServer::Received> minute;
  for (const auto& p : server.packets) {
    if (!p.entries.empty() && p.entries[0].category == "CLEVT00") minute.push_back(p);
  }
  // The second's resend pass follows its events, before the answer can arrive.
  ASSERT_EQ(minute.size(), 2u);
  EXPECT_EQ(minute[0].serial, minute[1].serial);
  EXPECT_NE(minute[0].serial, 0u);
  ASSERT_EQ(minute[0].entries.size(), 7u);
  EXPECT_EQ(minute[0].entries[3].content.rfind(
                "Client alarm: network uplink alarm, current state: normal level", 0),
            0u)
      << minute[0].entries[3].content;
  // In error from second 12 (acquire 2) through second 50.
  EXPECT_NE(minute[0].entries[3].content.find("error level for 39 seconds, 1 change(s)"), std::string::npos)
      << minute[0].entries[3].content;
  EXPECT_EQ(logSender.OutstandingCount(), 0u);
  // Acknowledged packets go out no more: each once and once in its own second's pass.
  std::map<uint32_t, int> sends;
  for (const auto& p : server.packets) ++sends[p.serial];
  for (const auto& [serial, count] : sends) EXPECT_EQ(count, 2) << serial;
}

}  // namespace
