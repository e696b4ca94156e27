#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <tuple>
#include <vector>

#include "voice/engine/two_pass.h"
#include "voice/engine/vsv_asa.h"

namespace {

// A mono lane of one band fed a talker level directly: the band power is chosen so that the
// measured level (+9 dB) is the talker's level.
class MonoLane {
 public:
  explicit MonoLane(const vsv_asa_params* row = nullptr) {
    const vsv_asa_config config{1, 1, 50.0f, -26.0f};
    EXPECT_EQ(row ? vsv_asa_create_with_params(nullptr, &size_, &config, row)
                  : vsv_asa_create(nullptr, &size_, &config),
              0);
    memory_.assign(size_, 0);
    if (row)
      vsv_asa_create_with_params(memory_.data(), nullptr, &config, row);
    else
      vsv_asa_create(memory_.data(), nullptr, &config);
  }
  vsv_asa_state* s() { return reinterpret_cast<vsv_asa_state*>(memory_.data()); }
  void Block(float level_db, bool voice) {
    const float power = std::pow(10.0f, (level_db - 9.0f) / 10.0f), noise = 1e-7f, weight = 1.0f,
                db = level_db;
    const float* p = &power;
    const float* n = &noise;
    const float* w = &weight;
    int32_t flags[kAsaActivityFlags] = {voice ? 1 : 0};
    vsv_asa_process(s(), &p, &n, &w, flags, 0, 0, 0, &db);
  }

 private:
  size_t size_ = 0;
  std::vector<uint8_t> memory_;
};

// Deterministic level jitter, uniform in [-2, 2] dB.
class Jitter {
 public:
  float Next() {
    state_ = state_ * 1664525u + 1013904223u;
    return 4.0f * static_cast<float>(state_ >> 8) / 16777216.0f - 2.0f;
  }

