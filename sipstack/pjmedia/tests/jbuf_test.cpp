/*
 * Puts numbered, timestamped frames into a jitter buffer and checks what peeking and getting
 * return. Frames come back in sequence order, with a missing mark for each hole and empty or
 * prefetch answers when nothing may be played. Peeking leaves the buffer as it is and can hold a
 * frame back until newer ones have arrived, while getting moves playback on. The fixture starts
 * without prefetch so that a first get delivers at once; tests of prefetch and discard set their
 * own mode before putting frames.
 */
#include "pjmedia/jbuf.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_support.h"

using namespace media_test;

namespace {

// The start values are ones that no test expects from a stored frame, so a field left unwritten
// can be recognised.
struct Peek {
  int type = -1;
  uint32_t ts = 0xFFFFFFFF;
  int seq = -1;
};

class Jbuf : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pjmedia_jbuf_create("jb", 1500, 33, 50, &jb), PJ_SUCCESS);
    pjmedia_jbuf_set_fixed(jb.get(), 0);
  }
  // Returns whether the buffer kept the frame, the reverse of the flag it reports.
  bool put(uint16_t seq, uint32_t ts) {
    uint8_t data[4] = {uint8_t(seq), 1, 2, 3};
    bool discarded;
    pjmedia_jbuf_put_frame3(jb.get(), data, sizeof(data), 0, seq, ts, &discarded);
    return !discarded;
  }
  Peek peek(unsigned offset, uint32_t min_delay) {
    Peek p;
    const void* frame;
    size_t size;
    uint32_t bit_info;
    pjmedia_jbuf_peek_frame(jb.get(), offset, &frame, &size, &p.type, &bit_info, &p.ts, &p.seq, min_delay);
    return p;
  }
  int get(int* seq = nullptr) {
    uint8_t out[1500];
    size_t size;
    int type;
    uint32_t bit_info, ts;
    int s = -1;
    pjmedia_jbuf_get_frame3(jb.get(), out, &size, &type, &bit_info, &ts, &s);
    if (seq) *seq = s;
    return type;
  }
  std::unique_ptr<pjmedia_jbuf> jb;
};

TEST_F(Jbuf, MinimumDelayHoldsTheFrameBack) {
  LogRecorder log;
  put(1, 1000);
  put(2, 9999);
  Peek p = peek(0, 9000);
  EXPECT_EQ(p.type, PJMEDIA_JB_ZERO_EMPTY_FRAME);
  EXPECT_EQ(p.ts, 0xFFFFFFFFu);  // not written for an empty answer
  EXPECT_EQ(log.count("JBUF: PEEK ts_latest=9999 ts_requested=1000 ts delta=8999 min_delay_ticks=9000"), 1u);
  // The newest frame is now exactly 9000 ticks ahead of the first, and that is enough; 8999 was
  // not.
  put(3, 10000);
  p = peek(0, 9000);
  EXPECT_EQ(p.type, PJMEDIA_JB_NORMAL_FRAME);
  EXPECT_EQ(p.ts, 1000u);
  EXPECT_EQ(p.seq, 1);
}

TEST_F(Jbuf, WithoutDelayPeekSeesFramesHolesAndTheEnd) {
  put(10, 100);
  put(12, 300);
  EXPECT_EQ(peek(0, 0).type, PJMEDIA_JB_NORMAL_FRAME);
  // The delay is not applied to a hole: it is reported as missing although the newest frame is far
  // less than 9000 ticks ahead.
  Peek hole = peek(1, 9000);
  EXPECT_EQ(hole.type, PJMEDIA_JB_MISSING_FRAME);
  EXPECT_EQ(hole.seq, 11);
  EXPECT_EQ(peek(2, 0).ts, 300u);
  EXPECT_EQ(peek(3, 0).type, PJMEDIA_JB_ZERO_EMPTY_FRAME);
}

TEST_F(Jbuf, NewestFrameAcrossTimestampWrap) {
  put(1, 0xFFFFF000u);
  // The difference is taken modulo 2^32, so the frame counts as newer although its number is
  // smaller. A delay just below 0x3000 lets the first frame out and one just above holds it.
  put(2, 0x00002000u);  // 0x3000 ticks later across the wrap
  EXPECT_EQ(peek(0, 0x2FFF).type, PJMEDIA_JB_NORMAL_FRAME);
  EXPECT_EQ(peek(0, 0x3001).type, PJMEDIA_JB_ZERO_EMPTY_FRAME);
}

TEST_F(Jbuf, GetReturnsFramesInSequenceOrderWithHolesAsMissing) {
  for (uint16_t s : {65534, 0, 65535, 2}) put(s, s);
  std::vector<std::pair<int, int>> got;
  for (int i = 0; i < 5; ++i) {
    int seq;
    int type = get(&seq);
    got.emplace_back(type, type == PJMEDIA_JB_ZERO_EMPTY_FRAME ? -1 : seq);
  }
  // Type 1 is a normal frame and 0 a missing one. Sequence 1 was never put, so its turn is
  // reported as lost instead of being skipped.
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{1, 65534}, {1, 65535}, {1, 0}, {0, 1}, {1, 2}}));
  EXPECT_EQ(get(), PJMEDIA_JB_ZERO_EMPTY_FRAME);
  pjmedia_jb_state st;
  pjmedia_jbuf_get_state(jb.get(), &st);
  EXPECT_EQ(st.lost, 1u);
  EXPECT_EQ(st.empty, 1u);
}

