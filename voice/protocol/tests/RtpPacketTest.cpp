// RTP and RTCP framing: round trips, the decode errors with their details, element sizes
// and the texts.
#include <gtest/gtest.h>

#include "TestBytes.h"
#include "voice/protocol/RtpPacket.h"

namespace Packet {
namespace {

using namespace RTCPElements;
using packet_test::Hex;
using packet_test::ToHex;

// Turns a decode attempt into one comparable string, message, colon, detail. An error without
// detail therefore ends in a bare colon, as in "End of data:". Exceptions of other types pass
// through and fail the calling test.
std::string DecodeError(const std::vector<uint8_t>& bytes, bool rtcp) {
  try {
    if (rtcp) {
      RTCP packet(bytes);
    } else {
      RTP packet(bytes);
    }
  } catch (const Exception& e) {
    return e.Message() + ":" + e.Detail();
  }
  return "ok";
}

TEST(RtpPacket, HeaderRoundTrip) {
  // 80 is version 2 in the top two bits with padding, extension and CSRC count all zero. 61 is a
  // clear marker bit and type 97, and A0 is timestamp 160.
  std::vector<uint8_t> bytes = Hex("80 61 00 01 00 00 00 A0 00 00 00 07");
  RTP packet(bytes);
  EXPECT_EQ(packet.version, 2);
  EXPECT_FALSE(packet.marker);
  EXPECT_EQ(packet.payloadType, 97);
  EXPECT_EQ(packet.sequenceNumber, 1);
  EXPECT_EQ(packet.timestamp, 160u);
  EXPECT_EQ(packet.ssrc, 7u);
  EXPECT_TRUE(packet.payload.empty());
  EXPECT_EQ(packet.Encode(), bytes);

  RTP full;
  full.marker = true;
  // 252 & 0x7F is 124, or 7C, and the marker bit on top makes FC, so the high bit of the type
  // cannot leak into the marker.
  full.payloadType = 252;  // leaves as its low seven bits
  full.sequenceNumber = 0xFFFF;
  full.csrcs = {1, 2};
  full.extension = true;
  full.extensionProfile = 0xBEDE;
  // The length must be a multiple of four because the wire counts 32-bit words: these four bytes
  // are written as 00 01.
  full.extensionData = {1, 2, 3, 4};
  full.payload = {9, 9};
  full.padding = true;
  // The count includes its own byte, so 3 goes with two bytes of paddingData and a final 03.
  full.padCount = 3;
  full.paddingData = {0, 0};
  const Bytes& encoded = full.Encode();
  EXPECT_EQ(ToHex(encoded),
            "B2 FC FF FF 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 02 BE DE 00 01 01 02 03 04 09 09 00 00 03");
  RTP back(encoded);
  EXPECT_EQ(back.payloadType, 124);
  EXPECT_EQ(back.csrcs, full.csrcs);
  EXPECT_EQ(back.extensionData, full.extensionData);
  EXPECT_EQ(back.payload, full.payload);
  EXPECT_EQ(back.padCount, 3);
  EXPECT_EQ(back.paddingData.size(), 2u);

  // Seventeen CSRCs: the count field says 1, all seventeen are written.
  RTP many;
  many.csrcs.assign(17, 5);
  // The count has four bits, and 17 & 15 is 1, which gives 0x81 instead of spilling into the
  // extension bit.
  EXPECT_EQ(many.Encode()[0], 0x81);
  EXPECT_EQ(many.GetBuffer().size(), 12u + 17 * 4);

  RTP badVersion;
  badVersion.version = 1;
  EXPECT_THROW(badVersion.Encode(), UnsupportedVersion);
  RTP oddExtension;
  oddExtension.extension = true;
  oddExtension.extensionData = {1, 2, 3};
  EXPECT_THROW(oddExtension.Encode(), ExtraData);
}

TEST(RtpPacket, DecodeErrorsAndPadding) {
  // Padding is measured against what follows the 12-byte header: a count of 0x10 fails although
  // the whole packet is 16 bytes, since four remain. It is also taken off before the extension is
  // read: in the B0 case a count of 2 leaves three of five bytes, too few for the four-byte
  // extension header. 8F asks for 15 CSRCs, 60 bytes, and finds four.
  struct Case {
    const char* bytes;
    const char* outcome;
  } cases[] = {
      {"40 61 00 01 00 00 00 A0 00 00 00 07", "Unsupported version:RTP version was 1 not 2"},
      {"80 61 00 01 00 00 00 A0 00 00 00", "End of data:"},
      {"", "End of data:"},
      {"A0 61 00 01 00 00 00 A0 00 00 00 07 01 02 03 04 05 06 07 FF", "End of data:Padcount too large"},
      {"A0 61 00 01 00 00 00 A0 00 00 00 07 01 02 03 10", "End of data:Padcount too large"},
      {"8F 61 00 01 00 00 00 A0 00 00 00 07 00 00 00 01", "End of data:Too many CSRCs"},
      {"90 61 00 01 00 00 00 A0 00 00 00 07 BE DE 00 02 01 02 03 04", "End of data:Extension too large"},
      {"B0 61 00 01 00 00 00 A0 00 00 00 07 BE DE 00 00 02", "End of data:Padcount too large to read extension type or size"},
      {"90 61 00 01 00 00 00 A0 00 00 00 07 BE", "End of data:"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeError(Hex(c.bytes), false), c.outcome) << c.bytes;

  // 20 bytes, last byte 4: four payload bytes, three padding bytes kept.
  RTP padded(Hex("A0 61 00 01 00 00 00 A0 00 00 00 07 01 02 03 04 00 00 00 04"));
  // Eight bytes follow the header and the count takes four of them. The count byte is one of those
  // four, so paddingData holds the other three.
  EXPECT_EQ(padded.payload, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(padded.paddingData.size(), 3u);
  EXPECT_EQ(padded.padCount, 4);
  // With a count of 0 even the count byte stays in the payload, which is 01 02 00.
  RTP zero(Hex("A0 61 00 01 00 00 00 A0 00 00 00 07 01 02 00"));
  EXPECT_EQ(zero.payload.size(), 3u);  // nothing removed
}

TEST(RtcpPacket, ElementsRoundTripWithTheirSizes) {
  // This SSRC belongs to the compound. The sender report below leaves its own unset and gets this
  // one during encoding.
  RTCP packet(0x11111111);
  auto sr = std::make_unique<ServerReport>();
  sr->ntpTimestamp = 0x0102030405060708ull;
  sr->rtpTimestamp = 160;
  sr->packetCount = 3;
  sr->octetCount = 480;
  ReportBlock block;
  block.ssrc = 9;
  block.fractionLost = 64;
  // Uses all 24 bits of the field, which shares a 32-bit word with fractionLost, so an overlap
  // between the two would show on reading back.
  block.cumulativeLost = 0xABCDEF;
  block.highestSequence = 100;
  block.jitter = 7;
  block.lsr = 1;
  block.dlsr = 2;
  sr->blocks.push_back(block);
  packet.elements.push_back(std::move(sr));
  auto rr = std::make_unique<ReceiverReport>();
  rr->senderSsrc = 5;
  packet.elements.push_back(std::move(rr));
  auto sdes = std::make_unique<SDESPacket>();
  sdes->chunks.push_back({1, {{SDESPacket::kCname, "ab"}}});
  packet.elements.push_back(std::move(sdes));
  auto bye = std::make_unique<ByePacket>();
  bye->ssrcs = {1};
  bye->count = 1;
  bye->reason = "End of the call.";
  packet.elements.push_back(std::move(bye));
  packet.elements.push_back(std::make_unique<AppSpecificPacket>());  // never written

  const Bytes& encoded = packet.Encode();
  // The report is 4 header, 4 SSRC, 20 sender info and 24 block bytes, 52 in all. The BYE has 8
  // bytes, a length byte and 16 of text, 25, padded to 28.
  EXPECT_EQ(encoded.size(), 52u + 8 + 16 + 28);
  RTCP back(encoded);
  ASSERT_EQ(back.elements.size(), 4u);
  // Elements come back in the order they were written. The cast does not check the type, so these
  // indexes depend on that order and on the count asserted above.
  auto& srBack = static_cast<ServerReport&>(*back.elements[0]);
  EXPECT_EQ(srBack.senderSsrc, 0x11111111u);  // stamped
  EXPECT_EQ(srBack.ntpTimestamp, 0x0102030405060708ull);
  ASSERT_EQ(srBack.blocks.size(), 1u);
  EXPECT_EQ(srBack.blocks[0].cumulativeLost, 0xABCDEFu);
  EXPECT_EQ(srBack.blocks[0].fractionLost, 64);
  EXPECT_EQ(static_cast<SDESPacket&>(*back.elements[2]).chunks[0].items[0].text, "ab");
  EXPECT_EQ(static_cast<ByePacket&>(*back.elements[3]).reason, "End of the call.");
  EXPECT_EQ(back.Encode(), encoded);

  // SDES sizes: 16 bytes for two- and three-byte texts, 12 for one byte.
  for (auto [text, size] : {std::pair<const char*, uint32_t>{"ab", 16}, {"abc", 16}, {"a", 12}}) {
    SDESPacket s;
    s.chunks.push_back({1, {{SDESPacket::kCname, text}}});
    // Header, SSRC, item type and length take 10 bytes, then come the text and at least one zero
    // byte, rounded up to four: "a" makes exactly 12, "ab" makes 13 and so 16.
    EXPECT_EQ(s.Size(), size) << text;
    RTCP one;
    one.elements.push_back(std::make_unique<SDESPacket>(s));
    EXPECT_EQ(one.Encode().size(), size) << text;
  }
  // Texts beyond a length byte are cut to 255 bytes, in the size and on the wire alike.
  RTCP longTexts;
  auto longSdes = std::make_unique<SDESPacket>();
  longSdes->chunks.push_back({1, {{SDESPacket::kCname, std::string(300, 'x')}}});
  auto longBye = std::make_unique<ByePacket>();
  longBye->ssrcs = {1};
  longBye->count = 1;
  longBye->reason = std::string(300, 'y');
  // Taken before the moves below, which leave both pointers null.
  uint32_t expected = longSdes->Size() + longBye->Size();
  // The chunk has 4 SSRC bytes, 2 for type and length and 255 of text, 261, and its closing zeros
  // bring it to 264. The BYE's length byte and text make exactly 256 and need no padding.
  EXPECT_EQ(longSdes->Size(), 4u + 264);
  EXPECT_EQ(longBye->Size(), 8u + 256);
  longTexts.elements.push_back(std::move(longSdes));
  longTexts.elements.push_back(std::move(longBye));
  const Bytes& longBytes = longTexts.Encode();
  EXPECT_EQ(longBytes.size(), expected);
  RTCP longBack(longBytes);
  EXPECT_EQ(static_cast<SDESPacket&>(*longBack.elements[0]).chunks[0].items[0].text, std::string(255, 'x'));
  EXPECT_EQ(static_cast<ByePacket&>(*longBack.elements[1]).reason, std::string(255, 'y'));

  // 32 report blocks do not fit the count: the element is left out.
  RTCP tooMany;
  auto big = std::make_unique<ReceiverReport>();
  // The count has five bits, so 31 is the most it can state. Encoding does not throw here, and the
  // caller gets an empty buffer.
  big->blocks.resize(32);
  tooMany.elements.push_back(std::move(big));
  EXPECT_TRUE(tooMany.Encode().empty());
}

TEST(RtcpPacket, DecodeErrorsAndAppElements) {
  // A BYE with one SSRC. The length field holds the 32-bit words minus one, so 1 means eight
  // bytes.
  const std::string bye = "81 CB 00 01 00 00 00 01";
  struct Case {
    std::string bytes;
    const char* outcome;
  } cases[] = {
      {bye, "ok"},
      {bye + " 80", "End of data:"},
      {"81 CD 00 01 00 00 00 01", "General Exception:Invalid RTCP packet type"},
      {"41 CB 00 01 00 00 00 01", "Unsupported version:RTP version was 1 not 2"},
      {"80 C8 00 06 00 00 00 01", "End of data:"},
      {bye + " 00", "Unsupported version:RTP version was 0 not 2"},
      {"81 CA 00 02 00 00 00 01 01 05 61", "End of data:"},
  };
  // Elements are read until the bytes run out, so one stray byte after a good BYE fails the whole
  // compound. The version is checked first: a lone 00 is a wrong version, while a lone 80 passes
  // that check and then lacks data.
  for (const Case& c : cases) EXPECT_EQ(DecodeError(Hex(c.bytes), true), c.outcome) << c.bytes;

  // CC is type 204 with length 2, twelve bytes. It is stepped over without an error and adds no
  // element, and the BYE behind it is still found.
  RTCP withApp(Hex("80 CC 00 02 00 00 00 01 41 42 43 44 " + bye));
  ASSERT_EQ(withApp.elements.size(), 1u);
  EXPECT_EQ(withApp.elements[0]->Type(), ByePacket::kType);
}

TEST(RtpPacket, Texts) {
  RTP packet(Hex("80 E1 00 01 00 00 00 A0 00 00 00 07 AA"));
  // Describe shows byte fields as a character and a number, so 97 appears as 'a' 97, while Print
  // gives the number alone. E1 is the marker bit plus 97.
  EXPECT_EQ(packet.Describe(), "RTP version: '\x02' 2, payload_type: 'a' 97");
  EXPECT_EQ(packet.Print(),
            "RTP version: 2, payload_type: 97, extension: 0, padding: 0\n"
            "\tRTP marker: 1, timestamp: 160, sequence: 1, SSRC: 7\n\tPayload size: 1\n\tRTP CSRC: ");

  // Length 2 means twelve bytes: header, SSRC, and the length byte 03 with "abc", which end on a
  // word boundary without padding.
  RTCP rtcp(Hex("81 CB 00 02 00 00 00 09 03 61 62 63"));
  EXPECT_EQ(rtcp.Describe(), "RTCP PACKET - RTCPElements size: 1");
  EXPECT_EQ(rtcp.Print(), "RTCP PACKET - RTCPElements size: 1\nPacket type: 203, Size: 12\nSSRC: 9\n\tReason: abc\n");
}

}  // namespace
}  // namespace Packet
