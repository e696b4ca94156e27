/*
 * Checks the cache that gathers a client's figures and hands them out as the host's statistics,
 * the quality record, connection details and system information. Values come in through setters
 * and through Refresh, which reads the fake engine, and the tests compare what the getters then
 * return. Alarm and client id changes also go out to a recording listener, and alarm changes to
 * two logs. Taking records from a log empties it, so each check sees only what was written since
 * the last one. The device tests at the end run a provider directly on the fake engine, without
 * the cache.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "voice/api/ClientStatisticsCache.h"
#include "voice/api/DeviceDetails.h"
#include "voice/api/tests/QualityFakes.h"

namespace {

using namespace OVConferenceClient;
using namespace OVConferenceClient::testing;

class Counter : public PacketCollector {
 public:
  Counter(uint64_t packets, uint64_t bytes) : packets(packets), bytes(bytes) {}
  bool GetCounts(uint64_t& p, uint64_t& b) override {
    p = packets;
    b = bytes;
    return true;
  }
  uint64_t packets, bytes;
};

class CacheTest : public ::testing::Test {
 protected:
  // What the client does before handing the record to the host.
  OVCCL_ClientStats Read(bool refresh) {
    cache.SetMuteState(audio);
    // The four numbers all differ, so mixing up the directions, or packets with bytes, would show
    // in the results.
    Counter down(11, 1100), up(22, 2200);
    cache.CollectPacketCounts(down, up);
    cache.SetCodecId(4);
    // Without this step the engine's figures stay at the levels the cache was constructed with,
    // which is what a client that never connected reports.
    if (refresh) cache.Refresh(&audioClient);
    // Left uninitialised on purpose of the checks that follow: GetClientStats has to write the
    // whole record, or leftover stack bytes would spoil the byte comparison.
    OVCCL_ClientStats out;
    cache.GetClientStats(out);
    return out;
  }

  int client = 0, audioClient = 0;
  CapturingLog log, serviceProvider;
  FakeEngine engine;
  FakeAudioManager audio;
  RecordingListener listener;
  // Comes after the logs, engine and listener because it keeps working with their addresses.
  ClientStatisticsCache cache{&log, &serviceProvider, &engine, {&client, &listener}, {&client, &listener}};
};

TEST_F(CacheTest, NeverConnectedClientGivesConstructionLevels) {
  cache.SetStatus({3, 1, 0, 0, 0});
  const OVCCL_ClientStats s = Read(false);
  EXPECT_EQ(s.status.status, 3);
  EXPECT_EQ(s.codec_id, 4u);
  EXPECT_EQ(s.downlink_packet_count, 11u);
  EXPECT_EQ(s.uplink_payload_bytes, 2200u);
  EXPECT_EQ(s.transmit_level, -100.0f);
  EXPECT_EQ(s.avg_gain, 9.0f);
  EXPECT_EQ(s.snr, 20.0f);
  EXPECT_EQ(s.ser, 20.0f);
  EXPECT_EQ(s.mic_clipping, 0);
  EXPECT_EQ(s.output_level, -100.0f);
  // Everything else is zero.
  OVCCL_ClientStats expected{};
  expected.status = s.status;
  expected.codec_id = 4;
  expected.downlink_packet_count = 11;
  expected.downlink_payload_bytes = 1100;
  expected.uplink_packet_count = 22;
  expected.uplink_payload_bytes = 2200;
  expected.transmit_level = expected.output_level = -100.0f;
  expected.avg_gain = 9.0f;
  expected.snr = expected.ser = 20.0f;
  // Compares the records byte by byte, so a field that is not listed above and is not zero makes
  // the test fail, including one added later.
  EXPECT_EQ(std::memcmp(&s, &expected, sizeof s), 0);
}

TEST_F(CacheTest, RefreshCopiesTheEngineFiguresAndMutingHidesInputLevels) {
  engine.stats.connected_to_server = 1;
  engine.stats.in_jitter = 40;
  engine.stats.out_latency = 70;
  engine.stats.uplink_packet_corrected_count = 5;
  // The values are positional: the checks below expect -20 as transmit level, 3 as average gain,
  // 15 as snr and 7 as mic clipping, so they depend on the order of the struct's fields.
  engine.stats.audio_stats = {-20.0f, 3.0f, 15.0f, 25.0f, 7, -10.0f};
  engine.totals.last_rtt_to_as = 55;
  std::strcpy(engine.totals.external_id, "1.42");
  OVCCL_ClientStats s = Read(true);
  EXPECT_EQ(s.connected_to_server, 1u);
  EXPECT_EQ(s.downlink_jitter, 40u);
  EXPECT_EQ(s.uplink_latency, 70u);
  EXPECT_EQ(s.uplink_packet_corrected_count, 5u);
  EXPECT_EQ(s.round_trip_time, 55u);
  EXPECT_STREQ(s.client_id, "1.42");
  EXPECT_EQ(s.transmit_level, -20.0f);
  EXPECT_EQ(s.mic_clipping, 7);

  audio.SetInputMute(true, 1);
  audio.SetOutputMute(true, 1);
  // The engine still delivers the same figures, but muting replaces the transmit and output levels
  // with -100 and clipping with 0. The snr and the average gain pass through unchanged.
  s = Read(true);
  EXPECT_EQ(s.transmit_level, -100.0f);
  EXPECT_EQ(s.mic_clipping, 0);
  EXPECT_EQ(s.output_level, -100.0f);
  EXPECT_EQ(s.snr, 15.0f);
  EXPECT_EQ(s.avg_gain, 3.0f);
  // Both refreshes read the same id from the totals, and the listener hears of it only once.
  EXPECT_EQ(listener.ids, std::vector<std::string>{"1.42"});

  ClientQualityRecord q;
  cache.GetQualityRecord(q);
  EXPECT_EQ(q.input_muted, 1);
  EXPECT_EQ(q.media_connected, 1);
  // The engine's in_jitter of 40 appears here under another name than in the host's statistics,
  // where it is downlink_jitter.
  EXPECT_EQ(q.in_jitter_buffer_target, 40u);
}

TEST_F(CacheTest, FailedStatisticsReadLogsAndReadsNoTotals) {
  engine.statsResult = 4;
  EXPECT_FALSE(cache.Refresh(&audioClient));
  // The totals are read after the statistics, so a failed statistics read returns before it gets
  // to them.
  EXPECT_EQ(engine.totalsReads, 0);
  const auto records = log.Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, "CSC204");
  EXPECT_EQ(records[0].text.rfind("Internal error. OVCL_GetStats failed. Error: ", 0), 0u);

  // The first read must succeed again for the totals failure to be reached. The log was emptied by
  // Take above, so only the new id is left.
  engine.statsResult = 0;
  engine.totalsResult = 2;
  EXPECT_FALSE(cache.Refresh(&audioClient));
  EXPECT_EQ(log.TakeIds(), std::vector<std::string>{"CSC215"});
}

TEST_F(CacheTest, ClientIdIsCutTo256AndNotifiedOncePerChange) {
  const std::string id(300, 'c');
  EXPECT_TRUE(cache.SetClientId(id));
  // The second call passes the same 300 characters and still counts as no change, so the
  // comparison has to allow for the cut. Comparing 300 characters with the 256 stored would report
  // a change on each call.
  EXPECT_FALSE(cache.SetClientId(id));
  OVCCL_ClientStats s;
  cache.GetClientStats(s);
  // All 256 characters are read back as a C string, so the field needs room for a terminator as
  // well.
  EXPECT_EQ(std::string(s.client_id), id.substr(0, 256));
  ASSERT_EQ(listener.ids.size(), 1u);
  EXPECT_EQ(listener.ids[0].size(), 256u);
}

TEST_F(CacheTest, AlarmChangesAreLoggedAndQueuedExceptTypesFiveAndSix) {
  cache.OnAlarmChanged(5, 2);
  cache.OnAlarmChanged(6, 2);
  EXPECT_TRUE(listener.alarms.empty());
  EXPECT_TRUE(log.Take().empty());
  EXPECT_TRUE(serviceProvider.Take().empty());

  // Type 3 with severity 2 goes three ways: to the listener as numbers, and to the main and the
  // service provider log as text with different ids and wording.
  cache.OnAlarmChanged(3, 2);
  EXPECT_EQ(listener.alarms, (std::vector<std::pair<uint32_t, uint32_t>>{{3, 2}}));
  const auto main = log.Take();
  ASSERT_EQ(main.size(), 1u);
  EXPECT_EQ(main[0].id, "CSC297");
  EXPECT_EQ(main[0].text, "Quality alarm status changed. Alarm: network uplink alarm, severity: error level");
  const auto sp = serviceProvider.Take();
  ASSERT_EQ(sp.size(), 1u);
  EXPECT_EQ(sp[0].id, "SPL27");
  EXPECT_EQ(
      sp[0].text,
      "Quality alarm status has changed. AlarmType:{network uplink alarm} and AlarmSeverity:{error level}.");
}

TEST_F(CacheTest, ConnectionDetailsMapTunnelValues) {
  cache.SetTunnelDetails(0, 7, "t1");
  cache.SetNetworkType(1);
  cache.SetFecDetails(40, 16000);
  ConnectionDetails d;
  cache.GetConnectionDetails(d);
  // Tunnel values are translated, not passed on: 0 and 7 come out as 4 and 2, and the pair 2 and 3
  // further down becomes type 0 and mode 3.
  EXPECT_EQ(d, (ConnectionDetails{1, 4, 2, 40, 16000, "t1"}));
  cache.SetTunnelDetails(2, 3, "");
  cache.GetConnectionDetails(d);
  EXPECT_EQ(d.tunnelType, 0);
  EXPECT_EQ(d.tunnelMode, 3);
}

TEST_F(CacheTest, SystemInformationFieldsAndTheirDumpLines) {
  // Values of client_type are matched with regard to case. The lower-case form is refused with 6
  // and one log line, and the type stays at Desktop.
  EXPECT_EQ(cache.SetSystemInfoField("client_type", "web_plugin"), 6);
  EXPECT_EQ(log.TakeIds(), std::vector<std::string>{"CSC275"});
  SystemInformation info;
  cache.GetSystemInfo(info);
  EXPECT_NE(info.DumpText().find("ClientType:{Desktop}\n"), std::string::npos);
  EXPECT_NE(info.DumpText().find("\nCustomFields:{}\n"), std::string::npos);

  EXPECT_EQ(cache.SetSystemInfoField("client_type", "WEB_PLUGIN"), 0);
  // A name that is not a known field becomes a custom field. So os_version appears under
  // CustomFields below and does not replace the system's own OSVersion line.
  EXPECT_EQ(cache.SetSystemInfoField("os_version", "11"), 0);
  EXPECT_EQ(cache.SetSystemInfoField("x", "first"), 0);
  EXPECT_EQ(cache.SetSystemInfoField("x", "a}b\x01"), 0);
  cache.GetSystemInfo(info);
  const std::string dump = info.DumpText();
  EXPECT_NE(dump.find("ClientType:{Web Plug-In}\n"), std::string::npos);
  EXPECT_EQ(dump.find("OSVersion:{11}"), std::string::npos);
  EXPECT_NE(dump.find("CustomFields:{\"os_version\": \"11\", \"x\": \"a\\}b\\u0001\"}\n"), std::string::npos)
      << dump;
  EXPECT_NE(dump.find("Fingerprint:{Microsoft "), std::string::npos);
  // Changes only the local copy. The OS name and the fingerprint line are both worked out from
  // osType when the text is made, so both follow.
  info.osType = 2;
  EXPECT_NE(info.DumpText().find("OSName:{Linux}\n"), std::string::npos);
  EXPECT_NE(info.DumpText().find("Fingerprint:{Unknown}\n"), std::string::npos);
}

// ---- device details

OVCL_DeviceInfo Device(const char* name, uint8_t id0, uint32_t type, uint32_t physical) {
  OVCL_DeviceInfo info{};
  info.id.bytes[0] = id0;
  // Ids up to 2 have only their first byte set, while larger ones get a second nonzero byte. The
  // followed default device (2) and the actual devices (7 and 9) thus have ids of different shape.
  info.id.bytes[1] = id0 > 2 ? 1 : 0;
  // The copy is unchecked, so a name must fit the struct's field together with its terminator.
  std::strcpy(info.name, name);
  info.type = type;
  info.physical_type = physical;
  return info;
}

TEST(DeviceDetails, ProviderResolvesFollowersAndReadsHardwareIds) {
  FakeEngine engine;
  // Type 2 stands for a default entry that follows another device, so the provider is expected to
  // describe followedInput, the headset, instead of this one.
  engine.input = Device("Default communications", 2, 2, 0);
  engine.followedInput = Device("USB Headset", 9, 1, 4);
  engine.native.bus_kind = 2;
  // Decimal 2636 is 0x0a4c (10 * 256 + 76), which shows that ids are given as four hex digits in
  // lower case.
  engine.native.product_id = 2636;
  engine.native.vendor_id = 0x046D;
  engine.native.revision_id = 1;
  engine.outputResult = 9;
  DefaultDeviceDetailsProvider provider(&engine);
  DeviceDetails input, output;
  // Set to something recognisable beforehand: when the output read fails with 9, only the name
  // gets an error text and the type keeps this value.
  output.type = DeviceDetails::kFile;
  provider.GetDeviceDetails(input, output);
  EXPECT_EQ(input, (DeviceDetails{"USB Headset", 0, 1, 1, "0x0a4c", "0x046d", "0x0001"}));
  EXPECT_EQ(output.name, "Unable to obtain output device information");
  EXPECT_EQ(output.type, DeviceDetails::kFile);
  EXPECT_EQ(input.Describe(),
            "USB Headset, type: Physical, class: Headset, transport: USB, pid: 0x0a4c, vid: 0x046d, "
            "rev_id: 0x0001");
  EXPECT_EQ(input.DescribeTagged(),
            "Name:{USB Headset} of Type:{Physical} and Class:{Headset} connected via TransportType:{USB} "
            "(ProductID:{0x0a4c}, VendorID:{0x046d}, RevisionID:{0x0001})");
}

TEST(DeviceDetails, FileAndMissingDevices) {
  FakeEngine engine;
  engine.input = Device("tone.wav", 7, 3, 0);
  // Makes the hardware id query fail, so the file device keeps empty ids.
  engine.nativeResult = 1;
  // An empty name with a zero id and type is how the engine shows that there is no device. It is
  // described as None, and its empty ids are printed as Unknown.
  engine.output = Device("", 0, 0, 0);
  DefaultDeviceDetailsProvider provider(&engine);
  DeviceDetails input, output;
  provider.GetDeviceDetails(input, output);
  EXPECT_EQ(input.type, DeviceDetails::kFile);
  EXPECT_EQ(input.deviceClass, DeviceDetails::kNoClass);
  EXPECT_TRUE(input.pid.empty());
  EXPECT_EQ(engine.nativeQueries, 1);  // the file device was asked, the missing one not
  EXPECT_EQ(output.type, DeviceDetails::kNone);
  EXPECT_EQ(
      output.DescribeTagged(),
      "Name:{} of Type:{None} and Class:{None} connected via TransportType:{Other} (ProductID:{Unknown}, "
      "VendorID:{Unknown}, RevisionID:{Unknown})");
}

}  // namespace
