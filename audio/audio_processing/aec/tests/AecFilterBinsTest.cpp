/*
 * Feeds the same random spectra to the four-lane and eight-lane kernels and requires matching
 * results from the filter, gradient, pack and add steps. The last part also checks packing against
 * its inverse, so it relies on the packed buffer left by the step before it.
 */
#include "audio/audio_processing/aec/aec_filter_bins.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using aec::bins::kSpectrum;

// The output may not depend on the width the processor runs: every kernel gives the same bits
// at four and at eight lanes.
TEST(AecFilterBins, EveryWidthGivesTheSameBits) {
  __builtin_cpu_init();
  // The wide kernels need AVX, so the skip comes before any of them is called.
  if (!__builtin_cpu_supports("avx")) GTEST_SKIP() << "no AVX here";
  const aec::bins::Kernels narrow = aec::bins::KernelsOf<aec::bins::Four>(), wide = aec::bins::WideKernels();
  std::mt19937 gen(7);
  std::normal_distribution<float> value(0.0f, 1000.0f);
  constexpr int kPartitions = 13;
  std::vector<float> history(kPartitions * kSpectrum), w(kPartitions * kSpectrum), e(kSpectrum);
  for (auto* v : {&history, &w, &e})
    for (float& f : *v) f = value(gen);
  std::vector<const float*> x;
  // Partitions are handed over in reverse memory order: x[0] points at offset 12 * kSpectrum,
  // x[12] at offset 0.
  for (int i = 0; i < kPartitions; ++i) x.push_back(history.data() + (kPartitions - 1 - i) * kSpectrum);

  const auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
    // Comparing bytes is stricter than ==, which would accept 0.0f against -0.0f.
    return std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
  };
  std::vector<float> y1(kSpectrum), y2(kSpectrum), p1(65), p2(65);
  narrow.filter(kPartitions, x.data(), w.data(), y1.data(), p1.data());
  wide.filter(kPartitions, x.data(), w.data(), y2.data(), p2.data());
  // Real parts start at 0 and imaginary parts at 65; index 64 is left out of this comparison and
  // of the power one.
  EXPECT_TRUE(std::equal(y1.begin(), y1.begin() + 64, y2.begin()));
  EXPECT_TRUE(std::equal(y1.begin() + 65, y1.begin() + 129, y2.begin() + 65));
  EXPECT_TRUE(std::equal(p1.begin(), p1.begin() + 64, p2.begin()));

  std::vector<float> g1(128), g2(128);
  narrow.packed_gradient(x[3], e.data(), g1.data());
  wide.packed_gradient(x[3], e.data(), g2.data());
  EXPECT_TRUE(same(g1, g2));

  narrow.pack(w.data(), w.data() + 65, g1.data());
  wide.pack(w.data(), w.data() + 65, g2.data());
  EXPECT_TRUE(same(g1, g2));

  // Added into a filter: the packed gradient goes back to its bins, its imaginary parts negated.
  std::vector<float> a1(w.begin(), w.begin() + kSpectrum), a2 = a1;
  narrow.add_packed(g1.data(), a1.data(), a1.data() + 65);
  wide.add_packed(g1.data(), a2.data(), a2.data() + 65);
  EXPECT_TRUE(same(a1, a2));
  std::vector<float> zero(kSpectrum, 0.0f);
  // Adding to zeros must return w itself. The 128 packed floats hold 63 complex bins plus the real
  // parts of bins 0 and 64, so no imaginary part is checked for those two.
  narrow.add_packed(g1.data(), zero.data(), zero.data() + 65);
  for (int k = 1; k < 64; ++k) {
    EXPECT_EQ(zero[k], w[k]) << k;
    EXPECT_EQ(zero[65 + k], w[65 + k]) << k;
  }
  EXPECT_EQ(zero[0], w[0]);
  EXPECT_EQ(zero[64], w[64]);
}

}  // namespace
