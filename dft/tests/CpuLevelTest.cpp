/*
 * Checks how processor feature bits become a code level and how cache descriptor bytes become a
 * cache size. The level rule and the descriptor lookup take their input as arguments, so made-up
 * register values can drive them on any machine. One test runs the real detection and expects the
 * selected level to agree with the same rule applied to this machine's feature word.
 */
#include <gtest/gtest.h>

#include "DftInternal.h"
#include "ScopedCpuLevel.h"

namespace {

constexpr uint32_t b(int n) { return uint32_t{1} << n; }

TEST(CpuLevel, LevelRuleOnFeatureWords) {
  struct Case {
    uint32_t features;
    bool intel;
    int32_t level;
    int32_t status;
  };
  // The vendor test outranks the missing SSE2 one: no features gives status 36 on Intel but 20
  // elsewhere. Status 20 does not stop the level from being worked out, as the other vendor with
  // AVX2-class bits still gets 6.
  const Case cases[] = {
      {0, true, 0, 36},                                        // no SSE2
      {b(0) | b(1) | b(2), true, 1, 0},                       // SSE2 only
      {b(2) | b(4), true, 2, 0},                              // SSSE3 without MOVBE
      {b(2) | b(4) | b(5), true, 3, 0},                       // SSSE3 with MOVBE
      {b(2) | b(6), true, 4, 0},                              // SSE4.1 whatever SSSE3 says
      {b(2) | b(4) | b(5) | b(6), true, 4, 0},
      {b(2) | b(6) | b(8), true, 4, 0},                       // AVX without OS support
      {b(2) | b(6) | b(8) | b(9), true, 5, 0},
      {b(2) | b(6) | b(8) | b(9) | b(15), true, 6, 0},
      {b(2) | b(6) | b(8) | b(9) | b(15), false, 6, 20},      // another vendor
      {0, false, 0, 20},
  };
  for (const Case& c : cases) {
    // Starting from -1, which no case expects, exposes a call that leaves the status unwritten.
    int32_t status = -1;
    EXPECT_EQ(realDftLevelFromFeatures(c.features, true, c.intel, &status), c.level)
        << std::hex << c.features;
    EXPECT_EQ(status, c.status) << std::hex << c.features;
  }
  int32_t status = -1;
  EXPECT_EQ(realDftLevelFromFeatures(0, false, false, &status), 0);
  EXPECT_EQ(status, 20);
}

TEST(CpuLevel, SelectionOnThisMachineMatchesItsFeatures) {
  // The second word starts at 1 so that the check below proves the call clears it.
  uint32_t f[2] = {0, 1};
  ASSERT_EQ(realDftGetCpuFeatures(f, nullptr), 0);
  EXPECT_EQ(f[1], 0u);
  EXPECT_NE(f[0] & b(2), 0u);  // every x86-64 has SSE2
  EXPECT_EQ(realDftGetCpuFeatures(nullptr, nullptr), realDftNullPointer);
  int32_t expected = 0;
  const int32_t level = realDftLevelFromFeatures(f[0], true, realDftIsGenuineIntel(), &expected);
  // The level is shared state that the selection may change, so the current one is read into the
  // guard before realDftSelectCpuLevel runs.
  const dfttest::ScopedCpuLevel restore(realDftCurrentLevel());
  EXPECT_EQ(realDftSelectCpuLevel(), expected);
  EXPECT_EQ(realDftCurrentLevel(), level);
  EXPECT_GE(level, 1);
}

TEST(CpuLevel, CacheSizeFromLeafTwoDescriptors) {
  const int32_t table[][2] = {{0x4d, 16 << 20}, {0x49, 4 << 20}, {0x43, 512 << 10}, {0, 0}};
  // The low byte of EAX is the iteration count; registers with bit 31 set are empty.
  const uint32_t withL3[4] = {0x00004301u, 0x80004d00u, 0x00000049u, 0u};
  // The 16 MiB entry 0x4d sits in a register with bit 31 set and is skipped; of the remaining 0x43
  // and 0x49 the larger, 4 MiB, is returned.
  EXPECT_EQ(realDftCacheSizeFromRegisters(withL3, table), 4 << 20);
  const uint32_t twoIterations[4] = {0x00004302u, 0, 0, 0};
  // An iteration count other than 1 gives -1, although 0x43 is present and listed.
  EXPECT_EQ(realDftCacheSizeFromRegisters(twoIterations, table), -1);
  const uint32_t none[4] = {0x00000001u, 0, 0, 0x00000011u};
  EXPECT_EQ(realDftCacheSizeFromRegisters(none, table), -1);
  const uint32_t countByteIgnored[4] = {0x00000001u, 0, 0, 0};
  // The table lists 0x01, the value of the count byte itself, so a lookup that failed to skip that
  // byte would return 1 instead of -1.
  const int32_t oneTable[][2] = {{0x01, 1}, {0, 0}};
  EXPECT_EQ(realDftCacheSizeFromRegisters(countByteIgnored, oneTable), -1);
}

// The zero fill's own table: 43 caches, the largest listed one wins whatever the register order.
TEST(CpuLevel, ZeroFillCacheTableNamesTheLargestCache) {
  const int32_t (*table)[2] = dftZeroCacheTable();
  int rows = 0;
  while (table[rows][0] != 0) ++rows;
  EXPECT_EQ(rows, 43);
  struct Case {
    uint32_t regs[4];
    int32_t bytes;
  } cases[] = {
      {{0x00004301u, 0x0000004du, 0, 0}, 16 << 20},   // 512 KiB and 16 MiB
      {{0x00000001u, 0, 0x00eb0000u, 0x00000049u}, 18 << 20},
      {{0x00ec4801u, 0, 0, 0}, 24 << 20},
      {{0x00004801u, 0, 0, 0}, 3 << 20},
      {{0x00000001u, 0, 0, 0x00000043u}, 512 << 10},
      {{0x00000001u, 0, 0, 0x000000ffu}, -1},
  };
  // Descriptor 0x48 alone gives 3 MiB, but 24 MiB with 0xec beside it in the same register; the
  // unlisted 0xff gives -1.
  for (const Case& c : cases) EXPECT_EQ(realDftCacheSizeFromRegisters(c.regs, table), c.bytes) << std::hex << c.regs[0];
}

}  // namespace
