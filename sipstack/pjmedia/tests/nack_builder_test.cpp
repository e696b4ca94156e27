/*
 * Lost RTP sequence numbers are checked on their way to an RTCP NACK: packed into PID/BLP pairs,
 * held in a timed queue, and written out by build_rtcp_nack. That writer has two sources, the
 * timed queue when nack_builder_enabled is set and a ring of per-frame entries when it is not.
 * Apart from the swapped clock, the queue fixtures run on a fake clock, so spacing and expiry are
 * stepped with advance_ms and nothing sleeps. A queue needs its init call before use and its
 * deinit call after, which the fixtures do around each test.
 */
#include "pjmedia/nack_builder.h"

#include <gtest/gtest.h>

#include <vector>

#include "../src/byte_io.h"
#include "pjmedia/rtcp.h"
#include "test_support.h"

using namespace media_test;
using pjmedia_wire::get16;

namespace {

// Adds the numbers in the given order to a new list and copies out the first used entries, so the
// result shows both the packing and the order of the pairs.
std::vector<std::pair<uint16_t, uint16_t>> pairs_of(const std::vector<uint16_t>& seqs) {
  nack_pid_blp_q list;
  for (uint16_t s : seqs) nack_pid_blp_q_add_seq(&list, s);
  std::vector<std::pair<uint16_t, uint16_t>> out;
  for (uint32_t i = 0; i < list.used; ++i) out.emplace_back(list.entry[i].pid, list.entry[i].blp);
  return out;
}

// Bit b of the BLP stands for PID + b + 1. From 100, number 101 sets bit 0 and 105 sets bit 4,
// which makes 0x0011; 116 is bit 15, the last one, so 117 has to open a new pair. Distances wrap
// at 65536: from 65534, numbers 65535, 0 and 1 are bits 0 to 2, or 0x0007.
TEST(NackPidBlp, BuildsPairsFromMissingNumbers) {
  struct Case {
    std::vector<uint16_t> seqs;
    std::vector<std::pair<uint16_t, uint16_t>> want;
  } cases[] = {
      {{100, 101, 105, 117}, {{100, 0x0011}, {117, 0}}},
      {{100, 116}, {{100, 0x8000}}},
      {{100, 117}, {{100, 0}, {117, 0}}},
      {{65534, 65535, 0, 1}, {{65534, 0x0007}}},
      // 0 is a sequence number like any other, not a free mark.
      {{0, 1, 2}, {{0, 0x0003}}},
      // An earlier number opens a new pair instead of a negative bit.
      {{200, 190}, {{200, 0}, {190, 0}}},
      // 32767 after the PID is far away, not a bit index.
      {{100, uint16_t(100 + 0x8001)}, {{100, 0}, {uint16_t(100 + 0x8001), 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pairs_of(c.seqs), c.want);
}

// The numbers lie 100 apart, beyond the reach of a 16-bit mask, so each needs its own entry. The
// five past the hundredth are dropped with a log line, and the list stays at its limit.
TEST(NackPidBlp, StopsAtHundredEntries) {
  LogRecorder log;
  std::vector<uint16_t> seqs;
  for (int i = 0; i < 105; ++i) seqs.push_back(uint16_t(i * 100));
  EXPECT_EQ(pairs_of(seqs).size(), 100u);
  EXPECT_GE(log.count("Index is out of bounds"), 1u);
}

class NackQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    q.clock = fake_clock_ms;
    ASSERT_EQ(nack_info_init_nack_info_q(&q), 0);
  }
  void TearDown() override { nack_info_deinit_nack_info_q(&q); }
  // Takes the pairs due now and expands them into plain sequence numbers. The call changes the
  // queue, because what it returns counts as requested; calling it twice is not the same as
  // calling it once. A failing queue call also gives an empty result.
  std::vector<uint16_t> due() {
    nack_pid_blp_q list;
    std::vector<uint16_t> out;
    if (nack_info_get_pid_blp_q(&q, &list) != 0) return out;
    for (uint32_t i = 0; i < list.used; ++i) {
      out.push_back(list.entry[i].pid);
      for (int b = 0; b < 16; ++b)
        if (list.entry[i].blp & (1 << b)) out.push_back(uint16_t(list.entry[i].pid + b + 1));
    }
    return out;
  }
  nack_info_q q;
};

// A range over the limit is refused whole, not cut to its first 50 numbers, so the size stays 0.
TEST_F(NackQueue, RangeAboveFiftyIsRefused) {
  EXPECT_EQ(nack_info_add_seq_range(&q, 10, 51), 1);
  EXPECT_EQ(q.size, 0u);
  EXPECT_EQ(nack_info_add_seq_range(&q, 10, 50), 0);
  EXPECT_EQ(q.size, 50u);
}

// Twelve ranges of 50 add 0 to 599, 600 numbers in all. Keeping 501 drops the 99 lowest, 0 to 98,
// and leaves 99 at the head.
TEST_F(NackQueue, KeepsAtMost501Entries) {
  for (int i = 0; i < 12; ++i) nack_info_add_seq_range(&q, uint16_t(i * 50), 50);
  EXPECT_EQ(q.size, 501u);
  EXPECT_EQ(q.head->seq_no, 99);  // the oldest were trimmed
}

// The requests go out at 0, 20 and 40 ms, and the check at 10 ms falls inside the spacing. The
// third request uses up the limit, so the entry leaves the queue in that same call.
TEST_F(NackQueue, ThreeRetransmitsAreTimedAndThenForgotten) {
  nack_info_set_num_nack_retransmits(&q, 3);
  nack_info_add_seq_range(&q, 500, 1);
  EXPECT_TRUE(nack_info_q_has_missing_packets(&q));
  EXPECT_EQ(due(), std::vector<uint16_t>{500});
  advance_ms(10);
  EXPECT_FALSE(nack_info_q_has_missing_packets(&q));
  EXPECT_TRUE(due().empty());
  advance_ms(10);
  EXPECT_EQ(due(), std::vector<uint16_t>{500});
  advance_ms(20);
  EXPECT_EQ(due(), std::vector<uint16_t>{500});
  EXPECT_EQ(q.size, 0u);
}

// A queue moved onto another clock (a stream's injected one) keeps the age of what it holds:
// the repeat falls due after the same spacing, counted on the new clock.
TEST_F(NackQueue, ASwappedClockKeepsTheAgeOfWhatIsQueued) {
  // Static, so that the lambda handed to nack_info_set_clock can read it without a capture. The
  // value needs more than 32 bits.
  static int64_t other_ms = 5'000'000'000;
  nack_info_set_num_nack_retransmits(&q, 3);
  nack_info_add_seq_range(&q, 500, 1);
  EXPECT_EQ(due(), std::vector<uint16_t>{500});
  // These 10 ms on the old clock count towards the spacing. Together with the 6 ms added later on
  // the new clock they make 16, and the repeat is due.
  advance_ms(10);
  ASSERT_EQ(nack_info_set_clock(&q, [] { return other_ms; }), 0);
  advance_ms(100);  // the old clock no longer counts
  EXPECT_FALSE(nack_info_q_has_missing_packets(&q));
  other_ms += 6;
  EXPECT_TRUE(nack_info_q_has_missing_packets(&q));
  EXPECT_EQ(due(), std::vector<uint16_t>{500});
  EXPECT_EQ(nack_info_set_clock(&q, nullptr), 1);
}

// With the default of one retransmit the number is not asked for again, yet it stays queued: still
// there at 1000 ms and gone at 2001 ms.
TEST_F(NackQueue, SingleRetransmitStaysUntilTwoSeconds) {
  nack_info_add_seq_range(&q, 7, 1);
  EXPECT_EQ(due(), std::vector<uint16_t>{7});
  advance_ms(1000);
  EXPECT_TRUE(due().empty());
  EXPECT_EQ(q.size, 1u);
  advance_ms(1001);
  EXPECT_TRUE(due().empty());
  EXPECT_EQ(q.size, 0u);
}

// Values above 3 are stored as 3. A limit of 0 does not switch requests off: the number still goes
// out once and is not repeated.
TEST_F(NackQueue, RetransmitLimitIsClampedAndZeroStillRequestsOnce) {
  nack_info_set_num_nack_retransmits(&q, 7);
  EXPECT_EQ(q.num_nack_retransmits, 3u);
  nack_info_set_num_nack_retransmits(&q, 0);
  nack_info_add_seq_range(&q, 9, 1);
  EXPECT_EQ(due(), std::vector<uint16_t>{9});
  advance_ms(100);
  EXPECT_TRUE(due().empty());
}

TEST_F(NackQueue, LateArrivalIsRemoved) {
  nack_info_add_seq_range(&q, 20, 3);
  nack_info_remove_seq_no(&q, 21);
  EXPECT_EQ(due(), (std::vector<uint16_t>{20, 22}));
}

// The queue is used without its init call, so there is no mutex to lock. Adding and deinit answer
// 1, but nack_info_q_has_missing_packets answers 0, which a caller cannot tell from an empty
// queue.
TEST(NackQueueFailures, MissingMutexIsLoggedAndAnswersFailure) {
  LogRecorder log;
  nack_info_q q;
  EXPECT_EQ(nack_info_add_seq_range(&q, 1, 1), 1);
  EXPECT_EQ(nack_info_q_has_missing_packets(&q), 0);
  EXPECT_EQ(nack_info_deinit_nack_info_q(&q), 1);
  EXPECT_EQ(log.count("NACK mutex lock failed in nack_info_add_seq_range"), 1u);
  EXPECT_EQ(log.count("Failed to destroy NACK mutex"), 1u);
}

// A session and a receive state ready for build_rtcp_nack. The two SSRCs differ, so the header
// check would notice if sender and media source changed places.
class NackWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    pjmedia_rtcp_session_setting st;
    st.ssrc = 0x11111111;
    rtcp_session_init(&rtcp, st);
    rtcp.peer_ssrc = 0x22222222;
    seq.nack_enabled = true;
    seq.nack_q.clock = fake_clock_ms;
    nack_info_init_nack_info_q(&seq.nack_q);
  }
  void TearDown() override { nack_info_deinit_nack_info_q(&seq.nack_q); }
  pjmedia_rtcp_session rtcp;
  pjmedia_rtp_seq_session seq;
  uint8_t buf[1500] = {};
};

