/*
 * Checks the custom logging packets and the sender that transmits them. The packet tests compare
 * encoded bytes, decode them again and feed the decoders damaged input. The sender tests replace
 * the network with a recorder that keeps each packet's bytes, which are then decoded to read the
 * serial number. Reliable packets are numbered from 1 and kept for Resend until they are
 * acknowledged or their repeats run out, while unreliable ones carry 0 and are sent once.
 */
#include <gtest/gtest.h>

#include <vector>

#include "voice/api/CustomClientLogSender.h"

namespace {

using Packet::Bytes;
using Packet::ConferenceClient::CustomClientLogging;
using Packet::ConferenceClient::CustomClientLoggingResponse;
using namespace OVConferenceClient;

// Records every packet handed to it, as bytes on the wire.
class RecordingSender : public Network::PacketSender {
 public:
  bool SendPacket(Packet::Packet& packet) override {
    // Encodes at once, so the record does not depend on what the sender does with the packet
    // later.
    sent.push_back(packet.Encode());
    return true;
  }
  std::vector<Bytes> sent;
};

uint32_t SerialOf(const Bytes& bytes) {
  return CustomClientLogging(bytes.data(), bytes.size()).serial_no;
}

TEST(CustomClientLoggingPacket, WireFormatRoundTripsAndPrints) {
  CustomClientLogging empty;
  empty.serial_no = 1;
  // The type byte, four serial bytes with the highest first, and the entry count.
  EXPECT_EQ(empty.Encode(), (Bytes{0xC0, 0, 0, 0, 1, 0}));

  CustomClientLogging packet;
  packet.serial_no = 0x01020304;
  // Lengths carry seven bits a byte, and the high bit means that more follow: 200 is 1 * 128 + 72,
  // hence 0x81 0x48.
  packet.log_entries = {{"CLEVT02", "System details: {}"}, {"", std::string(200, 'x')}};
  const Bytes wire = packet.Encode();
  // A 200-byte text takes a two-byte length: 0x81 0x48.
  ASSERT_GT(wire.size(), 30u);
  EXPECT_EQ(wire[5], 2);
  CustomClientLogging decoded(wire.data(), wire.size());
  EXPECT_EQ(decoded.serial_no, 0x01020304u);
  ASSERT_EQ(decoded.log_entries.size(), 2u);
  EXPECT_EQ(decoded.log_entries[1].content, std::string(200, 'x'));

  CustomClientLogging one;
  one.serial_no = 7;
  one.log_entries = {{"A", "b c"}};
  const std::string printed = one.Print();
  EXPECT_NE(printed.find("\n\tserial_no: 7"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\n\tlog_entries: (size 1) category: A content: b c"), std::string::npos) << printed;
}

TEST(CustomClientLoggingPacket, DecodersRejectShortAndLongInput) {
  const Bytes response = {0xC1, 0, 0, 0, 9};
  EXPECT_EQ(CustomClientLoggingResponse(response.data(), response.size()).serial_no, 9u);
  const std::vector<Bytes> responseCases = {{0xC1, 0, 0, 0, 9, 0}, {0xC1, 0, 0, 0}, {}};
  for (const Bytes& bad : responseCases) {
    EXPECT_THROW(CustomClientLoggingResponse(bad.data(), bad.size()), Packet::Exception) << bad.size();
  }
  // The last count decodes to 4294967295. It has to end in Packet::Exception; an allocation
  // failure would not pass.
  const std::vector<Bytes> loggingCases = {
      {0xC0, 0, 0, 0, 1, 0, 0},                          // a spare byte
      {0xC0, 0, 0, 0, 1, 1, 3, 'a'},                     // a text cut short
      {0xC0, 0, 0, 0, 1, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F},  // a count no bytes follow
  };
  for (const Bytes& bad : loggingCases) {
    EXPECT_THROW(CustomClientLogging(bad.data(), bad.size()), Packet::Exception) << bad.size();
  }
}

TEST(CustomClientLogSender, ReliablePacketsAreNumberedAndRepeatedUntilAcknowledged) {
  RecordingSender wire;
  CustomClientLogSender sender(&wire);
  sender.SendEntry("CLEVT02", "first", true);
  sender.SendEntry("CLEVT03", "unreliable", false);
  LogEntries entries = {{"CLEVT00", "a"}, {"CLEVT00", "b"}};
  sender.SendEntries(entries, true);
  // Sending takes the entries out of the caller's list.
  EXPECT_TRUE(entries.empty());
  ASSERT_EQ(wire.sent.size(), 3u);
  EXPECT_EQ(SerialOf(wire.sent[0]), 1u);
  EXPECT_EQ(SerialOf(wire.sent[1]), 0u);
  // The unreliable packet in between used up no number.
  EXPECT_EQ(SerialOf(wire.sent[2]), 2u);
  EXPECT_EQ(CustomClientLogging(wire.sent[2].data(), wire.sent[2].size()).log_entries.size(), 2u);

  // An unknown number changes nothing; the acknowledged packet is not sent again.
  sender.OnResponse(9);
  sender.OnResponse(2);
  wire.sent.clear();
  sender.Resend();
  ASSERT_EQ(wire.sent.size(), 1u);
  EXPECT_EQ(SerialOf(wire.sent[0]), 1u);
}

TEST(CustomClientLogSender, UnacknowledgedPacketGoesOutElevenTimes) {
  RecordingSender wire;
  CustomClientLogSender sender(&wire);
  sender.SendEntry("CLEVT05", "x", true);
  // One first send and ten repeats make eleven; the tenth repeat also drops the packet.
  for (int pass = 1; pass <= 10; ++pass) {
    sender.Resend();
    EXPECT_EQ(wire.sent.size(), static_cast<size_t>(pass + 1));
    EXPECT_EQ(sender.OutstandingCount(), pass < 10 ? 1u : 0u) << pass;
  }
  sender.Resend();
  EXPECT_EQ(wire.sent.size(), 11u);

  sender.SendEntry("CLEVT05", "y", true);
  sender.Clear();
  sender.Resend();
  // Only the first send of y was added, because Clear left nothing to repeat.
  EXPECT_EQ(wire.sent.size(), 12u);
}

}  // namespace
