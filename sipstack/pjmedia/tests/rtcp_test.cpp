/*
 * Checks one RTCP session from the receiving and the sending side. The helpers assemble packets in
 * memory, the fixture feeds them to on_rx_rtcp_packet, and the tests then read the session's
 * fields or recorded log lines. Other tests report RTP traffic through rtcp_rx_rtp and rtcp_tx_rtp
 * and inspect the packets the builders produce. Time comes from a fake clock that moves when a
 * test sets or advances it, so round trips, delays and jitter can be worked out by hand.
 * Initialisation has to come before either kind of traffic, and tests that loop over cases repeat
 * it to start each case afresh.
 */
#include "pjmedia/rtcp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/byte_io.h"
#include "pjmedia/rtcp_fb.h"
#include "test_support.h"

using namespace media_test;
using namespace pjmedia_wire;

namespace {

constexpr uint32_t kOwn = 0x0A0B0C0D;
constexpr uint32_t kPeer = 0x01020304;

using Bytes = std::vector<uint8_t>;

void be32(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 24));
  b.push_back(uint8_t(v >> 16));
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// One RTCP packet: header with count/FMT, type and a length that matches the body.
Bytes packet(uint8_t count, uint8_t pt, uint32_t sender, const Bytes& body) {
  // The count or FMT shares its byte with version 2 in the top bits, so it must stay below 32. The
  // two zero bytes hold the place of the length.
  Bytes b{uint8_t(0x80 | count), pt, 0, 0};
  be32(b, sender);
  b.insert(b.end(), body.begin(), body.end());
  while (b.size() % 4) b.push_back(0);
  // The length counts 32-bit words less one and is written after padding, so that it covers the
  // padding too. A 4-byte body gives 12 bytes and a length of 2.
  put16(b.data() + 2, uint16_t(b.size() / 4 - 1));
  return b;
}

Bytes words(std::initializer_list<uint32_t> ws) {
  Bytes b;
  for (uint32_t w : ws) be32(b, w);
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class Rtcp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is set ahead of initialisation, so the session has the fake time from its first
    // use.
    s.clock_us = fake_clock_us;
    pjmedia_rtcp_session_setting st;
    st.name = "video";
    st.clock_rate = 90000;
    st.ssrc = kOwn;
    rtcp_session_init(&s, st);
    // The settings carry only our own SSRC. The peer's is set here because reports from a
    // different sender are ignored.
    s.peer_ssrc = kPeer;
  }
  void rx(const Bytes& b) { on_rx_rtcp_packet(&s, b.data(), b.size()); }
  std::vector<uint16_t> nacks() const { return {s.rx_nack_list.seq, s.rx_nack_list.seq + s.rx_nack_list.count}; }
  pjmedia_rtcp_session s;
};

TEST_F(Rtcp, InitSetsCachedHeadersAndCounters) {
  EXPECT_STREQ(s.name, "video");
  EXPECT_EQ(s.rtcp_sr_hdr[0], 0x81);
  EXPECT_EQ(s.rtcp_sr_hdr[1], 200);
  EXPECT_EQ(get32(s.rtcp_sr_hdr + 4), kOwn);
  EXPECT_EQ(s.xrdc_seq, 1);
  pjmedia_rtcp_session unnamed;
  rtcp_session_init(&unnamed, {});
  EXPECT_STREQ(unnamed.name, "rtcp");
}

TEST_F(Rtcp, CompoundWithPliAndNackSetsFlagsAndList) {
  // The last SR is remembered as the middle 32 bits of its NTP time: the low half of 0x11112222
  // and the high half of 0x33334444 give 0x22223333.
  Bytes sr = packet(0, 200, kPeer, words({0x11112222, 0x33334444, 1, 2, 3}));
  // The sender word serves as the chunk's SSRC. The item is type 1, length 4, then the text, and a
  // zero ends the list.
  Bytes sdes = packet(1, 202, kPeer, {1, 4, 'p', 'e', 'e', 'r', 0});
  Bytes pli = packet(1, 206, kPeer, words({kOwn}));
  // The high half names packet 1000 and each mask bit n adds 1000 + n + 1. 0x8001 has bits 0 and
  // 15 set, which gives 1001 and 1016.
  Bytes nack = packet(1, 205, kPeer, words({kOwn, (1000u << 16) | 0x8001}));
  rx(concat({sr, sdes, pli, nack}));
  EXPECT_EQ(s.keyframe_requested, 1u);
  EXPECT_EQ(s.keyframe_by_pli, 1u);
  EXPECT_EQ(s.nack_received, 1u);
  EXPECT_EQ(nacks(), (std::vector<uint16_t>{1000, 1001, 1016}));
  EXPECT_STREQ(s.peer_sdes.cname, "peer");
  EXPECT_EQ(s.rx_lsr, 0x22223333u);
  EXPECT_EQ(s.last_rx_rtcp_us, fake_now_us());
}

