#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <vector>

#include "voice/engine/band_layout.h"
#include "voice/engine/two_pass.h"
#include "voice/engine/vsv_agc.h"
#include "voice/engine/vsv_asa.h"

namespace {

vsv_agc_state* MakeAgc(uint32_t variant, uint32_t ms = 20) {
  const vsv_agc_config config{variant, ms, {}};
  vsv_agc_state* s = nullptr;
  EXPECT_EQ(two_pass_create(&s, vsv_agc_create, &config), 0);
  return s;
}

float Db(float gain) {
  return 20.0f * std::log10(gain);
}

TEST(GainControl, RowsAndTuning) {
  size_t size = 0;
  const vsv_agc_config missing{7, 20, {}}, odd_block{1, 15, {}};
  EXPECT_EQ(vsv_agc_create(nullptr, &size, &missing), -2);
  EXPECT_EQ(vsv_agc_create(nullptr, &size, &odd_block), -2);
  const uint32_t expected[] = {7, 0, 1, 2, 3, 7, 4, 5, 6, 0, 1, 7};
  for (uint32_t t = 0; t < 12; ++t) EXPECT_EQ(vsv_agc_variant_for_tuning(t), expected[t]) << t;
  vsv_agc_state* s = MakeAgc(1);
  EXPECT_NEAR(Db(s->gain), 6.0f, 0.01f);
  EXPECT_EQ(s->direction_factor, 1.0f);
  two_pass_destroy(&s);
}

TEST(GainControl, SingleBlocks) {
  struct Case {
    const char* name;
    uint32_t variant;
    float level_db;
    int32_t active;
    float direction;
    float level_gain_factor, direction_factor;  // after one block, relative to the start
  } cases[] = {
      {"-23 dBFS sits inside the dead band", 1, -23.0f, 1, 0, 1.0f, 1.0f},
      {"-29 dBFS sits inside the dead band", 1, -29.0f, 1, 0, 1.0f, 1.0f},
      {"-10 dBFS rising moves both factors", 1, -10.0f, 1, 1, 0.990832f, 1.00231f * 0.995405f},
      {"-40 dBFS falling moves both factors", 1, -40.0f, 1, -1, 1.00693f, 0.995405f * 1.00231f},
      {"-22 dBFS without a trend moves the slow part only", 1, -22.0f, 1, 0, 0.990832f, 1.0f},
      {"inactive without idle decay keeps the gain", 1, -60.0f, 0, 1, 1.0f, 1.0f},
      {"inactive with idle decay sinks towards -3 dB", 3, -60.0f, 0, 0, 0.99977f, 1.0f},
  };
  for (const Case& c : cases) {
    vsv_agc_state* s = MakeAgc(c.variant);
    const float lg0 = s->level_gain, g0 = s->gain;
    vsv_agc_process(s, c.level_db, c.active, c.direction);
    EXPECT_FLOAT_EQ(s->level_gain, lg0 * c.level_gain_factor) << c.name;
    if (c.active) {
      EXPECT_FLOAT_EQ(s->direction_factor, c.direction_factor) << c.name;
    }
    if (s->gain == g0) {
      EXPECT_EQ(s->power_ratio, 1.0f) << c.name;
      EXPECT_EQ(s->gain_change_db, 0.0f) << c.name;
    } else {
      EXPECT_FLOAT_EQ(s->power_ratio, (s->gain / g0) * (s->gain / g0)) << c.name;
      EXPECT_NEAR(s->gain_change_db, Db(s->gain / g0), 1e-4f) << c.name;
    }
    two_pass_destroy(&s);
  }
}

TEST(GainControl, GainStaysWithinItsBounds) {
  for (auto [level, direction, bound] : {std::tuple{-90.0f, 1.0f, 31.6228f}, {20.0f, -1.0f, 0.1f}}) {
    vsv_agc_state* s = MakeAgc(1);
    for (int b = 0; b < 20000; ++b) {
      vsv_agc_process(s, level, 1, direction);
      ASSERT_GE(s->gain, 0.1f);
      ASSERT_LE(s->gain, 31.6228f);
    }
    EXPECT_FLOAT_EQ(s->gain, bound);
    two_pass_destroy(&s);
  }
}

// Four hours of a trend that rises four blocks in five while the level sits in the dead band;
// then the talker steps to -20 dBFS with the gain in the loop, the trend following the level.
TEST(GainControl, LongBiasedTrendDoesNotWindUp) {
  vsv_agc_state* s = MakeAgc(1);
  const long hours4 = 4L * 3600 * 50;
  for (long b = 0; b < hours4; ++b) vsv_agc_process(s, -26.0f, 1, b % 5 == 4 ? -1.0f : 1.0f);
  EXPECT_NEAR(Db(s->gain), 30.0f, 0.1f);
  // Left unbounded the factor would be e^660 by now: infinite, and the gain pinned for good.
  EXPECT_LE(s->direction_factor * s->level_gain, 31.6228f * 1.0001f);
  long back = -1;
  float previous = -26.0f;
  for (long b = 0; b < 50 * 30; ++b) {
    const float out = -20.0f + Db(s->gain);
    if (back < 0 && out <= -23.0f && out >= -29.0f) back = b;
    vsv_agc_process(s, out, 1, out > previous ? 1.0f : out < previous ? -1.0f : 0.0f);
    previous = out;
  }
  EXPECT_GE(back, 0);
  EXPECT_LT(back, 50 * 10);
  two_pass_destroy(&s);
}

// The direction the chain passes: the talker's level trend with the gain's own steps taken out.
TEST(GainControl, TalkerTrendLeavesTheGainsOwnStepsOut) {
  vsv_agc_trend t{};
  EXPECT_EQ(vsv_agc_talker_trend(&t, -30.0f, 1, 1.0f), 0.0f);  // nothing to compare with yet
  // The gain rose 2 dB and the measured level with it: the talker did not move.
  EXPECT_NEAR(vsv_agc_talker_trend(&t, -28.0f, 1, std::pow(10.0f, 0.1f)), 0.0f, 1e-5f);
  // A level not renewed gives no trend and leaves the last renewal as the reference.
  EXPECT_EQ(vsv_agc_talker_trend(&t, -10.0f, 0, 1.0f), 0.0f);
  EXPECT_NEAR(vsv_agc_talker_trend(&t, -29.0f, 1, 1.0f), 1.0f, 1e-5f);
  EXPECT_NEAR(vsv_agc_talker_trend(&t, -31.5f, 1, 1.0f), -2.5f, 1e-5f);
}

// Scene analysis and gain control in a loop over band powers of a layout: a voiced talker
// whose level as the scene analysis measures it is -40 dBFS before the gain.
TEST(GainControl, FollowsASceneAnalysisTalkerToTheTarget) {
  const int32_t key[4] = {1, 32000, 640, 56};
  const BandLayoutRow* row = band_layout_row(key);
  ASSERT_NE(row, nullptr);
  const uint32_t N = static_cast<uint32_t>(row->bands);
  const float* weights = row->band_width;
  // A voiced spectral shape: falling 6 dB per octave above 150 Hz.
  std::vector<float> shape(N), power(N), noise(N, 1e-9f), db(N);
  float measured = 0;
  for (uint32_t i = 0; i < N; ++i) {
    const float f =
        25.0f * (static_cast<float>(row->band_start[i]) + 0.5f * static_cast<float>(row->band_count[i]));
    shape[i] = 1.0f / (1.0f + (f / 150.0f) * (f / 150.0f));
    measured += shape[i] * weights[i];
  }
  const float shape_db = 10.0f * std::log10(measured) + 9.0f;

  const vsv_asa_config asa_config{1, N, 50.0f, -26.0f};
  vsv_asa_state* asa = nullptr;
  ASSERT_EQ(two_pass_create(&asa, vsv_asa_create, &asa_config), 0);
  vsv_agc_state* agc = MakeAgc(1);
  const float* p = power.data();
  const float* n = noise.data();
  const float* w = weights;
  uint32_t seed = 7;
  float out_db = 0;
  for (int b = 0; b < 20 * 50; ++b) {
    seed = seed * 1664525u + 1013904223u;
    const float jitter = 4.0f * static_cast<float>(seed >> 8) / 16777216.0f - 2.0f;
    out_db = -40.0f + jitter + Db(agc->gain);
    const float scale = std::pow(10.0f, (out_db - shape_db) / 10.0f);
    for (uint32_t i = 0; i < N; ++i) power[i] = shape[i] * scale, db[i] = 10.0f * std::log10(power[i]);
    int32_t flags[kAsaActivityFlags] = {1};
    vsv_asa_process(asa, &p, &n, &w, flags, 0, 0, 0, db.data());
    vsv_agc_process(agc, asa->voice_level[0], asa->group_active[0], 0.0f);
  }
  EXPECT_GT(Db(agc->gain), 6.5f);
  const float final_level = -40.0f + Db(agc->gain);
  EXPECT_GE(final_level, -29.0f);
  EXPECT_LE(final_level, -23.0f);
  two_pass_destroy(&agc);
  two_pass_destroy(&asa);
}

}  // namespace
