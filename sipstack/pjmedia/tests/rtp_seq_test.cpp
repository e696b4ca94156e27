// The receive side of an RTP session: payload type and SSRC checks, the sequence state with
// its 64-packet window, the loss list that NACKs are built from, and the 24-bit extension reader.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pjmedia/rtp.h"
#include "test_support.h"

namespace {

constexpr uint8_t kPt = 96, kRtxPt = 125, kFecPt = 127;
constexpr uint32_t kPeer = 0x11223344;

// Names are joined in a fixed order, so a step compares one exact string: a status with bad and
// dup set gives "bad dup", one with nothing set gives "ok". An extra flag therefore fails a step
// as surely as a missing one.
std::string flags(const pjmedia_rtp_status& st) {
  std::string f;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!f.empty()) f += ' ';
    f += name;
  };
  add(st.bad, "bad");
  add(st.badpt, "badpt");
  add(st.badssrc, "badssrc");
  add(st.dup, "dup");
  add(st.outorder, "outorder");
  add(st.probation, "probation");
  add(st.restart, "restart");
  return f.empty() ? "ok" : f;
}

struct Receiver {
  pjmedia_rtp_session ses;
  Receiver() {
    ses.out_pt = kPt;
    ses.rtx_pt = kRtxPt;
    ses.fec_pt = kFecPt;
  }
  // With rtx true the RTX type 125 goes into the header and the pt argument is ignored. The status
  // is a fresh one for each packet, while ses carries the sequence state from call to call.
  pjmedia_rtp_status feed(uint16_t seq, bool rtx = false, uint8_t pt = kPt, uint32_t ssrc = kPeer) {
    pjmedia_rtp_hdr h;
    h.pt = rtx ? kRtxPt : pt;
    h.seq = seq;
    // Unsigned arithmetic; the largest value, 65535 * 3000 = 196605000, fits in 32 bits. The
    // timestamp follows the 16-bit number, so it falls back when the sequence wraps.
    h.ts = seq * 3000u;
    h.ssrc = ssrc;
    pjmedia_rtp_status st;
    pjmedia_rtp_session_update2(&ses, h, &st, true, rtx);
    return st;
  }
  std::set<uint16_t> listed();
};

// Every number the old-logic list still asks for (the list is consumed; the entry of the
// last frame is closed first, as the next frame would).
std::set<uint16_t> listed(nack_seq_list* list) {
  nack_seq_list_close_entry(list, 0xFFFFFFFFu);
  std::set<uint16_t> out;
  uint16_t pid = 0, blp = 0;
  while (nack_seq_list_pop(list, &pid, &blp)) {
    out.insert(pid);
    // Bit k of the mask stands for pid + k + 1: pid 101 with mask 0x0007 gives 101, 102, 103 and
    // 104. The cast keeps the sum in 16 bits, so bit 0 after pid 65535 means 0.
    for (unsigned k = 0; k < 16; ++k)
      if (blp & (1u << k)) out.insert(uint16_t(pid + k + 1));
  }
  return out;
}
// The leading :: is needed, because inside the member a plain listed would find the member itself,
// which takes no argument. The call drains the session's list, so a second call no longer sees the
// same numbers.
std::set<uint16_t> Receiver::listed() { return ::listed(&ses.seq_ctrl.nack_list); }

struct Step {
  uint16_t seq;
  bool rtx;
  const char* expect;
};
// The two number lists are samples: a number in neither of them is not checked. Statuses of the
// prime packets are not checked either.
struct SeqCase {
  const char* name;
  std::vector<uint16_t> prime;  // plain media before the steps
  std::vector<Step> steps;
  std::vector<uint16_t> listed, not_listed;
};

