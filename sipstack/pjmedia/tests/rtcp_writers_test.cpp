// Feedback and APP writers, checked byte by byte and against our own receive walk.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../src/byte_io.h"
#include "pjmedia/rtcp.h"
#include "pjmedia/rtcp_app.h"
#include "pjmedia/rtcp_fb.h"
#include "test_support.h"

using namespace media_test;
using namespace pjmedia_wire;

namespace {

constexpr uint32_t kOwn = 0x0A0B0C0D;
constexpr uint32_t kPeer = 0x01020304;
using Bytes = std::vector<uint8_t>;

// Holds two sessions that mirror each other, each with the other's SSRC as its peer, so that what
// s writes can be handed straight to peer. Both use the fake clock. The tests share buf for
// output, and the length passed to a writer is the room on entry and the size written on return.
class Writers : public ::testing::Test {
 protected:
  void SetUp() override {
    pjmedia_rtcp_session_setting st;
    st.ssrc = kOwn;
    s.clock_us = fake_clock_us;
    rtcp_session_init(&s, st);
    // The peer's SSRC isn't part of the settings used here, so it is assigned once initialisation
    // is done.
    s.peer_ssrc = kPeer;
    // The peer's session, receiving what we write.
    st.ssrc = kPeer;
    peer.clock_us = fake_clock_us;
    rtcp_session_init(&peer, st);
    peer.peer_ssrc = kOwn;
  }
  Bytes out(unsigned len) const { return Bytes(buf, buf + len); }
  pjmedia_rtcp_session s, peer;
  uint8_t buf[1500] = {};
};

TEST_F(Writers, FeedbackMessagesOnTheWire) {
  // Lambdas without captures convert to plain function pointers, which lets writers with different
  // arguments run through the same checks. In the SLI row, 5 << 19, 10 << 6 and 63 combine to
  // 0x002802BF. RPSI 5 needs one byte for the id, so one zero byte is added and the first field
  // says 8 unused bits. RPSI 200 takes two bytes, 0x81 0x48, and says 0.
  struct Case {
    const char* what;
    pj_status_t (*write)(pjmedia_rtcp_session*, uint8_t*, unsigned*);
    Bytes want;
  } cases[] = {
      {"PLI", [](pjmedia_rtcp_session* s, uint8_t* b, unsigned* l) { return rtcp_build_pli(s, b, l); },
       {0x81, 206, 0, 2, 0x0A, 0x0B, 0x0C, 0x0D, 1, 2, 3, 4}},
      {"SLI", [](pjmedia_rtcp_session* s, uint8_t* b, unsigned* l) { return rtcp_build_sli(s, b, 5, 10, 63, l); },
       {0x82, 206, 0, 3, 0x0A, 0x0B, 0x0C, 0x0D, 1, 2, 3, 4, 0x00, 0x28, 0x02, 0xBF}},
      {"RPSI 5", [](pjmedia_rtcp_session* s, uint8_t* b, unsigned* l) { return rtcp_build_rpsi(s, b, 5, l); },
       {0x83, 206, 0, 3, 0x0A, 0x0B, 0x0C, 0x0D, 1, 2, 3, 4, 0x08, 0x61, 0x05, 0x00}},
      {"RPSI 200", [](pjmedia_rtcp_session* s, uint8_t* b, unsigned* l) { return rtcp_build_rpsi(s, b, 200, l); },
       {0x83, 206, 0, 3, 0x0A, 0x0B, 0x0C, 0x0D, 1, 2, 3, 4, 0x00, 0x61, 0x81, 0x48}},
      {"FIR", [](pjmedia_rtcp_session* s, uint8_t* b, unsigned* l) { return rtcp_build_fir(s, b, 7, l); },
       {0x84, 206, 0, 4, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 0, 1, 2, 3, 4, 7, 0, 0, 0}},
      {"TMMBR", [](pjmedia_rtcp_session* s, uint8_t* b, unsigned* l) { return rtcp_build_tmmbr(s, b, 1500000, 40, l); },
       {0x83, 205, 0, 4, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 0, 1, 2, 3, 4, 0x12, 0xDC, 0x6C, 0x28}},
      {"TMMBN", [](pjmedia_rtcp_session* s, uint8_t* b, unsigned* l) { return rtcp_build_tmmbn(s, b, 100000, 0, l); },
       {0x84, 205, 0, 4, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 0, 1, 2, 3, 4, 0x03, 0x0D, 0x40, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned len = sizeof(buf);
    ASSERT_EQ(c.write(&s, buf, &len), PJ_SUCCESS);
    EXPECT_EQ(out(len), c.want);
    // One byte less room than the message: nothing written.
    std::fill(std::begin(buf), std::end(buf), 0xEE);
    // The room is one byte short. The 0xEE fill shows that the start of the buffer isn't touched
    // when the writer refuses.
    len = unsigned(c.want.size() - 1);
    EXPECT_EQ(c.write(&s, buf, &len), PJ_ETOOSMALL);
    EXPECT_EQ(buf[0], 0xEE);
    // A null buffer or session is reported as an invalid argument, which is a different status
    // from too little room.
    EXPECT_EQ(c.write(&s, nullptr, &len), PJ_EINVAL);
    EXPECT_EQ(c.write(nullptr, buf, &len), PJ_EINVAL);
  }
}

TEST_F(Writers, TmmbrMantissaAndExponent) {
  // The mantissa has 17 bits, so the rate is halved until it fits and the halvings are counted.
  // 1500000 >> 3 is 187500, still above 0x1FFFF, and >> 4 is 93750. Bits shifted out are lost:
  // 0xFFFFFFFF becomes 0x1FFFF with exponent 15, which stands for 0xFFFF8000.
  struct Case {
    uint32_t bitrate, mantissa, exponent;
  } cases[] = {{1500000, 93750, 4}, {100000, 100000, 0}, {0x1FFFF, 0x1FFFF, 0}, {0x20000, 0x10000, 1},
               {0xFFFFFFFF, 0x1FFFF, 15}};
  for (const auto& c : cases) {
    uint32_t m, e;
    rtcp_tmmb_encode(c.bitrate, &m, &e);
    EXPECT_EQ(m, c.mantissa) << c.bitrate;
    EXPECT_EQ(e, c.exponent) << c.bitrate;
  }
}

// A new rate sets the repeat count to 3 and each further call with the same rate lowers it. At 0
// the request is no longer active, so a fifth call with 500000 starts again at 3. A changed rate
// restarts the count even midway, as 700000 does after 600000 has reached 2.
TEST_F(Writers, TmmbrRepeatCountdown) {
  LogRecorder log;
  unsigned len;
  std::vector<uint32_t> repeats;
  for (uint32_t rate : {500000u, 500000u, 500000u, 500000u, 500000u, 600000u, 600000u, 700000u}) {
    len = sizeof(buf);
    rtcp_build_tmmbr(&s, buf, rate, 40, &len);
    repeats.push_back(s.tmmbr_repeat);
    if (repeats.size() == 4) {
      EXPECT_EQ(s.tmmbr_active, 0u);
    }
  }
  EXPECT_EQ(repeats, (std::vector<uint32_t>{3, 2, 1, 0, 3, 3, 2, 3}));
  // The SSRC is logged in hex without a prefix or leading zero. Only the fourth call with 500000
  // logs a count of 0.
  EXPECT_EQ(log.count("Sending TMMBR for ssrc: 1020304, bitrate: 500000, cnt: 0"), 1u);
  EXPECT_EQ(s.tmmbr_last_overhead, 40u);
  len = sizeof(buf);
  rtcp_build_tmmbn(&s, buf, 1, 0, &len);  // a TMMBN we send is not our request
  EXPECT_EQ(s.tmmbr_last_bitrate, 700000u);
}

TEST_F(Writers, RpsiRoomAndRoundTrip) {
  // Id 200 takes 12 bytes of header and SSRCs, 2 of PB and PT and 2 of id, 16 in all. Room that
  // isn't a multiple of 4 is accepted as long as those 16 fit.
  unsigned len = 19;
  EXPECT_EQ(rtcp_build_rpsi(&s, buf, 200, &len), PJ_SUCCESS);
  EXPECT_EQ(len, 16u);
  len = 15;
  EXPECT_EQ(rtcp_build_rpsi(&s, buf, 200, &len), PJ_ETOOSMALL);
  // The ids sit on either side of the steps where another 7-bit group is needed: 127 fits one byte
  // and 128 takes two, 16383 fits two and 16384 takes three. 0xFFFFFFFF takes five, and the
  // message grows to 20 bytes.
  for (uint32_t id : {0u, 127u, 128u, 16383u, 16384u, 0x0FFFFFFFu, 0xFFFFFFFFu}) {
    len = sizeof(buf);
    ASSERT_EQ(rtcp_build_rpsi(&s, buf, id, &len), PJ_SUCCESS);
    EXPECT_EQ(len % 4, 0u);
    on_rx_rtcp_packet(&peer, buf, len);
    EXPECT_EQ(peer.rpsi_picture_id, id);
  }
}

TEST_F(Writers, FeedbackRoundTripsThroughThePeer) {
  unsigned len = sizeof(buf);
  // 8191 is the largest value that 13 bits can hold.
  rtcp_build_sli(&s, buf, 8191, 4000, 17, &len);
  on_rx_rtcp_packet(&peer, buf, len);
  EXPECT_EQ(peer.sli_first, 8191u);
  EXPECT_EQ(peer.sli_number, 4000u);
  EXPECT_EQ(peer.sli_picture_id, 17u);
  len = sizeof(buf);
  rtcp_build_tmmbr(&s, buf, 1500000, 40, &len);
  on_rx_rtcp_packet(&peer, buf, len);
  // The rate comes back exact because 1500000 is 93750 * 16; a rate with low bits lost to the
  // exponent would come back smaller.
  EXPECT_EQ(peer.tmmbr_bitrate, 1500000u);
  EXPECT_EQ(peer.tmmbr_overhead, 40u);
  len = sizeof(buf);
  rtcp_build_fir(&s, buf, 3, &len);
  on_rx_rtcp_packet(&peer, buf, len);
  EXPECT_EQ(peer.keyframe_requested, 1u);
  EXPECT_EQ(peer.keyframe_by_pli, 0u);
}

TEST_F(Writers, ReportBlockAppendGrowsTheFirstPacket) {
  // A received packet gives the report its block and a sent one makes it a sender report: 8 + 20 +
  // 24 = 52 bytes.
  rtcp_rx_rtp(&s, 1, 0, 10, false);
  rtcp_tx_rtp(&s, 0, 10);
  uint8_t* sr;
  unsigned sr_len;
  rtcp_build_sr_rr(&s, &sr, &sr_len);
  ASSERT_EQ(sr_len, 52u);
  // The report is copied into buf because the appended block has to follow it directly and needs
  // room there.
  std::copy(sr, sr + sr_len, buf);
  uint8_t block[24];
  for (int i = 0; i < 24; ++i) block[i] = uint8_t(i);
  unsigned len = sizeof(buf) - sr_len;
  ASSERT_EQ(rtcp_append_report_block(block, buf, buf + sr_len, &len), PJ_SUCCESS);
  EXPECT_EQ(len, 24u);
  // The block is added by changing the first packet's header: its count goes from 1 to 2 and its
  // length becomes 76 / 4 - 1 = 18. On return the length holds the 24 bytes added, not the new
  // total.
  EXPECT_EQ(buf[0] & 0x1F, 2);
  EXPECT_EQ(get16(buf + 2), 18);
  EXPECT_EQ(Bytes(buf + 52, buf + 76), Bytes(block, block + 24));
  len = 23;
  EXPECT_EQ(rtcp_append_report_block(block, buf, buf + 76, &len), PJ_ETOOSMALL);
}

kst_rdc_input mouse(uint16_t x, uint16_t y) {
  kst_rdc_input in;
  in.flags = RDC_INPUT_MOUSE | 0x00010000;
  in.eventType = 3;
  in.set_xy(x, y);
  in.data = 0xAABBCCDD;
  in.sequence = 120;
  return in;
}

TEST_F(Writers, XrdcSizesRoomAndSequence) {
  auto q = rdc_input_queue_create(500);
  struct Case {
    // The size is 24 + 16 per item, so three items make 72 and a length field of 17. The writer
    // also wants 16 bytes to spare: one item is refused at 55 and written at 56, and at 88 only
    // three of five go out.
    unsigned items, room, want_len, want_field;
  } cases[] = {{1, 1350, 40, 9}, {3, 1350, 72, 17}, {1, 55, 0, 0}, {1, 56, 40, 9}, {5, 88, 72, 17}};
  uint16_t expect_seq = 1;
  for (const auto& c : cases) {
    // Items that a case had no room for would otherwise be sent by the next one.
    while (!rdc_input_queue_is_empty(q.get())) {
      kst_rdc_input drop;
      rdc_input_queue_pop(q.get(), &drop);
    }
    for (unsigned i = 0; i < c.items; ++i) rdc_input_queue_push(q.get(), mouse(uint16_t(i), 2));
    unsigned len = c.room;
    // Starts at a value the writer shouldn't return, so the 0 given when nothing is written is
    // visible.
    uint16_t seq = 99;
    rdc_input_queue_lock(q.get());
    EXPECT_EQ(rtcp_build_app_xrdc(q.get(), &s, buf, &len, &seq), PJ_SUCCESS);
    rdc_input_queue_unlock(q.get());
    EXPECT_EQ(len, c.want_len);
    if (len) {
      EXPECT_EQ(get16(buf + 2), c.want_field);
      // The sequence number moves on only when a packet is produced; the case with room for none
      // doesn't use one up.
      EXPECT_EQ(seq, expect_seq++);
      EXPECT_EQ(get16(buf + 18), seq);
      EXPECT_EQ(Bytes(buf + 8, buf + 12), (Bytes{'X', 'R', 'D', 'C'}));
    } else {
      EXPECT_EQ(seq, 0);
    }
  }
  unsigned len = 1350;
  uint16_t seq = 7;
  Bytes before(buf, buf + 8);
  auto empty = rdc_input_queue_create(4);
  EXPECT_EQ(rtcp_build_app_xrdc(empty.get(), &s, buf, &len, &seq), PJ_SUCCESS);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(seq, 0);
}

TEST_F(Writers, XrdcItemsSurviveWriterAndReader) {
  auto tx = rdc_input_queue_create(500);
  auto rx = rdc_input_queue_create(500);
  // The session is given a bare pointer while rx keeps ownership, so rx has to live until the
  // packet has been delivered.
  peer.rdc_input_queue = rx.get();
  kst_rdc_input key;
  key.flags = RDC_INPUT_KEYBOARD | 0x00200000;
  key.eventType = 9;
  key.value = 0x41;
  key.data = 0x1E0001;
  key.sequence = 0xFFFFFFFF;
  // Has neither the mouse nor the keyboard flag. Its flags and event type survive because they
  // share the item's first word, but the value and sequence come back as 0 even though both were
  // set.
  kst_rdc_input other;
  other.flags = 0x00FF0000;
  other.eventType = 0x7F;
  other.set_xy(5, 6);  // not carried by an item without a class
  other.sequence = 9;
  for (const auto& in : {mouse(65535, 1080), key, other}) rdc_input_queue_push(tx.get(), in);
  unsigned len = 1350;
  uint16_t seq;
  rtcp_build_app_xrdc(tx.get(), &s, buf, &len, &seq);
  on_rx_rtcp_packet(&peer, buf, len);
  // Stays at 1 although the packet carries three items.
  EXPECT_EQ(peer.rdc_input_received, 1u);
  kst_rdc_input got;
  ASSERT_EQ(rdc_input_queue_pop(rx.get(), &got), 1);
  EXPECT_EQ(got.flags, RDC_INPUT_MOUSE | 0x00010000u);
  EXPECT_EQ(got.eventType, 3);
  EXPECT_EQ(got.x(), 65535);
  EXPECT_EQ(got.y(), 1080);
  EXPECT_EQ(got.data, 0xAABBCCDDu);
  EXPECT_EQ(got.sequence, 120u);
  ASSERT_EQ(rdc_input_queue_pop(rx.get(), &got), 1);
  EXPECT_EQ(got.virtualKey(), 0x41);
  EXPECT_EQ(got.data, 0x1E0001u);
  EXPECT_EQ(got.sequence, 0xFFFFFFFFu);
  ASSERT_EQ(rdc_input_queue_pop(rx.get(), &got), 1);
  EXPECT_EQ(got.flags, 0x00FF0000u);
  EXPECT_EQ(got.eventType, 0x7F);
  EXPECT_EQ(got.value, 0u);
  EXPECT_EQ(got.sequence, 0u);
}

// The 20-byte record as a typed message carries it (little-endian, fields in order) and the
// 16-byte item it becomes on the wire (big-endian).
TEST_F(Writers, XrdcItemFromTheTwentyByteRecord) {
  const uint8_t record[20] = {0x00, 0x01, 0x00, 0x80,  // flags: mouse, drag
                              12,   0,    0,    0,     // event type: scroll
                              0x34, 0x12, 0x78, 0x56,  // x 0x1234, y 0x5678
                              0xFE, 0xFF, 0x02, 0x00,  // data: deltas -2 and 2
                              7,    0,    0,    0};    // sequence
  kst_rdc_input in;
  // The bytes are copied straight over the struct, so this holds only while its fields match the
  // record's layout on a little-endian machine.
  std::memcpy(&in, record, sizeof record);
  auto q = rdc_input_queue_create(4);
  rdc_input_queue_push(q.get(), in);
  unsigned len = 1350;
  uint16_t seq;
  rtcp_build_app_xrdc(q.get(), &s, buf, &len, &seq);
  ASSERT_EQ(len, 40u);
  // The first word keeps the upper 24 bits of the flags and puts the event type in the low byte:
  // 0x80000100 and 12 become 80 00 01 0C. The data word 0x0002FFFE is sent high byte first, so the
  // delta of 2 comes before -2.
  EXPECT_EQ(Bytes(buf + 24, buf + 40),
            (Bytes{0x80, 0x00, 0x01, 12, 0x12, 0x34, 0x56, 0x78, 0x00, 0x02, 0xFF, 0xFE, 0, 0, 0, 7}));
}

TEST_F(Writers, XrdcWithABadHeaderDeliversNothing) {
  auto tx = rdc_input_queue_create(10);
  auto rx = rdc_input_queue_create(10);
  peer.rdc_input_queue = rx.get();
  // Offset 12 holds the header size, normally 24, and offset 14 the version, normally 1. Each is
  // spoiled on its own, so that either one is enough to reject the packet.
  for (auto [offset, value] : {std::pair{12, 20}, std::pair{14, 2}}) {
    LogRecorder log;
    rdc_input_queue_push(tx.get(), mouse(1, 1));
    unsigned len = 1350;
    uint16_t seq;
    rtcp_build_app_xrdc(tx.get(), &s, buf, &len, &seq);
    put16(buf + offset, uint16_t(value));
    on_rx_rtcp_packet(&peer, buf, len);
    EXPECT_TRUE(rdc_input_queue_is_empty(rx.get()));
    EXPECT_EQ(peer.rdc_input_received, 0u);
    EXPECT_EQ(log.count("RDC APP invalid header expected size: 24, version = 1"), 1u);
  }
}

// The ring can use every slot of its capacity: push 501 returns 0, and taking one item makes room
// for one more. The high-water mark stays at 500.
TEST(RdcInputRing, HoldsItsCapacity) {
  auto q = rdc_input_queue_create(500);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(rdc_input_queue_push(q.get(), mouse(uint16_t(i), 0)), 1);
  EXPECT_EQ(rdc_input_queue_push(q.get(), mouse(0, 0)), 0);
  kst_rdc_input first;
  ASSERT_EQ(rdc_input_queue_pop(q.get(), &first), 1);
  EXPECT_EQ(first.x(), 0);
  EXPECT_EQ(rdc_input_queue_push(q.get(), mouse(0, 0)), 1);
  EXPECT_EQ(q->high_water, 500u);
}

TEST_F(Writers, XrdcIntoAFullQueueDropsTheRest) {
  auto tx = rdc_input_queue_create(10);
  auto rx = rdc_input_queue_create(2);
  peer.rdc_input_queue = rx.get();
  for (int i = 0; i < 4; ++i) rdc_input_queue_push(tx.get(), mouse(uint16_t(i), 0));
  unsigned len = 1350;
  uint16_t seq;
  rtcp_build_app_xrdc(tx.get(), &s, buf, &len, &seq);
  on_rx_rtcp_packet(&peer, buf, len);
  // The packet brings four items and the queue holds two. The items that don't fit are dropped and
  // the count stays at the capacity.
  EXPECT_EQ(rx->count, 2u);
  EXPECT_EQ(rx->high_water, 2u);
}

TEST_F(Writers, Sta1SizesAndPadding) {
  struct Case {
    unsigned items, len, field;
  } cases[] = {{3, 28, 6}, {1, 20, 4}, {0, 16, 3}};
  sta1_item items[3] = {{1, 0x01020304}, {0x85, 77}, {127, 0xFFFFFFFF}};
  for (const auto& c : cases) {
    unsigned len = sizeof(buf);
    // The fill makes the padding check meaningful: the zeros after the last item must have been
    // written by the builder.
    std::fill(std::begin(buf), std::end(buf), 0xEE);
    ASSERT_EQ(rtcp_build_app_sta1(&s, buf, items, c.items, &len), PJ_SUCCESS);
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(get16(buf + 2), c.field);
    EXPECT_EQ(buf[0], 0x80);
    EXPECT_EQ(buf[1], 204);
    EXPECT_EQ(buf[12], c.items);
    for (unsigned i = 13 + 5 * c.items; i < len; ++i) EXPECT_EQ(buf[i], 0) << i;
  }
  unsigned len = sizeof(buf);
  rtcp_build_app_sta1(&s, buf, items, 3, &len);
  EXPECT_EQ(Bytes(buf + 13, buf + 28),
            (Bytes{1, 1, 2, 3, 4, 0x85, 0, 0, 0, 77, 127, 0xFF, 0xFF, 0xFF, 0xFF}));
  len = 27;
  EXPECT_EQ(rtcp_build_app_sta1(&s, buf, items, 3, &len), PJ_ETOOSMALL);
}

TEST_F(Writers, ReceivedSta1IsOnlyLogged) {
  LogRecorder log;
  sta1_item item{1, 2};
  unsigned len = sizeof(buf);
  rtcp_build_app_sta1(&s, buf, &item, 1, &len);
  on_rx_rtcp_packet(&peer, buf, len);
  // The receive walk doesn't act on this APP name, so a packet from our own writer is logged as
  // unknown and the input counter stays at 0.
  EXPECT_EQ(log.count("Received RTCP APP with unknown name STA1"), 1u);
  EXPECT_EQ(peer.rdc_input_received, 0u);
}

}  // namespace
