/*
 * Media packets are written into the ring of a retransmission store, asked for again through NACK
 * lists, and the resends are checked as they arrive in a callback. In the fixture tests the order
 * is send, request, rtx_retransmit: a request only moves numbers into the store, and the resending
 * happens in the last call. Each resend is the original with a new sequence number, type and SSRC
 * and with two extra bytes for the old number after the header. The last test closes the circle
 * with two RTCP sessions, a hand-moved clock and random loss.
 */
#include "pjmedia/rtx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "../src/byte_io.h"
#include "pjmedia/rtcp.h"
#include "test_support.h"

using namespace media_test;
using namespace pjmedia_wire;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kPt = 100, kRtxPt = 101;
constexpr uint32_t kRtxSsrc = 0xABCDEF01;

struct Sent {
  std::vector<Bytes> packets;
};

// user is the second argument given to rtx_retransmit, and the cast is unchecked, so callers must
// pass a Sent. The bytes are copied, so the tests can read them after the callback has returned.
void capture(void* user, const char* reason, const uint8_t* pkt, size_t size) {
  EXPECT_STREQ(reason, "retransmission");
  static_cast<Sent*>(user)->packets.emplace_back(pkt, pkt + size);
}

// The same arguments give the same bytes, which lets a test rebuild an original instead of keeping
// it. size must be at least 12, as the header is written without a check. The filler depends on
// the number too: for 500 the byte at 12 is 512 cut to 8 bits, 0.
Bytes media_packet(uint16_t seq, size_t size, bool marker = false) {
  Bytes p(size);
  p[0] = 0x80;
  p[1] = uint8_t((marker ? 0x80 : 0) | kPt);
  put16(p.data() + 2, seq);
  put32(p.data() + 4, 90u * seq);
  put32(p.data() + 8, 0x11223344);
  for (size_t i = 12; i < size; ++i) p[i] = uint8_t(seq + i);
  return p;
}

class Rtx : public ::testing::Test {
 protected:
  void SetUp() override {
    rtx_stream_info info;
    info.rtx_ssrc = kRtxSsrc;
    info.orig_pt = kPt;
    info.rtx_pt = kRtxPt;
    store = rtx_init(info, "video", capture);
    ASSERT_TRUE(store);
  }
  void send(uint16_t seq, size_t size = 200, bool marker = false) {
    Bytes p = media_packet(seq, size, marker);
    // The packet is written straight into the slot the store hands out, and no further call
    // announces it. size is not checked against the room in the slot.
    rtx_slot* slot = rtx_next_slot(store.get());
    std::memcpy(slot->data, p.data(), p.size());
    slot->length = unsigned(p.size());
  }
  void request(std::initializer_list<uint16_t> seqs) {
    rtp_nack_list list;
    for (uint16_t s : seqs) rtp_nack_list_write(&list, s);
    rtx_lock(store.get());
    rtx_rx_nack_list_move(store.get(), &list);
    rtx_unlock(store.get());
    // The numbers are moved and not copied: the caller's list must be empty afterwards.
    EXPECT_EQ(list.count, 0u);
  }
  std::vector<uint16_t> resent_osn() {
    std::vector<uint16_t> out;
    // The original sequence number stands right after the 12-byte RTP header.
    for (const auto& p : sent.packets) out.push_back(get16(p.data() + 12));
    return out;
  }
  std::unique_ptr<rtx_tx> store;
  // Nothing clears this between rounds, so a second rtx_retransmit in a test adds to the resends
  // of the first.
  Sent sent;
};

TEST_F(Rtx, PacketFormatFollowsTheOriginal) {
  send(500, 300, true);
  request({500});
  rtx_retransmit(store.get(), &sent);
  ASSERT_EQ(sent.packets.size(), 1u);
  const Bytes& p = sent.packets[0];
  Bytes orig = media_packet(500, 300, true);
  ASSERT_EQ(p.size(), 302u);
  EXPECT_EQ(p[0], orig[0]);
  EXPECT_EQ(p[1], 0x80 | kRtxPt);
  // A first number in the lower half leaves at least 32768 steps before the RTX sequence wraps.
  EXPECT_LT(get16(p.data() + 2), 32768);
  EXPECT_EQ(get32(p.data() + 4), get32(orig.data() + 4));
  EXPECT_EQ(get32(p.data() + 8), kRtxSsrc);
  EXPECT_EQ(get16(p.data() + 12), 500);
  EXPECT_EQ(Bytes(p.begin() + 14, p.end()), Bytes(orig.begin() + 12, orig.end()));
}