// With 1000 as the highest, 980 is 20 behind and is followed packet by packet: first arrival
// outorder, then a duplicate, even as RTX. 936 is 64 behind; there plain media counts as a repeat
// although it never came before, while the same number as RTX is accepted and leaves the list. RTX
// 850, 150 behind, is accepted too and causes no restart.
TEST(RtpReceiveWindow, SequenceCases) {
  // In the wrap case the step from 65535 to 2 is a move forward by three, so 0 and 1 become
  // missing; the RTX of 0 settles one and 1 stays listed. In the jump case 5000 alone is refused,
  // and its direct successor 5001 is what confirms the new position.
  const std::vector<SeqCase> cases = {
      {"late retransmissions 150 behind repair, never restart",
       {840, 841, 1000},
       {{850, true, "outorder"}, {851, true, "outorder"}, {1001, false, "ok"}},
       {842, 852, 999},
       {850, 851}},
      {"repeat of the highest", {998, 999, 1000}, {{1000, false, "bad dup"}}, {}, {}},
      {"inside the window: first arrival, then repeat",
       {840, 841, 1000},
       {{980, false, "outorder"}, {980, false, "bad dup"}, {980, true, "bad dup"}},
       {979, 981},
       {980}},
      {"64 and 99 behind: repeats as media", {840, 841, 1000}, {{936, false, "bad dup"}, {901, false, "bad dup"}}, {936, 901}, {}},
      {"64 and 99 behind: first arrivals as RTX",
       {840, 841, 1000},
       {{936, true, "outorder"}, {901, true, "outorder"}},
       {937, 900},
       {936, 901}},
      {"reordered pair", {99, 100}, {{102, false, "ok"}, {101, false, "outorder"}, {101, false, "bad dup"}}, {}, {101}},
      {"a confirmed jump restarts", {99, 100}, {{5000, false, "bad"}, {5001, false, "probation restart"}, {5002, false, "ok"}}, {}, {}},
      {"wrap past 65535", {65534, 65535}, {{2, false, "ok"}, {0, true, "outorder"}}, {1}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r;
    for (uint16_t s : c.prime) r.feed(s);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.seq);
      EXPECT_EQ(flags(r.feed(step.seq, step.rtx)), step.expect);
    }
    // Reading consumes the list, so it is taken once, after the last step, and both loops look at
    // this copy.
    const auto listed = r.listed();
    for (uint16_t s : c.listed) EXPECT_TRUE(listed.count(s)) << s << " should be asked for";
    for (uint16_t s : c.not_listed) EXPECT_FALSE(listed.count(s)) << s << " arrived but is still asked for";
  }
}

TEST(RtpReceiveWindow, LossLogNamesTheFirstMissingNumber) {
  media_test::LogRecorder log;
  Receiver r;
  for (uint16_t s : {99, 100}) r.feed(s);
  // From 100 to 105 the distance is 5, but the packets lost in between are one fewer: 101 to 104.
  EXPECT_EQ(r.feed(105).diff, 5);
  EXPECT_EQ(log.count("Detected loss of 4 packets. Seq=101"), 1u);
  EXPECT_EQ(r.listed(), (std::set<uint16_t>{101, 102, 103, 104}));
}

TEST(RtpReceiveWindow, NewLogicQueueLosesLateArrivals) {
  Receiver r;
  r.ses.seq_ctrl.nack_builder_enabled = true;
  // Queue setup and teardown are done by hand. The checks in between are EXPECT, which carry on
  // after a failure; a failing ASSERT would return before the deinit call.
  nack_info_init_nack_info_q(&r.ses.seq_ctrl.nack_q);
  for (uint16_t s : {840, 841, 890}) r.feed(s);
  // 842 to 889 are missing, 48 numbers. The arrivals of 850 and 851 take off one each, and the
  // repeat of 851 takes off nothing, which leaves 46.
  EXPECT_EQ(r.ses.seq_ctrl.nack_q.size, 48u);
  EXPECT_EQ(flags(r.feed(850, true)), "outorder");
  EXPECT_EQ(flags(r.feed(851, true)), "outorder");
  EXPECT_EQ(flags(r.feed(851, true)), "bad dup");
  EXPECT_EQ(r.ses.seq_ctrl.nack_q.size, 46u);
  nack_info_deinit_nack_info_q(&r.ses.seq_ctrl.nack_q);
}

