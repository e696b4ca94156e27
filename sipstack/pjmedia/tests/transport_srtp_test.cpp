// SRTP over a media transport: the key exchange in the offer and answer, packets protected on
// the wire and delivered in clear, and nothing sent or delivered without agreed keys.
#include <gtest/gtest.h>

#include <pjmedia/sdp.h>
#include <pjmedia/transport_srtp.h>

#include <string>
#include <vector>

namespace {

using Packet = std::vector<uint8_t>;

// The bottom of a chain: keeps what is sent, and hands a packet up as if it arrived.
class Wire : public pjmedia_transport {
 public:
  std::vector<Packet> rtp, rtcp;
  pj_status_t attach(void* user, pjmedia_transport_rx_cb rtpCb, pjmedia_transport_rx_cb rtcpCb) override {
    user_ = user;
    rtpCb_ = rtpCb;
    rtcpCb_ = rtcpCb;
    return PJ_SUCCESS;
  }
  // With the callbacks cleared, arrive drops packets instead of calling a user that has left.
  void detach() override { rtpCb_ = rtcpCb_ = nullptr; }
  pj_status_t send_rtp(const void* p, size_t n) override {
    rtp.emplace_back(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    return PJ_SUCCESS;
  }
  pj_status_t send_rtcp(const void* p, size_t n) override {
    rtcp.emplace_back(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    return PJ_SUCCESS;
  }
  // The packet is taken by value because the callback gets a writable pointer. A receiver may then
  // decrypt in place without changing the recorded packet, which the tests hand up again later as
  // a replay.
  void arrive(Packet p, bool isRtcp) {
    auto cb = isRtcp ? rtcpCb_ : rtpCb_;
    if (cb) cb(user_, p.data(), static_cast<long>(p.size()));
  }

 private:
  void* user_ = nullptr;
  pjmedia_transport_rx_cb rtpCb_ = nullptr, rtcpCb_ = nullptr;
};

struct Received {
  std::vector<Packet> rtp, rtcp;
  // The bytes are copied because they belong to arrive's local packet, which is gone once the
  // callback chain returns.
  static void onRtp(void* self, void* p, long n) {
    static_cast<Received*>(self)->rtp.emplace_back(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n);
  }
  static void onRtcp(void* self, void* p, long n) {
    static_cast<Received*>(self)->rtcp.emplace_back(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n);
  }
};

// One audio line with payload type 0 and no attributes, so a crypto attribute found later was put
// there by the transport.
pjmedia_sdp_session session(const std::string& transport) {
  pjmedia_sdp_session sdp;
  pjmedia_sdp_media m;
  m.desc.media = "audio";
  m.desc.port = 4000;
  m.desc.transport = transport;
  m.desc.fmt = {"0"};
  sdp.media.push_back(m);
  return sdp;
}

// The sequence number goes in high byte first, and all other bytes are fixed. The result is 12
// header and 40 payload bytes, and two calls with the same number give equal packets, which the
// send lines depend on when they call it once for the data and once for the size.
Packet rtpPacket(uint16_t seq) {
  Packet p = {0x80, 0, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0x0B, 0xB8, 0xA1, 0xA2, 0xA3, 0xA4};
  for (int i = 0; i < 40; ++i) p.push_back(uint8_t(i));
  return p;
}

// A sender report with no blocks.
Packet rtcpPacket() { return {0x80, 200, 0, 6, 0xA1, 0xA2, 0xA3, 0xA4, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}; }

// The session needs at least one media line, as the first is read without a check. The result is
// null when that line has no crypto attribute.
const pjmedia_sdp_attr* crypto(const pjmedia_sdp_session& sdp) {
  return pjmedia_sdp_attr_find(sdp.media[0].attr, "crypto");
}

// The wires are kept as plain pointers so tests can look below the SRTP layer, while teardown
// closes only the tops of the two chains. Only B gets a receiver, because the packets checked here
// travel from A to B.
struct Srtp : ::testing::Test {
  Wire* aWire = new Wire;
  Wire* bWire = new Wire;
  pjmedia_transport* a = nullptr;
  pjmedia_transport* b = nullptr;
  Received bGot;
  void SetUp() override {
    ASSERT_EQ(pjmedia_transport_srtp_create(aWire, &a), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_transport_srtp_create(bWire, &b), PJ_SUCCESS);
    ASSERT_EQ(b->attach(&bGot, &Received::onRtp, &Received::onRtcp), PJ_SUCCESS);
  }
  void TearDown() override {
    pjmedia_transport_close(a);
    pjmedia_transport_close(b);
  }
  // A offers, B answers; both start.
  void negotiate(pjmedia_sdp_session* offer, pjmedia_sdp_session* answer) {
    *offer = session("RTP/AVP");
    // A null remote session makes A the offering side. B is given the offer in both of its calls,
    // so that its answer can be made against it.
    ASSERT_EQ(a->media_create(0, nullptr, 0), PJ_SUCCESS);
    ASSERT_EQ(a->encode_sdp(offer, 0, nullptr), PJ_SUCCESS);
    *answer = session("RTP/SAVP");
    ASSERT_EQ(b->media_create(0, offer, 0), PJ_SUCCESS);
    ASSERT_EQ(b->encode_sdp(answer, 0, offer), PJ_SUCCESS);
    // The arguments are the local session, then the remote one, so the two sides pass the same
    // pair in opposite order. Swapped, a side would take its own key for the far end's.
    ASSERT_EQ(a->media_start(*offer, *answer, 0), PJ_SUCCESS);
    ASSERT_EQ(b->media_start(*answer, *offer, 0), PJ_SUCCESS);
  }
};

TEST_F(Srtp, TheOfferCarriesAKeyAndTheMediaGoProtectedBothWays) {
  pjmedia_sdp_session offer, answer;
  negotiate(&offer, &answer);
  EXPECT_EQ(offer.media[0].desc.transport, "RTP/SAVP");
  ASSERT_NE(crypto(offer), nullptr);
  pjmedia_srtp_crypto ours, theirs;
  ASSERT_TRUE(pjmedia_srtp_crypto_parse(crypto(offer)->value, &ours)) << crypto(offer)->value;
  EXPECT_EQ(ours.tag, 1u);
  EXPECT_EQ(ours.suite, "AES_CM_128_HMAC_SHA1_80");
  ASSERT_TRUE(pjmedia_srtp_crypto_parse(crypto(answer)->value, &theirs));
  EXPECT_NE(ours.key, theirs.key) << "each side has a key of its own";

  // The temporaries live until the end of the full expression, so the pointer from data() stays
  // valid during the send.
  for (uint16_t seq = 1; seq <= 3; ++seq) ASSERT_EQ(a->send_rtp(rtpPacket(seq).data(), rtpPacket(seq).size()), PJ_SUCCESS);
  ASSERT_EQ(a->send_rtcp(rtcpPacket().data(), rtcpPacket().size()), PJ_SUCCESS);
  ASSERT_EQ(aWire->rtp.size(), 3u);
  const Packet plain = rtpPacket(1);
  // The 80 bits of this suite's tag are 10 bytes, so the 52-byte packet becomes 62.
  EXPECT_EQ(aWire->rtp[0].size(), plain.size() + 10) << "the authentication tag follows";
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 12, aWire->rtp[0].begin())) << "the header stays readable";
  EXPECT_FALSE(std::equal(plain.begin() + 12, plain.end(), aWire->rtp[0].begin() + 12)) << "the payload is not";