 private:
  uint32_t state_ = 12345;
};

struct TalkResult {
  int first_renewal = -1;  // block index, -1 never
  float voice_level = 0, temp_level = 0;
  int num_objects = 0, current = -2;
};

TalkResult Talk(MonoLane& lane, float level, bool jitter, int blocks) {
  Jitter j;
  TalkResult r;
  for (int b = 0; b < blocks; ++b) {
    lane.Block(level + (jitter ? j.Next() : 0.0f), true);
    if (r.first_renewal < 0 && lane.s()->group_active[0]) r.first_renewal = b;
  }
  r.voice_level = lane.s()->voice_level[0];
  r.temp_level = lane.s()->temporary.level_stats.mean[0];
  r.num_objects = lane.s()->num_objects;
  r.current = lane.s()->current;
  return r;
}

// The stored rows as the integers they hold, read as float bits.
vsv_asa_params LiteralRow() {
  vsv_asa_params row = *vsv_asa_find_params(1, 50.0f);
  row.reset_weight = std::bit_cast<float>(10);
  row.preset_variance = std::bit_cast<float>(144);
  row.valid_threshold = std::bit_cast<float>(288);
  row.distance_threshold = std::bit_cast<float>(24);
  return row;
}

TEST(SceneAnalysis, CreateFindsRowsAndSeedsPresets) {
  size_t size = 0;
  for (auto [cls, rate, ok] : {std::tuple{0, 100.0f, true},
                               {1, 50.0f, true},
                               {2, 50.0f, true},
                               {3, 50.0f, false},
                               {1, 25.0f, false}}) {
    const vsv_asa_config config{cls, 8, rate, -26.0f};
    EXPECT_EQ(vsv_asa_create(nullptr, &size, &config), ok ? 0 : -2) << cls << " " << rate;
  }
  EXPECT_EQ(vsv_asa_class_for_profile(5), 0);
  EXPECT_EQ(vsv_asa_class_for_profile(6), 1);
  EXPECT_EQ(vsv_asa_class_for_profile(3), 2);
  EXPECT_EQ(vsv_asa_class_for_profile(7), 3);
  MonoLane lane;
  const vsv_asa_state* s = lane.s();
  EXPECT_EQ(s->num_objects, 2);
  EXPECT_EQ(s->current, -1);
  EXPECT_FLOAT_EQ(s->objects[0].level_stats.mean[0], -26.0f);
  EXPECT_FLOAT_EQ(s->objects[1].level_stats.mean[0], -43.0f);
  EXPECT_NEAR(s->objects[0].level_stats.var[0], 144.0f, 1e-3f);
  EXPECT_EQ(s->voice_spectrum.mean[0], -30.0f);
}

TEST(SceneAnalysis, RunInMovesOnlyTheSmoothedFigures) {
  MonoLane fresh, lane;
  for (int b = 0; b < 10; ++b) lane.Block(-30.0f, true);
  const vsv_asa_state *a = fresh.s(), *b = lane.s();
  EXPECT_EQ(std::memcmp(&a->candidate, &b->candidate, sizeof(vsv_asa_object)), 0);
  EXPECT_EQ(std::memcmp(&a->temporary, &b->temporary, sizeof(vsv_asa_object)), 0);
  EXPECT_EQ(a->window_level[0], b->window_level[0]);
  EXPECT_EQ(b->voice_spectrum.weight[0], 1.0f);
  EXPECT_NE(a->smooth_power[0], b->smooth_power[0]);
  lane.Block(-30.0f, true);
  EXPECT_NE(std::memcmp(&a->candidate, &b->candidate, sizeof(vsv_asa_object)), 0);
}

float AngleBetween(float a, float b) {
  return std::fabs(std::remainder(a - b, 2 * static_cast<float>(M_PI)));
}

TEST(SceneAnalysis, MonoTalkersWithLevelJitter) {
  // Near talker: VOICE_LEVEL held at the configured level through 2.0 s of evidence, then
  // renewed within the next 0.4 s.
  MonoLane near_lane;
  const TalkResult near = Talk(near_lane, -30.0f, true, 500);
  EXPECT_GE(near.first_renewal, 100);
  EXPECT_LT(near.first_renewal, 120);
  EXPECT_NEAR(near.voice_level, -30.0f, 1.5f);
  EXPECT_NEAR(near.temp_level, -30.0f, 1.0f);
  EXPECT_EQ(near.num_objects, 2);
  EXPECT_EQ(near.current, 0);

  // A talker at -45 dBFS is the far object and never renews the level.
  MonoLane far_lane;
  const TalkResult far = Talk(far_lane, -45.0f, true, 1000);
  EXPECT_EQ(far.first_renewal, -1);
  EXPECT_EQ(far.voice_level, -26.0f);
  EXPECT_NEAR(far.temp_level, -45.0f, 1.0f);
  EXPECT_EQ(far.num_objects, 2);
  EXPECT_EQ(far.current, 1);

  // Read as float bits, the stored integers make a jittering candidate invalid every block:
  // the level never renews.
  const vsv_asa_params literal = LiteralRow();
  MonoLane literal_lane(&literal);
  EXPECT_EQ(Talk(literal_lane, -30.0f, true, 500).first_renewal, -1);
}

// A mono lane with presets follows a level only after two seconds of unbroken evidence for the
// near object: every pause in the voice flag restarts the evidence, so a talker whose phrases
// are shorter than that is never followed, however long the call; one longer phrase is.
TEST(SceneAnalysis, PausesRestartTheNearObjectsEvidence) {
  for (const int phrase : {55, 110, 140}) {  // blocks of voice, then 10 without
    MonoLane lane;
    int renewed = 0, first = -1;
    for (int b = 0; b < 1500; ++b) {
      lane.Block(-30.0f, b % (phrase + 10) < phrase);
      if (lane.s()->group_active[0] && first < 0) first = b % (phrase + 10);
      renewed += lane.s()->group_active[0];
    }
    EXPECT_EQ(lane.s()->current, 0) << phrase;
    if (phrase <= 110) {
      EXPECT_EQ(renewed, 0) << phrase;
      EXPECT_EQ(lane.s()->voice_level[0], -26.0f) << phrase;
    } else {
      EXPECT_GT(renewed, 0) << phrase;
      // Run-in, candidate, then more than two seconds of evidence into the phrase.
      EXPECT_GT(first, 100) << phrase;
      EXPECT_NEAR(lane.s()->voice_level[0], -30.0f, 0.5f) << phrase;
    }
  }
}

TEST(SceneAnalysis, ConstantLevelRenewsOnTheSameScheduleAsJitter) {
  MonoLane constant_lane, jitter_lane;
  const TalkResult c = Talk(constant_lane, -30.0f, false, 300);
  const TalkResult j = Talk(jitter_lane, -30.0f, true, 300);
  EXPECT_EQ(c.first_renewal, j.first_renewal);
  // Two seconds past the run-in the window holds nothing but the talker.
  EXPECT_NEAR(constant_lane.s()->window_level[0], -30.0f, 1e-3f);
  EXPECT_NEAR(c.voice_level, -30.0f, 1e-3f);
  EXPECT_EQ(c.current, 0);
  // The float-bit reading needs bit-identical levels; even a constant talker's running mean
  // picks up rounding within a few blocks, so that reading never renews at all.
  const vsv_asa_params literal = LiteralRow();
  MonoLane literal_lane(&literal);
  EXPECT_EQ(Talk(literal_lane, -30.0f, false, 300).first_renewal, -1);
}

TEST(SceneAnalysis, VoiceSpectrumWeightReachesItsCap) {
  MonoLane lane;
  for (int b = 0; b < 10 + 748; ++b) lane.Block(-30.0f, true);
  EXPECT_LT(lane.s()->voice_spectrum.weight[0], 750.0f);
  lane.Block(-30.0f, true);
  EXPECT_EQ(lane.s()->voice_spectrum.weight[0], 750.0f);
  // Silence leaves it alone and keeps the level.
  for (int b = 0; b < 50; ++b) lane.Block(-80.0f, false);
  EXPECT_EQ(lane.s()->voice_spectrum.weight[0], 750.0f);
  EXPECT_EQ(lane.s()->group_active[0], 0);
}

TEST(SceneAnalysis, SpatialEleventhTalkerReplacesTheWeakestObject) {
  float p[3];
  vsv_asa_inverse_stereographic(1, 0, p);
  EXPECT_FLOAT_EQ(p[0], 1);
  EXPECT_FLOAT_EQ(p[1], 0);
  EXPECT_FLOAT_EQ(p[2], 0);
  vsv_asa_inverse_stereographic(0, 0, p);
  EXPECT_FLOAT_EQ(p[2], -1);

  const vsv_asa_config config{2, 1, 50.0f, -26.0f};
  vsv_asa_state* s = nullptr;
  ASSERT_EQ(two_pass_create(&s, vsv_asa_create, &config), 0);
  const float power = 1e-3f, noise = 1e-7f, weight = 1.0f, db = -30.0f;
  const float* pw[2] = {&power, &power};
  const float* nz[2] = {&noise, &noise};
  const float* wt[2] = {&weight, &weight};
  auto talk = [&](float angle, int blocks) {
    int32_t voice[kAsaActivityFlags] = {1}, quiet[kAsaActivityFlags] = {};
    for (int b = 0; b < blocks; ++b) vsv_asa_process(s, pw, nz, wt, voice, angle, 1.0f, 0.01f, &db);
    for (int b = 0; b < 20; ++b) vsv_asa_process(s, pw, nz, wt, quiet, angle, 1.0f, 0.01f, &db);
  };
  const float step = static_cast<float>(M_PI) / 6;  // 30 degrees, beyond the 16 degree threshold
  for (int k = 0; k < 10; ++k) talk(k * step, k == 3 ? 40 : 60);
  ASSERT_EQ(s->num_objects, 10);
  for (int k = 0; k < 10; ++k) {
    float x, y;
    vsv_asa_object_info(s, k, &x, &y);
    EXPECT_LT(AngleBetween(std::atan2(y, x), k * step), 0.01f) << k;
  }
  EXPECT_LT(s->objects[3].count, s->objects[2].count);
  talk(10 * step, 60);
  EXPECT_EQ(s->num_objects, 10);
  float x, y;
  vsv_asa_object_info(s, 3, &x, &y);
  EXPECT_LT(AngleBetween(std::atan2(y, x), 10 * step), 0.01f);
  vsv_asa_object_info(s, 2, &x, &y);
  EXPECT_NEAR(std::atan2(y, x), 2 * step, 0.01f);
  vsv_asa_object_info(s, 10, &x, &y);
  EXPECT_EQ(x, 0.0f);
  two_pass_destroy(&s);
}

// The spatial validity test judges how sure the analyser is of the direction: a steady talker
// the analyser is sure of becomes an object, a diffuse one at the same angle never does, and
// the radius (the height on the sphere, up to about 1414) makes neither valid.
TEST(SceneAnalysis, SpatialValidityFollowsTheAnalysersSpread) {
  struct Row {
    float spread_in, radius;
    bool valid;
  };
  for (const Row row : {Row{0.01f, 1.0f, true}, Row{0.01f, 1414.0f, true}, Row{0.5f, 1.0f, false},
                        Row{0.5f, 1414.0f, false}, Row{0.2f, 30.0f, false}}) {
    const vsv_asa_config config{2, 1, 50.0f, -26.0f};
    vsv_asa_state* s = nullptr;
    ASSERT_EQ(two_pass_create(&s, vsv_asa_create, &config), 0);
    const float power = 1e-3f, noise = 1e-7f, weight = 1.0f, db = -30.0f;
    const float* pw[2] = {&power, &power};
    const float* nz[2] = {&noise, &noise};
    const float* wt[2] = {&weight, &weight};
    int32_t voice[kAsaActivityFlags] = {1};
    uint32_t longest = 0;  // the candidate's evidence: an invalid one restarts at once
    for (int b = 0; b < 100; ++b) {
      vsv_asa_process(s, pw, nz, wt, voice, 0.7f, row.radius, row.spread_in, &db);
      longest = std::max(longest, s->candidate.count);
      EXPECT_GE(s->candidate.spread, 0.0f);
    }
    EXPECT_EQ(s->num_objects > 0, row.valid) << row.spread_in << " " << row.radius;
    EXPECT_EQ(longest > 50, row.valid) << longest;
    two_pass_destroy(&s);
  }
}

}  // namespace
