// The RTP helper: session start values, the sending operations with their markers and
// timestamps, DTMF packets, the receive path's order checks and loss reports, and the
// RTCP report with its sources.
#include <gtest/gtest.h>

#include <sstream>

#include "FilumUtil/tests/FakeClock.h"
#include "TestBytes.h"
#include "voice/protocol/SrtpHelper.h"

namespace {

using Packet::Bytes;
using namespace Packet::RTCPElements;

// Copies what Decode dispatches. The lists grow over several calls, so a test checks the whole
// history; losses holds pairs of frames and packets.
struct Recorder : RtpHelper::PayloadDispatcher {
  std::vector<std::pair<int32_t, int32_t>> losses;
  std::vector<Bytes> audio;
  std::vector<bool> markers;
  std::vector<RtpHelper::DtmfEvent> dtmf;
  std::vector<Bytes> data;
  void OnAudio(std::unique_ptr<RtpHelper::AudioPayload>& p) override {
    audio.push_back(p->bytes);
    markers.push_back(p->marker);
  }
  void OnDtmf(std::unique_ptr<RtpHelper::DtmfPayload>& p) override {
    dtmf.insert(dtmf.end(), p->events.begin(), p->events.end());
  }
  void OnData(std::unique_ptr<RtpHelper::DataPayload>& p) override { data.push_back(p->bytes); }
  void OnLoss(int32_t frames, int32_t packets) override { losses.emplace_back(frames, packets); }
};

// Builds a received packet in wire form. The type is the wire type, not the helper's internal id.
Bytes RtpBytes(uint8_t type, uint16_t sequence, uint32_t timestamp, bool marker, Bytes payload,
               uint32_t ssrc = 0x5000) {
  Packet::RTP p;
  p.payloadType = type;
  p.sequenceNumber = sequence;
  p.timestamp = timestamp;
  p.marker = marker;
  p.ssrc = ssrc;
  p.payload = std::move(payload);
  return p.Encode();
}

// at() throws when the packet is missing, but the cast is unchecked: use this on lists that hold
// RTP packets, not RTCP.
Packet::RTP& Rtp(const RtpHelper::PacketList& list, size_t i) { return static_cast<Packet::RTP&>(*list.at(i)); }

TEST(RtpHelper, StartValuesComeFromTheSecondsSeed) {
  RtpHelper a(1234), b(1234), c;
  EXPECT_EQ(a.Ssrc(), b.Ssrc());
  RtpHelper::PacketList la, lb;
  a.EncodePayload(la, {1});
  b.EncodePayload(lb, {1});
  EXPECT_EQ(Rtp(la, 0).sequenceNumber, Rtp(lb, 0).sequenceNumber);
  EXPECT_EQ(Rtp(la, 0).timestamp, Rtp(lb, 0).timestamp);
  // Seeded or not, the SSRC and the first sequence number and timestamp stay within 0 to 32767,
  // which leaves the sequence room before its first wrap.
  for (RtpHelper* h : {&a, &c}) {
    RtpHelper::PacketList l;
    h->EncodePayload(l, {1});
    EXPECT_LE(h->Ssrc(), 32767u);
    EXPECT_LE(Rtp(l, 0).sequenceNumber, 32767);
    EXPECT_LE(Rtp(l, 0).timestamp, 32767u);
  }
  EXPECT_STREQ(RtpHelper::ResultName(9), "Packet received out of order");
  EXPECT_STREQ(RtpHelper::ResultName(12), "An unknown error occurred");
  // A code outside the table gets the same text as 12.
  EXPECT_STREQ(RtpHelper::ResultName(-1), "An unknown error occurred");
}

TEST(RtpHelper, MarkersTimestampsAndSilence) {
  RtpHelper h(1);
  h.SetSamplesPerPacket(320);
  h.SetPayloadMap({{5, 111}, {7, 101}, {1, 0}});
  h.SetOutgoingPayloadType(5);
  RtpHelper::PacketList out;
  // The caller passes no marker, yet the first packet gets one, as it starts the speech; the
  // second does not.
  ASSERT_EQ(h.Encode(out, {1}, 0, false), 0);
  ASSERT_EQ(h.Encode(out, {2}, 320, false), 0);
  ASSERT_EQ(h.Encode(out, {3}, 640, true, 1), 0);  // with an id: as the caller says
  EXPECT_TRUE(Rtp(out, 0).marker);
  EXPECT_FALSE(Rtp(out, 1).marker);
  EXPECT_TRUE(Rtp(out, 2).marker);
  EXPECT_EQ(Rtp(out, 0).payloadType, 111);
  EXPECT_EQ(Rtp(out, 2).payloadType, 0);
  // Timestamps begin at the helper's own start value, so just the difference follows the caller's
  // times: 320 - 0.
  EXPECT_EQ(Rtp(out, 1).timestamp - Rtp(out, 0).timestamp, 320u);
  EXPECT_EQ(uint16_t(Rtp(out, 1).sequenceNumber - Rtp(out, 0).sequenceNumber), 1);

  // Code 3 refuses an id that cannot carry silence, given directly or taken from the outgoing
  // type. Nothing is appended and no count changes.
  EXPECT_EQ(h.EncodeSilence(out, 5), 3);
  EXPECT_EQ(h.EncodeSilence(out), 3);  // the outgoing id 5 is no silence id
  h.SetSilenceMode(1);
  // In mode 1 the call succeeds but sends nothing, so the list stays at three packets. The helper
  // remembers the pause and marks the next audio packet.
  EXPECT_EQ(h.EncodeSilence(out, 1), 0);
  EXPECT_EQ(out.size(), 3u);
  h.Encode(out, {4}, 960, false);
  EXPECT_TRUE(Rtp(out, 3).marker);  // the first packet after a suppressed silence

  h.SetSilenceMode(0);
  uint32_t before = Rtp(out, 3).timestamp;
  ASSERT_EQ(h.EncodeSilence(out, 1), 0);
  // Id 1 maps to wire type 0, which is mu-law, where 0xFF is silence. The payload is 160 bytes,
  // while the timestamp moves on by the 320 samples set per packet.
  EXPECT_EQ(Rtp(out, 4).payload, Bytes(160, 0xFF));
  EXPECT_EQ(Rtp(out, 4).timestamp - before, 320u);

  EXPECT_EQ(h.EncodeData(out, {7}), 1);  // data has no type in this map
  EXPECT_EQ(h.SetOutgoingPayloadType(8), 3);
  EXPECT_EQ(h.SetOutgoingPayloadType(255), 3);

  RtpHelper::Statistics s = h.GetStatistics();
  // Four audio packets of one byte and one silence packet of 160 make 5 packets and 164 octets.
  // Refused and suppressed calls are not counted, and octets cover the payload without the header.
  EXPECT_EQ(s.sentPackets, 5u);
  EXPECT_EQ(s.sentOctets, 4u + 160);
}

TEST(RtpHelper, DtmfPacketsOfOneEvent) {
  struct Case {
    uint32_t durationMs;
    // Durations run at 8 units per ms in steps of 160, and the last value is sent three times. 110
    // ms is 880: five steps reach 800, then 880 follows three times. A duration of zero gives two
    // packets, both with the end bit.
    std::vector<uint16_t> durations;
  } cases[] = {
      {100, {160, 320, 480, 640, 800, 800, 800}},
      {110, {160, 320, 480, 640, 800, 880, 880, 880}},
      {0, {0, 0}},
  };
  for (const Case& c : cases) {
    RtpHelper h(2);
    h.SetSamplesPerPacket(320);
    uint32_t index = 0;
    uint32_t eventTimestamp = 0;
    for (; index < c.durations.size(); ++index) {
      RtpHelper::DtmfPacket out;
      // Volume 99 does not fit the six bits of the event's volume field and is held at 63.
      ASSERT_EQ(h.EncodeDtmfPacket(out, 5, c.durationMs, 99, index), 0);
      RtpHelper::DtmfEvent event = RtpHelper::DtmfEvent::Read(out.packet->payload.data());
      EXPECT_EQ(event.duration, c.durations[index]) << c.durationMs << " " << index;
      EXPECT_EQ(event.volume, 63);
      // The last three packets carry the end bit: for 100 ms there are seven, so it is set from
      // index 4 on. With two packets, index + 3 is never below the size.
      EXPECT_EQ(out.end, index + 3 >= c.durations.size());
      EXPECT_EQ(event.end, out.end);
      EXPECT_EQ(out.packet->marker, index == 0);
      EXPECT_EQ(out.packet->payloadType, 101);
      // The packets of one event share the timestamp of its first packet; progress shows in the
      // duration instead. The caller must therefore count index up from 0 on the same helper.
      if (index == 0) eventTimestamp = out.packet->timestamp;
      EXPECT_EQ(out.packet->timestamp, eventTimestamp);
    }
    RtpHelper::DtmfPacket past;
    // The index one past the last packet is refused with code 4, which tells the caller that the
    // event is complete.
    EXPECT_EQ(h.EncodeDtmfPacket(past, 5, c.durationMs, 10, index), 4);
    // A second event at the same time moves on by one packet's samples.
    RtpHelper::DtmfPacket next;
    ASSERT_EQ(h.EncodeDtmfPacket(next, 6, 40, 10, 0), 0);
    EXPECT_EQ(next.packet->timestamp, eventTimestamp + 320);
  }
  RtpHelper h(3);
  // This map has no id 7, so there is no wire type for events and both DTMF calls return 5.
  h.SetPayloadMap({{5, 97}});
  RtpHelper::DtmfPacket none;
  EXPECT_EQ(h.EncodeDtmfPacket(none, 1, 100, 10, 0), 5);
  RtpHelper::PacketList list;
  EXPECT_EQ(h.EncodeDtmfEvent(list, 1, 100, 10), 5);

  RtpHelper::DtmfEvent e{11, 800, 10, true};
  // A nonzero volume is printed as a quoted character and as a number, so 10 puts a real line
  // break between the quotes. Volume 0 appears as the number alone.
  EXPECT_EQ(e.ToString(), "DTMF Code: 11 duration 800 volume '\n' 10 ended");
  RtpHelper::DtmfEvent quiet{1, 160, 0, false};
  EXPECT_EQ(quiet.ToString(), "DTMF Code: 1 duration 160 volume 0 continuing");
}

TEST(RtpHelper, DtmfEventAllAtOnce) {
  RtpHelper h(4);
  h.SetSamplesPerPacket(320);
  RtpHelper::PacketList out;
  // Here the duration grows by the 320 samples per packet, and 50 ms come to 800: 320, 640, then
  // 800 three times. EncodeDtmfPacket steps by 160 and needs 100 ms for the same 800.
  ASSERT_EQ(h.EncodeDtmfEvent(out, 3, 50, 10), 0);
  ASSERT_EQ(out.size(), 5u);
  std::vector<uint16_t> durations;
  for (size_t i = 0; i < out.size(); ++i) {
    auto event = RtpHelper::DtmfEvent::Read(Rtp(out, i).payload.data());
    durations.push_back(event.duration);
    EXPECT_EQ(event.end, i >= 2);
    EXPECT_EQ(Rtp(out, i).marker, i == 0);
    EXPECT_EQ(Rtp(out, i).timestamp, Rtp(out, 0).timestamp);
    if (i > 0) {
      // The cast keeps the difference at 16 bits, so a wrap from 65535 to 0 still counts as 1.
      EXPECT_EQ(uint16_t(Rtp(out, i).sequenceNumber - Rtp(out, i - 1).sequenceNumber), 1);
    }
  }
  EXPECT_EQ(durations, (std::vector<uint16_t>{320, 640, 800, 800, 800}));
}

TEST(RtpHelper, ReceiveOrderAndLossReports) {
  struct Packet_ {
    uint16_t sequence;
    uint32_t timestamp;
    bool marker;
    int32_t result;
  };
  struct Case {
    const char* what;
    std::vector<Packet_> packets;
    // One pair per packet, even when nothing is lost. After 100 the helper expects 101, so a
    // repeated 100 reports -1 packets and 99 reports -2. A jump to 160 would mean 59 lost and is
    // taken as a new start with zeros.
    std::vector<std::pair<int32_t, int32_t>> losses;
    // Late and repeated packets return 9 but still reach OnAudio, so the count is 2 in each case.
    size_t delivered;
  } cases[] = {
      {"jump of 60 resynchronises", {{100, 0, false, 0}, {160, 320, false, 0}}, {{0, 0}, {0, 0}}, 2},
      {"duplicate", {{100, 0, false, 0}, {100, 0, false, 9}}, {{0, 0}, {0, -1}}, 2},
      {"older", {{100, 0, false, 0}, {99, 0, false, 9}}, {{0, 0}, {0, -2}}, 2},
      {"two lost", {{100, 0, false, 0}, {103, 960, false, 0}}, {{0, 0}, {2, 2}}, 2},
      {"two lost, marker", {{100, 0, false, 0}, {103, 960, true, 0}}, {{0, 0}, {0, 2}}, 2},
      {"gap smaller than a frame", {{100, 0, false, 0}, {102, 400, false, 0}}, {{0, 0}, {1, 1}}, 2},
      {"wrap", {{65535, 0, false, 0}, {0, 320, false, 0}}, {{0, 0}, {0, 0}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh helper for each case: its first packet sets the expected sequence and so reports no
    // loss.
    RtpHelper h(5);
    h.SetSamplesPerPacket(320);
    Recorder r;
    for (const Packet_& p : c.packets) {
      Bytes bytes = RtpBytes(97, p.sequence, p.timestamp, p.marker, {1, 2});
      EXPECT_EQ(h.Decode(bytes.data(), bytes.size(), r), p.result);
    }
    // Frames come from the timestamps: 960 is three frames of 320, so two are missing. A step of
    // 400 is 80 past the expected 320 and counts as one. With the marker set the gap counts as
    // silence: 0 frames, though 2 packets are lost.
    EXPECT_EQ(r.losses, c.losses);
    EXPECT_EQ(r.audio.size(), c.delivered);
  }
}

TEST(RtpHelper, ReceiveRefusals) {
  RtpHelper h(6);
  Recorder r;
  // 254 stands until a packet has been received; 253 follows bytes that do not parse as RTP.
  EXPECT_EQ(h.LastPayloadType(), 254);
  Bytes unknown = RtpBytes(124, 1, 0, false, {1});  // 252 leaves as 124, which is not mapped back
  EXPECT_EQ(h.Decode(unknown.data(), unknown.size(), r), 1);
  EXPECT_EQ(h.LastPayloadType(), 124);
  // Two bytes are shorter than the 12-byte RTP header, and the top bits of 0x40 give version 1
  // where RTP needs 2.
  Bytes bad = {0x40, 0x61};
  EXPECT_EQ(h.Decode(bad.data(), bad.size(), r), 6);
  EXPECT_EQ(h.LastPayloadType(), 253);
  Bytes empty = RtpBytes(97, 1, 0, false, {});
  EXPECT_EQ(h.Decode(empty.data(), empty.size(), r), 6);
  // The three refused packets together led to a single loss call and no audio.
  EXPECT_EQ(r.losses, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}}));
  EXPECT_TRUE(r.audio.empty());