  for (const Packet& p : aWire->rtp) bWire->arrive(p, false);
  bWire->arrive(aWire->rtcp.at(0), true);
  ASSERT_EQ(bGot.rtp.size(), 3u);
  EXPECT_EQ(bGot.rtp[0], plain);
  ASSERT_EQ(bGot.rtcp.size(), 1u);
  EXPECT_EQ(bGot.rtcp[0], rtcpPacket());

  // A renegotiation with the same keys goes on where the sessions were: the next packet is
  // taken, the replayed one still is not.
  ASSERT_EQ(a->media_start(offer, answer, 0), PJ_SUCCESS);
  ASSERT_EQ(b->media_start(answer, offer, 0), PJ_SUCCESS);
  ASSERT_EQ(a->send_rtp(rtpPacket(4).data(), rtpPacket(4).size()), PJ_SUCCESS);
  bWire->arrive(aWire->rtp.back(), false);
  // Packet 1 was delivered before the restart. Had the restart begun a new session, its replay
  // record would be empty and this copy would be taken, making the count 5 instead of 4.
  bWire->arrive(aWire->rtp[0], false);
  ASSERT_EQ(bGot.rtp.size(), 4u);
  EXPECT_EQ(bGot.rtp[3], rtpPacket(4));
  // Removing packet 4 from both lists brings them back to three entries, which the index and the
  // final count below are based on.
  aWire->rtp.pop_back();
  bGot.rtp.pop_back();

