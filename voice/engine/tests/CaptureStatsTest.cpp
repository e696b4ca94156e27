/*
 * Checks running statistics, gated scores, mixer suggestions and noise tracking against figures
 * worked out by hand, and the noise tracker also against synthetic pink noise. The state under
 * test carries over from block to block, so an expected value depends on how many blocks came
 * before it and in what order; a fresh object or another init call separates the scenarios. The
 * noise tests share a fixture that owns the estimator and its scratch memory and derives the dB
 * input from the linear power.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "voice/engine/band_layout.h"
#include "voice/engine/feature_trackers.h"
#include "voice/engine/scratch.h"
#include "voice/engine/tests/SyntheticSignals.h"
#include "voice/engine/two_pass.h"
#include "voice/engine/vsv_mixer_ctrl.h"
#include "voice/engine/vsv_ne.h"

namespace {

TEST(FeatureTrackers, MergesAndCaps) {
  struct Case {
    const char* name;
    float init_weight, cap, a, x;
    float mean_after, weight_after;
  } cases[] = {
      {"tiny first weight takes the observation", 1e-10f, 1.0f, 1.0f, 3.0f, 3.0f, 1.0f},
      {"cap 1 halves the distance", 1.0f, 1.0f, 1.0f, 3.0f, 1.0f, 1.0f},
      {"cap 0 follows the last value", 1.0f, 0.0f, 1.0f, 3.0f, 1.0f, 0.0f},
      {"summed weight 0 keeps the figures", 1.0f, 5.0f, -1.0f, 3.0f, -1.0f, 1.0f},
      {"zero observation weight keeps the mean", 4.0f, 5.0f, 0.0f, 3.0f, -1.0f, 4.0f},
  };
  // The mean moves by a / (weight + a) of the distance, using the weight before the cap: with cap
  // 1, -1 + 4 * 1/2 = 1, and only then is the summed weight 2 cut to 1.
  for (const Case& c : cases) {
    float mean = 0, var = 0, weight = 0;
    const float m0 = -1.0f, v0 = 2.0f;
    FeatureTrackerSet set;
    feature_trackers_init(&set, 1, &mean, &var, &weight, &m0, &v0, &c.init_weight, c.cap, 0);
    feature_trackers_update(&set, &c.x, nullptr, &c.a);
    EXPECT_NEAR(mean, c.mean_after, 1e-6f) << c.name;
    EXPECT_FLOAT_EQ(weight, c.weight_after) << c.name;
  }
  // Pooled variance about the new mean: 1 and 3 with var 2 -> ((1 + 2) + (1 + 0.5)) / 2.
  float mean[2], var[2], weight[2];
  const float m0[2] = {1, 10}, v0[2] = {2, 0}, w0[2] = {1, 1}, x[2] = {3, 10}, v[2] = {0.5f, 0};
  FeatureTrackerSet set;
  feature_trackers_init(&set, 2, mean, var, weight, m0, v0, w0, 100.0f, 1);
  // Null observation weights count as 1 for each feature, which is why weight[0] goes from 1 to 2.
  feature_trackers_update(&set, x, v, nullptr);
  EXPECT_FLOAT_EQ(mean[0], 2.0f);
  EXPECT_FLOAT_EQ(var[0], 2.25f);
  EXPECT_FLOAT_EQ(weight[0], 2.0f);
  EXPECT_FLOAT_EQ(mean[1], 10.0f);
  float cm[2], cv[2], cw[2];
  // The destination brings its own arrays, and its cap starts at 0, so the 100 expected below can
  // only come from the copy.
  FeatureTrackerSet copy{2, cm, cv, cw, 0};
  feature_trackers_copy(&copy, &set);
  EXPECT_EQ(copy.weight_cap, 100.0f);
  EXPECT_EQ(cv[0], var[0]);
}

TEST(GatedScore, GatesAndBoundedTerms) {
  const uint32_t feature[3] = {0, 1, 2};
  // A term is weight * scale * (feature - centre), with the scaled distance limited to 1. For the
  // second case that is 0.7 * 0.1 + -2 * -0.25 = 0.57; the third term has scale 0 and adds
  // nothing.
  const float centre[3] = {0, 0.5f, 0}, scale[3] = {10, 1, 0}, weight[3] = {0.7f, -2.0f, 0.25f};
  // Each gate is feature index, direction, threshold: direction 0 passes up to and including the
  // threshold, direction 1 from the threshold upward.
  const ScoreGate gates[2] = {{1, 0, 0.25f}, {2, 1, -1.0f}};
  GatedScorer no_gates{3, 0, feature, centre, scale, weight, gates};
  GatedScorer gated{3, 2, feature, centre, scale, weight, gates};
  struct Case {
    float f[3];
    const GatedScorer* scorer;
    float score;
    int pass;
  } cases[] = {
      {{100, 100, -5}, &no_gates, 0.7f - 2.0f, 1},    // every term saturates at its weight
      {{0.01f, 0.25f, -1}, &gated, 0.07f + 0.5f, 1},  // equality passes both gates
      {{0.01f, 0.2501f, 0}, &gated, 0, 0},            // feature above a 'not above' gate
      {{0.01f, 0.0f, -1.01f}, &gated, 0, 0},          // feature below a 'not below' gate
  };
  for (const Case& c : cases) {
    // The -9 start values prove that a failed gate still writes both outputs, as 0, rather than
    // leaving them untouched.
    float score = -9;
    int pass = -9;
    gated_score(c.scorer, c.f, &score, &pass);
    EXPECT_NEAR(score, c.score, 1e-6f);
    EXPECT_EQ(pass, c.pass);
  }
}

TEST(MixerControl, ClippingDrivesTheMixerDownAndAgcAtTopDrivesItUp) {
  vsv_mixer_ctrl_state s;
  vsv_mixer_ctrl_init(&s, 320);
  std::vector<float> clipped(320, 0.1f), one_spike(320, 0.5f), quiet(320, 0.1f);
  for (int i = 0; i < 320; i += 4) clipped[i] = (i / 4) % 2 ? -1.0f : 1.0f;
  one_spike[17] = 0.99f;
  // Each clipped block gives score = 0.54 * score + 0.46, so 0.46 is followed by 0.2484 + 0.46 =
  // 0.7084. The third value is the first high enough for a step down; the fourth is higher still
  // but gives 0, so suggestions do not come on consecutive blocks.
  const float expected_score[] = {0.46f, 0.7084f, 0.842536f, 0.91497f};
  const int expected_suggestion[] = {0, 0, -1, 0};
  for (int b = 0; b < 4; ++b) {
    vsv_mixer_ctrl_update(&s, clipped.data(), 1.0f, 4.0f);
    EXPECT_NEAR(s.clip_score, expected_score[b], 1e-5f) << b;
    EXPECT_EQ(s.suggestion, expected_suggestion[b]) << b;
  }
  vsv_mixer_ctrl_init(&s, 320);
  // Three blocks are needed because the score has to build up first, even when every block counts
  // as clipped.
  for (int b = 0; b < 3; ++b) vsv_mixer_ctrl_update(&s, one_spike.data(), 1.0f, 4.0f);
  EXPECT_EQ(s.suggestion, -1);  // one sample above 0.98 and none between: 1/1 > 0.72
  // Samples between 0.96 and 0.98 dilute the ratio: 2 of 3 is not clipping.
  std::vector<float> soft(320, 0.1f);
  soft[1] = 0.97f, soft[2] = 0.99f, soft[3] = -0.99f, soft[4] = 0.965f;
  vsv_mixer_ctrl_init(&s, 320);
  vsv_mixer_ctrl_update(&s, soft.data(), 1.0f, 4.0f);
  EXPECT_EQ(s.clip_score, 0.0f);
  // AGC at its top: a raise suggestion every other block.
  vsv_mixer_ctrl_init(&s, 320);
  int raises = 0;
  for (int b = 0; b < 10; ++b) {
    vsv_mixer_ctrl_update(&s, quiet.data(), 4.0f, 4.0f);
    raises += s.suggestion == 1;
    EXPECT_EQ(s.suggestion, b % 2 ? 0 : 1);
  }
  EXPECT_EQ(raises, 5);
}

// Owns one estimator and its scratch memory for the length of a test. The power vector given to a
// block must hold as many values as the band count passed here, since only pointers reach the
// estimator.
struct Ne {
  explicit Ne(int cls = 1, float rate = 50, uint32_t bands = 4) {
    const vsv_ne_config config{cls, rate, bands};
    EXPECT_EQ(two_pass_create(&state, &vsv_ne_create, &config), 0);
    const uint32_t bytes = 4096;
    cdsp_scratch_create(&scratch, &bytes);
  }
  ~Ne() {
    two_pass_destroy(&state);
    cdsp_scratch_destroy(&scratch);
  }
  void Block(const std::vector<float>& power, float activity = 0, const float* ref = nullptr) {
    std::vector<float> db(power.size());
    // The floor keeps the logarithm finite for zero power and limits the dB input to -100. Levels
    // below that, such as those around the -108 dB threshold, need a direct call to
    // vsv_ne_process.
    for (size_t i = 0; i < power.size(); ++i) db[i] = 10.0f * std::log10(std::max(power[i], 1e-10f));
    vsv_ne_process(state, scratch, power.data(), db.data(), ref, activity);
    EXPECT_EQ(scratch->top, scratch->base);  // the temporaries went back
  }
  vsv_ne_state* state = nullptr;
  cdsp_scratch* scratch = nullptr;
};

TEST(NoiseEstimator, CreateRowsAndStart) {
  struct Case {
    int cls;
    float rate;
    int result;
  } cases[] = {{1, 50, 0}, {4, 100, 0}, {5, 50, -2}, {0, 25, -2}, {-1, 50, -2}};
  for (const Case& c : cases) {
    size_t size = 0;
    const vsv_ne_config config{c.cls, c.rate, 8};
    // A null state with a size pointer only asks for the memory needed, and a class or rate
    // without a row is already refused at that stage.
    EXPECT_EQ(vsv_ne_create(nullptr, &size, &config), c.result) << c.cls << " " << c.rate;
  }
  Ne ne;
  EXPECT_EQ(ne.state->hold, 1);
  EXPECT_EQ(ne.state->window_countdown, 50);
  EXPECT_EQ(ne.state->stats.mean[3], -40.0f);
  EXPECT_EQ(ne.state->stats.weight_cap, 25.0f);
}

TEST(NoiseEstimator, ReferenceAndStrictMinimumTest) {
  Ne ne(1, 50, 3);
  // Without a reference a band counts as above it from -108 dB up; with one, 12 dB above it.
  const float ref[3] = {1e-6f, 1e-6f, 1e-6f};
  // The dB values are deliberately not those of the powers, so that bands 0 and 1 fall on either
  // side of -108 dB.
  const float power[3] = {1e-10f, 1e-10f, 1e-4f}, db[3] = {-108.5f, -107.5f, -40.0f};
  vsv_ne_process(ne.state, ne.scratch, power, db, nullptr, 0);
  EXPECT_EQ(ne.state->above_ref[0], 0);
  EXPECT_EQ(ne.state->above_ref[1], 1);
  // The reference is -60 dB, so the limit is -48 dB: the bands at -40 and -30 dB are above it, the
  // one at -50 dB is not.
  ne.Block({1e-4f, 1e-5f, 1e-3f}, 0, ref);
  EXPECT_EQ(ne.state->above_ref[0], 1);
  EXPECT_EQ(ne.state->above_ref[1], 0);
  EXPECT_EQ(ne.state->above_ref[2], 1);

  // After one block at 2^-10 the window minimum is 2^-11: exactly ten times it is not noise.
  for (float factor : {10.0f, 9.99f}) {
    // Powers of two make ten times the minimum exact in float, so the equality case tests the
    // strict comparison and not rounding. An unchanged mean shows that the block was not taken as
    // noise.
    Ne strict(1, 50, 1);
    strict.Block({std::ldexp(1.0f, -10)});
    ASSERT_EQ(strict.state->win_min[0], std::ldexp(1.0f, -11));
    const float mean = strict.state->stats.mean[0];
    strict.Block({factor * std::ldexp(1.0f, -11)});
    EXPECT_EQ(strict.state->stats.mean[0] == mean, factor == 10.0f) << factor;
  }
}

TEST(NoiseEstimator, UpdateRatesHoldOffAndVarianceCap) {
  Ne idle;
  for (int b = 0; b < 10; ++b) idle.Block({1e-5f, 2e-5f, 3e-5f, 4e-5f});
  // The weight starts at 1 and gains 1 per update, so 11 after ten blocks means none was skipped;
  // the cap of 25 is not yet reached.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(idle.state->stats.weight[i], 11.0f);  // activity 0: every block

  Ne voice;
  // These blocks settle the mean at -50 dB. The later level is four times higher, still under the
  // tenfold limit, so only the activity can hold updates back.
  for (int b = 0; b < 30; ++b) voice.Block(std::vector<float>(4, 1e-5f));
  int updates = 0;
  for (int b = 0; b < 60; ++b) {
    const float before = voice.state->stats.mean[0];
    voice.Block(std::vector<float>(4, 4e-5f), 1.0f);  // 6 dB above the noise, voice held
    // Updates are counted by a changed mean, which works while the mean is still away from the new
    // level.
    updates += voice.state->stats.mean[0] != before;
  }
  EXPECT_EQ(updates, 10);  // one block in six

  Ne swing(1, 50, 1);
  float largest = 0;
  for (int b = 0; b < 200; ++b) {
    swing.Block({b % 2 ? 3e-5f : 1e-6f});
    largest = std::max(largest, swing.state->stats.var[0]);
  }
  // Equality is intended: the variance has to reach the cap of 25 and stop there, which a mere
  // upper bound would not show.
  EXPECT_EQ(largest, 25.0f);
}

// Ten quiet blocks set the running minimum, which must survive the louder ones until the window
// closes. On block 50 it restarts from the loud level, while win_min still holds the quiet one.
TEST(NoiseEstimator, FirstWindowEndsOnBlockFifty) {
  Ne ne(1, 50, 1);
  for (int b = 1; b <= 10; ++b) ne.Block({1e-6f});
  for (int b = 11; b <= 60; ++b) {
    ne.Block({1e-4f});
    if (b < 50) {
      EXPECT_LT(ne.state->run_min[0], 2e-6f) << b;
    }
    if (b == 50) {
      EXPECT_GT(ne.state->run_min[0], 9e-5f);
      EXPECT_LT(ne.state->win_min[0], 2e-6f);  // the ended window's minimum
      EXPECT_EQ(ne.state->window_countdown, 50);
    }
  }
}

TEST(NoiseEstimator, TracksPinkNoiseLevelWithinOneDecibel) {
  constexpr uint32_t kRate = 32000, kN = 640;
  const int32_t key[4] = {1, kRate, kN, 56};
  VsvFormatTable layout;
  ASSERT_EQ(vsv_format_table_create(&layout, nullptr, key), 0);
  Ne ne(1, 50, 56);
  const std::vector<float> noise = signals::Pink(kRate, 8.0, 0.01);
  signals::Analyser analyser(kN);
  std::vector<float> power(56);
  std::vector<double> level_sum(56, 0.0);
  int blocks = 0;
  std::vector<float> at_two_seconds;
  for (size_t at = 0; at + kN <= noise.size(); at += kN, ++blocks) {
    band_power_from_bins(power.data(), &layout, analyser.Process(noise.data() + at).data());
    for (float& p : power) p = std::max(p, 1e-10f);
    ne.Block(power);
    // Blocks last 20 ms, so index 100 is two seconds in. The noise must be at least 101 blocks
    // long, or this copy stays empty and the comparison below reads past its end.
    if (blocks == 100) at_two_seconds.assign(ne.state->stats.mean, ne.state->stats.mean + 56);
    if (blocks >= 2)
      for (int i = 0; i < 56; ++i) level_sum[i] += 10.0 * std::log10(power[i]);
  }
  for (int i = 0; i < 56; ++i) {
    // The reference averages dB values, not powers, because the estimator's mean is in dB too and
    // the two averages differ for noise. The divisor leaves out the two blocks skipped in the sum.
    const double true_level = level_sum[i] / (blocks - 2);
    // Bands of a few bins scatter by several dB from block to block (a single bin's level
    // has a spread of 5.6 dB); the one-decibel claim holds for bands wide enough to settle.
    if (layout.row->band_count[i] < 12) continue;
    EXPECT_NEAR(at_two_seconds[i], true_level, 1.0) << "band " << i;
    EXPECT_NEAR(ne.state->stats.mean[i], true_level, 1.0) << "band " << i;
  }
}

}  // namespace
