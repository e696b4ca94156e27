// Orders above 2^22: the two-depth large plans (complex order 24 on) and the largest
// accepted orders. Run with the "large" label; they need several GiB and minutes.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "pow2/complex_pow2_plan.h"
#include "pow2_reference.h"
#include "pow2/real_pow2_plan.h"

namespace {

using namespace pow2test;

// Runs the largest power-of-two plans, where a reference is still affordable against FFTW, and
// beyond that against a signal whose spectrum is known in advance. Each plan goes into a
// unique_ptr as soon as it is built, so its memory is released before the next order starts. No
// call passes a work buffer.
struct PlanDeleter {
  void operator()(RealDftPow2Plan* p) const { dftFreePow2Plan(p); }
};
struct SpecDeleter {
  void operator()(ComplexFftSpec* p) const { complexFftFreeSpec(p); }
};

TEST(LargePow2, RealOrdersAgainstReference) {
  for (int order = 23; order <= 26; ++order) {
    SCOPED_TRACE(order);
    const int64_t n = int64_t{1} << order;
    const auto x = randomFloats(n, order);
    const auto want = paired(realDft(x.data(), n), n, 1.0 / std::sqrt(double(n)));
    RealDftPow2Plan* raw = nullptr;
    ASSERT_EQ(0, dftBuildPow2Plan(&raw, order, 4, 0));
    std::unique_ptr<RealDftPow2Plan, PlanDeleter> plan(raw);
    std::vector<float> y(n);
    ASSERT_EQ(0, rdftPow2Forward(x.data(), y.data(), plan.get(), nullptr));
    EXPECT_LT(relativeError(y, want, n), 2e-6);
    // Flag 4 scales both directions by 1/sqrt(n), so together they give 1/n and the in-place
    // inverse must return x.
    ASSERT_EQ(0, rdftPow2Inverse(y.data(), y.data(), plan.get(), nullptr));
    EXPECT_LT(relativeError(y, x, n), 2e-6);
  }
}

TEST(LargePow2, ComplexFirstTwoDepthOrder) {
  const int order = 24;
  const int64_t m = int64_t{1} << order;
  const auto x = randomFloats(2 * m, 24);
  ComplexFftSpec* raw = nullptr;
  ASSERT_EQ(0, complexFftCreateSpec(&raw, order, 8, 0));
  std::unique_ptr<ComplexFftSpec, SpecDeleter> spec(raw);
  std::vector<float> y(2 * m);
  const auto* src = reinterpret_cast<const DftComplex*>(x.data());
  auto* dst = reinterpret_cast<DftComplex*>(y.data());
  ASSERT_EQ(0, complexFftInverse(src, dst, spec.get(), nullptr));
  EXPECT_LT(relativeError(y, flatten(complexDft(x.data(), m, 1), 1.0), 2 * m), 2e-6);
  // Flag 8 leaves both directions unscaled. This run reuses dst but reads x again, so the inverse
  // before it must not have changed its source.
  ASSERT_EQ(0, complexFftForward(src, dst, spec.get(), nullptr));
  EXPECT_LT(relativeError(y, flatten(complexDft(x.data(), m, -1), 1.0), 2 * m), 2e-6);
}

// The largest real orders, in place: three tones land in their bins and nowhere else,
// and the inverse returns the input.
TEST(LargePow2, LargestRealOrdersInPlace) {
  for (int order = 27; order <= 29; ++order) {
    SCOPED_TRACE(order);
    const int64_t n = int64_t{1} << order, half = n / 2;
    const int64_t f1 = 12345, f2 = half - 777;
    std::vector<float> x(n);
    for (int64_t i = 0; i < n; ++i) {
      // Reducing the product modulo n in integers keeps the angle below one turn and its precision
      // high. The product stays under 2^57, well inside 64 bits.
      const double a1 = 2 * M_PI * double((f1 * i) % n) / double(n);
      const double a2 = 2 * M_PI * double((f2 * i) % n) / double(n);
      // A cosine puts 0.5 in its bin and a sine -0.5i, so the factor -0.5 turns the second tone
      // into +0.25i.
      x[i] = static_cast<float>(0.25 + std::cos(a1) - 0.5 * std::sin(a2));
    }
    RealDftPow2Plan* raw = nullptr;
    ASSERT_EQ(0, dftBuildPow2Plan(&raw, order, 1, 0));
    std::unique_ptr<RealDftPow2Plan, PlanDeleter> plan(raw);
    // x stays untouched as the expected result of the round trip.
    std::vector<float> y(x);
    ASSERT_EQ(0, rdftPow2Forward(y.data(), y.data(), plan.get(), nullptr));
    // With the forward scaled by 1/N: X0 = 0.25, X(f1) = 0.5, X(f2) = 0.25i.
    EXPECT_NEAR(0.25, y[0], 1e-5);
    EXPECT_NEAR(0.5, y[2 * f1], 1e-5);
    EXPECT_NEAR(0.25, y[2 * f2 + 1], 1e-5);
    double leak = 0;
    // Starts at 1 because the first two floats hold the real values of bins 0 and n/2, not one
    // complex bin.
    for (int64_t k = 1; k < half; ++k) {
      if (k == f1 || k == f2) continue;
      leak = std::max(leak, double(std::hypot(y[2 * k], y[2 * k + 1])));
    }
    EXPECT_LT(leak, 1e-5);
    // Flag 1 put the whole 1/n into the forward, so the unscaled inverse restores the input.
    ASSERT_EQ(0, rdftPow2Inverse(y.data(), y.data(), plan.get(), nullptr));
    EXPECT_LT(relativeError(y, x, n), 2e-6);
  }
  RealDftPow2Plan* raw = nullptr;
  EXPECT_EQ(-15, dftBuildPow2Plan(&raw, 30, 1, 0));
}

}  // namespace