// A restart starts a new sequence space: the old queue goes with it, so numbers the new space
// loses again are queued once and one arrival takes them off.
TEST(RtpReceiveWindow, RestartEmptiesTheNewLogicQueue) {
  Receiver r;
  r.ses.seq_ctrl.nack_builder_enabled = true;
  nack_info_init_nack_info_q(&r.ses.seq_ctrl.nack_q);
  for (uint16_t s : {840, 841, 880}) r.feed(s);  // 842-879 queued
  // One packet far away is only refused. The next one in line, 20001, confirms the jump, and it is
  // this restart that empties the queue.
  EXPECT_EQ(flags(r.feed(20000)), "bad");
  EXPECT_EQ(flags(r.feed(20001)), "probation restart");
  EXPECT_EQ(r.ses.seq_ctrl.nack_q.size, 0u);
  EXPECT_EQ(flags(r.feed(850)), "bad");  // and back to the old numbers, as a new space
  EXPECT_EQ(flags(r.feed(851)), "probation restart");
  r.feed(864);  // 852-863 queued in the new space
  EXPECT_EQ(flags(r.feed(859)), "outorder");
  // Entries left from the first space would have covered 859 as well, since 842-879 included it;
  // one arrival could then leave a second entry for it behind. Of the 12 numbers 852-863, 11 must
  // remain.
  for (const nack_info* e = r.ses.seq_ctrl.nack_q.head; e; e = e->next) EXPECT_NE(e->seq_no, 859) << "still asked for";
  EXPECT_EQ(r.ses.seq_ctrl.nack_q.size, 11u);
  nack_info_deinit_nack_info_q(&r.ses.seq_ctrl.nack_q);
}

TEST(RtpReceiveWindow, PayloadTypeAndSsrcChecks) {
  Receiver r;
  EXPECT_EQ(flags(r.feed(10)), "probation");
  EXPECT_EQ(flags(r.feed(11, true)), "ok");  // RTX payload type accepted
  EXPECT_EQ(flags(r.feed(12, false, kFecPt)), "ok");
  const uint16_t max_before = r.ses.seq_ctrl.max_seq;
  EXPECT_EQ(flags(r.feed(40, false, 100)), "bad badpt");
  EXPECT_EQ(r.ses.seq_ctrl.max_seq, max_before) << "an unknown payload type moved the sequence state";
  // Only badssrc is set, without bad: the packet is accepted and the session takes over the new
  // SSRC as its peer.
  EXPECT_EQ(flags(r.feed(13, false, kPt, 0x55667788)), "badssrc");
  EXPECT_EQ(r.ses.peer_ssrc, 0x55667788u);
  // The four are 10, 11, 12 and 13; the packet with payload type 100 is not counted.
  EXPECT_EQ(r.ses.received, 4u);

  Receiver unset;  // without FEC and RTX types only the media type passes
  // Zero means that no such type is set. The packet fed with rtx true still carries type 125,
  // which is now unknown.
  unset.ses.rtx_pt = unset.ses.fec_pt = 0;
  unset.feed(1);
  EXPECT_EQ(flags(unset.feed(2, true)), "bad badpt");
}

// Drives the sequence state without a session around it. The gap 102-109 leaves no entries because
// tracking starts switched off, and the restart is what turns it on.
TEST(RtpReceiveWindow, RestartEmptiesTheListAndTheWindow) {
  pjmedia_rtp_seq_session s;
  pjmedia_rtp_seq_init(&s, 100, false);
  pjmedia_rtp_status st;
  for (uint16_t n : {100, 101, 110}) pjmedia_rtp_seq_update(&s, n, n, &st, false);
  EXPECT_TRUE(listed(&s.nack_list).empty()) << "NACK tracking was off";
  pjmedia_rtp_seq_restart(&s, 110);
  EXPECT_TRUE(s.nack_enabled);
  EXPECT_TRUE(s.win_empty);
  // This makes 111-114 missing after the list was last drained, so the empty list further down is
  // the work of the restart at 200. The step from 200 to 203 then yields 201 and 202 alone.
  pjmedia_rtp_seq_update(&s, 115, 115, &st, false);
  pjmedia_rtp_seq_restart(&s, 200);
  EXPECT_TRUE(listed(&s.nack_list).empty());
  pjmedia_rtp_seq_update(&s, 203, 203, &st, false);
  EXPECT_EQ(listed(&s.nack_list), (std::set<uint16_t>{201, 202}));
}

