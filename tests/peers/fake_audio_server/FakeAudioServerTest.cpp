// The fake audio server against the library's own packet classes: what one side writes
// from the wire tables the other must read.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "FakeAudioServer.h"
#include "voice/protocol/AudioPackets.h"
#include "voice/protocol/ControlPackets.h"
#include "voice/protocol/NatPackets.h"
#include "voice/protocol/TalkerRecords.h"
#include "voice/protocol/TelemetryPackets.h"

namespace {

using fakeas::Bytes;
using fakeas::FakeAudioServer;

// Stands in for one client of the server. The send function captures this, so a Client must stay
// at the same address while the server can still send to it. Replies arrive during the Receive
// call itself, which is why the tests can check got right after a Send.
struct Client {
  std::vector<fakeas::Rtp> got;
  int id = -1;
  void Attach(FakeAudioServer& server) {
    id = server.AddClient([this](const Bytes& d) { got.push_back(fakeas::ParseRtp(d.data(), d.size())); });
  }
  // The library encodes the payload and the fake's own BuildRtp frames it, so both sides meet in
  // each datagram. Sequence and timestamp stay 0 throughout.
  void Send(FakeAudioServer& server, Packet::Packet& packet, uint8_t payloadType = 111) {
    fakeas::Rtp rtp;
    rtp.payloadType = payloadType;
    rtp.ssrc = 0x1234;
    rtp.payload = packet.Encode();
    Bytes datagram = fakeas::BuildRtp(rtp);
    server.Receive(id, datagram.data(), datagram.size());
  }
  // For payloads written out byte by byte, including ones that the packet classes would not
  // produce.
  void SendRaw(FakeAudioServer& server, const Bytes& payload) {
    fakeas::Rtp rtp;
    rtp.payloadType = 111;
    rtp.payload = payload;
    Bytes datagram = fakeas::BuildRtp(rtp);
    server.Receive(id, datagram.data(), datagram.size());
  }
  // Returns a copy, empty if nothing has arrived. Callers keep it in a local because the packet
  // classes parse from a raw pointer into it.
  Bytes Last() const { return got.empty() ? Bytes{} : got.back().payload; }
  void Handshake(FakeAudioServer& server) {
    Packet::Handshake h;
    h.fields["SupportedProtocols"] = "6,5,4,3";
    Send(server, h);
  }
};

// The client offers "6,5,4,3" each time and the server's list varies, so "4,3" must settle on 4,
// while "9,8" shares nothing and leaves 0.
TEST(FakeAudioServer, HandshakeChoosesFromItsList) {
  struct Case {
    const char* list;
    int chosen;
  } cases[] = {{"4,3", 4}, {"6", 6}, {"6,5,4,3", 6}, {"9,8", 0}};
  for (const Case& c : cases) {
    FakeAudioServer server({c.list});
    Client a;
    a.Attach(server);
    a.Handshake(server);
    ASSERT_EQ(a.got.size(), 1u);
    EXPECT_EQ(a.got[0].payloadType, 111);  // the client's own payload type comes back
    EXPECT_EQ(a.got[0].ssrc, 0x0A5E5E5Eu);
    Bytes p = a.Last();
    Packet::HandshakeResponse response(p.data(), p.size());
    // The response carries the server's whole list, not the chosen version; the client makes the
    // same choice for itself in Read.
    EXPECT_EQ(response.fields.at("Protocol"), c.list);
    if (c.chosen != 0) {
      Packet::HandshakeResponseRecord record = response.Read();
      EXPECT_EQ(record.protocol, c.chosen);
      EXPECT_EQ(record.internalId, 1000u);
      EXPECT_EQ(record.externalId, "client-1000");
    } else {
      // The packet still parses without a common version; only Read, which has to choose one,
      // throws.
      EXPECT_THROW(response.Read(), Packet::UnsupportedVersion);
    }
    EXPECT_EQ(server.Info(a.id).protocol, c.chosen);
  }
}

// Walks two clients through the control packets on one server. The order matters: A is client 1000
// and B 1001 by order of attaching, and the later dictionary checks count on the audio sent before
// them.
TEST(FakeAudioServer, NatTelemetryDictionaryAndNames) {
  FakeAudioServer::Options options;
  options.protocols = "4,3";
  // One record with sequence 5, two bytes of net data and no jitter buffer data; it must come back
  // in the telemetry reply below.
  options.traceRecords = {{5, {1, 2}, {}}};
  FakeAudioServer server(options);
  Client a, b;
  a.Attach(server);
  b.Attach(server);
  a.Handshake(server);
  b.Handshake(server);

  Packet::Nat nat;
  nat.id = Packet::LongId(0, 1000);
  a.Send(server, nat);
  Bytes p = a.Last();
  Packet::NatReply reply(p.data(), p.size());
  EXPECT_EQ(reply.id.number, 1000u);

  server.hostile.wrongNatChecksum = true;
  a.Send(server, nat);
  p = a.Last();
  // Here the reply is well formed apart from its checksum, so the error must be ChecksumFailed and
  // not a parse error.
  EXPECT_THROW(Packet::NatReply(p.data(), p.size()), Packet::ChecksumFailed);
  server.hostile.wrongNatChecksum = false;

  Packet::ClientTelemetry4 report;
  report.timestamp_sequence = 42;
  a.Send(server, report);
  p = a.Last();
  Packet::ClientTelemetryReply4 telemetry(p.data(), p.size());
  EXPECT_EQ(telemetry.timestamp_sequence, 42);
  ASSERT_EQ(telemetry.ntl.size(), 1u);
  EXPECT_EQ(telemetry.ntl[0].net_data, (Bytes{1, 2}));

  // A talks: B hears it as AUDIOPOS_3 with A announced in its dictionary.
  uint8_t coded[] = {9, 8, 7};
  // coded_data is a plain pointer, so the coded array has to outlive both sends of this packet.
  Packet::Audio_3 audio;
  audio.coded_data = coded;
  audio.coded_data_len = 3;
  size_t before = a.got.size();
  a.Send(server, audio);
  EXPECT_EQ(a.got.size(), before);  // no echo with two clients
  p = b.Last();
  Packet::AudioPos_3 pos(p.data(), p.size());
  EXPECT_EQ(Bytes(pos.coded_data, pos.coded_data + pos.coded_data_len), (Bytes{9, 8, 7}));
  ASSERT_TRUE(pos.using_dict_fields);
  // B's dictionary starts at version 0, and announcing A raises it to 1.
  EXPECT_EQ(pos.dictionary_sequence, 1);
  ASSERT_EQ(pos.talkers.size(), 1u);
  ASSERT_EQ(pos.talkerdictchanges.size(), 1u);
  EXPECT_EQ(pos.talkerdictchanges[0].longId.number, 1000u);
  // The short id ties the two lists together: the change maps it to A's long id, and the talker
  // entry then uses the short id alone.
  EXPECT_EQ(pos.talkerdictchanges[0].shortId, pos.talkers[0].shortId);
  a.Send(server, audio);
  p = b.Last();
  Packet::AudioPos_3 again(p.data(), p.size());
  // B already knows A's short id, so the second frame announces nothing.
  EXPECT_TRUE(again.talkerdictchanges.empty());
  EXPECT_EQ(server.Info(a.id).audioFrames, 2u);

  Packet::DictionarySync sync;
  sync.ID = Packet::LongId(0, 1001);
  b.Send(server, sync);
  p = b.Last();
  // Still 1 after two frames, since only a new talker raises the version.
  EXPECT_EQ(Packet::DictionarySyncReply(p.data(), p.size()).dictionary_sequence, 1);

  Packet::NameUpdateRequest names;
  // No client has id 77, so the update leaves it out and holds one name instead of two.
  names.ids = {1000, 77};
  b.Send(server, names);
  p = b.Last();
  Packet::NameUpdate update(p.data(), p.size());
  ASSERT_EQ(update.names.size(), 1u);
  EXPECT_EQ(update.names[0], (std::pair<uint64_t, std::string>{1000, "client-1000"}));

  server.SendRequest(b.id);
  p = b.Last();
  EXPECT_EQ(Packet::Request(p.data(), p.size()).Command(), "NEGOTIATE_PROTOCOL");
}

// Version 6 gets AUDIOPOS_5, where the talker's name travels with the audio. With echo on and
// nobody else attached, A is its own listener.
TEST(FakeAudioServer, ProtocolSixRelaysNamesAndEchoesALoneClient) {
  FakeAudioServer::Options options;
  options.protocols = "6";
  options.echo = true;
  FakeAudioServer server(options);
  Client a;
  a.Attach(server);
  a.Handshake(server);
  uint8_t coded[] = {1};
  Packet::Audio_3 audio;
  audio.coded_data = coded;
  audio.coded_data_len = 1;
  a.Send(server, audio);
  Bytes p = a.Last();
  Packet::AudioPos_5 pos(p.data(), p.size());
  ASSERT_EQ(pos.streams_talking_info.size(), 1u);
  ASSERT_EQ(pos.streams_talking_info[0].updates.size(), 1u);
  EXPECT_EQ(pos.streams_talking_info[0].updates[0].name, "client-1000");
}

// Each switch is cleared before the next is set, so every step shows the effect of one switch
// alone.
TEST(FakeAudioServer, HostileSwitchesAndBadInput) {
  FakeAudioServer server({"4,3"});
  Client a;
  a.Attach(server);
  // A valid 12-byte RTP header, then a handshake type byte and 0xFF, which promises more data than
  // follows. The second call passes 5 bytes, too few even for the header, so both decoding layers
  // are covered.
  uint8_t junk[] = {0x80, 0x6F, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 191, 0xFF};
  server.Receive(a.id, junk, sizeof junk);
  server.Receive(a.id, junk, 5);
  EXPECT_EQ(server.Info(a.id).undecodable, 2u);
  EXPECT_TRUE(a.got.empty());

  server.hostile.silent = true;
  a.Handshake(server);
  EXPECT_TRUE(a.got.empty());
  server.hostile.silent = false;

  server.hostile.truncated = true;
  a.Handshake(server);
  Bytes p = a.Last();
  EXPECT_THROW(Packet::HandshakeResponse(p.data(), p.size()), Packet::EndOfData);
  server.hostile.truncated = false;

  server.hostile.replay = true;
  a.got.clear();
  a.Handshake(server);
  EXPECT_EQ(a.got.size(), 2u);
  server.hostile.replay = false;

  server.hostile.reorder = true;
  a.got.clear();
  a.Handshake(server);
  // The first reply is held back until there is a second to swap it with. The NAT reply then goes
  // out first and the handshake response after it.
  EXPECT_TRUE(a.got.empty());
  Packet::Nat nat;
  nat.id = Packet::LongId(0, 1000);
  a.Send(server, nat);
  ASSERT_EQ(a.got.size(), 2u);
  EXPECT_EQ(a.got[0].payload[0], Packet::NatReply::kType);
  EXPECT_EQ(a.got[1].payload[0], Packet::HandshakeResponse::kType);
}

// Client log packets are kept and, when sent reliably, acknowledged with their serial.
TEST(FakeAudioServer, ClientLogPacketsAreKeptAndAcknowledged) {
  FakeAudioServer server({"4"});
  Client a;
  a.Attach(server);
  // Serial 0x00000105 is 261, followed by one entry with category "C2" and content "x". The
  // acknowledgement repeats the four serial bytes.
  const Bytes reliable = {192, 0, 0, 1, 5, 1, 2, 'C', '2', 1, 'x'};
  a.SendRaw(server, reliable);
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_EQ(a.Last(), (Bytes{193, 0, 0, 1, 5}));
  // Serial 0 asks for no acknowledgement, and the packet has no entries.
  a.SendRaw(server, {192, 0, 0, 0, 0, 0});
  server.hostile.noLogAcks = true;
  a.SendRaw(server, reliable);
  EXPECT_EQ(a.got.size(), 1u) << "neither the unreliable packet nor one while acknowledgements are off";
  // A count the packet cannot hold, and a spare byte.
  a.SendRaw(server, {192, 0, 0, 0, 7, 0x8F, 0xFF, 0xFF, 0x7F, 1, 'a'});
  a.SendRaw(server, {192, 0, 0, 0, 8, 0, 0});
  const auto info = server.Info(a.id);
  // The oversized count is 33,554,431 in 7-bit groups. In the other packet a count of 0 should end
  // the data, but one byte is left.
  EXPECT_EQ(info.undecodable, 2u);
  // The same packet sent twice gives two entries; repeats are not merged.
  ASSERT_EQ(info.logEntries.size(), 2u);
  EXPECT_EQ(info.logEntries[0].serial, 261u);
  EXPECT_EQ(info.logEntries[0].category, "C2");
  EXPECT_EQ(info.logEntries[0].content, "x");
  // Serials 7 and 8 are absent, so a packet that fails to decode leaves no trace here.
  EXPECT_EQ(info.logSerials, (std::map<uint32_t, uint32_t>{{0, 1}, {261, 2}}));
}

// The loss switches: lost uplink frames are counted in the telemetry replies, lost downlink
// frames use up their sequence numbers.
TEST(FakeAudioServer, LossSwitchesDropEveryNthFrame) {
  // Six frames with every third lost leave 4 received and 2 lost. The losses are not adjacent, so
  // they also make 2 separate events.
  FakeAudioServer server({"4"});
  Client a, b;
  a.Attach(server);
  b.Attach(server);
  a.Handshake(server);
  b.Handshake(server);
  uint8_t coded[] = {1, 2};
  Packet::Audio_3 audio;
  audio.coded_data = coded;
  audio.coded_data_len = 2;
  server.hostile.uplinkLossEvery = 3;
  for (int i = 0; i < 6; ++i) a.Send(server, audio);
  server.hostile.uplinkLossEvery = 0;
  auto info = server.Info(a.id);
  EXPECT_EQ(info.audioFrames, 4u);
  EXPECT_EQ(info.lostFrames, 2u);
  EXPECT_EQ(info.lossEvents, 2u);
  Packet::ClientTelemetry4 report;
  a.Send(server, report);
  Bytes p = a.Last();
  Packet::ClientTelemetryReply4 reply(p.data(), p.size());
  EXPECT_EQ(reply.normal_packets, 4);
  EXPECT_EQ(reply.concealed_packets, 2);
  EXPECT_EQ(reply.disruptions, 2);
  EXPECT_EQ(reply.disruption_events, 2);

  server.hostile.downlinkLossEvery = 2;
  b.got.clear();
  for (int i = 0; i < 4; ++i) a.Send(server, audio);
  ASSERT_EQ(b.got.size(), 2u);
  // The cast brings the difference back to 16 bits after promotion to int, so a wrap from 0xFFFF
  // to 0x0001 would also give 2.
  EXPECT_EQ(static_cast<uint16_t>(b.got[1].sequence - b.got[0].sequence), 2) << "the lost one's number is skipped";
}

TEST(FakeAudioServer, AnswersOnUdp) {
  fakeas::UdpFakeAudioServer udp(0, {"4,3"});
  // Run blocks until Stop, so it needs its own thread.
  std::thread loop([&] { udp.Run(); });
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(udp.Port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Packet::Handshake h;
  h.fields["SupportedProtocols"] = "6,5,4,3";
  fakeas::Rtp rtp;
  // Differs from the 111 used elsewhere, to show that the answer takes its payload type from the
  // client.
  rtp.payloadType = 100;
  rtp.payload = h.Encode();
  Bytes datagram = fakeas::BuildRtp(rtp);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  uint8_t buffer[2048];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);  // blocks until the answer
  ASSERT_GT(n, 12);
  fakeas::Rtp answer = fakeas::ParseRtp(buffer, static_cast<size_t>(n));
  EXPECT_EQ(answer.payloadType, 100);
  Packet::HandshakeResponse response(answer.payload.data(), answer.payload.size());
  EXPECT_EQ(response.Read().protocol, 4);
  ::close(fd);
  // Must come before join, which would otherwise wait forever.
  udp.Stop();
  loop.join();
}

// The lengths cover each path: no data, a lone last byte, a word plus a byte, whole words only,
// and several words plus a byte.
TEST(FakeAudioServer, ChecksumCheckValues) {
  auto sum = [](const std::string& s) { return fakeas::Checksum(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  EXPECT_EQ(sum(""), 0x0000);
  EXPECT_EQ(sum("a"), 0x61F6);
  EXPECT_EQ(sum("abc"), 0xBCEC);
  EXPECT_EQ(sum("abcd"), 0xBC82);
  EXPECT_EQ(sum("123456789"), 0x05D4);
}

}  // namespace
