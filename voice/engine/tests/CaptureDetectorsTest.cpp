#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "voice/engine/band_layout.h"
#include "voice/engine/two_pass.h"
#include "voice/engine/vsv_har.h"
#include "voice/engine/vsv_ml.h"
#include "voice/engine/vsv_nu.h"
#include "voice/engine/vsv_onset.h"

namespace {

// Bins at 25 Hz, the first at 12.5 Hz as the layouts' band frequencies give them.
std::vector<float> BinFreqs(int bins) {
  std::vector<float> f(bins);
  for (int i = 0; i < bins; ++i) f[i] = 12.5f + 25.0f * i;
  return f;
}

TEST(Harmonicity, SpectraOfKnownShape) {
  const int kBins = 320;
  const std::vector<float> freqs = BinFreqs(kBins);
  VsvHar* har = nullptr;
  const VsvHarConfig config{freqs.data(), kBins};
  ASSERT_EQ(vsv_har_create(&har, &config), 0);
  EXPECT_EQ(har->lo_bin, 2);
  EXPECT_EQ(har->hi_bin, 12);
  std::vector<float> spectrum(2 * kBins, 0.0f);
  // A fundamental at bin 5 (n = 6): harmonics every 6 bins from 5, tolerance 1 bin.
  std::vector<float> series = spectrum;
  float expected = 0;
  for (int k = 5; k < kBins; k += 6) {
    series[2 * k] = 1.0f;
    if (k + 1 < kBins) series[2 * (k + 1) + 1] = 0.25f;  // inside the +-1 window
  }
  const int harmonics = kBins / 6;
  for (int h = 0; h < harmonics; ++h) expected += 1.0f + (5 + 6 * h + 1 < kBins ? 0.25f : 0.0f);
  std::vector<float> flat(2 * kBins, 0.5f), line = spectrum;
  line[2 * 14] = 3.0f;  // 350 Hz
  struct Case {
    const char* name;
    const std::vector<float>* spectrum;
    float salience;
  } cases[] = {{"silence", &spectrum, 0},
               {"flat", &flat, 0},
               {"harmonic series", &series, expected},
               {"line above 310 Hz", &line, 0}};
  for (const Case& c : cases) {
    har->salience = -7;
    vsv_har_process(har, c.spectrum->data());
    EXPECT_FLOAT_EQ(har->salience, c.salience) << c.name;
  }
  vsv_har_destroy(&har);
  EXPECT_EQ(har, nullptr);
}

TEST(Harmonicity, ShortSpectrumKeepsTheRangeInside) {
  // Ten bins end before the 310 Hz bin: the range stops at the last bin, no read past it.
  const std::vector<float> freqs = BinFreqs(10);
  size_t size = 0;
  const VsvHarConfig config{freqs.data(), 10};
  ASSERT_EQ(vsv_har_layout(nullptr, &size, &config), 0);
  EXPECT_EQ(size % 16, (10 * 12) % 16);
  std::vector<uint8_t> memory(size + 16);
  auto* har = reinterpret_cast<VsvHar*>((reinterpret_cast<uintptr_t>(memory.data()) + 15) & ~uintptr_t{15});
  vsv_har_layout(har, nullptr, &config);
  EXPECT_EQ(har->hi_bin, 9);
  std::vector<float> spectrum(20, 0.0f);  // exactly ten bins: ASan sees any read beyond
  spectrum[2 * 4] = 1.0f, spectrum[2 * 8] = 2.0f, spectrum[2 * 9] = 0.1f;
  vsv_har_process(har, spectrum.data());
  EXPECT_GT(har->salience, 0.0f);
}

TEST(Onset, SteadyAndSuddenSpectraAndRows) {
  const int32_t starts[8] = {0, 10, 20, 40, 80, 100, 150, 200};
  EXPECT_EQ(vsv_onset_band_count(320, 8000, 8, starts), 4);  // the 2 kHz bin is 80
  EXPECT_EQ(vsv_onset_band_count(320, 8000, 0, starts), 0);
  VsvOnset* onset = nullptr;
  VsvOnsetConfig config{15, 8000, 320, 8, starts};
  EXPECT_EQ(vsv_onset_create(&onset, &config), -2);
  EXPECT_EQ(vsv_onset_row(10)->alpha, 0.2720044f);
  config.block_ms = 20;
  ASSERT_EQ(vsv_onset_create(&onset, &config), 0);
  EXPECT_EQ(onset->bands, 4);
  for (int b = 0; b < 4; ++b) EXPECT_EQ(onset->prev[b], 1.0f);
  const float steady[4] = {3, 3, 3, 3}, loud[4] = {300, 200, 300, 100};
  for (int b = 0; b < 500; ++b) vsv_onset_process(onset, steady);
  EXPECT_EQ(onset->onset, 0.0f);
  EXPECT_LT(onset->change, 1e-6f);
  vsv_onset_process(onset, loud);
  EXPECT_EQ(onset->onset, 1.0f);
  vsv_onset_destroy(&onset);
}

VsvMl* MakeMl(int32_t layout, int32_t rate, int32_t block, int32_t bands, int32_t variant, int* result) {
  const int32_t key[4] = {layout, rate, block, bands};
  const BandLayoutRow* row = band_layout_row(key);
  const int32_t fallback_peak[1] = {3};
  const float fallback_freq[2] = {12.5f, 37.5f};
  const VsvMlConfig config{layout,
                           20,
                           rate,
                           block,
                           bands,
                           variant,
                           row ? row->band_peak : fallback_peak,
                           row ? row->band_freq : fallback_freq};
  VsvMl* ml = nullptr;
  *result = two_pass_create(&ml, &vsv_ml_create, &config);
  return ml;
}

constexpr int32_t kRow0[4] = {1, 16000, 320, 48}, kRow1[4] = {1, 32000, 640, 56},
                  kRow2[4] = {2, 16000, 320, 48}, kRow3[4] = {2, 32000, 640, 56},
                  kRow4[4] = {3, 8000, 160, 40}, kRow5[4] = {3, 16000, 320, 48},
                  kRow6[4] = {3, 32000, 640, 56}, kRow7[4] = {3, 48000, 960, 61};

TEST(SoundClassifier, RowsAndVariants) {
  struct Case {
    int32_t layout, rate, block, bands, variant, result, set;
  } cases[] = {{1, 16000, 320, 48, 0, 0, 0},  {1, 16000, 320, 48, 2, 0, 2},  {1, 32000, 640, 56, 3, 0, 0},
               {2, 32000, 640, 56, 2, 0, 2},  {3, 8000, 160, 40, 1, 0, 1},   {3, 48000, 960, 61, 1, 0, 1},
               {3, 32000, 640, 56, 0, -2, 0}, {1, 16000, 320, 48, 1, -2, 0}, {2, 8000, 160, 40, 0, -2, 0}};
  for (const Case& c : cases) {
    int result = 9;
    VsvMl* ml = MakeMl(c.layout, c.rate, c.block, c.bands, c.variant, &result);
    EXPECT_EQ(result, c.result) << c.layout << " " << c.rate << " " << c.variant;
    if (!ml) continue;
    EXPECT_EQ(ml->row->model_set, c.set);
    EXPECT_EQ(ml->row->group_sizes[5], c.bands == 40 ? 2 : 10);
    for (int f : {10, 11, 23, 24, 36, 37}) EXPECT_EQ(ml->row->scales[f], 0.0f);
    if (c.layout == 1 && c.rate == 16000) {
      for (int f : {0, 1, 9, 12, 25, 38}) EXPECT_EQ(ml->row->scales[f], 1.0f);
    }
    EXPECT_EQ(ml->weight[0], 1e-10f);
    two_pass_destroy(&ml);
  }
  // Every row of the table creates: four layout-rate pairs with variants 0, 2, 3 and layout 3
  // at its four rates with variant 1.
  int created = 0;
  for (const int32_t* key : {kRow0, kRow1, kRow2, kRow3})
    for (int32_t variant : {0, 2, 3}) {
      int result = 9;
      VsvMl* ml = MakeMl(key[0], key[1], key[2], key[3], variant, &result);
      created += result == 0;
      two_pass_destroy(&ml);
    }
  for (const int32_t* key : {kRow4, kRow5, kRow6, kRow7}) {
    int result = 9;
    VsvMl* ml = MakeMl(key[0], key[1], key[2], key[3], 1, &result);
    created += result == 0;
    two_pass_destroy(&ml);
  }
  EXPECT_EQ(created, 16);
  for (const VsvMlModelSet& set : kVsvMlModelSets)
    for (const VsvMlModel& m : set.model) {
      EXPECT_EQ(m.gate.feature, 12u);
      EXPECT_EQ(m.gate.direction, 0u);
      EXPECT_EQ(m.gate.threshold, 0.25f);
      for (uint32_t t = 0; t < kVsvMlTerms; ++t) EXPECT_LE(m.feature[t], 32u);
    }
  // The four flags' thresholds of sets 0, 1 and 2.
  const float thresholds[3][4] = {{1.463f, 0.621f, 0.116f, 0.575f}, {1.344f, 0.66f, 0.089f, 0.559f},
                                  {1.463f, 0.621f, 0.116f, 0.575f}};
  for (int i = 0; i < 3; ++i) {
    const VsvMlModelSet& set = kVsvMlModelSets[i];
    EXPECT_EQ(set.threshold0[0], thresholds[i][0]) << i;
    EXPECT_EQ(set.threshold0[1], thresholds[i][1]) << i;
    EXPECT_EQ(set.threshold1, thresholds[i][2]) << i;
    EXPECT_EQ(set.threshold2, thresholds[i][3]) << i;
  }
}

// A block whose bands carry power well above a quiet noise floor and rising.
struct Blocks {
  std::vector<float> spectrum, power, noise, echo;
  explicit Blocks(int bins, int bands)
      : spectrum(2 * bins, 0.0f), power(bands), noise(bands, 1e-6f), echo(bands) {}
};

TEST(SoundClassifier, SilenceEchoGateAndStatistics) {
  int result = 0;
  VsvMl* ml = MakeMl(1, 16000, 320, 48, 0, &result);
  ASSERT_EQ(result, 0);
  Blocks silent(320, 48);
  std::fill(silent.noise.begin(), silent.noise.end(), 0.0f);
  vsv_ml_process(nullptr, ml, silent.spectrum.data(), silent.power.data(), silent.noise.data(), nullptr);
  EXPECT_EQ(ml->features[0], 0.0f);
  EXPECT_FLOAT_EQ(ml->features[9], -1.0f);
  EXPECT_FLOAT_EQ(ml->features[22], -1.0f);  // the first update takes the value whole
  EXPECT_EQ(ml->flag_a + ml->flag_b + ml->flag_c + ml->flag_d, 0);

  // The weight sum reaches its cap on the 16th update, then the mean moves by a / (1 + a).
  for (int b = 2; b <= 16; ++b) {
    vsv_ml_process(nullptr, ml, silent.spectrum.data(), silent.power.data(), silent.noise.data(), nullptr);
    if (b == 15) {
      EXPECT_LT(ml->weight[0], 1.0f);
    }
  }
  EXPECT_EQ(ml->weight[0], 1.0f);
  Blocks loud(320, 48);
  std::fill(loud.power.begin(), loud.power.end(), 1e-2f);
  const float before = ml->mean[0];
  vsv_ml_process(nullptr, ml, loud.spectrum.data(), loud.power.data(), loud.noise.data(), nullptr);
  const float a = 0.064493f;
  EXPECT_NEAR(ml->mean[0], before + (ml->features[0] - before) * a / (1 + a), 1e-6f);
  EXPECT_EQ(ml->flag_a, 1);  // a jump of 40 dB far above the noise is a confident onset
  EXPECT_EQ(ml->flag_b, 1);

  // The same jump with an echo estimate above a quarter of the power: every gate fails.
  VsvMl* echoed = MakeMl(1, 16000, 320, 48, 0, &result);
  for (int b = 0; b < 16; ++b)
    vsv_ml_process(nullptr, echoed, silent.spectrum.data(), silent.power.data(), silent.noise.data(),
                   nullptr);
  std::fill(loud.echo.begin(), loud.echo.end(), 0.26e-2f);
  vsv_ml_process(nullptr, echoed, loud.spectrum.data(), loud.power.data(), loud.noise.data(),
                 loud.echo.data());
  EXPECT_NEAR(echoed->features[12], 0.26f, 1e-4f);
  EXPECT_EQ(echoed->flag_a + echoed->flag_b + echoed->flag_c + echoed->flag_d, 0);
  two_pass_destroy(&echoed);
  two_pass_destroy(&ml);
}

VsvNu* MakeNu(uint32_t mode, uint32_t ms = 20) {
  VsvNu* nu = nullptr;
  const VsvNuConfig config{mode, ms, 1000};
  EXPECT_EQ(two_pass_create(&nu, &vsv_nu_create, &config), 0);
  return nu;
}

TEST(NuisanceDetector, RowsAndCurves) {
  struct Case {
    uint32_t mode, ms;
    int result, hold, release;
  } cases[] = {{0, 20, 0, 18, 3}, {2, 20, 0, 28, 3},  {6, 20, 0, 160, 3}, {1, 10, 0, 35, 6},
               {5, 10, 0, 55, 6}, {3, 10, 0, 320, 6}, {8, 20, -2, 0, 0},  {1, 15, -2, 0, 0}};
  for (const Case& c : cases) {
    size_t size = 0;
    const VsvNuConfig config{c.mode, c.ms, 1};
    EXPECT_EQ(vsv_nu_create(nullptr, &size, &config), c.result) << c.mode << " " << c.ms;
    if (c.result) continue;
    VsvNu* nu = MakeNu(c.mode, c.ms);
    EXPECT_EQ(nu->row->hold_length, c.hold);
    EXPECT_EQ(nu->release, c.release);
    EXPECT_EQ(nu->gain, 1.0f);
    EXPECT_EQ(nu->smoothed_activity, 1.0f);
    two_pass_destroy(&nu);
  }
  VsvNu* nu = MakeNu(1, 10);
  const float release6[7] = {0, 0.0669873f, 0.25f, 0.5f, 0.75f, 0.933013f, 1};
  for (int k = 0; k <= 6; ++k) EXPECT_NEAR(nu->row->release_curve[k], release6[k], 1e-6f);
  EXPECT_EQ(nu->row->hold_curve[26], 1.0f);
  EXPECT_EQ(nu->row->hold_curve[35], 1.0f);
  EXPECT_NEAR(nu->row->hold_curve[13], 0.5f, 1e-6f);
  EXPECT_NEAR(nu->row->smooth_new, 0.0198013f, 1e-7f);
  EXPECT_NEAR(nu->row->steady_decay, 0.97531f, 1e-5f);
  two_pass_destroy(&nu);
  VsvNu* long_hold = MakeNu(3, 20);
  EXPECT_NEAR(long_hold->row->hold_curve[0], 0.2511886f, 1e-6f);
  EXPECT_EQ(long_hold->row->hold_curve[151], 1.0f);
  EXPECT_NEAR(long_hold->row->block_decay, 0.999833f, 1e-6f);
  two_pass_destroy(&long_hold);
}

TEST(NuisanceDetector, LoneEventsRaiseTheLevelAndSteadyActivityLowersIt) {
  VsvNu* nu = MakeNu(1);
  const float decay = nu->row->block_decay;
  vsv_nu_process(nu, 1, 0, 0, 0);
  EXPECT_EQ(nu->hold, 18);
  EXPECT_EQ(vsv_nu_state_of(nu), 3);
  int held = 1;
  while (nu->hold != 0) vsv_nu_process(nu, 0, 0, 0, 0), ++held;
  EXPECT_EQ(held, 19);  // 18 blocks of hold, the hold ends on the next
  // The smoothed activity starts at 1 and loses a factor 0.96 per measured block (five per
  // event): the first three lone events leave it above 0.5, from the fourth on each adds 0.2.
  std::vector<float> levels = {nu->level};
  for (int e = 2; e <= 8; ++e) {
    vsv_nu_process(nu, 1, 0, 0, 0);
    while (nu->hold != 0) vsv_nu_process(nu, 0, 0, 0, 0);
    levels.push_back(nu->level);
  }
  const float expected[8] = {0, 0, 0, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
  for (int e = 0; e < 8; ++e) EXPECT_NEAR(levels[e], expected[e], 0.01f) << "event " << e + 1;
  EXPECT_LT(levels[3], 0.2f);  // less the per-block decay
  EXPECT_LE(nu->level, 1.0f);
  // At level 1 mode 1 takes 20 dB off the gain; a retrigger inside the hold keeps it full.
  const float level = nu->level;
  vsv_nu_process(nu, 1, 0, 1, 0);
  EXPECT_NEAR(nu->gain, std::pow(10.0f, -level * decay), 1e-4f);
  // Steady activity inside the hold: after the count passes 15 the level falls by word 9.
  float previous = nu->level;
  for (int b = 0; b < 40; ++b) {
    vsv_nu_process(nu, 0, 1, 1, 0);
    if (b > 16) {
      EXPECT_NEAR(nu->level, previous * nu->row->steady_decay * decay, 1e-6f) << b;
    }
    previous = nu->level;
  }
  two_pass_destroy(&nu);
}

TEST(NuisanceDetector, LevelChangesGainOnlyInModesZeroOneSeven) {
  for (uint32_t mode = 0; mode < 8; ++mode) {
    VsvNu* nu = MakeNu(mode);
    nu->level = 1.0f;
    vsv_nu_process(nu, 1, 0, 1, 0);
    const float expected = (mode == 0 || mode == 1 || mode == 7) ? std::pow(10.0f, -nu->level) : 1.0f;
    EXPECT_NEAR(nu->gain, expected * nu->row->hold_curve[nu->hold], 1e-5f) << mode;
    two_pass_destroy(&nu);
  }
}

TEST(NuisanceDetector, EdgeFlag) {
  VsvNu* nu = MakeNu(1);
  vsv_nu_process(nu, 0, 0, 0, 0);
  EXPECT_EQ(nu->edge, 1);  // idle: hold 0 before and after
  EXPECT_EQ(vsv_nu_state_of(nu), 0);
  vsv_nu_process(nu, 1, 0, 0, 0);
  EXPECT_EQ(nu->edge, 0);
  std::vector<int> edges;
  while (nu->hold != 0) {
    const int32_t before = nu->hold;
    vsv_nu_process(nu, 0, 0, 0, 0);
    if (nu->edge) edges.push_back(before);
  }
  EXPECT_EQ(edges, std::vector<int>({2}));  // only the step from 2 to 1 (then 1 to 0: 1 != 0)
  // Muted: the release runs down 3, 2, 1, 0; the flag on 2 -> 1 and on every block at 0.
  std::vector<int> muted_edges;
  for (int b = 0; b < 6; ++b) {
    vsv_nu_process(nu, 0, 0, 0, 1);
    muted_edges.push_back(nu->edge);
  }
  EXPECT_EQ(muted_edges, std::vector<int>({0, 1, 0, 1, 1, 1}));
  EXPECT_EQ(nu->gain, 0.0f);
  two_pass_destroy(&nu);
}

}  // namespace