// A NACK carries at most ten PID/BLP entries (fewer when the room is smaller). The numbers that
// do not fit are not counted as requested: they go in the next NACK, so a loss never uses up
// its request without being asked for.
TEST_F(NackWriter, NumbersBeyondWhatTheNackCarriesGoInTheNextOne) {
  rtcp.nack_builder_enabled = 1;
  // With 24 bytes of room, the 12-byte header leaves space for three 4-byte entries. With 1500
  // bytes the cap of ten applies instead.
  struct Case {
    unsigned room, first_entries;
  } cases[] = {{sizeof(buf), 10}, {24, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    for (int i = 0; i < 12; ++i) nack_info_add_seq_range(&seq.nack_q, uint16_t(100 * i), 1);
    // len goes in as the room and comes back as the bytes written, so it has to be set again
    // before each call.
    unsigned len = c.room;
    ASSERT_EQ(build_rtcp_nack(&rtcp, buf, &len, &seq), PJ_SUCCESS);
    EXPECT_EQ(len, 12 + 4 * c.first_entries);
    // 0x81 is RTCP version 2 with feedback format 1, and 205 is transport layer feedback. The
    // length field counts 32-bit words minus one: ten entries make 52 bytes, so it holds 12.
    EXPECT_EQ(buf[0], 0x81);
    EXPECT_EQ(buf[1], 205);
    EXPECT_EQ(get16(buf + 2), len / 4 - 1);
    EXPECT_EQ(pjmedia_wire::get32(buf + 4), 0x11111111u);
    EXPECT_EQ(pjmedia_wire::get32(buf + 8), 0x22222222u);
    std::vector<uint16_t> sent;
    for (unsigned at = 12; at < len; at += 4) sent.push_back(get16(buf + at));
    // Every number asked for stays asked for once (one retransmit by default) until it is
    // forgotten; the others wait for the spacing between NACKs and then go out.
    EXPECT_FALSE(nack_info_q_has_missing_packets(&seq.nack_q));
    // The loop ends only when all twelve numbers have gone out, so the assertions inside must stop
    // it if a NACK brings no entry. With room 24 it takes three more NACKs of three entries, with
    // 1500 one more of two.
    while (sent.size() < 12) {
      advance_ms(16);
      ASSERT_TRUE(nack_info_q_has_missing_packets(&seq.nack_q)) << sent.size();
      len = c.room;
      ASSERT_EQ(build_rtcp_nack(&rtcp, buf, &len, &seq), PJ_SUCCESS);
      ASSERT_GT(len, 12u);
      for (unsigned at = 12; at < len; at += 4) sent.push_back(get16(buf + at));
    }
    std::vector<uint16_t> want;
    for (int i = 0; i < 12; ++i) want.push_back(uint16_t(100 * i));
    EXPECT_EQ(sent, want);
    for (nack_info* e = seq.nack_q.head; e; e = e->next) EXPECT_EQ(e->nack_count, 1u);
    advance_ms(16);
    len = c.room;
    ASSERT_EQ(build_rtcp_nack(&rtcp, buf, &len, &seq), PJ_SUCCESS);
    EXPECT_EQ(len, 12u);  // nothing asked for twice
    // Past two seconds the call drops the old entries, so the next case starts with an empty
    // queue.
    advance_ms(2001);
    len = c.room;
    build_rtcp_nack(&rtcp, buf, &len, &seq);
    EXPECT_EQ(seq.nack_q.size, 0u);
  }
}

// With nothing to ask for, the queue path succeeds with the 12-byte header alone, while the
// per-frame list path fails and sets len to 0.
TEST_F(NackWriter, EmptyBuilderGivesBareHeaderAndEmptyLegacyFails) {
  rtcp.nack_builder_enabled = 1;
  unsigned len = sizeof(buf);
  EXPECT_EQ(build_rtcp_nack(&rtcp, buf, &len, &seq), PJ_SUCCESS);
  EXPECT_EQ(len, 12u);
  rtcp.nack_builder_enabled = 0;
  len = sizeof(buf);
  EXPECT_EQ(build_rtcp_nack(&rtcp, buf, &len, &seq), PJ_EUNKNOWN);
  EXPECT_EQ(len, 0u);
}

// 15 bytes hold the header but not one entry, which would need 16.
TEST_F(NackWriter, ArgumentAndRoomChecks) {
  unsigned len = 15;
  EXPECT_EQ(build_rtcp_nack(&rtcp, buf, &len, &seq), PJ_ETOOSMALL);
  seq.nack_enabled = false;
  len = sizeof(buf);
  EXPECT_EQ(build_rtcp_nack(&rtcp, buf, &len, &seq), PJ_EINVAL);
  EXPECT_EQ(build_rtcp_nack(nullptr, buf, &len, &seq), PJ_EINVAL);
}

TEST_F(NackWriter, LegacyListSendsCompletedEntriesThreeAtATime) {
  // Five frames each lose a packet; the fifth frame is still open.
  for (int f = 0; f < 5; ++f) {
    // Closing comes before adding: the call completes the entry of the frame before and opens one
    // for this frame. After five rounds the entries for 100, 200, 300 and 400 are complete and 500
    // is open, so the first NACK takes three (24 bytes) and the second one (16 bytes).
    nack_seq_list_close_entry(&seq.nack_list, uint32_t(1000 + f));
    nack_seq_list_add_range(&seq.nack_list, uint16_t(100 * (f + 1)), 2);
  }
  unsigned len = sizeof(buf);
  ASSERT_EQ(build_rtcp_nack(&rtcp, buf, &len, &seq), PJ_SUCCESS);
  EXPECT_EQ(len, 24u);
  EXPECT_EQ(get16(buf + 12), 100);
  EXPECT_EQ(get16(buf + 14), 0x0001);
  len = sizeof(buf);
  ASSERT_EQ(build_rtcp_nack(&rtcp, buf, &len, &seq), PJ_SUCCESS);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(get16(buf + 12), 400);
}

// Removing the PID itself moves the entry on to its next missing number: {50, 0b11} becomes {51,
// 0b1}. When the last number goes the PID is set to 0, and a number that is not listed gives 0.
TEST(NackSeqList, RemovingLateNumbersShiftsOrClearsTheEntry) {
  nack_seq_list l;
  nack_seq_list_close_entry(&l, 1);
  nack_seq_list_add_range(&l, 50, 3);  // {50, 0b11}
  EXPECT_EQ(nack_seq_list_remove_seq(&l, 50), 1);
  EXPECT_EQ(l.entry[l.head].pid, 51);
  EXPECT_EQ(l.entry[l.head].blp, 0x0001);
  EXPECT_EQ(nack_seq_list_remove_seq(&l, 52), 1);
  EXPECT_EQ(nack_seq_list_remove_seq(&l, 51), 1);
  EXPECT_EQ(l.entry[l.head].pid, 0);
  EXPECT_EQ(nack_seq_list_remove_seq(&l, 60), 0);
}

// Forty frames overrun the ring of 32. One slot belongs to the entry opened by the last close
// call, which cannot be popped yet, so 31 come out.
TEST(NackSeqList, RingKeepsTheLast32Entries) {
  nack_seq_list l;
  for (int f = 0; f < 40; ++f) {
    nack_seq_list_close_entry(&l, uint32_t(f + 1));
    nack_seq_list_add_range(&l, uint16_t(100 * (f + 1)), 1);
  }
  nack_seq_list_close_entry(&l, 999);
  uint16_t pid, blp;
  int popped = 0;
  while (nack_seq_list_pop(&l, &pid, &blp)) ++popped;
  EXPECT_EQ(popped, 31);
  EXPECT_EQ(nack_seq_list_pop(nullptr, &pid, &blp), 0);
}

// The jump from 12 to 16 stores 13, 14 and 15. Packet 14 then arrives late and is taken out again.
TEST(NackTracking, ReceivePathStoresGapsAndForgetsLateArrivals) {
  pjmedia_rtcp_session s;
  s.clock_us = fake_clock_us;
  s.seq_ctrl.nack_q.clock = fake_clock_ms;
  rtcp_session_init(&s, {});
  s.seq_ctrl.nack_enabled = true;
  s.seq_ctrl.nack_builder_enabled = true;
  nack_info_init_nack_info_q(&s.seq_ctrl.nack_q);
  for (uint16_t seq : {10, 11, 12, 16, 14}) rtcp_rx_rtp(&s, seq, 3000u * seq, 100, false);
  std::vector<uint16_t> stored;
  for (nack_info* e = s.seq_ctrl.nack_q.head; e; e = e->next) stored.push_back(e->seq_no);
  EXPECT_EQ(stored, (std::vector<uint16_t>{13, 15}));
  nack_info_deinit_nack_info_q(&s.seq_ctrl.nack_q);
}

}  // namespace
