// The real power-of-two plan: sizes, lifetime and transforms against a double reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "pow2_reference.h"
#include "pow2/pow2_tables.h"
#include "pow2/real_pow2_plan.h"

namespace {

using namespace pow2test;

struct PlanDeleter {
  void operator()(RealDftPow2Plan* p) const { dftFreePow2Plan(p); }
};
using PlanPtr = std::unique_ptr<RealDftPow2Plan, PlanDeleter>;

PlanPtr buildPlan(int order, int flag) {
  RealDftPow2Plan* plan = nullptr;
  EXPECT_EQ(0, dftBuildPow2Plan(&plan, order, flag, 0));
  return PlanPtr(plan);
}

TEST(RealPow2Plan, WorkSizes) {
  for (int order = 5; order <= 16; ++order) {
    SCOPED_TRACE(order);
    auto plan = buildPlan(order, 1);
    int32_t size = -1;
    ASSERT_EQ(0, dftPow2PlanBufferSize(plan.get(), &size));
    const int32_t n = 1 << order;
    EXPECT_EQ(order <= 6 ? 0 : 4 * n + 64, size);
    int32_t planBytes, initBytes, workBytes;
    ASSERT_EQ(0, dftPow2PlanSizes(order, 1, 0, &planBytes, &initBytes, &workBytes));
    EXPECT_EQ(order <= 6 ? 0 : 4 * n + 64, workBytes);
    EXPECT_EQ(order <= 10, initBytes == 0);
  }
  auto plan = buildPlan(7, 2);
  EXPECT_EQ(512, plan->workBufferSize);
}

TEST(RealPow2Plan, StatusTable) {
  int32_t p, i, w;
  RealDftPow2Plan* plan = nullptr;
  struct Case {
    int order, flag, want;
  };
  for (const Case& c : {Case{30, 1, -15}, Case{-1, 1, -15}, Case{10, 3, -16}, Case{10, 0, -16}, Case{29, 8, 0}}) {
    SCOPED_TRACE(c.order * 100 + c.flag);
    EXPECT_EQ(c.want, dftPow2PlanSizes(c.order, c.flag, 0, &p, &i, &w));
  }
  EXPECT_EQ(-15, dftBuildPow2Plan(&plan, 30, 1, 0));
  EXPECT_EQ(-16, dftBuildPow2Plan(&plan, 12, 5, 0));
  EXPECT_EQ(nullptr, plan);
  EXPECT_EQ(-8, dftBuildPow2Plan(nullptr, 12, 1, 0));
  EXPECT_EQ(-8, dftPow2PlanSizes(10, 1, 0, nullptr, &i, &w));
  EXPECT_EQ(-8, dftFreePow2Plan(nullptr));

  // The header of a failed init keeps a cleared tag.
  std::vector<uint8_t> block(1024, 0xff);
  EXPECT_EQ(-16, dftInitPow2Plan(&plan, 8, 3, 0, block.data(), nullptr));
  EXPECT_EQ(0, dftAlignUp64(reinterpret_cast<RealDftPow2Plan*>(block.data()))->idTag);
  // Orders above 10 need the init buffer for their sine table.
  std::vector<uint8_t> big(1 << 16);
  EXPECT_EQ(-8, dftInitPow2Plan(&plan, 11, 1, 0, big.data(), nullptr));
}

TEST(RealPow2Plan, ReleaseChecksTagAndKeepsForeignMemory) {
  int32_t planBytes, initBytes, workBytes;
  ASSERT_EQ(0, dftPow2PlanSizes(9, 4, 0, &planBytes, &initBytes, &workBytes));
  std::vector<uint8_t> block(planBytes + 64);
  RealDftPow2Plan* plan = nullptr;
  ASSERT_EQ(0, dftInitPow2Plan(&plan, 9, 4, 0, block.data(), nullptr));
  EXPECT_EQ(0, plan->ownedBySpec);
  EXPECT_EQ(0, dftFreePow2Plan(plan));  // caller's block: only the tag is cleared
  EXPECT_EQ(0, plan->idTag);
  EXPECT_EQ(-17, dftFreePow2Plan(plan));
  std::vector<float> x(512), y(512);
  EXPECT_EQ(-17, rdftPow2Forward(x.data(), y.data(), plan, nullptr));
  auto good = buildPlan(9, 1);
  EXPECT_EQ(-8, rdftPow2Forward(nullptr, y.data(), good.get(), nullptr));
  EXPECT_EQ(-8, rdftPow2Inverse(x.data(), nullptr, good.get(), nullptr));
  EXPECT_EQ(-8, rdftPow2Inverse(x.data(), y.data(), nullptr, nullptr));
}

struct Scaling {
  int flag;
  double forward, inverse;  // as multiples: 1/N -> -1, 1/sqrt(N) -> -0.5, none -> 0 (powers of N)
};
constexpr Scaling kScalings[] = {{1, -1, 0}, {2, 0, -1}, {4, -0.5, -0.5}, {8, 0, 0}};

// Forward and inverse of N = 2^order for every scaling flag, out of place and in place,
// with an odd-aligned work buffer on some calls and none on others.
void checkOrder(int order, const std::vector<int>& flags) {
  const int64_t n = int64_t{1} << order;
  const auto x = randomFloats(n, static_cast<uint32_t>(order));
  const auto X = realDft(x.data(), n);
  for (const Scaling& s : kScalings) {
    if (std::find(flags.begin(), flags.end(), s.flag) == flags.end()) continue;
    SCOPED_TRACE(testing::Message() << "order " << order << " flag " << s.flag);
    auto plan = buildPlan(order, s.flag);
    ASSERT_NE(nullptr, plan);
    int32_t workSize = 0;
    ASSERT_EQ(0, dftPow2PlanBufferSize(plan.get(), &workSize));
    std::vector<uint8_t> work(static_cast<size_t>(workSize) + 3);
    uint8_t* oddWork = workSize > 0 ? work.data() + 3 : nullptr;  // not even 4-byte aligned

    const auto want = paired(X, n, std::pow(double(n), s.forward));
    std::vector<float> y(n), src(x);
    ASSERT_EQ(0, rdftPow2Forward(src.data(), y.data(), plan.get(), oddWork));
    EXPECT_LT(relativeError(y, want, n), 2e-6);
    EXPECT_EQ(src, x);
    std::vector<float> inPlace(x);
    ASSERT_EQ(0, rdftPow2Forward(inPlace.data(), inPlace.data(), plan.get(), nullptr));
    EXPECT_EQ(y, inPlace);

    // The inverse of the exact spectrum gives N^(1 + inverse power) times the input.
    std::vector<float> spectrum(want.begin(), want.end());
    for (auto& v : spectrum) v = static_cast<float>(v / std::pow(double(n), s.forward));
    const double back = std::pow(double(n), 1 + s.inverse);
    std::vector<double> wantBack(x.begin(), x.end());
    for (auto& v : wantBack) v *= back;
    std::vector<float> z(n);
    const auto spectrumCopy = spectrum;
    ASSERT_EQ(0, rdftPow2Inverse(spectrum.data(), z.data(), plan.get(), nullptr));
    EXPECT_LT(relativeError(z, wantBack, n), 2e-6);
    EXPECT_EQ(spectrum, spectrumCopy);
    ASSERT_EQ(0, rdftPow2Inverse(spectrum.data(), spectrum.data(), plan.get(), oddWork));
    EXPECT_EQ(z, spectrum);
  }
}

TEST(RealPow2Transform, OrdersUpTo16AllFlags) {
  for (int order = 5; order <= 16; ++order) checkOrder(order, {1, 2, 4, 8});
}

// The same through the bodies of the processor's own level (256-bit ones at level 6).
TEST(RealPow2Transform, OrdersUpTo16AtTheProcessorLevel) {
  realDftSelectCpuLevel();
  for (int order = 5; order <= 16; ++order) checkOrder(order, {1, 2, 4, 8});
}

// The tiled path: 17 is the first tiled order, 19 the first two-level split table and
// the first out-of-place copy in chunks.
TEST(RealPow2Transform, TiledOrders) {
  for (int order = 17; order <= 20; ++order) checkOrder(order, {1, 4});
}

TEST(RealPow2Transform, TiledOrdersAtTheProcessorLevel) {
  realDftSelectCpuLevel();
  for (int order : {17, 18}) checkOrder(order, {2, 4});
}

TEST(RealPow2Transform, Orders21And22) {
  for (int order = 21; order <= 22; ++order) checkOrder(order, {2, 8});
}

}  // namespace
