/*
 * Checks two SSE approximations, CosSinTurns and PowUnit, against the double-precision standard
 * library. The two sweeps keep the worst error over a dense set of inputs and compare it once at
 * the end, so a failure reports the peak and not the input behind it; the third test pins single
 * values and NaN. Inputs are broadcast to all four lanes and just the lowest is read back.
 */
#include "audio/audio_processing/aec/aec_nlp_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

float Lane0(__m128 v) {
  return _mm_cvtss_f32(v);
}

// Every float turn of 2^-20 steps, against the double-precision angle.
TEST(AecNlpMath, CosSinTurnsWithin6e7) {
  double worst = 0;
  for (int i = 0; i < (1 << 20); ++i) {
    // i stays below 2^24 and the divisor is a power of two, so u is exact and both sides get the
    // same angle.
    const float u = static_cast<float>(i) / (1 << 20);
    __m128 c, s;
    aec::nlp_math::CosSinTurns(_mm_set1_ps(u), c, s);
    const double angle = 2 * M_PI * static_cast<double>(u);
    worst = std::max({worst, std::fabs(Lane0(c) - std::cos(angle)), std::fabs(Lane0(s) - std::sin(angle))});
  }
  EXPECT_LT(worst, 6e-7);
}

TEST(AecNlpMath, PowUnitWithin1e5Relative) {
  double worst = 0;
  for (const float exponent : {1.0f, 2.0f, 3.3f, 6.0f, 15.7f, 30.0f, 47.1f, 72.0f, 100.0f}) {
    for (int i = 0; i <= 100000; ++i) {
      // Bases spread over eight decades, and a run just below 1 where log2 is smallest.
      const float base = i % 5 == 0 ? 1.0f - static_cast<float>(i) * 1e-7f
                                    : static_cast<float>(std::pow(10.0, -8.0 * i / 100000.0));
      const double want = std::pow(static_cast<double>(base), static_cast<double>(exponent));
      const float got = Lane0(aec::nlp_math::PowUnit(_mm_set1_ps(base), _mm_set1_ps(exponent)));
      // Relative error fails for tiny results: a base near 1e-8 to the 72nd is 0 even in double,
      // so these get an absolute ceiling.
      if (want >= 1e-30)
        worst = std::max(worst, std::fabs(got - want) / want);
      else
        EXPECT_LE(got, 1.2e-30f);
    }
  }
  EXPECT_LT(worst, 1e-5);
}

TEST(AecNlpMath, PowUnitEdges) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float base, exponent, want;
  } cases[] = {
      {1.0f, 37.0f, 1.0f},   // a gain of 1 stays exactly 1
      {0.0f, 3.0f, 0.0f},    //
      {1e-40f, 2.0f, 0.0f},  // subnormal base
      {0.5f, 200.0f, 0.0f},  // below the normal range
      {0.5f, 1.0f, 0.5f},    //
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(Lane0(aec::nlp_math::PowUnit(_mm_set1_ps(c.base), _mm_set1_ps(c.exponent))), c.want)
        << c.base << "^" << c.exponent;
  }
  EXPECT_TRUE(std::isnan(Lane0(aec::nlp_math::PowUnit(_mm_set1_ps(nan), _mm_set1_ps(3.0f)))));
  EXPECT_TRUE(std::isnan(Lane0(aec::nlp_math::PowUnit(_mm_set1_ps(0.5f), _mm_set1_ps(nan)))));
}

}  // namespace