TEST_F(Rtx, RingHoldsTheLast3000Packets) {
  for (int i = 0; i < 3000; ++i) send(uint16_t(1000 + i));
  request({1000});
  rtx_retransmit(store.get(), &sent);
  EXPECT_EQ(resent_osn(), std::vector<uint16_t>{1000});
  // The ring held 1000-3999; this packet takes the place of 1000 and makes 1001 the oldest. The
  // 1000 in the next list of resends is still the one from the first round.
  send(4000);
  LogRecorder log;
  request({1000, 1001});
  rtx_retransmit(store.get(), &sent);
  EXPECT_EQ(resent_osn(), (std::vector<uint16_t>{1000, 1001}));
  EXPECT_EQ(log.count("RTX-tx seqNo 1000 queried is too old (oldest being 1001)"), 1u);
}

TEST_F(Rtx, SizeLimitWithTheOriginalSequenceNumber) {
  // The two added bytes decide: 1499 + 2 = 1501 is over the 1500 limit, 1498 + 2 = 1500 just fits.
  // The refused packet does not keep the one after it from being sent.
  send(1, 1499);
  send(2, 1498);
  LogRecorder log;
  request({1, 2});
  rtx_retransmit(store.get(), &sent);
  ASSERT_EQ(sent.packets.size(), 1u);
  EXPECT_EQ(sent.packets[0].size(), 1500u);
  EXPECT_EQ(log.count("RTX-tx wanted to resend 1 (1), but not enough buffer space for 1501 bytes"), 1u);
}

TEST_F(Rtx, BackwardRequestsWalkBackFromTheCursorAndSequenceRuns) {
  for (int i = 0; i < 20; ++i) send(uint16_t(i));
  request({10, 9, 8, 8});
  rtx_retransmit(store.get(), &sent);
  EXPECT_EQ(resent_osn(), (std::vector<uint16_t>{10, 9, 8, 8}));
  // RTX packets have a sequence of their own that rises by one per resend, whatever the order of
  // the originals; the double request for 8 uses up two numbers.
  for (size_t i = 1; i < sent.packets.size(); ++i)
    EXPECT_EQ(get16(sent.packets[i].data() + 2), uint16_t(get16(sent.packets[0].data() + 2) + i));
}

TEST_F(Rtx, FindsPacketsAcrossTheSequenceWrap) {
  for (uint16_t s : {65533, 65534, 65535, 0, 1}) send(s);
  request({65535, 0, 1, 65534});
  rtx_retransmit(store.get(), &sent);
  EXPECT_EQ(resent_osn(), (std::vector<uint16_t>{65535, 0, 1, 65534}));
}

TEST_F(Rtx, UnknownAndForeignPayloadTypesAreNotResent) {
  send(5);
  LogRecorder log;
  request({6});
  rtx_retransmit(store.get(), &sent);
  EXPECT_TRUE(sent.packets.empty());
  EXPECT_EQ(log.count("RTX-tx pkt not found 6"), 1u);
  // Packet 5 is in the store, but with payload type 100, so a search for type 96 must not return
  // it.
  EXPECT_EQ(rtx_find_packet(store.get(), 96, 5), nullptr);
}

TEST(RtxNotNegotiated, NacksAreNotTakenOver) {
  LogRecorder log;
  auto store = rtx_init({}, "video", capture);
  rtp_nack_list list;
  rtp_nack_list_write(&list, 3);
  rtx_rx_nack_list_move(store.get(), &list);
  EXPECT_EQ(list.count, 1u);
  EXPECT_EQ(store->pending.count, 0u);
  EXPECT_EQ(log.count("RTX-tx payload not set rtx_rx_nack_list_move will not proceed"), 1u);
  // The object still belongs to the unique_ptr after this call, so locking it remains possible and
  // reports PJ_EGONE.
  rtx_destroy(store.get());
  EXPECT_EQ(rtx_lock(store.get()), PJ_EGONE);
}