TEST_F(Jbuf, LateAndDuplicateFramesAreNotKept) {
  put(5, 0);
  put(6, 0);
  get();
  // 5 has been played already and comes too late; 6 is still waiting in the buffer and is a
  // duplicate.
  EXPECT_FALSE(put(5, 0));
  EXPECT_FALSE(put(6, 0));
  EXPECT_TRUE(put(7, 0));
}

TEST_F(Jbuf, JumpBeyondTheBufferStartsOver) {
  put(1, 0);
  put(2, 0);
  // The jump is far larger than the 50 frames of room, so the two old frames are given up and
  // playback goes on from 500.
  EXPECT_TRUE(put(500, 0));
  int seq;
  EXPECT_EQ(get(&seq), PJMEDIA_JB_NORMAL_FRAME);
  EXPECT_EQ(seq, 500);
  // A smaller overflow drops only the oldest frames.
  for (uint16_t s = 501; s < 560; ++s) put(s, 0);
  pjmedia_jb_state st;
  pjmedia_jbuf_get_state(jb.get(), &st);
  // 500 to 559 are 60 frames for 50 places, so the ten oldest are gone and 510 is next.
  EXPECT_EQ(st.size, 50u);
  EXPECT_EQ(get(&seq), PJMEDIA_JB_NORMAL_FRAME);
  EXPECT_EQ(seq, 510);
}

TEST_F(Jbuf, PrefetchHoldsPlaybackUntilEnoughFrames) {
  pjmedia_jbuf_set_fixed(jb.get(), 3);
  put(1, 0);
  put(2, 0);
  EXPECT_EQ(get(), PJMEDIA_JB_ZERO_PREFETCH_FRAME);
  put(3, 0);
  EXPECT_EQ(get(), PJMEDIA_JB_NORMAL_FRAME);
}

TEST_F(Jbuf, AdaptivePrefetchFollowsBurstsAndDiscardTrimsTheBacklog) {
  LogRecorder log;
  ASSERT_EQ(pjmedia_jbuf_set_adaptive(jb.get(), 0, 1, 20), PJ_SUCCESS);
  uint16_t seq = 0;
  // Bursts of 4 frames between gets.
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 4; ++i) put(seq++, 0);
    for (int i = 0; i < 4; ++i) get();
  }
  pjmedia_jb_state st;
  pjmedia_jbuf_get_state(jb.get(), &st);
  // The prefetch has settled at the burst size, four frames between gets.
  EXPECT_EQ(st.prefetch, 4u);
  // Then one frame per get on top of a long backlog: progressive discard shrinks it.
  for (int i = 0; i < 30; ++i) put(seq++, 0);
  // One frame in and one out would keep the backlog of 30 for good, so only discarding can bring
  // it below 10.
  for (int round = 0; round < 400; ++round) {
    put(seq++, 0);
    get();
  }
  pjmedia_jbuf_get_state(jb.get(), &st);
  EXPECT_LT(st.size, 10u);
  EXPECT_GT(st.discard, 0u);
  EXPECT_GE(log.count("Discard #"), 1u);
}

TEST_F(Jbuf, StaticDiscardShrinksToThePrefetch) {
  LogRecorder log;
  pjmedia_jbuf_set_fixed(jb.get(), 4);
  pjmedia_jbuf_set_discard(jb.get(), pjmedia_jb_discard_algo::statik);
  for (uint16_t s = 0; s < 9; ++s) put(s, 0);
  pjmedia_jb_state st;
  pjmedia_jbuf_get_state(jb.get(), &st);
  // Nine frames were put and the fixed prefetch is 4, so five are dropped without a single get.
  EXPECT_EQ(st.size, 4u);
  EXPECT_EQ(log.count("JB shrinking 5 frame(s), cur size=4"), 1u);
  pjmedia_jbuf_destroy(jb.get());
  EXPECT_EQ(log.count("JB summary"), 1u);
}

TEST_F(Jbuf, RemoveAndReset) {
  for (uint16_t s = 0; s < 5; ++s) put(s, 0);
  EXPECT_EQ(pjmedia_jbuf_remove_frame(jb.get(), 2), 2u);
  EXPECT_EQ(peek(0, 0).seq, 2);
  pjmedia_jbuf_reset(jb.get());
  EXPECT_EQ(peek(0, 0).type, PJMEDIA_JB_ZERO_EMPTY_FRAME);
  // After a reset the buffer has no expected sequence number, so a distant one is accepted as the
  // new start.
  EXPECT_TRUE(put(1000, 0));
  EXPECT_EQ(peek(0, 0).seq, 1000);
  std::unique_ptr<pjmedia_jbuf> none;
  EXPECT_EQ(pjmedia_jbuf_create("x", 0, 20, 10, &none), PJ_EINVAL);
}

}  // namespace