TEST_F(Rtcp, NackForAnotherMediaSsrcIsIgnored) {
  rx(packet(1, 205, kPeer, words({0xDEADBEEF, (5u << 16) | 1})));
  EXPECT_EQ(s.nack_received, 0u);
  EXPECT_TRUE(nacks().empty());
}

TEST_F(Rtcp, TmmbrValues) {
  // The word holds a 6-bit exponent, a 17-bit mantissa and a 9-bit overhead. Exponent 3 with
  // mantissa 100000 is 100000 * 8 = 800000. The SSRC inside the entry decides whether it is for
  // us; the media SSRC is 0 in these packets.
  struct Case {
    uint32_t ssrc, word;
    uint32_t received, bitrate, overhead;
  } cases[] = {
      {kOwn, (3u << 26) | (100000u << 9) | 40, 1, 800000, 40},
      {kOwn, (0u << 26) | (1u << 9) | 511, 1, 1, 511},
      // Exponents that would overflow saturate instead of wrapping.
      {kOwn, (63u << 26) | (0x1FFFFu << 9), 1, 0xFFFFFFFFu, 0},
      {kOwn, (20u << 26) | (0x1FFFFu << 9), 1, 0xFFFFFFFFu, 0},
      {0x12345678, (3u << 26) | (100000u << 9) | 40, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Initialising again clears what the previous case stored, so the last case, meant for another
    // SSRC, really reads zeros.
    SetUp();
    rx(packet(3, 205, kPeer, words({0, c.ssrc, c.word})));
    EXPECT_EQ(s.tmmbr_received, c.received);
    EXPECT_EQ(s.tmmbr_bitrate, c.bitrate);
    EXPECT_EQ(s.tmmbr_overhead, c.overhead);
  }
}

TEST_F(Rtcp, TmmbnEndsOurOutstandingRequest) {
  s.tmmbr_active = 1;
  s.tmmbr_repeat = 2;
  rx(packet(4, 205, kPeer, words({0, kPeer, 0})));
  EXPECT_EQ(s.tmmbr_active, 0u);
  EXPECT_EQ(s.tmmbr_repeat, 0u);
}

TEST_F(Rtcp, RpsiPictureId) {
  // The picture id is sent in groups of seven bits, high group first, with the top bit set on
  // every byte but the last: 0x81 0x05 is 1 * 128 + 5 = 133. PB counts unused bits at the end, so
  // 8 drops one whole byte. An id that can't be decoded is reported as 0 while the message still
  // counts as received.
  struct Case {
    Bytes fci;  // PB, PT, bit string, padding
    uint32_t picture_id;
  } cases[] = {
      {{0, 97, 0x81, 0x05}, 133},
      {{3, 97, 0x81, 0x05}, 0},  // not a whole number of bytes
      {{8, 97, 0x7F, 0}, 127},
      {{8, 97, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0}, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SetUp();
    rx(packet(3, 206, kPeer, concat({words({kOwn}), c.fci})));
    EXPECT_EQ(s.rpsi_received, 1u);
    EXPECT_EQ(s.rpsi_picture_id, c.picture_id);
  }
}

TEST_F(Rtcp, RpsiLengthBeyondTheBytesReceivedIsNotRead) {
  Bytes p = packet(3, 206, kPeer, concat({words({kOwn}), Bytes{0, 97, 0x81, 0x05}}));
  // Length 40 stands for 41 words, or 164 bytes, while only 16 are passed in. The message is still
  // noted, but its id stays 0.
  put16(p.data() + 2, 40);  // claims far more than was received
  rx(p);
  EXPECT_EQ(s.rpsi_received, 1u);
  EXPECT_EQ(s.rpsi_picture_id, 0u);
}

TEST_F(Rtcp, SliKeepsTheLastEntry) {
  // Each entry packs a 13-bit first, a 13-bit number and a 6-bit picture id. A later entry
  // overwrites an earlier one, so 5, 10 and 63 remain.
  rx(packet(2, 206, kPeer, words({kOwn, (1u << 19) | (2u << 6) | 3, (5u << 19) | (10u << 6) | 63})));
  EXPECT_EQ(s.sli_received, 1u);
  EXPECT_EQ(s.sli_first, 5u);
  EXPECT_EQ(s.sli_number, 10u);
  EXPECT_EQ(s.sli_picture_id, 63u);
}

TEST_F(Rtcp, FirWithTwoEntriesHonoursOursAndLogsTheOther) {
  LogRecorder log;
  // FIR entries are pairs of words, the SSRC and then a sequence number in the top byte. The media
  // SSRC is 0, so the match has to be made per entry.
  rx(packet(4, 206, kPeer, words({0, 0x55555555, 0x07000000, kOwn, 0x09000000})));
  EXPECT_EQ(s.keyframe_requested, 1u);
  EXPECT_EQ(s.keyframe_by_pli, 0u);
  EXPECT_EQ(log.count("Received FIR for unknown ssrc"), 1u);
  EXPECT_EQ(log.count("Received FIR over RTCP feedback from ssrc 0xa0b0c0d seq 9"), 1u);
}

TEST_F(Rtcp, ShortAndUnknownFeedbackIsLoggedAndSkipped) {
  LogRecorder log;
  // Length 1 makes this 8 bytes, which ends after the sender and leaves no media SSRC. The PLI
  // placed last proves that the walk goes on past both bad packets.
  Bytes short_psfb{0x81, 206, 0, 1, 0, 0, 0, 1};
  Bytes unknown = packet(9, 206, kPeer, words({kOwn}));
  Bytes pli = packet(1, 206, kPeer, words({kOwn}));
  rx(concat({short_psfb, unknown, pli}));
  EXPECT_EQ(log.count("Received Invalid RTCP PSFB size smaller than 4"), 1u);
  EXPECT_EQ(log.count("Received RTCP PSFB with unknown FMT 9"), 1u);
  EXPECT_EQ(s.keyframe_requested, 1u);
}

TEST_F(Rtcp, ReportBlockAboutAnotherSsrcChangesNothing) {
  rx(packet(1, 201, kPeer, words({0x99999999, 0x10000005, 100, 9000, 0, 0})));
  EXPECT_EQ(s.stat.rr_count, 0u);
  EXPECT_EQ(s.stat.tx.loss, 0u);
  // The second word holds the fraction lost in its top byte and the loss in the low 24 bits.
  // Jitter arrives in RTP ticks: 9000 at 90000 Hz is 100000 us.
  rx(packet(1, 201, kPeer, words({kOwn, 0x10000005, 100, 9000, 0, 0})));
  EXPECT_EQ(s.stat.rr_count, 1u);
  EXPECT_EQ(s.stat.tx.loss, 5u);
  EXPECT_EQ(s.stat.tx.fraction_lost, 0x10);
  EXPECT_EQ(s.stat.tx.jitter_us, 100000u);
}

TEST_F(Rtcp, SenderReportFromAnotherSourceIsIgnored) {
  // The report block inside is about us, yet it is dropped along with the sender information
  // because the sender isn't our peer.
  rx(packet(1, 200, 0x77777777, words({0x11112222, 0x33334444, 1, 2, 3, kOwn, 5, 100, 0, 0, 0})));
  EXPECT_EQ(s.rx_lsr, 0u);
  EXPECT_EQ(s.stat.rr_count, 0u);
}

TEST_F(Rtcp, RoundTripFromLsrAndDlsr) {
  uint32_t hi, lo;
  rtcp_ntp_time(fake_now_us(), &hi, &lo);
  uint32_t lsr = (hi << 16) | (lo >> 16);
  advance_ms(250);
  // The peer held our SR for 50 ms: the round trip is 200 ms.
  rx(packet(1, 201, kPeer, words({kOwn, 0, 0, 0, lsr, 50 * 65536 / 1000})));
  EXPECT_NEAR(double(s.stat.rtt_us), 200000.0, 100.0);
  LogRecorder log;
  // Only 250 ms have passed since that LSR, so a hold of 1 s would make the round trip negative.
  // The sample is logged and the earlier value stays.
  rx(packet(1, 201, kPeer, words({kOwn, 0, 0, 0, lsr, 65536})));  // DLSR 1 s: impossible
  EXPECT_EQ(log.count("Internal RTCP NTP clock skew detected: lsr="), 1u);
  EXPECT_NEAR(double(s.stat.rtt_us), 200000.0, 100.0);
}

TEST_F(Rtcp, ExtendedReportRoundTripWhenEnabled) {
  uint32_t hi, lo;
  rtcp_ntp_time(fake_now_us(), &hi, &lo);
  uint32_t lrr = (hi << 16) | (lo >> 16);
  advance_ms(100);
  // Block type 5 echoes our reference time with the peer's delay. 100 ms elapsed less 20 ms held
  // leaves 80 ms.
  Bytes xr = packet(0, 207, kPeer, words({(5u << 24) | 3, kOwn, lrr, 20 * 65536 / 1000}));
  rx(xr);
  EXPECT_EQ(s.stat.rtt_us, 0u);  // off until enabled
  rtcp_session_enable_xr(&s, true);
  rx(xr);
  EXPECT_NEAR(double(s.stat.rtt_us), 80000.0, 100.0);
  // Our XR carries our reference time and, once the peer sent its own, a DLRR for it.
  rx(packet(0, 207, kPeer, words({(4u << 24) | 2, 0x00001111, 0x22220000})));
  uint8_t buf[64];
  unsigned len = sizeof(buf);
  ASSERT_EQ(rtcp_build_xr(&s, buf, &len), PJ_SUCCESS);
  // 8 bytes of header, 12 for our reference time and 16 for the DLRR make 36. The DLRR starts at
  // 20, so the echoed time is at 28.
  EXPECT_EQ(len, 36u);
  EXPECT_EQ(get32(buf + 28), 0x11112222u);
}

TEST_F(Rtcp, CumulativeLossSubtractsReorderedPackets) {
  struct Case {
    // The reported loss is loss less reordered, held between 0 and the 24-bit maximum: 10 - 4 = 6,
    // 4 - 10 becomes 0, and 0x2000000 becomes 0xFFFFFF.
    uint32_t lost, reordered, reported;
  } cases[] = {{10, 4, 6}, {4, 10, 0}, {0x2000000, 0, 0xFFFFFF}};
  for (const auto& c : cases) {
    SetUp();
    // One received packet is needed for the report to contain a block; 8 + 24 bytes give the
    // length of 32.
    rtcp_rx_rtp(&s, 1, 0, 100, false);
    s.stat.rx.loss = c.lost;
    s.stat.rx.reorder = c.reordered;
    uint8_t* pkt;
    unsigned len;
    rtcp_build_sr_rr(&s, &pkt, &len);
    ASSERT_EQ(len, 32u);
    EXPECT_EQ(pkt[1], 201);
    EXPECT_EQ(get32(pkt + 12) & 0xFFFFFF, c.reported);
  }
}

TEST_F(Rtcp, ReceiveStatisticsCountLossReorderAndDuplicates) {
  // The jump from 102 to 105 counts two lost. 103 then arrives late and counts as reordered
  // without lowering the loss, so the report says 2 - 1 = 1. The second 106 is a duplicate and is
  // left out of the packet count.
  for (uint16_t seq : {100, 101, 102, 105, 103, 106, 106}) rtcp_rx_rtp(&s, seq, 3000u * seq, 10, false);
  EXPECT_EQ(s.stat.rx.loss, 2u);
  EXPECT_EQ(s.stat.rx.reorder, 1u);
  EXPECT_EQ(s.stat.rx.dup, 1u);
  EXPECT_EQ(s.stat.rx.pkt, 6u);
  uint8_t* pkt;
  unsigned len;
  rtcp_build_sr_rr(&s, &pkt, &len);
  EXPECT_EQ(get32(pkt + 8), kPeer);
  EXPECT_EQ(get32(pkt + 12) & 0xFFFFFF, 1u);
  EXPECT_EQ(get32(pkt + 16), 106u);  // extended highest sequence number
}

TEST_F(Rtcp, SenderReportAfterSendingWithLsrEcho) {
  rx(packet(0, 200, kPeer, words({0x11112222, 0x33334444, 1, 2, 3})));
  rtcp_rx_rtp(&s, 1, 0, 100, false);
  rtcp_tx_rtp(&s, 9000, 1000);
  advance_ms(500);
  uint8_t* pkt;
  unsigned len;
  rtcp_build_sr_rr(&s, &pkt, &len);
  ASSERT_EQ(len, 52u);
  EXPECT_EQ(pkt[0], 0x81);
  EXPECT_EQ(pkt[1], 200);
  EXPECT_EQ(get16(pkt + 2), 12);
  // The 9000 passed to rtcp_tx_rtp plays no part in this value, which is 0.5 s * 90000.
  EXPECT_EQ(get32(pkt + 16), 45000u);  // 500 ms at 90 kHz after the base
  EXPECT_EQ(get32(pkt + 20), 1u);
  EXPECT_EQ(get32(pkt + 24), 1000u);
  EXPECT_EQ(get32(pkt + 44), 0x22223333u);
  EXPECT_EQ(get32(pkt + 48), 32768u);  // 0.5 s in 1/65536 s
  rtcp_build_sr_rr(&s, &pkt, &len);
  EXPECT_EQ(pkt[1], 201);  // nothing sent since: receiver report
}

TEST_F(Rtcp, ByeReasonIsCutToTheBuffer) {
  LogRecorder log;
  std::string reason(200, 'r');
  Bytes body(1 + reason.size(), 'r');
  body[0] = 200;  // reason length byte
  rx(packet(1, 203, kPeer, body));
  // The reason is 200 bytes long, but 64 are kept and logged. A BYE without a reason logs a dash.
  EXPECT_EQ(s.peer_sdes_buf_len, 64u);
  EXPECT_EQ(log.count("Received RTCP BYE, reason: " + std::string(64, 'r')), 1u);
  rx(packet(1, 203, kPeer, {}));
  EXPECT_EQ(log.count("Received RTCP BYE, reason: -"), 1u);
}

TEST_F(Rtcp, SdesItemTooLongIsNotKept) {
  LogRecorder log;
  // The 70-byte item doesn't fit and is skipped by its length, so the type 2 item behind it is
  // still read.
  Bytes body{1, 70};
  body.insert(body.end(), 70, 'c');
  body.insert(body.end(), {2, 3, 'b', 'o', 'b', 0});
  rx(packet(1, 202, kPeer, body));
  EXPECT_STREQ(s.peer_sdes.cname, "");
  EXPECT_STREQ(s.peer_sdes.name, "bob");
  EXPECT_EQ(log.count("Unsufficient buffer to save RTCP SDES type 1:"), 1u);
}

TEST_F(Rtcp, SdesAndByeWriters) {
  uint8_t buf[64];
  unsigned len = sizeof(buf);
  ASSERT_EQ(rtcp_build_sdes(&s, buf, &len, "me@host"), PJ_SUCCESS);
  // 8 bytes of header, 2 for type and length, 7 of text and an ending zero make 18, padded to 20.
  // The BYE needs 8 + 1 + 4 = 13, padded to 16.
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(buf[8], 1);
  EXPECT_EQ(buf[9], 7);
  // The length goes in as the room and comes back as the size written, so it is set again before
  // each call.
  len = sizeof(buf);
  ASSERT_EQ(rtcp_build_bye(&s, buf, &len, "done"), PJ_SUCCESS);
  EXPECT_EQ(len, 16u);
  len = 8;
  EXPECT_EQ(rtcp_build_bye(&s, buf, &len, "done"), PJ_ETOOSMALL);
}

TEST_F(Rtcp, TruncatedAndMalformedPacketsAreWalkedSafely) {
  Bytes pli = packet(1, 206, kPeer, words({kOwn}));
  pli.resize(10);  // cut inside the media SSRC
  rx(pli);
  EXPECT_EQ(s.keyframe_requested, 0u);
  // A length of 0 still means one word, so the walk moves on 4 bytes and finds the PLI.
  Bytes zero_len{0x80, 201, 0, 0};
  rx(concat({zero_len, packet(1, 206, kPeer, words({kOwn}))}));
  EXPECT_EQ(s.keyframe_requested, 1u);
}

}  // namespace

// Transit times either side of 2^31: the jitter takes their difference modulo 2^32, as a
// 100 ms late packet, not as a near-2^32 jump (nor a signed overflow).
TEST_F(Rtcp, JitterAcrossTheTransitWrapIsTheLateness) {
  fake_now_us() = 1'000'000;
  // At 1 s the arrival is 90000 ticks, which makes the transit INT32_MAX - 100. A packet 9000
  // ticks late then carries it past 2^31.
  uint32_t ts = uint32_t(90000u - uint32_t(INT32_MAX - 100));
  uint16_t seq = 1000;
  // 1800 ticks are exactly 20 ms at 90 kHz, so the transit is constant and the jitter stays 0.
  for (int i = 0; i < 30; ++i, ts += 1800, advance_ms(20)) rtcp_rx_rtp(&s, seq++, ts, 100, false);
  EXPECT_EQ(s.stat.rx.jitter_us, 0u);
  advance_ms(100);
  rtcp_rx_rtp(&s, seq++, ts, 100, false);
  // A single change of 9000 ticks adds one sixteenth: 9000 / 16 = 562 in whole ticks, which is
  // 6244 us.
  EXPECT_EQ(s.stat.rx.jitter_us, 9000u / 16 * 1'000'000 / 90000);
}
