/*
 * Drives the ring through its public functions with 16-bit elements, comparing counts and contents
 * after wrapping, clamped moves and reads by pointer or by copy. The struct is opaque here, so
 * positions show only through what the calls return.
 */
#include "audio/common_audio/ring_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

namespace {

using Ring = std::unique_ptr<RingBuffer, decltype(&WebRtc_FreeBuffer)>;

Ring MakeRing(std::size_t count) { return Ring(WebRtc_CreateBuffer(count, sizeof(int16_t)), &WebRtc_FreeBuffer); }

TEST(RingBuffer, CreateRejectsEmptySizes) {
  EXPECT_EQ(WebRtc_CreateBuffer(0, 2), nullptr);
  EXPECT_EQ(WebRtc_CreateBuffer(8, 0), nullptr);
  EXPECT_EQ(WebRtc_InitBuffer(nullptr), -1);
  // Passes by returning at all: null is accepted.
  WebRtc_FreeBuffer(nullptr);
}

TEST(RingBuffer, WrapsAroundAndStoresOnlyWhatFits) {
  auto ring = MakeRing(8);
  std::vector<int16_t> in(10);
  std::iota(in.begin(), in.end(), 1);
  EXPECT_EQ(WebRtc_WriteBuffer(ring.get(), in.data(), 6), 6u);
  std::vector<int16_t> out(10, 0);
  EXPECT_EQ(WebRtc_ReadBuffer(ring.get(), nullptr, out.data(), 5), 5u);
  // 1 left, 7 free: a write of 10 stores 7 and wraps.
  EXPECT_EQ(WebRtc_WriteBuffer(ring.get(), in.data(), 10), 7u);
  EXPECT_EQ(WebRtc_available_read(ring.get()), 8u);
  EXPECT_EQ(WebRtc_available_write(ring.get()), 0u);
  // Slots 5 to 7 hold 6, 1, 2 and slots 0 to 4 hold 3 to 7, so this read copies in two parts; the
  // last two outputs keep their 0.
  EXPECT_EQ(WebRtc_ReadBuffer(ring.get(), nullptr, out.data(), 10), 8u);
  EXPECT_EQ(out, (std::vector<int16_t>{6, 1, 2, 3, 4, 5, 6, 7, 0, 0}));
}

TEST(RingBuffer, ReadPointsIntoRingWhenContiguousElseCopies) {
  auto ring = MakeRing(8);
  const int16_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  WebRtc_WriteBuffer(ring.get(), in, 6);
  int16_t copy[5] = {};
  void* where = nullptr;
  ASSERT_EQ(WebRtc_ReadBuffer(ring.get(), &where, copy, 5), 5u);
  // Slots 0 to 4 are contiguous, so the address lies in the ring and copy is not written.
  EXPECT_NE(where, static_cast<void*>(copy));
  EXPECT_EQ(static_cast<int16_t*>(where)[4], 5);
  WebRtc_WriteBuffer(ring.get(), in, 4);  // 3 readable at the end, 2 wrapped to the start
  // Starts at slot 5 with 3 elements before the end, too few for 4, so the copy path is taken.
  ASSERT_EQ(WebRtc_ReadBuffer(ring.get(), &where, copy, 4), 4u);
  EXPECT_EQ(where, static_cast<void*>(copy));
  EXPECT_EQ((std::vector<int16_t>(copy, copy + 4)), (std::vector<int16_t>{6, 1, 2, 3}));
}

TEST(RingBuffer, MovesAreClampedToReadableAndFree) {
  struct Case {
    int move;
    int moved;
    std::size_t readable_after;
  };
  // 5 readable and 3 free before each move.
  for (const Case& c : {Case{2, 2, 3}, Case{9, 5, 0}, Case{-2, -2, 7}, Case{-9, -3, 8}, Case{0, 0, 5}}) {
    auto ring = MakeRing(8);
    const int16_t in[5] = {1, 2, 3, 4, 5};
    WebRtc_WriteBuffer(ring.get(), in, 5);
    // A move of 9 stops at the 5 readable; -9 stops at the 3 free, which fills the ring.
    EXPECT_EQ(WebRtc_MoveReadPtr(ring.get(), c.move), c.moved) << c.move;
    EXPECT_EQ(WebRtc_available_read(ring.get()), c.readable_after) << c.move;
  }
}

TEST(RingBuffer, BackwardMoveRereadsAndInitEmpties) {
  auto ring = MakeRing(4);
  const int16_t in[3] = {7, 8, 9};
  WebRtc_WriteBuffer(ring.get(), in, 3);
  int16_t out[3] = {};
  WebRtc_ReadBuffer(ring.get(), nullptr, out, 3);
  // The read left position 3; going back 2 exposes slots 1 and 2 again, still holding 8 and 9.
  EXPECT_EQ(WebRtc_MoveReadPtr(ring.get(), -2), -2);
  ASSERT_EQ(WebRtc_ReadBuffer(ring.get(), nullptr, out, 3), 2u);
  EXPECT_EQ(out[0], 8);
  EXPECT_EQ(out[1], 9);
  EXPECT_EQ(WebRtc_InitBuffer(ring.get()), 0);
  EXPECT_EQ(WebRtc_available_read(ring.get()), 0u);
  EXPECT_EQ(WebRtc_available_write(ring.get()), 4u);
}

}  // namespace
