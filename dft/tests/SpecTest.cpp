/*
 * Checks which lengths and flags realDftCreateSpec accepts, what it records for them, and how
 * later calls guard that record. The tests read the record's fields directly, so they pin the
 * choice of method and the work size as well as the returned statuses. The last test covers the
 * root table on its own, comparing mirrored entries exactly and the values within a tolerance.
 */
#include <gtest/gtest.h>

#include <vector>

#include "DftInternal.h"
#include "DftReference.h"

namespace {

// Releases the record when a failed ASSERT leaves the test early. The tag must be valid by then,
// since realDftFreeSpec refuses a record with another one.
struct SpecHolder {
  RealDftSpec* spec = nullptr;
  ~SpecHolder() {
    if (spec != nullptr) realDftFreeSpec(spec);
  }
};

TEST(Spec, CreationStatuses) {
  RealDftSpec* spec = nullptr;
  EXPECT_EQ(realDftCreateSpec(nullptr, 8, 1, 0), realDftNullPointer);
  EXPECT_EQ(realDftCreateSpec(&spec, 0, 1, 0), realDftBadSize);
  EXPECT_EQ(realDftCreateSpec(&spec, -1, 1, 0), realDftBadSize);
  // The lengths span short, direct and factored methods, so the flag is checked whichever one
  // applies; 3 shows that two valid flags cannot be combined.
  for (int32_t N : {1, 5, 16, 17, 100, 105}) {
    for (int32_t flag : {0, 3, 16, -1}) {
      EXPECT_EQ(realDftCreateSpec(&spec, N, flag, 0), realDftBadFlag) << N << " flag " << flag;
    }
  }
  // A power of two that is too long reports its order, while the other oversized lengths below
  // report a bad size.
  EXPECT_EQ(realDftCreateSpec(&spec, 1 << 30, 1, 0), realDftOrderOutOfRange);
  EXPECT_EQ(realDftCreateSpec(&spec, 134217729, 1, 0), realDftBadSize);  // 2^27 + 1
  EXPECT_EQ(realDftCreateSpec(&spec, 134217730, 1, 0), realDftBadSize);
  // An odd length above 2^26 - 1 that needs the chirp method.
  EXPECT_EQ(realDftCreateSpec(&spec, 67108879, 1, 0), realDftBadSize);
  EXPECT_EQ(spec, nullptr);  // failures leave *out alone
}

TEST(Spec, ScalingFlags) {
  struct Case {
    int32_t flag, forward, inverse;
    float factor;
  };
  // Flag 4 splits the scaling over both directions, so a round trip gains 1/20 in all. Flag 8
  // stores a factor of 0, which must not be applied: both scale fields are 0. The factors are
  // compared exactly, so the square root is taken in double and rounded once.
  const Case cases[] = {{1, 1, 0, 1.0f / 20}, {2, 0, 1, 1.0f / 20}, {4, 1, 1, float(1 / std::sqrt(20.0))},
                        {8, 0, 0, 0.0f}};
  for (const Case& c : cases) {
    SpecHolder h;
    ASSERT_EQ(realDftCreateSpec(&h.spec, 20, c.flag, 2), realDftOk);
    EXPECT_EQ(h.spec->idTag, 15);
    EXPECT_EQ(h.spec->length, 20);
    EXPECT_EQ(h.spec->accuracyHint, 2);
    EXPECT_EQ(h.spec->scaleForward, c.forward);
    EXPECT_EQ(h.spec->scaleInverse, c.inverse);
    EXPECT_EQ(h.spec->scaleFactor, c.factor);
  }
}

TEST(Spec, MethodAndWorkSizeByLength) {
  struct Case {
    int32_t N;
    int32_t workSize;
    bool factored, direct;
  };
  // Sizes are in bytes. A factored plan counts 8 per complex point of L, which is N when odd and N
  // / 2 when even, plus room for a prime radix above 13: 424 gives (212 + 212) * 8 + 128 = 3520.
  const Case cases[] = {
      {1, 0, false, false},  {7, 0, false, false},   {16, 0, false, false},
      {18, 0, false, false}, {30, 0, false, false},  {17, 4 * 17 + 64, false, true},
      {47, 4 * 47 + 64, false, true},                {34, 8 * 17 + 64, false, true},
      {94, 8 * 47 + 64, false, true},
      {21, (21 + 0) * 8 + 128, true, false},         // odd factored, no radix above 13
      {51, (51 + 17) * 8 + 128, true, false},        // 3 x 17: leaf table
      {102, (51 + 17) * 8 + 128, true, false},       // L = 51
      {424, (212 + 4 * 53) * 8 + 128, true, false},  // L = 4 x 53, span 4
      {320, (160 + 0) * 8 + 128, true, false},
      {32, 0, false, false},  {64, 0, false, false},   {128, 4 * 128 + 64, false, false},
  };
  for (const Case& c : cases) {
    SpecHolder h;
    ASSERT_EQ(realDftCreateSpec(&h.spec, c.N, 1, 0), realDftOk) << c.N;
    // Starts at -1 so that an expected size of 0 proves the call wrote it.
    int32_t size = -1;
    ASSERT_EQ(realDftGetBufferSize(h.spec, &size), realDftOk);
    EXPECT_EQ(size, c.workSize) << c.N;
    EXPECT_EQ(h.spec->useFactoredPlan, c.factored ? 1 : 0) << c.N;
    EXPECT_EQ(h.spec->directTable != nullptr, c.direct) << c.N;
    EXPECT_EQ(h.spec->oddRealPlan, (c.factored && c.N % 2 == 1) ? 1 : 0) << c.N;
    const bool pow2 = (c.N & (c.N - 1)) == 0;
    EXPECT_EQ(h.spec->usePow2Plan, pow2 && c.N > 16 ? 1 : 0) << c.N;
    // This table depends on the length alone, not the method: 18, 34 and 102 have one although
    // only 34 is direct and only 102 factored.
    EXPECT_EQ(h.spec->splitTable != nullptr, c.N % 2 == 0 && c.N > 16 && !pow2) << c.N;
  }
}

TEST(Spec, RecordChecksOnReleaseAndQueries) {
  SpecHolder h;
  ASSERT_EQ(realDftCreateSpec(&h.spec, 45, 1, 0), realDftOk);
  int32_t size = 0;
  EXPECT_EQ(realDftGetBufferSize(h.spec, nullptr), realDftNullPointer);
  EXPECT_EQ(realDftGetBufferSize(nullptr, &size), realDftNullPointer);
  EXPECT_EQ(realDftFreeSpec(nullptr), realDftNullPointer);

  std::vector<float> x(45), y(45);
  EXPECT_EQ(realDftForward(nullptr, y.data(), h.spec, nullptr), realDftNullPointer);
  EXPECT_EQ(realDftInverse(x.data(), nullptr, h.spec, nullptr), realDftNullPointer);
  EXPECT_EQ(realDftForward(x.data(), y.data(), nullptr, nullptr), realDftNullPointer);

  // A record of another kind is refused everywhere and nothing is released.
  h.spec->idTag = 13;
  EXPECT_EQ(realDftFreeSpec(h.spec), realDftWrongRecord);
  EXPECT_EQ(realDftGetBufferSize(h.spec, &size), realDftWrongRecord);
  EXPECT_EQ(realDftForward(x.data(), y.data(), h.spec, nullptr), realDftWrongRecord);
  EXPECT_EQ(realDftInverse(x.data(), y.data(), h.spec, nullptr), realDftWrongRecord);
  // Without the right tag back, the holder's release would be refused and the record would leak.
  h.spec->idTag = 15;
  EXPECT_EQ(h.spec->stages[0].twiddles != nullptr, true);
}

TEST(Spec, RootTableIsExactlySymmetric) {
  for (int32_t L : {17, 18, 20, 96, 1575}) {
    DftComplex* W = dftMakeRootTable(L);
    ASSERT_NE(W, nullptr);
    EXPECT_EQ(W[0].re, 1.0f);
    EXPECT_EQ(W[0].im, 0.0f);
    for (int32_t k = 1; k < L; ++k) {
      EXPECT_EQ(W[L - k].re, W[k].re) << L << " " << k;
      // At k = L / 2 an entry is its own mirror, so its imaginary part must be exactly zero; a
      // rounded sine of pi would fail here.
      EXPECT_EQ(W[L - k].im, -W[k].im) << L << " " << k;
      EXPECT_NEAR(W[k].re, std::cos(2 * dfttest::pi * k / L), 1e-7);
      EXPECT_NEAR(W[k].im, -std::sin(2 * dfttest::pi * k / L), 1e-7);
    }
    if (L % 4 == 0) {
      // A quarter turn must be exactly -i, as W[5] is for L = 20; a cosine computed from a rounded
      // pi / 2 leaves a tiny nonzero real part.
      EXPECT_EQ(W[L / 4].re, 0.0f);
      EXPECT_EQ(W[L / 4].im, -1.0f);
    }
    realDftAlignedFree(W);
  }
}

}  // namespace
