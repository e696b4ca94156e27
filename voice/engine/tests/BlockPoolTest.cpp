/*
 * Checks a pool of equal-sized blocks whose free state is kept in a bitmap, one bit per block, set
 * while the block is taken. Allocation returns the lowest free block or null, and freeing maps an
 * address back to its block by its distance from the first one. The last test lays the pool out in
 * the caller's memory: one call reports the size needed, a second one builds the pool there.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "voice/engine/block_pool.h"

namespace {

struct Pool {
  // The config holds block size, block count and alignment, in that order.
  explicit Pool(block_pool_config config) { EXPECT_EQ(block_pool_new(&pool, &config), 0); }
  ~Pool() { block_pool_destroy(&pool); }
  block_pool* pool = nullptr;
};

TEST(BlockPool, TakesTheLowestFreeBlock) {
  Pool three({16, 3, 8});
  void* blocks[3];
  for (uint32_t i = 0; i < 3; ++i) {
    blocks[i] = block_pool_alloc(three.pool);
    ASSERT_NE(blocks[i], nullptr);
    EXPECT_EQ(block_pool_index(three.pool, blocks[i]), i);
  }
  EXPECT_EQ(block_pool_alloc(three.pool), nullptr);
  block_pool_free(three.pool, blocks[1]);
  EXPECT_EQ(block_pool_alloc(three.pool), blocks[1]);

  Pool twenty({16, 20, 8});
  std::vector<void*> taken;
  // Twenty blocks span three bitmap bytes, the last only half used.
  for (int i = 0; i < 20; ++i) taken.push_back(block_pool_alloc(twenty.pool));
  EXPECT_EQ(block_pool_alloc(twenty.pool), nullptr);
  block_pool_free(twenty.pool, taken[12]);
  EXPECT_EQ(twenty.pool->bitmap[1], 0xEF) << "bit 4 of byte 1";
  EXPECT_EQ(block_pool_alloc(twenty.pool), taken[12]);
  // The upper four bits have no block behind them and stay 0, yet the pool counted as full above.
  EXPECT_EQ(twenty.pool->bitmap[2], 0x0F) << "blocks 16-19";
}

TEST(BlockPool, StrideAlignmentAndForeignPointers) {
  Pool pool({10, 4, 8});
  auto* first = static_cast<uint8_t*>(block_pool_alloc(pool.pool));
  auto* second = static_cast<uint8_t*>(block_pool_alloc(pool.pool));
  auto* third = static_cast<uint8_t*>(block_pool_alloc(pool.pool));
  // 10 bytes rounded up to the alignment of 8 make a stride of 16.
  EXPECT_EQ(second - first, 16);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 8, 0u);
  // A pointer into the middle of block 2 returns block 2.
  block_pool_free(pool.pool, third + 7);
  EXPECT_EQ(block_pool_alloc(pool.pool), third);
  // Pointers outside the blocks change nothing.
  const uint8_t before = pool.pool->bitmap[0];
  int outside = 0;
  block_pool_free(pool.pool, &outside);
  block_pool_free(pool.pool, first - 1);
  // Four strides of 16 past the first block is the first address after the last one.
  block_pool_free(pool.pool, first + 4 * 16);
  EXPECT_EQ(pool.pool->bitmap[0], before);
  // A foreign pointer gets the same index as block 0, so the index alone does not tell them apart.
  EXPECT_EQ(block_pool_index(pool.pool, &outside), 0u);
  // Offset 32 + 15 = 47, and 47 / 16 = 2: the padding after the 10 bytes still belongs to its
  // block.
  EXPECT_EQ(block_pool_index(pool.pool, third + 15), 2u);
}

TEST(BlockPool, ConfigurationsAndLayout) {
  struct Case {
    block_pool_config config;
    int result;
    uint32_t stride;
  };
  const Case cases[] = {
      {{10, 4, 1}, 0, 10}, {{10, 4, 2}, 0, 10}, {{10, 4, 4}, 0, 12}, {{10, 4, 8}, 0, 16},
      {{10, 4, 16}, -2, 0}, {{10, 4, 3}, -2, 0}, {{10, 4, 0}, -2, 0}, {{0, 4, 4}, -2, 0},
  };
  for (const Case& c : cases) {
    size_t size = 99;
    // With null memory the call only checks the config and reports the size.
    ASSERT_EQ(block_pool_create(nullptr, &size, &c.config), c.result) << c.config.alignment;
    if (c.result != 0) {
      EXPECT_EQ(size, 0u);
      // A non-null start value shows that a refused config sets the pointer to null.
      block_pool* pool = reinterpret_cast<block_pool*>(1);
      EXPECT_EQ(block_pool_new(&pool, &c.config), c.result);
      EXPECT_EQ(pool, nullptr);
      continue;
    }
    // Laid out in caller memory at an odd address, the blocks still start aligned and the
    // bitmap stays inside the reported size.
    std::vector<uint8_t> memory(size + 64, 0xCD);
    // Rounds up to a multiple of 8; the outer remainder keeps an address that is already aligned
    // where it is.
    uint8_t* base = memory.data() + (8 - reinterpret_cast<uintptr_t>(memory.data()) % 8) % 8;
    ASSERT_EQ(block_pool_create(base, nullptr, &c.config), 0);
    auto* pool = reinterpret_cast<block_pool*>(base);
    EXPECT_EQ(pool->rounded_size, c.stride);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pool->first) % c.config.alignment, 0u);
    // Four blocks need a single bitmap byte, which must end within the reported size.
    EXPECT_LE(pool->bitmap + 1, base + size);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_NE(block_pool_alloc(pool), nullptr);
    EXPECT_EQ(block_pool_alloc(pool), nullptr);
    // Only the destructor runs here, since the vector owns the memory.
    pool->~block_pool();
  }
  // A count of zero is accepted and gives a pool that is full from the start.
  Pool empty({8, 0, 4});
  EXPECT_EQ(block_pool_alloc(empty.pool), nullptr);
}

}  // namespace