  // Wire type 97 now maps to an internal id of 97, which the helper does not know, so Decode
  // returns 12. An unmapped type returns 1 instead.
  h.SetPayloadMap({{97, 97}, {7, 101}, {8, 100}, {3, 13}});
  Bytes beyond = RtpBytes(97, 2, 0, false, {1});
  EXPECT_EQ(h.Decode(beyond.data(), beyond.size(), r), 12);
  Bytes noPayload = RtpBytes(13, 3, 0, false, {1});
  EXPECT_EQ(h.Decode(noPayload.data(), noPayload.size(), r), 0);
  // 0x8A is the end bit plus volume 10, and 0x0320 is 800. An event takes four bytes, so the fifth
  // is ignored.
  Bytes event = RtpBytes(101, 4, 0, false, {5, 0x8A, 0x03, 0x20, 9});  // one whole event, one spare byte
  EXPECT_EQ(h.Decode(event.data(), event.size(), r), 0);
  ASSERT_EQ(r.dtmf.size(), 1u);
  EXPECT_EQ(r.dtmf[0].code, 5);
  EXPECT_TRUE(r.dtmf[0].end);
  EXPECT_EQ(r.dtmf[0].volume, 10);
  EXPECT_EQ(r.dtmf[0].duration, 800);
  Bytes data = RtpBytes(100, 5, 0, false, {7, 8});
  EXPECT_EQ(h.Decode(data.data(), data.size(), r), 0);
  EXPECT_EQ(r.data, (std::vector<Bytes>{{7, 8}}));
  EXPECT_EQ(h.GetStatistics().receivedPackets, 2u);
  // Four bytes of event and two of data. The spare byte, the type 13 packet and the refused ones
  // add nothing.
  EXPECT_EQ(h.GetStatistics().receivedOctets, 4u + 2);
}

