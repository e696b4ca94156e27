#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "voice/engine/two_pass.h"
#include "voice/engine/vsv_aes.h"

namespace {

struct Aes {
  vsv_aes_state* s = nullptr;
  explicit Aes(vsv_aes_config c) { EXPECT_EQ(two_pass_create(&s, vsv_aes_create, &c), 0); }
  ~Aes() { two_pass_destroy(&s); }
  vsv_aes_state* operator->() { return s; }
};

std::vector<float> Flat(int32_t n, float v) { return std::vector<float>(static_cast<size_t>(n), v); }

TEST(EchoSuppressor, RowsAndParameterInfo) {
  struct Case {
    int32_t mode, ms, bands, cap, result, taps, ring;
    float ceiling;
  };
  const Case cases[] = {
      {0, 20, 40, 0, 0, 10, 10, 100.0f}, {0, 10, 33, 1, 0, 20, 20, 0.01f}, {4, 20, 61, 0, 0, 10, 42, 100.0f},
      {4, 10, 54, 0, 0, 20, 84, 100.0f}, {5, 20, 56, 0, 0, 10, 10, 100.0f}, {0, 20, 44, 0, -2, 0, 0, 0.0f},
      {6, 20, 40, 0, -2, 0, 0, 0.0f},    {1, 10, 40, 0, -2, 0, 0, 0.0f},
  };
  for (const Case& c : cases) {
    int32_t taps = -1, ring = -1;
    float lo = 1, hi = 1;
    EXPECT_EQ(vsv_aes_param_info(c.mode, c.ms, c.bands, c.cap, &taps, &ring, &lo, &hi), c.result) << c.bands;
    EXPECT_EQ(taps, c.taps);
    EXPECT_EQ(ring, c.ring);
    EXPECT_EQ(hi, c.ceiling);
    const vsv_aes_config config{c.mode, c.ms, c.bands, c.cap};
    size_t size = 0;
    EXPECT_EQ(vsv_aes_create(nullptr, &size, &config), c.result);
  }
  // The last smoothing factor of the two shortest lists.
  EXPECT_EQ(vsv_aes_find_row(0, 10, 33)->smoothing[32], 0.75f);
  EXPECT_EQ(vsv_aes_find_row(0, 20, 40)->smoothing[39], 1.0f);
  EXPECT_EQ(vsv_aes_find_row(3, 20, 48)->dt_ratio, 1.25893f);
  EXPECT_EQ(vsv_aes_find_row(5, 20, 48)->initial_tap, 1.0f);
}

TEST(EchoSuppressor, SilentReferenceDecaysTheEstimateAndGainsRise) {
  for (int32_t mode : {0, 1}) {
    Aes aes({mode, 20, 40, 0});
    const auto mic = Flat(40, 1.0f), ref = Flat(40, 0.0f), width = Flat(40, 1.0f), noise = Flat(40, 0.0f);
    std::fill(aes->estimate, aes->estimate + 40, 1.0f);
    std::fill(aes->prev_estimate, aes->prev_estimate + 40, 1.0f);
    const float decay = aes->row->estimate_decay;
    float expect = 1.0f;
    for (int block = 0; block < 30; ++block) {
      vsv_aes_process(aes.s, nullptr, mic.data(), ref.data(), width.data());
      expect *= decay;
      if (mode == 0) EXPECT_NEAR(aes->estimate[5], expect, expect * 1e-4f) << block;
      vsv_aes_suppress(aes.s, nullptr, mic.data(), noise.data(), nullptr, nullptr);
    }
    // Mode 1's double-talk test keeps the estimate at the microphone while there is no
    // near-end excess; mode 0 has no such test and its gains reach 1.
    if (mode == 0)
      for (int32_t i = 0; i < 40; ++i) EXPECT_EQ(aes->gains[i], 1.0f) << i;
  }
}

TEST(EchoSuppressor, TinyFilterStatesAreCutToZero) {
  // The smoothed reference is a tenth of the first block's reference: 4e-36 lies under the
  // cut-off of 2^-117 (6.018531e-36), 7e-36 above it.
  for (float ref_value : {4e-35f, 7e-35f}) {
    Aes aes({0, 20, 40, 0});
    const auto mic = Flat(40, 1.0f), ref = Flat(40, ref_value), width = Flat(40, 1.0f);
    vsv_aes_process(aes.s, nullptr, mic.data(), ref.data(), width.data());
    if (ref_value < 5e-35f) {
      EXPECT_EQ(aes->ref_smooth[3], 0.0f);
    } else {
      EXPECT_NEAR(aes->ref_smooth[3], 7e-36f, 1e-40f);
    }
  }
}

// Mode 1 (change-driven update on, 20 ms rows: change bands 0-32, double-talk from band 24):
// the prediction filter is all zero, so every estimate comes from the adaptive steps alone.
TEST(EchoSuppressor, AdaptivePredictionSteps) {
  const auto mic = Flat(40, 1.0f), width = Flat(40, 1.0f);
  {
    // An active reference trains the change coefficients from the first block on:
    // 0.01 × e / (change + e) with e = 1 and change = 0.01 × (33 × 0.01).
    Aes aes({1, 20, 40, 0});
    const auto first = Flat(40, 0.01f);
    vsv_aes_process(aes.s, nullptr, mic.data(), first.data(), width.data());
    const float coef = 0.01f / (0.0033f + 1.0f);
    EXPECT_NEAR(aes->change_coef[3], coef, 1e-8f);
    EXPECT_NEAR(aes->change_coef[32], coef, 1e-8f);
    EXPECT_EQ(aes->change_coef[33], 0.0f);  // past the change bands
    // Low-band leakage: h = 0.01 (-20 dB) reaches band i >= 8 scaled by 10^-(i/8 - 1).
    EXPECT_EQ(aes->estimate[3], 0.0f);
    EXPECT_NEAR(aes->estimate[10], 0.01f, 1e-8f);
    EXPECT_NEAR(aes->estimate[20], 0.001f, 1e-9f);
    EXPECT_NEAR(aes->estimate[30], 0.0001f, 1e-10f);
    // The next block's change (0.01 × 33 × 0.02) drives the estimate through the coefficient.
    const auto second = Flat(40, 0.02f);
    vsv_aes_process(aes.s, nullptr, mic.data(), second.data(), width.data());
    EXPECT_NEAR(aes->estimate[3], coef * 0.01f * 0.66f, 1e-10f);
  }
  {
    // A reference too quiet to count as active trains nothing, and under -25 dB in the low
    // bands it leaks nothing.
    Aes aes({1, 20, 40, 0});
    const auto quiet = Flat(40, 2e-6f);
    vsv_aes_process(aes.s, nullptr, mic.data(), quiet.data(), width.data());
    EXPECT_EQ(aes->change_coef[3], 0.0f);
    EXPECT_EQ(aes->estimate[10], 0.0f);
    auto below = Flat(40, 0.0f);
    std::fill(below.begin(), below.begin() + 8, 0.003f);  // h = 0.003, just under 0.0031623
    vsv_aes_process(aes.s, nullptr, mic.data(), below.data(), width.data());
    EXPECT_EQ(aes->estimate[10], 0.0f);
  }
}

TEST(EchoSuppressor, GainAgainstMicrophoneToEstimateRatio) {
  // Mode 0: floor 1e-5, exponent 3.33333: gain 1 from 15 dB above the estimate.
  struct Case {
    float ratio_db, gain;
  };
  const Case cases[] = {{15.01f, 1.0f}, {20.0f, 1.0f}, {10.0f, 0.1467799f}, {0.0f, 0.00316228f}};
  for (const Case& c : cases) {
    Aes aes({0, 20, 40, 0});
    const auto mic = Flat(40, 1.0f), noise = Flat(40, 0.0f);
    std::fill(aes->estimate, aes->estimate + 40, std::pow(10.0f, -c.ratio_db / 10.0f));
    vsv_aes_suppress(aes.s, nullptr, mic.data(), noise.data(), nullptr, nullptr);
    EXPECT_NEAR(aes->gains[20], c.gain, c.gain * 1e-3f) << c.ratio_db;
  }
}

TEST(EchoSuppressor, DoubleTalkTestOnlyInAdaptingModes) {
  // The microphone equals the echo prediction: no near-end excess. Modes 1-3 set the estimate to
  // the microphone and the gain to its floor; modes 0, 4, 5 keep the prediction, and their
  // estimate never gains the low-band leakage.
  for (int32_t mode = 0; mode < 6; ++mode) {
    Aes aes({mode, 20, 40, 0});
    const auto mic = Flat(40, 1.0f), ref = Flat(40, 1.0f), width = Flat(40, 1.0f), noise = Flat(40, 0.0f);
    std::fill(aes->predictor, aes->predictor + 40 * aes->ring, 0.0f);
    for (int32_t i = 0; i < 40; ++i) aes->predictor[i * aes->ring] = 0.9f;
    vsv_aes_process(aes.s, nullptr, mic.data(), ref.data(), width.data());
    vsv_aes_suppress(aes.s, nullptr, mic.data(), noise.data(), nullptr, nullptr);
    const bool adapting = mode >= 1 && mode <= 3;
    EXPECT_EQ(aes->estimate[30], adapting ? 1.0f : 0.9f) << mode;
    if (adapting) EXPECT_NEAR(aes->gains[30], 1e-3f, 1e-6f) << mode;
  }
}

TEST(EchoSuppressor, MedianTreatsOuterNeighboursAsOne) {
  struct Case {
    std::vector<int32_t> low;  // bands at the gain floor, the rest at 1
    float first, second, last;
  };
  const float floor = std::sqrt(1e-5f);
  const Case cases[] = {
      {{0, 39}, 1.0f, 1.0f, 1.0f},
      {{0, 1}, floor, floor, 1.0f},
      {{1}, 1.0f, 1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    Aes aes({0, 20, 40, 0});
    const auto mic = Flat(40, 1.0f), noise = Flat(40, 0.0f);
    for (int32_t i : c.low) aes->estimate[i] = 1.0f;
    vsv_aes_suppress(aes.s, nullptr, mic.data(), noise.data(), nullptr, nullptr);
    EXPECT_NEAR(aes->gains[0], c.first, 1e-6f);
    EXPECT_NEAR(aes->gains[1], c.second, 1e-6f);
    EXPECT_NEAR(aes->gains[39], c.last, 1e-6f);
  }
}

TEST(EchoSuppressor, ComfortFillsWhatTheSuppressionRemoves) {
  Aes aes({0, 20, 40, 0});
  const auto mic = Flat(40, 1.0f), noise = Flat(40, 0.01f);
  std::fill(aes->estimate, aes->estimate + 40, 1.0f);
  vsv_aes_suppress(aes.s, nullptr, mic.data(), noise.data(), nullptr, nullptr);
  // Comfort gain sqrt(10^(1/10) x 0.01 x 0.01 / 1) wins over the floor; the comfort power is what
  // the noise (10^(1/10) x 0.01) lacks after that gain.
  const float a2 = std::pow(10.0f, 0.1f);
  EXPECT_NEAR(aes->gains[20], std::sqrt(a2 * 1e-4f), 1e-6f);
  EXPECT_NEAR(aes->comfort[20], a2 * 0.01f - a2 * 1e-4f, 1e-6f);
}

TEST(EchoSuppressor, DelayPredictionReadsTheLineAtTheBulkDelay) {
  Aes aes({0, 20, 40, 0});
  const auto mic = Flat(40, 100.0f);
  for (int block = 0; block < 6; ++block) {
    const auto ref = Flat(40, static_cast<float>(block + 1));  // 1, 2, ..., 6
    vsv_aes_predict_delay(aes.s, nullptr, mic.data(), ref.data(), 3, block == 5 ? 0.5f : 0.0f);
  }
  // Three blocks back holds 3, its neighbours 4 and 2.
  EXPECT_FLOAT_EQ(aes->prediction[7], 0.5f * (3.0f + 0.5f * 4.0f + 0.5f * 2.0f));
}

TEST(EchoSuppressor, EchoSumStaysInsideShortLayouts) {
  struct Case {
    int32_t ms, bands;
    float bands_summed;
  };
  for (const Case& c : {Case{10, 33, 17.0f}, Case{20, 40, 19.0f}}) {
    Aes aes({5, c.ms, c.bands, 0});  // every tap 1.0
    EXPECT_FLOAT_EQ(vsv_aes_echo_sum(aes.s, 2.0f), 4.0f * c.bands_summed * static_cast<float>(aes->ring));
  }
}

TEST(EchoSuppressor, GainFollowingKeepsTapsInRange) {
  Aes aes({5, 20, 40, 1});  // taps start at 1.0, ceiling 0.01
  vsv_aes_follow_gain(aes.s, 0.5f);
  EXPECT_EQ(aes->predictor[0], 0.01f);
  std::fill(aes->forced, aes->forced + 40, 0);
  gain_db_apply(aes.s, -20.0f);
  EXPECT_NEAR(aes->adaptive[3], 0.001f, 1e-8f);
  EXPECT_EQ(aes->forced[7], 100);
  // Re-creation resets everything.
  const vsv_aes_config again{0, 20, 40, 0};
  ASSERT_EQ(vsv_aes_create(aes.s, nullptr, &again), 0);
  EXPECT_EQ(aes->predictor[0], 0.0f);
  EXPECT_EQ(aes->row->error_factor, 2.5405f);
}

// --- filter update ---

TEST(EchoSuppressorUpdate, SilentReferenceChangesNoFilter) {
  for (int32_t mode : {1, 5}) {
    Aes aes({mode, 20, 40, 0});
    std::vector<float> before(aes->predictor, aes->predictor + 40 * aes->ring);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const auto ref = Flat(40, 0.0f);
    std::vector<float> mic(40), energy(40), error(40);
    std::vector<int32_t> accept(40);
    for (int block = 0; block < 50; ++block) {
      for (float& m : mic) m = u(rng);
      vsv_aes_update(aes.s, nullptr, mic.data(), ref.data(), energy.data(), error.data(), accept.data());
      // Only the running forced-adaptation counters accept a band.
      for (int32_t i = 0; i < 40; ++i) EXPECT_EQ(accept[i], aes->forced[i] != 0 ? 1 : 0);
    }
    EXPECT_EQ(std::vector<float>(aes->predictor, aes->predictor + 40 * aes->ring), before);
    EXPECT_EQ(std::vector<float>(aes->adaptive, aes->adaptive + 40 * aes->ring), before);
  }
}

TEST(EchoSuppressorUpdate, FilterPeakingAtItsLastTapIsHeldOut) {
  Aes aes({1, 20, 40, 0});
  std::fill(aes->forced, aes->forced + 40, 0);
  const int32_t L = aes->ring, T = aes->taps;
  aes->adaptive[T - 1] = 5.0f;  // band 0 peaks at its last tap, once
  const auto mic = Flat(40, 0.0f);
  std::vector<float> energy(40), error(40);
  std::vector<int32_t> accept(40);
  int held = 0;
  for (int block = 1; block <= 150; ++block) {
    const auto ref = Flat(40, 1e-4f * static_cast<float>(block));  // an active reference every block
    vsv_aes_update(aes.s, nullptr, mic.data(), ref.data(), energy.data(), error.data(), accept.data());
    if (block == 1) {
      std::fill(aes->adaptive, aes->adaptive + L, 0.0f);
      aes->adaptive[0] = 50.0f;
    }
    if (aes->tail[0] != 0) {
      ++held;
      EXPECT_EQ(accept[0], 0) << block;
    }
    EXPECT_EQ(aes->tail[1], 0);
  }
  EXPECT_EQ(held, aes->row->tail_hold - 1);  // with the block that peaked: 2 s
}

TEST(EchoSuppressorUpdate, TapsStayWithinZeroAndTheCeiling) {
  for (int32_t cap : {0, 1}) {
    Aes aes({1, 20, 40, cap});
    const float ceiling = cap ? 0.01f : 100.0f;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> mic(40), ref(40), energy(40), error(40);
    std::vector<int32_t> accept(40);
    for (int block = 0; block < 400; ++block) {
      // A reference near -50 dBFS under a microphone near -6 dBFS (band powers, full scale 1.0).
      for (int32_t i = 0; i < 40; ++i) ref[i] = 1e-5f * u(rng), mic[i] = 0.25f * u(rng);
      vsv_aes_update(aes.s, nullptr, mic.data(), ref.data(), energy.data(), error.data(), accept.data());
    }
    float hi = 0.0f;
    for (const float* f : {aes->adaptive, aes->predictor})
      for (int32_t k = 0; k < 40 * aes->ring; ++k) {
        ASSERT_GE(f[k], 0.0f);
        ASSERT_LE(f[k], ceiling);
        hi = std::max(hi, f[k]);
      }
    EXPECT_EQ(hi, ceiling);  // the rule pushed some tap to the ceiling
  }
}

TEST(EchoSuppressorUpdate, WithoutAdaptationANearSumIsCopied) {
  struct Case {
    float ratio;
    bool copied;
  };
  for (const Case& c : {Case{1.0f, true}, Case{1.04f, true}, Case{1.06f, false}, Case{0.99f, false}}) {
    Aes aes({0, 20, 40, 0});
    std::fill(aes->forced, aes->forced + 40, 0);
    const int32_t L = aes->ring, T = aes->taps;
    for (int32_t k = 0; k < T; ++k) aes->predictor[k] = 0.1f, aes->adaptive[k] = 0.1f * c.ratio;
    aes->adaptive[L + 2] = 0.3f;  // band 1: far above its empty prediction filter
    const auto mic = Flat(40, 1.0f), ref = Flat(40, 0.0f);
    std::vector<float> energy(40), error(40);
    std::vector<int32_t> accept(40);
    vsv_aes_update(aes.s, nullptr, mic.data(), ref.data(), energy.data(), error.data(), accept.data());
    EXPECT_EQ(accept[0], 0);
    EXPECT_FLOAT_EQ(aes->predictor[0], c.copied ? 0.1f * c.ratio : 0.1f) << c.ratio;
    EXPECT_EQ(aes->predictor[L + 2], 0.0f);
  }
}

}  // namespace
