// SRTP: libsrtp's own known answer, round trips through two transformers, the key and
// suite checks, replay and tampering, key lifetimes, the protected packet structures and
// the helper's behaviour with and without a transformer.
#include <gtest/gtest.h>

#include "TestBytes.h"
#include "voice/protocol/SrtpHelper.h"

namespace {

using Packet::Bytes;
using packet_test::Hex;
using packet_test::ToHex;

// libsrtp's AES-CM-128/HMAC-SHA1-80 test vector.
const Bytes kKeyAndSalt = Hex("e1f97a0d3e018be0d64fa32c06de4139 0ec675ad498afeebb6960b3aabe6");

// The key carries the pointer and length of the caller's buffer, so the bytes must stay alive for
// as long as the returned key is in use. A lifetime left at 0 sets no limit that these tests
// reach.
SrtpMasterKey Key(const Bytes& bytes, uint64_t srtpLifetime = 0, uint64_t srtcpLifetime = 0) {
  return {bytes.data(), static_cast<uint32_t>(bytes.size()), srtpLifetime, srtcpLifetime};
}

// Packets are not copied: the test vector's packet is filled in place.
struct VectorPacket : Packet::RTP {
  // With the default sequence the header encodes to 80 0f 12 34, then the timestamp and the SSRC,
  // which is how the expected wire bytes begin. Another sequence gives a fresh packet that is not
  // taken for a replay.
  explicit VectorPacket(uint16_t sequence = 0x1234) {
    payloadType = 15;
    sequenceNumber = sequence;
    timestamp = 0xdecafbad;
    ssrc = 0xcafebabe;
    payload.assign(16, 0xab);
  }
};

TEST(Srtp, KnownAnswerAndRoundTrip) {
  SrtpTransformer sender, receiver;
  // Each side gets the same key for both directions, so what the sender protects with its uplink
  // key opens with the receiver's downlink key.
  ASSERT_EQ(sender.Init(2, Key(kKeyAndSalt), Key(kKeyAndSalt)), 0);
  ASSERT_EQ(receiver.Init(2, Key(kKeyAndSalt), Key(kKeyAndSalt)), 0);
  VectorPacket plain;
  std::unique_ptr<Packet::SRTP> protectedPacket;
  ASSERT_EQ(sender.ProtectRtp(&plain, protectedPacket), 0);
  const Bytes wire = protectedPacket->Encode();
  // 38 bytes: the 12 header bytes in the clear, 16 bytes of ciphertext as long as the payload, and
  // the 10-byte tag of suite 2.
  EXPECT_EQ(wire, Hex("800f1234decafbadcafebabe4e55dc4ce79978d88ca4d215949d2402b78d6acc99ea179b8dbb"));
  EXPECT_EQ(protectedPacket->authTag.size(), 10u);
  EXPECT_EQ(protectedPacket->encrypted.size(), 16u);

  std::unique_ptr<Packet::RTP> back;
  ASSERT_EQ(receiver.UnprotectRtp(wire.data(), wire.size(), back), 0);
  EXPECT_EQ(back->payload, plain.payload);
  EXPECT_EQ(back->Encode(), plain.Encode());

  // The receiver keeps state between calls, so this must follow the successful unprotect above:
  // the same bytes are accepted once and refused the second time.
  EXPECT_EQ(receiver.UnprotectRtp(wire.data(), wire.size(), back), SrtpTransformer::kBadIndex);  // replay
  // A new sequence number is needed here. With the old one the packet would already count as a
  // replay, and the changed byte would not be what makes it fail.
  VectorPacket next(0x1235);
  ASSERT_EQ(sender.ProtectRtp(&next, protectedPacket), 0);
  Bytes tampered = protectedPacket->Encode();
  // Index 14 is the third ciphertext byte, behind the 12 header bytes, so the header still parses
  // and only the authentication can fail.
  tampered[14] ^= 0x01;
  EXPECT_EQ(receiver.UnprotectRtp(tampered.data(), tampered.size(), back), SrtpTransformer::kUnprotectFailed);
  // 21 bytes are one short of a 12-byte header plus a 10-byte tag, so the length alone rules the
  // packet out. A length of 0 is reported as a bad parameter instead.
  EXPECT_EQ(receiver.UnprotectRtp(tampered.data(), 12 + 9, back), SrtpTransformer::kSrtpCorrupted);
  EXPECT_EQ(receiver.UnprotectRtp(tampered.data(), 0, back), SrtpTransformer::kInvalidParameter);
  EXPECT_STREQ(SrtpTransformer::ResultName(14), "Error unprotecting data. Bad index or index too old");
  EXPECT_STREQ(SrtpTransformer::ResultName(20), "Unknown error occurred");
}

TEST(Srtp, SuitesAndKeyChecks) {
  // A usable master key is 30 bytes long, 16 of key and 14 of salt; k29 is one byte short of that.
  const Bytes k29(29, 1), k30(30, 2);
  // The downlink key stands before the uplink key, in the order InitTransformer takes them. In the
  // failing key rows just one of the two is short, so the result must name the right direction.
  struct Case {
    uint32_t suite;
    const Bytes* downlink;
    const Bytes* uplink;
    int32_t result;
  } cases[] = {
      {2, &k30, &k29, SrtpHelper::kInvalidUplinkKey},
      {2, &k29, &k30, SrtpHelper::kInvalidDownlinkKey},
      {3, &k29, &k30, SrtpHelper::kInvalidDownlinkKey},
      {1, &k30, &k29, SrtpHelper::kInvalidUplinkKey},  // suite 1 is checked as well
      {4, &k30, &k30, SrtpHelper::kInvalidCryptoSuite},
      {0, &k30, &k30, SrtpHelper::kInvalidCryptoSuite},
      {1, &k30, &k30, 0},
      {3, &k30, &k30, 0},
  };
  for (const Case& c : cases) {
    // Each row gets a new helper, so that a transformer set up by one row cannot make a later row
    // look secured.
    SrtpHelper h(1);
    SrtpMasterKey down = Key(*c.downlink), up = Key(*c.uplink);
    EXPECT_EQ(h.InitTransformer({c.suite, &down, &up}), c.result) << c.suite;
    // A refused setup must leave the helper unsecured; only result 0 turns protection on.
    EXPECT_EQ(h.Secured(), c.result == 0);
  }
  SrtpHelper h(1);
  SrtpMasterKey key = Key(k30);
  // A missing key gives the same result as a key of the wrong length, again told apart by
  // direction.
  EXPECT_EQ(h.InitTransformer({2, &key, nullptr}), SrtpHelper::kInvalidUplinkKey);
  EXPECT_EQ(h.InitTransformer({2, nullptr, &key}), SrtpHelper::kInvalidDownlinkKey);
  EXPECT_STREQ(SrtpHelper::ResultName(3), "Invalid uplink master key");
}

// Two helpers facing each other with the same key in both directions.
struct Pair {
  SrtpHelper a{11}, b{12};
  // Both lifetimes go into the one key that serves both directions of both helpers, so a limit
  // given here holds for a and b alike.
  explicit Pair(uint32_t suite, uint64_t srtpLifetime = 0, uint64_t srtcpLifetime = 0) {
    SrtpMasterKey key = Key(kKeyAndSalt, srtpLifetime, srtcpLifetime);
    // EXPECT is used because the ASSERT macros return from the enclosing function with a value and
    // do not compile in a constructor.
    EXPECT_EQ(a.InitTransformer({suite, &key, &key}), 0);
    EXPECT_EQ(b.InitTransformer({suite, &key, &key}), 0);
    // Both ends need the same payload map, or one would not recognise the payload types the other
    // sends.
    for (SrtpHelper* h : {&a, &b}) {
      h->EnableRtcp();
      h->SetPayloadMap({{5, 97}, {7, 101}});
      h->SetOutgoingPayloadType(5);
    }
  }
};

// Collects what Decode hands out. Events are appended across packets, so two DTMF packets with one
// event each leave two entries.
struct Audio : RtpHelper::PayloadDispatcher {
  std::vector<Bytes> received;
  std::vector<RtpHelper::DtmfEvent> dtmf;
  void OnAudio(std::unique_ptr<RtpHelper::AudioPayload>& p) override { received.push_back(p->bytes); }
  void OnDtmf(std::unique_ptr<RtpHelper::DtmfPayload>& p) override {
    dtmf.insert(dtmf.end(), p->events.begin(), p->events.end());
  }
};

TEST(Srtp, HelpersTalkThroughProtectedPackets) {
  for (uint32_t suite : {1u, 2u, 3u}) {
    SCOPED_TRACE(suite);
    Pair pair(suite);
    RtpHelper::PacketList out;
    ASSERT_EQ(pair.a.Encode(out, {1, 2, 3}, 0, false), 0);
    Bytes wire = out.back()->Encode();
    // Encryption does not lengthen the payload, only the tag adds to it: 12 + 3 + 4 = 19 bytes for
    // suite 3 and 12 + 3 + 10 = 25 for suites 1 and 2.
    EXPECT_EQ(wire.size(), 12u + 3 + (suite == 3 ? 4 : 10));
    Audio audio;
    EXPECT_EQ(pair.b.Decode(wire.data(), wire.size(), audio), 0);
    ASSERT_EQ(audio.received.size(), 1u);
    EXPECT_EQ(audio.received[0], (Bytes{1, 2, 3}));
    EXPECT_EQ(pair.b.Decode(wire.data(), wire.size(), audio), 6);  // replayed
    // Flips the top bit of the last tag byte. Decode answers 6 here as it does for the plain
    // repeat, so callers of the helper cannot tell the two apart by the result.
    wire.back() ^= 0x80;
    EXPECT_EQ(pair.b.Decode(wire.data(), wire.size(), audio), 6);

    // DTMF: the event timestamp is set before protection, so the tag covers it.
    RtpHelper::DtmfPacket first, second;
    ASSERT_EQ(pair.a.EncodeDtmfPacket(first, 4, 100, 10, 0), 0);
    // Audio moves the session's timestamp on; the next event packet still carries the
    // event's start.
    ASSERT_EQ(pair.a.Encode(out, {9}, 5000, false), 0);
    // Only the last argument differs from the first call, 0 there and 1 here; the other values
    // describe the same event.
    ASSERT_EQ(pair.a.EncodeDtmfPacket(second, 4, 100, 10, 1), 0);
    // The audio packet {9} sent between the two is never given to b, so this also shows that a gap
    // in the sequence does not stop the second event packet from being accepted.
    for (RtpHelper::DtmfPacket* p : {&first, &second}) {
      Bytes bytes = p->packet->Encode();
      EXPECT_EQ(pair.b.Decode(bytes.data(), bytes.size(), audio), 0);
    }
    ASSERT_EQ(audio.dtmf.size(), 2u);
    // The cast is unchecked. It holds because a has a transformer and so produces SRTP packets,
    // whose timestamp stays readable in the header.
    EXPECT_EQ(static_cast<Packet::SRTP&>(*second.packet).timestamp, static_cast<Packet::SRTP&>(*first.packet).timestamp);

    // RTCP: a protected report and a protected BYE.
    out.clear();
    ASSERT_EQ(pair.a.BuildReport(out), 0);
    Bytes report = out.back()->Encode();
    EXPECT_EQ(pair.b.ProcessRtcp(report.data(), report.size()), 0);
    // Control packets have a replay check of their own, with the same result 6 as audio.
    EXPECT_EQ(pair.b.ProcessRtcp(report.data(), report.size()), 6);  // replayed
    std::unique_ptr<Packet::RTCP> bye = pair.a.BuildBye("bye");
    // BuildBye returns the packet itself and no result code, so a null pointer has to be ruled out
    // before it is encoded.
    ASSERT_NE(bye, nullptr);
    Bytes byeBytes = bye->Encode();
    std::unique_ptr<Packet::RTCP> parsed;
    // ParseRtcp is used in place of ProcessRtcp because it hands back the decrypted packet, whose
    // first element is then read as the BYE.
    ASSERT_EQ(pair.b.ParseRtcp(byeBytes.data(), byeBytes.size(), parsed), 0);
    EXPECT_EQ(static_cast<Packet::RTCPElements::ByePacket&>(*parsed->elements.at(0)).reason, "bye");
  }
}

TEST(Srtp, AuthenticPacketThatIsNoValidRtpIsAFailedUnprotection) {
  SrtpTransformer sender, receiver;
  ASSERT_EQ(sender.Init(2, Key(kKeyAndSalt), Key(kKeyAndSalt)), 0);
  ASSERT_EQ(receiver.Init(2, Key(kKeyAndSalt), Key(kKeyAndSalt)), 0);
  VectorPacket bad;
  bad.padding = true;
  bad.padCount = 200;  // more padding than the packet holds, hidden inside the encryption
  std::unique_ptr<Packet::SRTP> protectedPacket;
  ASSERT_EQ(sender.ProtectRtp(&bad, protectedPacket), 0);
  // The protected packet shows 255 and not the 200 put in, because the real count now lies within
  // the encrypted bytes and cannot be read from outside.
  EXPECT_EQ(protectedPacket->padCount, 255);
  Bytes wire = protectedPacket->Encode();
  std::unique_ptr<Packet::RTP> back;
  // Key and bytes are intact, so the tag matches and the failure comes from parsing the decrypted
  // packet. It shares its code with a tampered packet.
  EXPECT_EQ(receiver.UnprotectRtp(wire.data(), wire.size(), back), SrtpTransformer::kUnprotectFailed);
}

TEST(Srtp, KeyLifetimesAreCountedPerDirection) {
  // Suite 2, with a key good for two SRTP packets and one SRTCP packet.
  Pair pair(2, 2, 1);
  RtpHelper::PacketList out;
  EXPECT_EQ(pair.a.EncodePayload(out, {1}), 0);
  EXPECT_EQ(pair.a.EncodePayload(out, {2}), 0);
  EXPECT_EQ(pair.a.EncodePayload(out, {3}), 7);  // the uplink key is used up
  // The SRTP count is already used up, yet the first report still goes out, because SRTCP is
  // counted separately. The second exceeds its limit of 1 and gets a code of its own, 12.
  ASSERT_EQ(pair.a.BuildReport(out), 0);
  EXPECT_EQ(pair.a.BuildReport(out), 12);

  SrtpTransformer sender, receiver;
  ASSERT_EQ(sender.Init(2, Key(kKeyAndSalt), Key(kKeyAndSalt)), 0);
  // The downlink key comes first, so the limit of 1 applies to what this side receives. The
  // sender's keys have no limit and cannot fail first.
  ASSERT_EQ(receiver.Init(2, Key(kKeyAndSalt, 1), Key(kKeyAndSalt)), 0);
  std::unique_ptr<Packet::RTP> back;
  // Two different sequence numbers keep the second packet from being a replay, so its refusal can
  // only come from the expired key.
  for (uint16_t sequence : {1, 2}) {
    VectorPacket plain(sequence);
    std::unique_ptr<Packet::SRTP> p;
    ASSERT_EQ(sender.ProtectRtp(&plain, p), 0);
    Bytes wire = p->Encode();
    EXPECT_EQ(receiver.UnprotectRtp(wire.data(), wire.size(), back),
              sequence == 1 ? SrtpTransformer::kSuccess : SrtpTransformer::kDownlinkKeyExpired);
  }
}

TEST(Srtp, ProtectedPacketStructures) {
  const std::string tag = " 01 02 03 04 05 06 07 08 09 0A";
  // The outcome is "ok" or the exception's message and detail joined by a colon. The word before
  // the tag holds the e flag in its top bit and the index in the other 31: 80 00 00 05 reads as
  // true and 5, 00 01 00 00 as false and 65536.
  struct Case {
    std::string bytes;
    const char* outcome;
    bool e;
    uint32_t index;
  } srtcp[] = {
      {"81 CB 00 01 00 00 00 01 80 00 00 05" + tag, "ok", true, 5},
      {"81 CB 00 01 00 00 00 01 00 01 00 00" + tag, "ok", false, 65536},
      {"81 CB 00 01 00 00 00 01 80 00 00 05 01", "End of data:Not enough packet size", false, 0},
      {"81 CA 00 01 00 00 00 01 00 00 00 00 00 00 00 00 80 00 00 05" + tag, "General Exception:Invalid packet type",
       false, 0},
      {"81 CB 00 02 00 00 00 01 08 00 00 00 00 00 00 05" + tag, "End of data:Not enough data for SRTCP index",
       false, 0},
  };
  for (const Case& c : srtcp) {
    Bytes bytes = Hex(c.bytes);
    try {
      // The tag length has to be passed in, since nothing in the bytes tells where the tag starts.
      Packet::SRTCP p(bytes, 10);
      // Reached only if the constructor did not throw, so a row that expects an error fails here.
      EXPECT_STREQ(c.outcome, "ok") << c.bytes;
      EXPECT_EQ(p.e, c.e);
      EXPECT_EQ(p.index, c.index);
      EXPECT_EQ(p.authTag.size(), 10u);
      EXPECT_EQ(p.Encode(), bytes);  // both forms write back what they read
    } catch (const Packet::Exception& e) {
      EXPECT_EQ(e.Message() + ":" + e.Detail(), c.outcome) << c.bytes;
    }
  }

  // The first byte selects the check: 0x81 announces one CSRC, 0x90 an extension and 0x40 is
  // version 1. The 4 tag bytes at the end are not available to those fields, so a CSRC or
  // extension that would need them is refused.
  struct RtpCase {
    std::string bytes;
    const char* outcome;
  } srtp[] = {
      {"80 0F 12 34 00 00 00 01 00 00 00 02 AA BB 01 02 03 04", "ok"},
      {"80 0F 12 34 00 00 00 01 00 00 00 02 01 02 03", "End of data:Not enough data for auth tag"},
      {"81 0F 12 34 00 00 00 01 00 00 00 02 01 02 03 04", "End of data:Too many CSRCs"},
      {"90 0F 12 34 00 00 00 01 00 00 00 02 BE DE 01 02 03 04", "End of data:No enough data for extension"},
      {"90 0F 12 34 00 00 00 01 00 00 00 02 BE DE 00 01 01 02 03 04", "End of data:Extension too large"},
      {"40 0F 12 34 00 00 00 01 00 00 00 02 01 02 03 04", "Unsupported version:RTP version was 1 not 2"},
  };
  for (const RtpCase& c : srtp) {
    Bytes bytes = Hex(c.bytes);
    try {
      Packet::SRTP p(bytes, 4);
      EXPECT_STREQ(c.outcome, "ok") << c.bytes;
      EXPECT_EQ(p.encrypted, (Bytes{0xAA, 0xBB}));
      EXPECT_EQ(p.Encode(), bytes);
      EXPECT_EQ(p.Print(),
                "RTP version: 2, payload_type: 15, extension: 0, padding: 0\n\tpad count: 0RTP marker: 0, timestamp: "
                "1, sequence: 4660, SSRC: 2\n\tRTP CSRC: \tEncrypted portion size: 2\n\tAuth tag size: 4\n");
    } catch (const Packet::Exception& e) {
      EXPECT_EQ(e.Message() + ":" + e.Detail(), c.outcome) << c.bytes;
    }
  }
  VectorPacket source;
  // Building from a plain packet carries the payload over as it is; encrypting it is the
  // transformer's work.
  Packet::SRTP fromPlain(source, 10);
  EXPECT_EQ(fromPlain.payload, source.payload);
  EXPECT_STREQ(fromPlain.GetName(), "SRTP");
}

TEST(Srtp, WithoutTransformerTheHelperIsPlain) {
  // The same constructor argument goes to both helpers, and InitTransformer is never called.
  // Comparing whole packets therefore also requires equal starting sequence numbers and
  // timestamps.
  SrtpHelper secure(42);
  RtpHelper plain(42);
  RtpHelper::PacketList a, b;
  ASSERT_EQ(secure.Encode(a, {1, 2}, 0, false), 0);
  ASSERT_EQ(plain.Encode(b, {1, 2}, 0, false), 0);
  EXPECT_EQ(a.back()->Encode(), b.back()->Encode());
  std::unique_ptr<Packet::RTCP> bye = secure.BuildBye("x");
  EXPECT_EQ(bye->Encode(), plain.BuildBye("x")->Encode());
}

}  // namespace