  // A changed byte, a replayed packet and a packet in clear are dropped.
  Packet tampered = aWire->rtp[2];
  // Byte 20 lies in the encrypted payload, which the tag covers, so a single flipped bit makes the
  // tag wrong.
  tampered[20] ^= 1;
  bWire->arrive(tampered, false);
  bWire->arrive(aWire->rtp[1], false);
  // Number 9 has not been seen before, so the replay check has no reason to refuse it; it fails
  // because its last 10 bytes are plain payload and not a valid tag.
  bWire->arrive(rtpPacket(9), false);
  EXPECT_EQ(bGot.rtp.size(), 3u);
}

TEST_F(Srtp, WithoutTheFarEndsKeyNothingGoesInClear) {
  pjmedia_sdp_session offer = session("RTP/AVPF");
  ASSERT_EQ(a->encode_sdp(&offer, 0, nullptr), PJ_SUCCESS);
  // The feedback suffix must survive: AVPF turns into SAVPF, just as AVP turns into SAVP in an
  // ordinary offer.
  EXPECT_EQ(offer.media[0].desc.transport, "RTP/SAVPF");
  // Before any answer, and after an answer without a key: nothing is sent.
  EXPECT_NE(a->send_rtp(rtpPacket(1).data(), rtpPacket(1).size()), PJ_SUCCESS);
  const pjmedia_sdp_session plainAnswer = session("RTP/AVPF");
  EXPECT_NE(a->media_start(offer, plainAnswer, 0), PJ_SUCCESS);
  // The failed start must leave the transport closed for sending, not fall back to clear packets.
  EXPECT_NE(a->send_rtp(rtpPacket(1).data(), rtpPacket(1).size()), PJ_SUCCESS);
  EXPECT_TRUE(aWire->rtp.empty());
  // An offer without a key cannot be answered.
  pjmedia_sdp_session answer = session("RTP/AVP");
  // The keyless session is reused here as the far end's offer. Encoding has to fail, since an
  // answer would promise protection that B has no key for.
  EXPECT_NE(b->encode_sdp(&answer, 0, &plainAnswer), PJ_SUCCESS);
}

TEST(SrtpCrypto, KeyAttributesThisLayerCanUse) {
  // Forty base64 characters without padding give 40 * 3 / 4 = 30 bytes, which is a 16-byte master
  // key followed by a 14-byte salt.
  const std::string key = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";  // 30 bytes
  // Usable values have a numeric tag, one of the two AES_CM_128 suites and an inline key of full
  // length; a lifetime such as 2^20 or a trailing session parameter does not spoil them. The short
  // key fails on length: eight base64 characters with one pad are only 5 bytes.
  struct Case {
    std::string value;
    bool usable;
  } cases[] = {
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + key, true},
      {"7 AES_CM_128_HMAC_SHA1_32 inline:" + key + "|2^20", true},
      {"2 AES_CM_128_HMAC_SHA1_80 inline:" + key + " UNENCRYPTED_SRTCP", true},
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|2^20|1:4", false},  // a master key identifier
      {"1 F8_128_HMAC_SHA1_80 inline:" + key, false},
      {"1 AES_CM_128_HMAC_SHA1_80 inline:c2hvcnQ=", false},
      {"x AES_CM_128_HMAC_SHA1_80 inline:" + key, false},
      {"1 AES_CM_128_HMAC_SHA1_80 " + key, false},
      {"", false},
  };
  for (const Case& c : cases) {
    pjmedia_srtp_crypto out;
    EXPECT_EQ(pjmedia_srtp_crypto_parse(c.value, &out), c.usable) << c.value;
    // The key is looked at only after a successful parse, because a refused value promises nothing
    // about out.
    if (c.usable) EXPECT_EQ(out.key.size(), 30u);
  }
}

}  // namespace
