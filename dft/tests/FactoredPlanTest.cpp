#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "DftInternal.h"
#include "DftReference.h"

namespace {

std::vector<int32_t> factorsOf(int32_t L) {
  int32_t f[dftMaxStages];
  const int32_t n = dftFactorize(L, f);
  return std::vector<int32_t>(f, f + n);
}

TEST(FactoredPlan, RawFactorLists) {
  struct Case {
    int32_t L;
    std::vector<int32_t> factors;
  };
  const Case cases[] = {
      {24, {2, 4, 3}},  // a 4 follows the 2: no merge into 6
      {18, {6, 3}},     {30, {6, 5}},        {48, {4, 4, 3}},
      {160, {2, 4, 4, 5}},                   {480, {2, 4, 4, 3, 5}},
      {45, {3, 3, 5}},  {51, {3, 17}},       {212, {4, 53}},
      {596, {4, 149}},  // the largest prime only, up to 149 when L is a multiple of 4
      {53, {}},         {17, {}},            {2809, {}},  // 53 x 53
      {604, {}},        {453, {}},           {106, {}},   // 4 x 151, 3 x 151, 2 x 53
      {1156, {4, 17, 17}},
  };
  for (const Case& c : cases) EXPECT_EQ(factorsOf(c.L), c.factors) << c.L;
}

struct Plan {
  RealDftSpec* spec = nullptr;
  explicit Plan(int32_t N) { EXPECT_EQ(realDftCreateSpec(&spec, N, 1, 0), realDftOk) << N; }
  ~Plan() { realDftFreeSpec(spec); }
  std::vector<int32_t> radices() const {
    std::vector<int32_t> r;
    for (int32_t i = 0; i <= spec->lastTwiddleStage + 1; ++i) r.push_back(spec->stages[i].radix);
    return r;
  }
  std::vector<int32_t> field(int32_t RealDftStage::*member) const {
    std::vector<int32_t> r;
    for (int32_t i = 0; i <= spec->lastTwiddleStage; ++i) r.push_back(spec->stages[i].*member);
    return r;
  }
  std::vector<int32_t> digits() const {
    const int32_t f = spec->stages[spec->lastTwiddleStage].blockProduct;
    return std::vector<int32_t>(spec->digitReversal, spec->digitReversal + f);
  }
};

TEST(FactoredPlan, ReorderedPlansPutTheSmallEvenRadixAtTheLeaf) {
  struct Case {
    int32_t N;
    std::vector<int32_t> plan;  // stages then leaf
  };
  const Case cases[] = {
      {96, {3, 16}},     {48, {3, 8}},           {320, {5, 4, 8}},    {960, {5, 4, 3, 8}},
      {36, {3, 6}},      {424, {53, 4}},         {90, {3, 3, 5}},     {102, {3, 17}},
      {140, {7, 10}},    {48000, {5, 4, 3, 5, 5, 16}},                {4400, {11, 5, 5, 8}},
      {2500, {5, 5, 5, 10}},  // a lone 2 at the leaf after a 5 makes one ten-point leaf
      {45, {3, 3, 5}},   {2025, {3, 3, 3, 3, 5, 5}},                  {2209, {47, 47}},
  };
  for (const Case& c : cases) {
    Plan p(c.N);
    EXPECT_EQ(p.radices(), c.plan) << c.N;
  }
}

TEST(FactoredPlan, SpansStridesAndBlocks) {
  {
    Plan p(48000);  // L = 24000: stages 0 and 1 exceed 2000 points
    EXPECT_EQ(p.field(&RealDftStage::span), (std::vector<int32_t>{4800, 1200, 400, 80, 16}));
    EXPECT_EQ(p.field(&RealDftStage::stride), (std::vector<int32_t>{1, 5, 20, 60, 300}));
    EXPECT_EQ(p.field(&RealDftStage::blockProduct), (std::vector<int32_t>{1, 1, 1, 3, 15}));
    EXPECT_EQ(p.digits().size(), 15u);
  }
  {
    Plan p(4000);  // L = 2000 exactly: one block from stage 0
    EXPECT_EQ(p.field(&RealDftStage::blockProduct), (std::vector<int32_t>{1, 5, 25}));
  }
  {
    Plan p(4400);  // L = 2200: stage 0 ends its block
    EXPECT_EQ(p.field(&RealDftStage::blockProduct), (std::vector<int32_t>{1, 1, 5}));
  }
  {
    Plan p(2025);  // odd: top level above 2000, offsets scaled by its radix
    EXPECT_EQ(p.field(&RealDftStage::blockProduct), (std::vector<int32_t>{1, 1, 3, 9, 27}));
    for (int32_t d : p.digits()) EXPECT_EQ(d % 3, 0);
    EXPECT_EQ(p.digits()[1], 27);
  }
  {
    Plan p(45);
    EXPECT_EQ(p.digits(), (std::vector<int32_t>{0, 1, 2}));
  }
  {
    Plan p(102);  // two factors: one twiddle stage, offsets [0]
    EXPECT_EQ(p.spec->lastTwiddleStage, 0);
    EXPECT_EQ(p.digits(), (std::vector<int32_t>{0}));
    EXPECT_NE(p.spec->stages[1].primeTable, nullptr);  // leaf 17 keeps its table
  }
}

TEST(FactoredPlan, EqualLargeRadicesShareOneTable) {
  Plan p(2312);  // L = 4 x 17 x 17
  EXPECT_EQ(p.radices(), (std::vector<int32_t>{17, 17, 4}));
  ASSERT_NE(p.spec->stages[0].primeTable, nullptr);
  EXPECT_EQ(p.spec->stages[0].primeTable, p.spec->stages[1].primeTable);
  int32_t size = 0;
  realDftGetBufferSize(p.spec, &size);
  EXPECT_EQ(size, (1156 + 4 * 17) * 8 + 128);
  // Releasing frees the shared table once (ASan would report a double free).
}

// omega^(k l) of stage 0, omega = exp(-2 pi i / L).
void expectRoot(DftComplex w, int64_t k, int64_t l, int32_t L) {
  EXPECT_NEAR(w.re, std::cos(2 * dfttest::pi * double(k * l) / L), 1e-7) << k << " " << l;
  EXPECT_NEAR(w.im, -std::sin(2 * dfttest::pi * double(k * l) / L), 1e-7) << k << " " << l;
}

TEST(FactoredPlan, TwiddleTableFormsFollowTheSpan) {
  // Pairs of four-column groups: eight real parts, then eight imaginary, per pair and leg;
  // span 32 fills its pairs, span 12 leaves the last one half used.
  for (const auto& [N, span] : {std::pair{320, 32}, std::pair{120, 12}}) {
    Plan p(N);
    const RealDftStage& s = p.spec->stages[0];
    ASSERT_EQ(s.span, span);
    const auto* f = reinterpret_cast<const float*>(s.twiddles);
    for (int32_t k = 0; k < s.span; ++k) {
      for (int32_t l = 1; l < s.radix; ++l) {
        const int64_t e = (int64_t(k / 8) * (s.radix - 1) + (l - 1)) * 16 + k % 8;
        expectRoot(DftComplex{f[e], f[e + 8]}, k, l, N / 2);
      }
    }
  }
  {
    Plan p(140);  // L = 70: radix 7, span 10: column pairs from column 0
    const RealDftStage& s = p.spec->stages[0];
    ASSERT_EQ(s.span, 10);
    for (int32_t k = 0; k < s.span; k += 2) {
      for (int32_t l = 1; l < s.radix; ++l) {
        const int64_t e = int64_t(k / 2) * 2 * (s.radix - 1) + 2 * (l - 1);
        expectRoot(s.twiddles[e], k, l, 70);
        expectRoot(s.twiddles[e + 1], k + 1, l, 70);
      }
    }
  }
  {
    Plan p(102);  // L = 51: radix 3, odd span 17: pairs from column 1 after r - 1 slots
    const RealDftStage& s = p.spec->stages[0];
    for (int32_t k = 1; k < s.span; k += 2) {
      for (int32_t l = 1; l < s.radix; ++l) {
        const int64_t e = (s.radix - 1) + int64_t(k / 2) * 2 * (s.radix - 1) + 2 * (l - 1);
        expectRoot(s.twiddles[e], k, l, 51);
        expectRoot(s.twiddles[e + 1], k + 1, l, 51);
      }
    }
  }
  {
    Plan p(45);  // odd real plan: every column, r - 1 legs
    const RealDftStage& s = p.spec->stages[0];
    for (int32_t k = 0; k < s.span; ++k) {
      for (int32_t l = 1; l < s.radix; ++l) expectRoot(s.twiddles[k * (s.radix - 1) + l - 1], k, l, 45);
    }
  }
  {
    Plan p(424);  // radix 53 over span 4: quad-planar with leg 0 included
    const RealDftStage& s = p.spec->stages[0];
    const auto* f = reinterpret_cast<const float*>(s.twiddles);
    for (int32_t k = 0; k < 4; ++k) {
      for (int32_t l = 0; l < 53; ++l) expectRoot(DftComplex{f[l * 8 + k], f[l * 8 + k + 4]}, k, l, 212);
    }
  }
}

}  // namespace