TEST(RtpHelper, ReportsAndSources) {
  // Stands in for the real time, so the delays in the report come out exact.
  Filum::Util::Testing::FakeClock clock;
  RtpHelper h(7);
  Recorder r;
  RtpHelper::PacketList out;
  // Code 10 means RTCP is off. It is returned ahead of any look at the input, so null does no harm
  // here.
  EXPECT_EQ(h.BuildReport(out), 10);
  EXPECT_EQ(h.ProcessRtcp(nullptr, 0), 10);
  h.EnableRtcp();
  h.SetSamplesPerPacket(320);

  // Source 1: two packets, one lost between them.
  for (auto [seq, ts] : {std::pair<uint16_t, uint32_t>{10, 0}, {12, 640}}) {
    Bytes b = RtpBytes(97, seq, ts, false, {1}, 1);
    h.Decode(b.data(), b.size(), r);
    clock.AdvanceMs(20);
  }
  // Its sender report arrives, then 500 ms pass.
  Packet::RTCP sr(0x1);
  auto report = std::make_unique<ServerReport>();
  // The report block carries the middle 32 bits of this value: 0x1234 from the upper half and
  // 0x5678 from the lower.
  report->ntpTimestamp = 0x0000123456780000ull;
  sr.elements.push_back(std::move(report));
  Bytes srBytes = sr.Encode();
  ASSERT_EQ(h.ProcessRtcp(srBytes.data(), srBytes.size()), 0);
  clock.AdvanceMs(500);
  // A cut-off report is refused with 6 and leaves the stored sender report and its arrival time as
  // they were.
  EXPECT_EQ(h.ProcessRtcp(srBytes.data(), 3), 6);

  ASSERT_EQ(h.BuildReport(out), 0);
  auto& rtcp = static_cast<Packet::RTCP&>(*out.back());
  ASSERT_EQ(rtcp.elements.size(), 2u);
  auto& mine = static_cast<ServerReport&>(*rtcp.elements[0]);
  EXPECT_EQ(mine.senderSsrc, h.Ssrc());
  ASSERT_EQ(mine.blocks.size(), 1u);
  const ReportBlock& block = mine.blocks[0];
  EXPECT_EQ(block.ssrc, 1u);
  EXPECT_EQ(block.cumulativeLost, 1u);
  // Sequences 10 to 12 make three expected and two arrived, so one third is lost: 256 / 3 = 85 in
  // units of 1/256.
  EXPECT_EQ(block.fractionLost, 256 / 3);
  EXPECT_EQ(block.highestSequence, 12u);
  EXPECT_EQ(block.lsr, 0x12345678u);
  EXPECT_EQ(block.dlsr, 0x8000u);  // half a second in 1/65536 s
  auto& sdes = static_cast<SDESPacket&>(*rtcp.elements[1]);
  EXPECT_EQ(sdes.chunks[0].items[0].text, "OV Conference Client");

  // Nothing received since: the source is dropped by the next report.
  out.clear();
  // Building a report also starts a new interval, so two calls in a row do not give the same
  // blocks.
  ASSERT_EQ(h.BuildReport(out), 0);
  EXPECT_TRUE(static_cast<ServerReport&>(*static_cast<Packet::RTCP&>(*out.back()).elements[0]).blocks.empty());

  // A fourth source evicts the first added; a BYE removes its source.
  for (uint32_t ssrc : {21u, 22u, 23u, 24u}) {
    Bytes b = RtpBytes(97, 1, 0, false, {1}, ssrc);
    h.Decode(b.data(), b.size(), r);
  }
  Packet::RTCP bye;
  auto byeElement = std::make_unique<ByePacket>();
  byeElement->ssrcs = {23};
  byeElement->count = 1;
  bye.elements.push_back(std::move(byeElement));
  Bytes byeBytes = bye.Encode();
  ASSERT_EQ(h.ProcessRtcp(byeBytes.data(), byeBytes.size()), 0);
  out.clear();
  ASSERT_EQ(h.BuildReport(out), 0);
  std::vector<uint32_t> reported;
  for (const ReportBlock& b :
       static_cast<ServerReport&>(*static_cast<Packet::RTCP&>(*out.back()).elements[0]).blocks)
    reported.push_back(b.ssrc);
  EXPECT_EQ(reported, (std::vector<uint32_t>{24, 22}));
}