struct ExtCase {
  const char* name;
  std::vector<uint8_t> pkt;
  unsigned id;
  int found;
  uint32_t value;
};

// The word count comes from the caller and not from the block, so a case can make the two
// disagree. Each CSRC adds four bytes: with cc = 2 the extension header starts at byte 20 instead
// of 12. cc must stay within 0-15, as it shares the first byte with the version and flag bits.
std::vector<uint8_t> rtp_with_ext(std::vector<uint8_t> block, uint16_t words, uint8_t cc = 0, uint16_t profile = 0xBEDE) {
  std::vector<uint8_t> p = {uint8_t(0x90 | cc), kPt, 0, 1, 0, 0, 0, 1, 0x11, 0x22, 0x33, 0x44};
  for (unsigned i = 0; i < 4u * cc; ++i) p.push_back(0xCC);
  p.insert(p.end(), {uint8_t(profile >> 8), uint8_t(profile), uint8_t(words >> 8), uint8_t(words)});
  p.insert(p.end(), block.begin(), block.end());
  p.insert(p.end(), {0xAA, 0xBB});  // payload
  return p;
}

// In the one-byte form the high four bits are the id and the low four the length minus one: 0x12
// is id 1 with 3 bytes, 0x52 is id 5 with 3 bytes, and 0x11 holds only 2 bytes and so is no 24-bit
// value.
TEST(RtpHeaderExtension, Reads24BitElements) {
  std::vector<uint8_t> no_x = rtp_with_ext({0x12, 1, 2, 3}, 1);
  // Clears the extension bit, 0x90 to 0x80, but leaves the block in place, so a reader that
  // ignored the bit would find an element here.
  no_x[0] &= ~0x10;
  // Two cases turn on the word count. With 1 word the block ends after four padding bytes, just
  // before the 0x12 element. With 3 words it claims 12 bytes while only 6 follow, 4 of block and 2
  // of payload.
  const std::vector<ExtCase> cases = {
      {"plain", rtp_with_ext({0x12, 0xAB, 0xCD, 0xEF}, 1), 1, 1, 0xABCDEF},
      {"after padding and another element", rtp_with_ext({0x00, 0x00, 0x30, 0x77, 0x52, 1, 2, 3}, 2), 5, 1, 0x010203},
      {"after two CSRCs", rtp_with_ext({0x32, 9, 8, 7}, 1, 2), 3, 1, 0x090807},
      {"other id only", rtp_with_ext({0x22, 1, 2, 3}, 1), 1, 0, 0},
      {"length other than 3", rtp_with_ext({0x11, 1, 2, 0}, 1), 1, 0, 0},
      {"0xF0 ends the walk", rtp_with_ext({0xF0, 0x12, 1, 2, 3, 0, 0, 0}, 2), 1, 0, 0},
      {"element past the block", rtp_with_ext({0x00, 0x00, 0x00, 0x12, 1, 2, 3}, 1), 1, 0, 0},
      {"block longer than the packet", rtp_with_ext({0x12, 1, 2, 3}, 3), 1, 0, 0},
      {"two-byte header profile", rtp_with_ext({0x01, 0x03, 1, 2, 3, 0, 0, 0}, 2, 0, 0x1000), 1, 0, 0},
      {"no extension bit", no_x, 1, 0, 0},
      {"truncated header", {0x90, kPt, 0, 1, 0, 0, 0, 1, 0x11, 0x22, 0x33, 0x44, 0xBE}, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t v = 0;
    EXPECT_EQ(pjmedia_rtp_get_hdr_ext_u24(c.pkt.data(), c.pkt.size(), c.id, &v), c.found);
    if (c.found) {
      EXPECT_EQ(v, c.value);
    }
  }
}

}  // namespace
