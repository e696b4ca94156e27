/*
 * Checks the transforms handed out by the selection functions against a direct DFT computed in
 * double precision, then against inputs whose spectrum is known in closed form. Signals are
 * interleaved real and imaginary floats, so a transform of length n reads and writes 2n of them.
 * The last test covers refused lengths and the plan layout, which has to end up with the same pair
 * that selection by length returns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "voice/engine/fft.h"
#include "voice/engine/fft_plan.h"

namespace {

constexpr uint32_t kLengths[] = {2,   4,   8,   16,  20,  32,  40,  48,  60,  64,  80,  96,  120,
                                 128, 160, 192, 240, 256, 320, 384, 480, 512, 640, 768, 960, 1024};

std::vector<std::complex<double>> DirectDft(const std::vector<float>& x, uint32_t n, bool scaled) {
  std::vector<std::complex<double>> X(n);
  for (uint32_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0;
    for (uint32_t j = 0; j < n; ++j) {
      // Twiddles repeat every n steps, so reducing j * k first keeps the angle within one turn and
      // the cosine accurate. With n = 8, j = 3 and k = 5, 15 becomes 7, or -7/8 of a turn.
      const double a = -2 * std::numbers::pi * static_cast<double>((static_cast<uint64_t>(j) * k) % n) / n;
      sum += std::complex<double>(x[2 * j], x[2 * j + 1]) * std::complex<double>(std::cos(a), std::sin(a));
    }
    X[k] = scaled ? sum / static_cast<double>(n) : sum;
  }
  return X;
}

// Error energy is divided by reference energy, which makes the result independent of signal level
// and of the 1/n scaling. The reference must not be all zero.
double RelativeRmsError(const std::vector<float>& y, const std::vector<std::complex<double>>& want) {
  double err = 0, ref = 0;
  for (size_t k = 0; k < want.size(); ++k) {
    err += std::norm(std::complex<double>(y[2 * k], y[2 * k + 1]) - want[k]);
    ref += std::norm(want[k]);
  }
  return std::sqrt(err / ref);
}

// Every length, both members of the pair, in and out of place, against a direct DFT in double.
TEST(Fft, EveryLengthMatchesTheDefinition) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (uint32_t n : kLengths) {
    const fft_pair* pair = fft_select_a(n);
    ASSERT_NE(pair, nullptr) << n;
    EXPECT_EQ(fft_select_b(n), pair->unscaled);
    EXPECT_EQ(fft_select_c(n), pair->scaled);
    std::vector<float> x(2 * n);
    for (float& v : x) v = dist(gen);
    // The allowance grows with the number of radix-2 stages: 2e-7 at n = 2, 2e-6 at n = 1024.
    const double bound = 2e-7 * std::log2(n);
    for (bool scaled : {false, true}) {
      const fft_transform_fn fn = scaled ? pair->scaled : pair->unscaled;
      const auto want = DirectDft(x, n, scaled);
      // The in-place run gets its own copy because x is the input again on the scaled pass.
      std::vector<float> out(2 * n), in_place = x;
      fn(out.data(), x.data(), n);
      fn(in_place.data(), in_place.data(), n);
      EXPECT_LE(RelativeRmsError(out, want), bound) << n << (scaled ? " scaled" : "");
      // This comparison has no tolerance: aliasing input and output must not change a single
      // value.
      EXPECT_EQ(in_place, out) << n;
    }
  }
}

TEST(Fft, ImpulseToneAndSmallestLength) {
  for (uint32_t n : kLengths) {
    const fft_pair* pair = fft_select_a(n);
    std::vector<float> impulse(2 * n, 0.0f), tone(2 * n), out(2 * n);
    impulse[0] = 1.0f;
    for (uint32_t j = 0; j < n; ++j) {
      tone[2 * j] = static_cast<float>(std::cos(2 * std::numbers::pi * j / n));
      tone[2 * j + 1] = static_cast<float>(std::sin(2 * std::numbers::pi * j / n));
    }
    for (bool scaled : {false, true}) {
      const fft_transform_fn fn = scaled ? pair->scaled : pair->unscaled;
      const float unit = scaled ? 1.0f / n : 1.0f;
      fn(out.data(), impulse.data(), n);
      for (uint32_t k = 0; k < n; ++k) {
        ASSERT_NEAR(out[2 * k], unit, 1e-6f * unit) << n << " k " << k;
        ASSERT_NEAR(out[2 * k + 1], 0.0f, 1e-6f * unit) << n << " k " << k;
      }
      // e^(2 pi i n / N) lands on k = 1: the sign of the exponent.
      fn(out.data(), tone.data(), n);
      const float peak = scaled ? 1.0f : static_cast<float>(n);
      for (uint32_t k = 0; k < n; ++k) {
        ASSERT_NEAR(out[2 * k], k == 1 ? peak : 0.0f, 2e-5f * peak) << n << " k " << k;
        ASSERT_NEAR(out[2 * k + 1], 0.0f, 2e-5f * peak) << n << " k " << k;
      }
    }
  }
  const float x[4] = {1.0f, 2.0f, 3.0f, 5.0f};
  float y[4];
  // The sum is (1+2i) + (3+5i) = 4+7i and the difference is -2-3i; the scaled variant halves both.
  fft_select_b(2)(y, x, 2);
  EXPECT_EQ(y[0], 4.0f);
  EXPECT_EQ(y[1], 7.0f);
  EXPECT_EQ(y[2], -2.0f);
  EXPECT_EQ(y[3], -3.0f);
  fft_select_c(2)(y, x, 2);
  EXPECT_EQ(y[0], 2.0f);
  EXPECT_EQ(y[3], -1.5f);
}

TEST(Fft, UnsupportedLengthsAndPlans) {
  for (uint32_t n : {0u, 1u, 3u, 12u, 100u, 2048u, 4096u}) {
    EXPECT_EQ(fft_select_a(n), nullptr) << n;
    EXPECT_EQ(fft_select_b(n), nullptr) << n;
    EXPECT_EQ(fft_select_c(n), nullptr) << n;
  }
  cdsp_fft_plan plan{};
  size_t size = 0;
  cdsp_fft_plan_settings settings{640};
  EXPECT_EQ(cdsp_fft_plan_layout(&plan, &size, &settings), 0);
  EXPECT_EQ(size, sizeof(cdsp_fft_plan));
  EXPECT_EQ(plan.n, 640u);
  EXPECT_EQ(plan.pair, fft_select_a(640));
  settings.n = 2048;
  // A refused length must also clear the pair left by the successful call above, and a null size
  // pointer is accepted.
  EXPECT_EQ(cdsp_fft_plan_layout(&plan, nullptr, &settings), -5);
  EXPECT_EQ(plan.pair, nullptr);
  EXPECT_EQ(cdsp_fft_plan_layout(nullptr, &size, &settings), -5);
}

}  // namespace