TEST(RtpHelper, SsrcCollisionIsAnnouncedInAByeAfterTheReport) {
  RtpHelper h(8);
  h.EnableRtcp();
  Recorder r;
  const uint32_t old = h.Ssrc();
  // A packet from outside with the helper's own SSRC is the collision; Decode itself picks the new
  // one.
  Bytes b = RtpBytes(97, 1, 0, false, {1}, old);
  h.Decode(b.data(), b.size(), r);
  EXPECT_NE(h.Ssrc(), old);
  EXPECT_GT(h.Ssrc() - old, 0u);
  RtpHelper::PacketList out;
  ASSERT_EQ(h.BuildReport(out), 0);
  auto& rtcp = static_cast<Packet::RTCP&>(*out.back());
  // Report, source description, then the BYE for the old SSRC.
  ASSERT_EQ(rtcp.elements.size(), 3u);
  EXPECT_EQ(rtcp.elements[0]->Type(), ServerReport::kType);  // a compound starts with its report
  EXPECT_EQ(rtcp.elements[2]->Type(), ByePacket::kType);
  EXPECT_EQ(static_cast<ByePacket&>(*rtcp.elements[2]).ssrcs, std::vector<uint32_t>{old});

  std::unique_ptr<Packet::RTCP> goodbye = h.BuildBye("done");
  auto& byeOnly = static_cast<ByePacket&>(*goodbye->elements.at(0));
  EXPECT_EQ(byeOnly.ssrcs, std::vector<uint32_t>{h.Ssrc()});  // the old one was announced already
  EXPECT_EQ(byeOnly.reason, "done");
  // Encoded and parsed again, to show that the reason survives the wire form.
  Packet::RTCP back(goodbye->Encode());
  EXPECT_EQ(static_cast<ByePacket&>(*back.elements.at(0)).reason, "done");
}

