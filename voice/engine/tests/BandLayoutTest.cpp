/*
 * Checks the band tables that a four-number key selects, and the functions that move spectra and
 * gains between bins and bands with them. Most tests build a table through Make for a row of
 * kAllRows, feed in spectra whose band result can be worked out by hand, and compare. Others pin
 * single table entries and the refusal of keys that match no row. Complex spectra and cross powers
 * are interleaved, real part first.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "voice/engine/band_layout.h"

namespace {

// In order: layout code, sample rate, bins per block, bands. The block is always rate / 50, so
// 16000 goes with 320.
struct Key {
  int32_t k[4];
};
// Tests pick rows by position (kAllRows[3], Spot::row), so a new key belongs at the end;
// reordering would pair expected values with the wrong table.
const Key kAllRows[] = {{{1, 16000, 320, 48}}, {{1, 32000, 640, 56}}, {{2, 16000, 320, 48}},
                        {{2, 32000, 640, 56}}, {{3, 8000, 160, 40}},  {{3, 16000, 320, 48}},
                        {{3, 32000, 640, 56}}, {{3, 48000, 960, 61}}};

// Takes the two passes of create in turn: null memory asks for the size, then null size fills the
// table. The expectations do not stop the caller, so after a failure the test goes on with
// whatever t holds.
VsvFormatTable Make(const Key& key) {
  VsvFormatTable t{};
  size_t size = 0;
  EXPECT_EQ(vsv_format_table_create(nullptr, &size, key.k), 0);
  EXPECT_EQ(size, sizeof(VsvFormatTable));
  EXPECT_EQ(vsv_format_table_create(&t, nullptr, key.k), 0);
  return t;
}

TEST(BandLayout, UnitBandGainsGiveTheLowTaperThenOne) {
  for (const Key& key : kAllRows) {
    VsvFormatTable t = Make(key);
    // The -5 fill exposes a bin that band_gains_to_bins leaves unwritten, since neither the taper
    // nor the flat part is negative.
    std::vector<float> ones(t.bands, 1.0f), bins(t.block, -5.0f);
    band_gains_to_bins(&t, bins.data(), ones.data());
    // Binomials over 8, scaled by the middle one: 1, 8, 28, 56 out of 70, so bin 4 would continue
    // the series at 70/70 = 1.
    const float taper[4] = {1.0f / 70, 8.0f / 70, 28.0f / 70, 56.0f / 70};
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(bins[k], taper[k]) << key.k[0] << " " << key.k[1];
    for (int k = 4; k < t.block; ++k)
      ASSERT_NEAR(bins[k], 1.0f, 1e-6f) << key.k[0] << "/" << key.k[1] << " bin " << k;
  }
}

TEST(BandLayout, FlatUnitSpectrumGivesThreeWidthsAndSelfCrossPowerIsReal) {
  for (const Key& key : kAllRows) {
    VsvFormatTable t = Make(key);
    const float* width = nullptr;
    const float* emphasis = nullptr;
    ASSERT_EQ(vsv_format_table_lookup(key.k, &width, nullptr, nullptr, nullptr, nullptr, &emphasis), 0);
    std::vector<float> spectrum(2 * t.block), powers(t.bands, 7.0f), pairs(2 * t.bands);
    // Alternates 1 + 0i with 0.6 + 0.8i. Both have power 1, so band sums depend on the weights
    // alone, while the changing phase would show up in a cross power that failed to conjugate.
    for (int k = 0; k < t.block; ++k)
      spectrum[2 * k] = k % 2 ? 0.6f : 1.0f, spectrum[2 * k + 1] = k % 2 ? 0.8f : 0.0f;
    band_power_from_bins(powers.data(), &t, spectrum.data());
    // The tolerance grows with the width, because wide bands add up more rounding error; the 1
    // keeps it usable for narrow bands.
    for (int i = 0; i < t.bands; ++i) EXPECT_NEAR(powers[i], 3 * width[i], 1e-4f * (1 + width[i])) << i;
    band_cross_power(pairs.data(), &t, spectrum.data(), spectrum.data());
    for (int i = 0; i < t.bands; ++i) {
      // Exact zero is expected: in a conj(a) the imaginary part is im * re - re * im, two equal
      // products.
      EXPECT_EQ(pairs[2 * i + 1], 0.0f);
      EXPECT_NEAR(pairs[2 * i], powers[i] * emphasis[i], 1e-4f * (1 + powers[i]));
    }
    std::vector<float> emphasised(t.bands);
    // With 1 as the last argument the result carries the emphasis, unlike band_power_from_bins
    // above.
    band_power_select(&t, emphasised.data(), spectrum.data(), 1);
    for (int i = 0; i < t.bands; ++i) EXPECT_FLOAT_EQ(emphasised[i], powers[i] * emphasis[i]);
  }
}

TEST(BandLayout, CrossPowerIsBandSumOfAConjB) {
  VsvFormatTable t = Make(kAllRows[0]);
  std::vector<float> a(2 * t.block, 0.0f), b(2 * t.block, 0.0f), pairs(2 * t.bands);
  // Bin 4 is band 1 alone: a = 1 + 2i, b = 3 - i -> a conj(b) = (3 - 2) + (6 + 1)i = 1 + 7i.
  a[8] = 1, a[9] = 2, b[8] = 3, b[9] = -1;
  // Band 1's pair sits at indices 2 and 3. Its factor here is 0.1, giving 0.1 + 0.7i; a conjugate
  // on the wrong operand would flip the sign of the second value.
  band_cross_power(pairs.data(), &t, a.data(), b.data());
  EXPECT_FLOAT_EQ(pairs[2], 1.0f * 0.1f);
  EXPECT_FLOAT_EQ(pairs[3], 7.0f * 0.1f);
  // Constant inputs make each product 2 * 0.5 = 1 against a power of 2 * 2 = 4, hence the division
  // by 4 below.
  std::vector<float> ra(t.block, 2.0f), rb(t.block, 0.5f), out(t.bands), real(t.bands);
  band_cross_power_real(out.data(), &t, ra.data(), rb.data());
  band_power_from_bins_real(real.data(), &t, ra.data());
  const float* emphasis = t.row->band_emphasis;
  for (int i = 0; i < t.bands; ++i) EXPECT_NEAR(out[i], real[i] / 4 * emphasis[i], 1e-5f * (1 + real[i]));
}

TEST(BandLayout, KeysWithoutRowAreRefused) {
  // Each key misses in its own way: an unlisted rate, a rate that code 2 lacks, 48 bands where
  // code 1 has 56 at 32000, and an unlisted code.
  const Key bad[] = {
      {{3, 44100, 882, 61}}, {{2, 8000, 160, 40}}, {{1, 32000, 640, 48}}, {{0, 16000, 320, 48}}};
  for (const Key& key : bad) {
    VsvFormatTable t{};
    size_t size = 0;
    EXPECT_EQ(vsv_format_table_create(&t, &size, key.k), -2);
    // A refused create must leave the caller's zeroed table without a row.
    EXPECT_EQ(t.row, nullptr);
    EXPECT_EQ(vsv_format_table_lookup(key.k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -2);
  }
}

TEST(BandLayout, PrintedStartsPeaksAndEmphasis) {
  const int32_t rect_starts[56] = {0,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,
                                   17,  18,  20,  22,  24,  26,  28,  31,  34,  37,  40,  43,  47,  51,
                                   56,  61,  66,  72,  79,  86,  93,  102, 111, 121, 132, 143, 156, 170,
                                   185, 202, 220, 240, 262, 286, 312, 340, 370, 404, 440, 480, 523, 570};
  VsvFormatTable rect = Make(kAllRows[3]);
  for (int i = 0; i < 56; ++i) EXPECT_EQ(rect.row->band_start[i], rect_starts[i]);
  // The last band starts at 570 and holds 70 bins, so the layout ends exactly at the block's 640.
  EXPECT_EQ(rect.row->band_start[55] + rect.row->band_count[55], 640);
  EXPECT_EQ(rect.row->band_peak[55], 594);  // the common peaks, not the band ends
  struct Spot {
    int row, band;
    float emphasis;
  } spots[] = {{3, 14, 1.404f},  {3, 47, 0.1123f}, {3, 48, 0.1f}, {2, 47, 0.1f},
               {1, 13, 1.299f},  {1, 47, 0.1119f}, {0, 47, 0.1f}, {4, 39, 0.3084f},
               {4, 38, 0.4391f}, {7, 60, 0.1f},    {7, 50, 0.1f}};
  for (const Spot& s : spots) {
    VsvFormatTable t = Make(kAllRows[s.row]);
    EXPECT_FLOAT_EQ(t.row->band_emphasis[s.band], s.emphasis) << s.row << " " << s.band;
    EXPECT_FLOAT_EQ(t.row->band_freq[s.band], 12.5f + 25.0f * s.band);
    double sum = 0;
    for (int j = 0; j < t.row->band_count[s.band]; ++j)
      sum += t.row->band_weight[t.row->weight_at[s.band] + j];
    // The norm undoes both the emphasis and the sum of the band's weights; weight_at gives the
    // band's offset in the shared weight array.
    EXPECT_NEAR(t.row->band_norm[s.band], 1.0 / (s.emphasis * sum), 1e-4 / (s.emphasis * sum));
  }
  // Codes 1 and 3 share arrays at the same rate; a late overlapping band rises to its peak.
  VsvFormatTable a = Make(kAllRows[1]), b = Make(kAllRows[6]);
  // Compares addresses, not contents: both rows must point at the same weights.
  EXPECT_EQ(a.row->band_weight, b.row->band_weight);
  EXPECT_EQ(a.row->band_start[20], 28);  // peak[19] + 1
  EXPECT_EQ(a.row->band_count[20], 4);   // 1 rising, the peak at 29, 2 falling
  const float* w = a.row->band_weight + a.row->weight_at[20];
  EXPECT_FLOAT_EQ(w[0], 0.5f);
  EXPECT_FLOAT_EQ(w[1], 1.0f);
  EXPECT_FLOAT_EQ(w[2], 0.75f);
  EXPECT_FLOAT_EQ(w[3], 0.25f);
}

}  // namespace
