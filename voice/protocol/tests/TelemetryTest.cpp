// Telemetry packets on the wire and the statistics kept from them, on a fake clock.
#include <gtest/gtest.h>

#include <memory>

#include "TestBytes.h"
#include "voice/protocol/NetStatistics.h"
#include "voice/protocol/TelemetryPackets.h"

namespace {

using packet_test::Hex;
using packet_test::ToHex;

TEST(TelemetryPackets, GoldenBytesBothWays) {
  Packet::ClientTelemetry report;
  report.timestamp_sequence = 7;
  report.jitter = 10;
  report.delay_average = 40;
  report.normal_packets = 200;
  report.concealed_packets = 3;
  report.conceal_events = 1;
  report.request_ntl = true;
  report.last_ntl_sequence = 5;
  EXPECT_EQ(ToHex(report.Encode()), "3C 07 00 0A 00 28 00 C8 00 03 00 01 80 05");

  Packet::ClientTelemetryReply4 reply;
  reply.timestamp_sequence = 9;
  reply.jitter = 3;
  reply.jitter_buffer_size = 60;
  reply.normal_packets = 100;
  reply.concealed_packets = 2;
  reply.corrected_packets = 1;
  reply.conceal_events = 1;
  reply.ntl.push_back({5, {1, 2}, {}});
  const std::string golden = "11 09 00 03 00 3C 00 64 00 02 00 01 00 01 00 00 00 00 01 05 02 01 02 00";
  EXPECT_EQ(ToHex(reply.Encode()), golden);

  auto bytes = Hex(golden);
  Packet::ClientTelemetryReply4 decoded(bytes.data(), bytes.size());
  ASSERT_EQ(decoded.ntl.size(), 1u);
  EXPECT_EQ(decoded.ntl[0].seq, 5);
  EXPECT_EQ(decoded.ntl[0].net_data, (Packet::Bytes{1, 2}));
  EXPECT_TRUE(decoded.ntl[0].jbuf_data.empty());
  EXPECT_EQ(decoded.jitter_buffer_size, 60);
  EXPECT_NE(decoded.Print().find("\n\tntl: (size 1) seq: '\x05' 5, net_data size: 2, jbuf_data size: 0"), std::string::npos)
      << decoded.Print();
  EXPECT_EQ(decoded.Values(),
            "  timestamp_sequence: 9, jitter: 3, normal_packets: 100, concealed_packets: 2, corrected_packets: 1, "
            "conceal_events: 1, disruptions: 0, disruption_events: 0");

  Packet::ClientTelemetryReply empty;
  EXPECT_EQ(empty.Encode().back(), 0x00);  // an empty record list is its count alone

  Packet::ClientTelemetry4 report4;
  report4.request_ntl = true;
  report4.disruptions = 0x0102;
  auto encoded4 = report4.Encode();
  Packet::ClientTelemetry4 back(encoded4.data(), encoded4.size());
  EXPECT_TRUE(back.request_ntl);
  EXPECT_EQ(back.disruptions, 0x0102);
}

TEST(TelemetryPackets, ShortLongAndHostileRepliesRaise) {
  auto golden = Hex("11 09 00 03 00 3C 00 64 00 02 00 01 00 01 00 00 00 00 01 05 02 01 02 00");
  for (size_t cut = 1; cut < golden.size(); ++cut) {
    EXPECT_THROW(Packet::ClientTelemetryReply4(golden.data(), cut), Packet::EndOfData) << cut;
  }
  auto longer = golden;
  longer.push_back(0);
  EXPECT_THROW(Packet::ClientTelemetryReply4(longer.data(), longer.size()), Packet::ExtraData);
  // A record count far beyond the bytes fails on the bytes, without allocating ahead.
  auto huge = Hex("3D 00 0000 0000 0000 0000 0000 0000 FF FF FF 7F");
  EXPECT_THROW(Packet::ClientTelemetryReply(huge.data(), huge.size()), Packet::EndOfData);
}

// A fake clock in milliseconds.
struct Clock {
  int64_t ms = 1'000'000;
  OVCL::NetStatistics::Clock Fn() {
    return [this] { return OVC::TimePoint::FromUnits(ms * OVC::TimePoint::kUnitsPerMs); };
  }
};

std::unique_ptr<Packet::ClientTelemetryReply4> Reply(uint8_t seq, uint16_t normal = 0, uint16_t disruptions = 0,
                                                     uint16_t events = 0) {
  auto r = std::make_unique<Packet::ClientTelemetryReply4>();
  r->timestamp_sequence = seq;
  r->normal_packets = normal;
  r->disruptions = disruptions;
  r->disruption_events = events;
  return r;
}

TEST(NetStatistics, RoundTripsBySequenceSlot) {
  Clock clock;
  OVCL::NetStatistics stats;
  stats.SetClock(clock.Fn());
  stats.SetProtocol(4);

  uint8_t first = stats.NextSequence();
  clock.ms += 120;
  stats.OnReply4(*Reply(first));
  EXPECT_EQ(stats.GetRoundTrip(), 120);

  // An echo of a slot that a newer report took over is no measurement.
  for (int i = 0; i < 16; ++i) stats.NextSequence();
  stats.OnReply4(*Reply(first));
  EXPECT_EQ(stats.GetRoundTrip(), 9999);

  uint8_t late = stats.NextSequence();
  clock.ms += 9999;
  stats.OnReply4(*Reply(late));
  EXPECT_EQ(stats.GetRoundTrip(), 9999);

  // A clock that went back gives a missing value, not a negative one.
  uint8_t back = stats.NextSequence();
  clock.ms -= 50;
  stats.OnReply4(*Reply(back));
  EXPECT_EQ(stats.GetRoundTrip(), 9999);

  // The sequence wraps from 255 to 0 and still matches its slot.
  while (stats.NextSequence() != 255) {
  }
  EXPECT_EQ(stats.NextSequence(), 0);
  clock.ms += 30;
  stats.OnReply4(*Reply(0));
  EXPECT_EQ(stats.GetRoundTrip(), 30);
}

TEST(NetStatistics, SlotsWindowsAndWrappedCounters) {
  Clock clock;
  OVCL::NetStatistics stats;
  stats.SetClock(clock.Fn());
  stats.SetProtocol(4);

  stats.OnReply4(*Reply(0, 65530));
  EXPECT_EQ(stats.GetHistory(1).index, 0u);
  clock.ms += 1000;
  auto results = stats.OnReply4(*Reply(0, 4));  // wrapped
  EXPECT_EQ(stats.GetHistory(1).index, 1u);
  EXPECT_EQ(stats.GetHistory(1).windowDelta[0].counters[0], 10);
  EXPECT_EQ(stats.GetLastDelta().counters[0], 10);
  EXPECT_EQ(results[0].goodPackets, 10);

  // Replies 200 ms apart keep overwriting the newest slot until the one before it is
  // over 500 ms old.
  uint32_t indexes[5];
  for (uint32_t& index : indexes) {
    clock.ms += 200;
    stats.OnReply4(*Reply(0, 4));
    index = stats.GetHistory(1).index;
  }
  EXPECT_EQ(indexes[0], 2u);  // slot 1 is 1000 ms older than this reply's time
  EXPECT_EQ(indexes[1], 2u);
  EXPECT_EQ(indexes[2], 3u);  // slot 1 (+1000) is 600 ms old
  EXPECT_EQ(indexes[3], 3u);  // slot 2 was last written at +1400
  EXPECT_EQ(indexes[4], 4u);
}

TEST(NetStatistics, RatiosPerProtocolAndWindow) {
  Clock clock;
  OVCL::NetStatistics stats(10);
  stats.SetClock(clock.Fn());
  EXPECT_EQ(stats.Windows()[2], 10);

  // No calculator: the ratios are skipped rather than computed on nothing.
  stats.SetProtocol(2);
  EXPECT_FALSE(stats.HasCalculator());
  EXPECT_EQ(stats.OnReply4(*Reply(0, 100, 10, 2))[0], OVCL::WindowStats{});

  stats.SetProtocol(6);
  stats.OnReply4(*Reply(0, 0, 0, 0));
  // One report a second for 30 s: 90 normal, 10 disruptions in 2 events per second.
  OVCL::WindowResults results;
  for (int s = 1; s <= 30; ++s) {
    clock.ms += 1000;
    results = stats.OnReply4(*Reply(0, static_cast<uint16_t>(90 * s), static_cast<uint16_t>(10 * s),
                                   static_cast<uint16_t>(2 * s)));
  }
  EXPECT_EQ(results[0].goodPackets, 90 * 20);
  EXPECT_FLOAT_EQ(results[0].lossRatio, 0.1f);
  EXPECT_FLOAT_EQ(results[0].burstRatio, 0.8f);
  EXPECT_EQ(results[1].goodPackets, 90 * 30);  // the history is shorter than 60 s
  EXPECT_EQ(results[2].goodPackets, 90 * 10);

  // Protocol 3 reads concealed packets and conceal events instead.
  stats.SetProtocol(3);
  Packet::ClientTelemetryReply r3;
  stats.OnReply(r3);
  clock.ms += 1000;
  r3.normal_packets = 75;
  r3.concealed_packets = 20;
  r3.corrected_packets = 5;
  r3.conceal_events = 5;
  results = stats.OnReply(r3);
  EXPECT_FLOAT_EQ(results[0].lossRatio, 0.2f);
  EXPECT_FLOAT_EQ(results[0].burstRatio, 0.75f);
  EXPECT_FLOAT_EQ(results[0].correctedRatio, 0.05f);
  EXPECT_EQ(results[0].goodPackets, 80);

  // Nothing received: every value 0, no division by zero.
  clock.ms += 1000;
  OVCL::CounterSample none;
  stats.OnLocalStats(none);
  clock.ms += 1000;
  EXPECT_EQ(stats.OnLocalStats(none)[0], OVCL::WindowStats{});

  stats.AddCounterSample(0x1FFF0);
  clock.ms += 1000;
  stats.AddCounterSample(0x20005);
  EXPECT_EQ(stats.GetCounterDelta(0), 0x15u);
}

}  // namespace