// Sender and receiver joined by a lossy link: the receiver's NACKs travel through RTCP to
// the sender, whose RTX resends must carry exactly the lost packets.
TEST(RtxLossLoop, RandomLossIsRepairedByteForByte) {
  pjmedia_rtcp_session rx_rtcp, tx_rtcp;
  // Both sessions and the millisecond clock of the NACK queue read the same fake time, so one
  // advance_ms moves them together.
  rx_rtcp.clock_us = tx_rtcp.clock_us = fake_clock_us;
  rx_rtcp.seq_ctrl.nack_q.clock = fake_clock_ms;
  pjmedia_rtcp_session_setting st;
  st.ssrc = 0x22222222;
  rtcp_session_init(&rx_rtcp, st);
  st.ssrc = 0x11223344;
  rtcp_session_init(&tx_rtcp, st);
  rx_rtcp.peer_ssrc = 0x11223344;
  rx_rtcp.nack_builder_enabled = 1;
  rx_rtcp.seq_ctrl.nack_enabled = true;
  rx_rtcp.seq_ctrl.nack_builder_enabled = true;
  nack_info_init_nack_info_q(&rx_rtcp.seq_ctrl.nack_q);
  nack_info_set_num_nack_retransmits(&rx_rtcp.seq_ctrl.nack_q, 3);
  rtx_stream_info info{kRtxSsrc, kPt, kRtxPt};
  auto store = rtx_init(info, "video", capture);

  // A fixed seed gives the same sizes and losses in each run. An additional rng() call anywhere in
  // the loop would shift both.
  std::mt19937 rng(7);
  std::vector<Bytes> originals;
  std::vector<bool> have(4000, false);
  Sent sent;
  uint8_t rtcp[1500];
  for (int i = 0; i < 4000; ++i) {
    Bytes p = media_packet(uint16_t(60000 + i), 100 + rng() % 1200);  // wraps at 65535
    originals.push_back(p);
    rtx_slot* slot = rtx_next_slot(store.get());
    std::memcpy(slot->data, p.data(), p.size());
    slot->length = unsigned(p.size());
    // About one packet in twenty is dropped. The first two and the last ten always arrive, so a
    // loss near the end still has a later packet to reveal it and a report to ask for it.
    bool lost = i > 1 && i < 3990 && rng() % 100 < 5;
    if (!lost) {
      have[i] = true;
      rtcp_rx_rtp(&rx_rtcp, get16(p.data() + 2), get32(p.data() + 4), unsigned(p.size() - 12), false);
    }
    if (i % 10 == 9) {  // a report every ten packets
      advance_ms(20);
      // The length goes in as the size of the buffer and comes back as the size of the report, so
      // it has to be set anew each time.
      unsigned len = sizeof(rtcp);
      if (nack_info_q_has_missing_packets(&rx_rtcp.seq_ctrl.nack_q) &&
          build_rtcp_nack(&rx_rtcp, rtcp, &len, &rx_rtcp.seq_ctrl) == PJ_SUCCESS) {
        on_rx_rtcp_packet(&tx_rtcp, rtcp, len);
        rtx_lock(store.get());
        rtx_rx_nack_list_move(store.get(), &tx_rtcp.rx_nack_list);
        rtx_unlock(store.get());
        rtx_retransmit(store.get(), &sent);
        for (const Bytes& r : sent.packets) {
          int idx = int(uint16_t(get16(r.data() + 12) - 60000));
          ASSERT_GE(idx, 0);
          ASSERT_LT(idx, 4000);
          // Undoes the RTX format: leaves out bytes 12-13, puts the number they held back into the
          // header, and restores type and SSRC while keeping the marker bit.
          Bytes rebuilt(r.begin(), r.begin() + 12);
          rebuilt.insert(rebuilt.end(), r.begin() + 14, r.end());
          put16(rebuilt.data() + 2, get16(r.data() + 12));
          rebuilt[1] = uint8_t((r[1] & 0x80) | kPt);
          put32(rebuilt.data() + 8, 0x11223344);
          EXPECT_EQ(rebuilt, originals[idx]);
          have[idx] = true;
          // The repaired packet goes to the receiver as an arrival, so its NACK state learns that
          // the number is no longer missing.
          rtcp_rx_rtp(&rx_rtcp, get16(rebuilt.data() + 2), 0, 0, false);
        }
        // Without this the next round would check and feed the same resends again.
        sent.packets.clear();
      }
    }
  }
  for (int i = 0; i < 3990; ++i) EXPECT_TRUE(have[i]) << "packet " << i << " never repaired";
  nack_info_deinit_nack_info_q(&rx_rtcp.seq_ctrl.nack_q);
}

}  // namespace
