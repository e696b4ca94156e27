/*
 * Checks the memory and vector helpers under the transforms: allocation, copying, conjugation,
 * multiplication, scaling, zeroing and moving blocks. Calls with bad arguments must return a
 * status, or nullptr from the allocators, while valid calls are compared with small values worked
 * out by hand. Some checks reuse the result of the step before, so the order of calls within a
 * test matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "DftInternal.h"
#include "DftReference.h"

namespace {

TEST(KitMemory, AlignedBlocksKeepTheirHeapAddress) {
  EXPECT_EQ(realDftMalloc(0), nullptr);
  EXPECT_EQ(realDftMalloc(-1), nullptr);
  EXPECT_EQ(realDftAlignedAlloc(-5), nullptr);
  realDftFree(nullptr);
  for (int32_t n : {1, 3, 64, 1000, 1 << 20}) {
    auto* p = static_cast<uint8_t*>(realDftMalloc(n));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    std::memset(p, 0xab, size_t(n));  // ASan checks the whole block is ours
    realDftFree(p);                   // and that the heap block is released whole
  }
}

TEST(KitMemory, CheckedHelpersReportBadArguments) {
  char a[4] = {1, 2, 3, 4}, b[4] = {};
  // A refused copy must not touch the destination, hence the look at b[0] afterwards.
  EXPECT_EQ(realDftCopyChecked(a, b, 0), realDftBadSize);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(realDftCopyChecked(nullptr, b, 4), realDftNullPointer);
  EXPECT_EQ(realDftCopyChecked(a, b, 4), realDftOk);
  EXPECT_EQ(std::memcmp(a, b, 4), 0);

  DftComplex v[3] = {{1, 2}, {0, 0}, {-3, 4}}, w[3];
  EXPECT_EQ(dftConjugateCopy(v, w, 0), realDftBadSize);
  EXPECT_EQ(dftConjugateCopy(v, nullptr, 3), realDftNullPointer);
  ASSERT_EQ(dftConjugateCopy(v, w, 3), realDftOk);
  EXPECT_EQ(w[0].im, -2.0f);
  // The sign bit is tested because -0 compares equal to 0, so EXPECT_EQ could not tell them apart.
  EXPECT_TRUE(std::signbit(w[1].im));  // (0, 0) becomes (0, -0)
  ASSERT_EQ(dftComplexMultiply(v, v, w, 3), realDftOk);
  EXPECT_EQ(w[0].re, -3.0f);  // (1 + 2i)^2 = -3 + 4i
  EXPECT_EQ(w[0].im, 4.0f);
  // Multiplies only the first element, and relies on w[0] still holding -3 + 4i from the product
  // above.
  ASSERT_EQ(dftComplexMultiplyInPlace(v, w, 1), realDftOk);
  EXPECT_EQ(w[0].re, -11.0f);  // (-3 + 4i)(1 + 2i) = -11 - 2i
  EXPECT_EQ(w[0].im, -2.0f);
  EXPECT_EQ(dftZeroComplex(w, -1), realDftBadSize);
}

TEST(KitMemory, ScaleHandlesOneZeroAndOtherFactors) {
  std::vector<float> d = {1, -2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  EXPECT_EQ(dftScale(2.0f, nullptr, 3), realDftNullPointer);
  EXPECT_EQ(dftScale(2.0f, d.data(), 0), realDftBadSize);
  ASSERT_EQ(dftScale(1.0f, d.data(), 13), realDftOk);
  EXPECT_EQ(d[1], -2.0f);
  // Starting one float in, with 12 elements, covers a shifted start and must leave d[0] at 1 while
  // the last element, 13, becomes 6.5.
  ASSERT_EQ(dftScale(0.5f, d.data() + 1, 12), realDftOk);
  EXPECT_EQ(d[0], 1.0f);
  EXPECT_EQ(d[1], -1.0f);
  EXPECT_EQ(d[12], 6.5f);
  ASSERT_EQ(dftScale(0.0f, d.data(), 13), realDftOk);
  for (float x : d) EXPECT_EQ(x, 0.0f);
}

TEST(KitMemory, ZeroFillClearsExactlyTheRange) {
  // The 64-byte alignment makes each start offset a known misalignment: start 5 with 11 bytes ends
  // exactly at 16.
  alignas(64) uint8_t buf[256];
  struct Case {
    int32_t start, n;
  };
  // Nothing; short only; exactly up to the next 16-byte boundary; long runs off boundaries.
  const Case cases[] = {{3, 0}, {0, 15}, {5, 11}, {1, 200}, {16, 64}, {7, 129}};
  for (const Case& c : cases) {
    // The nonzero fill makes a byte that was wrongly cleared, before or after the range, as
    // visible as one that was missed.
    std::memset(buf, 0xee, sizeof buf);
    dftMemZero(buf + c.start, c.n);
    for (int32_t i = 0; i < int32_t(sizeof buf); ++i) {
      const bool inside = i >= c.start && i < c.start + c.n;
      EXPECT_EQ(buf[i], inside ? 0 : 0xee) << c.start << "+" << c.n << " at " << i;
    }
  }
}

TEST(KitMemory, GatherAndScatterBlocks) {
  std::vector<DftComplex> src(4 * 10);
  for (size_t i = 0; i < src.size(); ++i) src[i] = {float(i), -float(i)};
  std::vector<DftComplex> block(4 * 8);
  // Packs the first 8 columns of 4 rows that lie 10 apart: block[8] is row 1, column 0, from
  // src[10], and block[31] is row 3, column 7, from src[37].
  realDftGatherBlock(src.data(), block.data(), 10, 4, 8);
  EXPECT_EQ(block[8].re, 10.0f);
  EXPECT_EQ(block[31].re, 37.0f);
  std::vector<DftComplex> back(src.size(), DftComplex{0, 0});
  realDftScatterBlock(back.data(), block.data(), 10, 4, 8, 0);
  EXPECT_EQ(back[37].im, -37.0f);
  // Column 8 lies outside the block, so the scatter must leave its zero in place.
  EXPECT_EQ(back[38].re, 0.0f);
  // convert = 1 reads groups of four real parts then four imaginary parts.
  std::vector<float> quad = {1, 2, 3, 4, -1, -2, -3, -4, 5, 6, 7, 8, -5, -6, -7, -8};
  std::vector<DftComplex> out(8);
  // Element 2 takes its parts from floats 2 and 6, and element 7 from floats 11 and 15 in the
  // second group.
  realDftScatterBlock(out.data(), reinterpret_cast<DftComplex*>(quad.data()), 8, 1, 8, 1);
  EXPECT_EQ(out[2].re, 3.0f);
  EXPECT_EQ(out[2].im, -3.0f);
  EXPECT_EQ(out[7].im, -8.0f);
}

}  // namespace
