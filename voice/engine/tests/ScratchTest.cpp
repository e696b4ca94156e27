/*
 * Exercises a stack-like scratch arena through nested push, alloc and pop, checking the bytes in
 * use and the peak after each step. Each fixture test gets its own 256-byte arena, while the last
 * test lays one out in caller memory. A push normally spends 4 bytes on a mark, so the expected
 * figures count marks as well as requests. Pops must mirror pushes, even when a push found no
 * room.
 */
#include <gtest/gtest.h>

#include <vector>

#include "voice/engine/scratch.h"

namespace {

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cdsp_scratch_create(&arena_, &kSize), 0); }
  void TearDown() override {
    cdsp_scratch_destroy(&arena_);
    EXPECT_EQ(arena_, nullptr);
  }
  // Counts marks as well as allocations, so a lone push reads as 4.
  uint32_t InUse() const { return static_cast<uint32_t>(arena_->top - arena_->base); }

  static constexpr uint32_t kSize = 256;
  cdsp_scratch* arena_ = nullptr;
};

TEST_F(Scratch, PushAllocPopRestoresEachLevel) {
  cdsp_scratch_push(arena_);
  ASSERT_NE(cdsp_scratch_alloc(arena_, 100), nullptr);
  const uint32_t outer = InUse();
  cdsp_scratch_push(arena_);
  ASSERT_NE(cdsp_scratch_alloc(arena_, 20), nullptr);
  cdsp_scratch_push(arena_);
  ASSERT_NE(cdsp_scratch_alloc(arena_, 8), nullptr);
  // Three marks and three requests come to 140 bytes; the pops below must not lower this peak.
  EXPECT_EQ(cdsp_scratch_peak(arena_), 4u + 100 + 4 + 20 + 4 + 8);
  cdsp_scratch_pop(arena_);
  EXPECT_EQ(InUse(), outer + 4 + 20);
  cdsp_scratch_pop(arena_);
  EXPECT_EQ(InUse(), outer);
  cdsp_scratch_pop(arena_);
  EXPECT_EQ(InUse(), 0u);
  EXPECT_EQ(arena_->mark, arena_->base);
  EXPECT_EQ(cdsp_scratch_peak(arena_), 140u);
}

TEST_F(Scratch, ExactFitSucceedsAndOneByteMoreFails) {
  cdsp_scratch_push(arena_);
  ASSERT_NE(cdsp_scratch_alloc(arena_, kSize - 4), nullptr);
  EXPECT_EQ(cdsp_scratch_peak(arena_), kSize);
  cdsp_scratch_pop(arena_);

  auto* arena = arena_;
  cdsp_scratch_push(arena);
  EXPECT_EQ(cdsp_scratch_alloc(arena, kSize - 3), nullptr);
  // The peak survives the earlier pop, and the refused 253 bytes must not raise it to 257.
  EXPECT_EQ(cdsp_scratch_peak(arena), kSize);
  EXPECT_EQ(InUse(), 4u) << "a failed request takes nothing";
  cdsp_scratch_pop(arena);
  EXPECT_EQ(InUse(), 0u);
}

TEST_F(Scratch, APushOnAFullArenaStillPairsWithItsPop) {
  cdsp_scratch_push(arena_);
  ASSERT_NE(cdsp_scratch_alloc(arena_, kSize - 6), nullptr);
  const uint32_t full = InUse();
  cdsp_scratch_push(arena_);  // 2 bytes left: no room for a mark
  EXPECT_EQ(InUse(), full);
  EXPECT_EQ(cdsp_scratch_alloc(arena_, 1 + 2), nullptr);
  // This pop belongs to the push that stored no mark, so it must not release the outer level's 254
  // bytes.
  cdsp_scratch_pop(arena_);
  EXPECT_EQ(InUse(), full);
  cdsp_scratch_pop(arena_);
  EXPECT_EQ(InUse(), 0u);
}

TEST_F(Scratch, FloatsAreAlignedOrTheFallback) {
  float fallback[4];
  cdsp_scratch_push(arena_);
  cdsp_scratch_alloc(arena_, 1);  // puts top off 16 bytes
  float* floats = cdsp_scratch_floats(arena_, 8, fallback);
  ASSERT_NE(floats, fallback);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(floats) % 16, 0u);
  EXPECT_LE(reinterpret_cast<uint8_t*>(floats + 8), arena_->top);
  // 64 floats need all 256 bytes, but the mark and earlier requests already hold some.
  EXPECT_EQ(cdsp_scratch_floats(arena_, kSize / 4, fallback), fallback);
  // This count times four overflows 32 bits, and must still give the fallback.
  EXPECT_EQ(cdsp_scratch_floats(arena_, UINT32_MAX, fallback), fallback);
  EXPECT_EQ(cdsp_scratch_floats(nullptr, 8, fallback), fallback);
  cdsp_scratch_pop(arena_);
}

TEST(ScratchInit, LaysOutInCallerMemory) {
  size_t size = 0;
  EXPECT_EQ(cdsp_scratch_init(&size, nullptr, 64), 0);
  EXPECT_GE(size, 64u + sizeof(cdsp_scratch));
  std::vector<unsigned char> memory(size + 16);
  // The outer remainder turns a step of 16 into 0 when the address is already aligned; an address
  // ending at 5 moves up 11.
  void* aligned = memory.data() + (16 - reinterpret_cast<uintptr_t>(memory.data()) % 16) % 16;
  EXPECT_EQ(cdsp_scratch_init(nullptr, aligned, 64), 0);
  auto* arena = static_cast<cdsp_scratch*>(aligned);
  EXPECT_EQ(arena->capacity, 64u);
  {
    // The frame's mark plus 60 bytes fills the capacity of 64; leaving the scope gives it all
    // back.
    cdsp_scratch_frame frame(arena);
    EXPECT_NE(cdsp_scratch_alloc(arena, 60), nullptr);
  }
  EXPECT_EQ(arena->top, arena->base);
  EXPECT_LE(arena->base + 64, static_cast<unsigned char*>(aligned) + size);
}

}  // namespace