TEST(RtpHelper, DumpTextAndNtp) {
  SrtpHelper h(9);
  h.SetPayloadMap({{5, 97}, {7, 101}});
  h.SetOutgoingPayloadType(5);
  std::ostringstream text;
  h.Dump(text, "> ");
  std::ostringstream expected;
  RtpHelper::PacketList out;
  // Sent after the dump: the sequence number and timestamp printed as next must be the ones this
  // packet then uses. Encoding first would move them on and clear "Silent".
  h.EncodePayload(out, {1});
  uint32_t timestamp = Rtp(out, 0).timestamp;
  expected << "> Samples per packet: 160 Outgoing audio type: 97 Silence mode: 0\n"
           << "> Current SSRC: " << h.Ssrc() << " Next Sequence: " << Rtp(out, 0).sequenceNumber
           << " Timestamp: " << timestamp << " Silent \n"
           << "> Internal to external translation: 5->97 7->101 \n"
           << "> External to internal translation: 97->5 101->7 \n"
           << "> Security enabled: 0\n";
  EXPECT_EQ(text.str(), expected.str());

  // The input is in ms since 1970. 1500 gives one second on top of the 2208988800 between 1900 and
  // 1970, and 500 ms times 2^32 / 1000, rounded down to 4294967, as the fraction.
  EXPECT_EQ(RtpHelper::NtpTime(1500), (uint64_t{2208988801u} << 32) | (500u * 4294967u));
}

}  // namespace
