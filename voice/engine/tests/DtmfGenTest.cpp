#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "voice/engine/dtmf_gen.h"
#include "voice/engine/pspace.h"

#include <spandsp.h>

namespace {

struct Gen {
  explicit Gen(uint32_t rate, float level_db = -10.0f, uint32_t tone_ms = 70, uint32_t pause_ms = 70) {
    EXPECT_EQ(dtmf_create(&gen, rate), 0);
    dtmf_set_level(gen, level_db);
    dtmf_set_tone_ms(gen, tone_ms);
    dtmf_set_pause_ms(gen, pause_ms);
  }
  ~Gen() { dtmf_destroy(&gen); }
  void Queue(std::vector<uint32_t> codes) { dtmf_append(gen, dtmf_node_create(codes.data(), codes.size())); }
  // Runs blocks whose microphone signal is `mic` until the generator goes idle, plus `after`.
  std::vector<float> Run(uint32_t block, float mic, uint32_t after = 0) {
    std::vector<float> out;
    for (uint32_t left = after + 1; left > 0; left -= gen->active ? 0 : 1) {
      std::vector<float> x(block, mic);
      dtmf_uplink_insert_samples(gen, x.data(), block);
      out.insert(out.end(), x.begin(), x.end());
    }
    return out;
  }
  dtmf_gen* gen = nullptr;
};

// The two-tone signal of rows (low, high) starting with sin(2 w) in each component.
float Pair(double f_low, double f_high, uint32_t j, uint32_t rate, float level_db) {
  const double gh = std::pow(10.0, level_db / 20.0) * 1.4142135;
  const double gl = gh * 0.7943282;
  const double n = j + 2.0;
  return static_cast<float>(gh * std::sin(2 * std::numbers::pi * f_high * n / rate) +
                            gl * std::sin(2 * std::numbers::pi * f_low * n / rate));
}

// Digits 1 and 2 with the default 70 ms lengths at 8000 Hz: 560 samples of silence, 1, silence,
// 2, silence; the same timeline whatever the block cuts (a 60-sample first block makes the
// first tone end 100 samples into a block, its last 60 samples counting towards the pause).
TEST(DtmfGen, PlaysEachDigitBetweenSilencesWhateverTheBlockCuts) {
  for (uint32_t first : {160u, 60u}) {
    Gen g(8000);
    g.Queue({1, 2});
    std::vector<float> out(first, 0.25f);
    dtmf_uplink_insert_samples(g.gen, out.data(), first);
    const std::vector<float> rest = g.Run(160, 0.25f, 1);
    out.insert(out.end(), rest.begin(), rest.end());
    ASSERT_GE(out.size(), 2800u + 160u);
    for (uint32_t k = 0; k < 2800; ++k) {
      float expected = 0.0f;
      if (k >= 560 && k < 1120) expected = Pair(697, 1209, k - 560, 8000, -10.0f);
      if (k >= 1680 && k < 2240) expected = Pair(697, 1336, k - 1680, 8000, -10.0f);
      ASSERT_NEAR(out[k], expected, 2e-4f) << "first block " << first << ", sample " << k;
    }
    // The final silence ends inside a block whose remainder stays silent; the block after it
    // carries the microphone again.
    const uint32_t end_of_block = 2800 + (160 - (2800 - first % 160) % 160) % 160;
    for (uint32_t k = 2800; k < end_of_block; ++k) ASSERT_EQ(out[k], 0.0f) << k;
    for (uint32_t k = end_of_block; k < out.size(); ++k) ASSERT_EQ(out[k], 0.25f) << k;
    EXPECT_EQ(g.gen->active, 0u);
  }
  {
    Gen g(8000);
    g.Queue({1, 2});
    const std::vector<float> out = g.Run(160, 0.25f, 1);
    ASSERT_EQ(out.size(), 19u * 160);  // 18 blocks of the sequence, then the microphone
    EXPECT_EQ(out[17 * 160 + 159], 0.0f);
    EXPECT_EQ(out[18 * 160], 0.25f);
  }
}

std::string Decode(const std::vector<float>& x) {
  dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
  std::vector<int16_t> pcm(x.size());
  for (size_t k = 0; k < x.size(); ++k) pcm[k] = static_cast<int16_t>(std::lround(std::clamp(x[k], -1.0f, 1.0f) * 32767));
  dtmf_rx(rx, pcm.data(), static_cast<int>(pcm.size()));
  char digits[64] = {};
  dtmf_rx_get(rx, digits, sizeof(digits) - 1);
  dtmf_rx_free(rx);
  return digits;
}

// An independent detector hears every code at the level and length limits; 15 and anything
// above play *.
TEST(DtmfGen, IndependentDetectorHearsEveryCodeAtTheLimits) {
  struct Case {
    float level_db;
    uint32_t tone_ms, pause_ms;
  };
  for (const Case& c : {Case{-11.0f, 65, 65}, Case{-9.0f, 75, 75}, Case{-10.0f, 65, 75}}) {
    Gen g(8000, c.level_db, c.tone_ms, c.pause_ms);
    g.Queue({0, 1, 2, 3, 4, 5, 6, 7});
    g.Queue({8, 9, 10, 11, 12, 13, 14, 15, 99});
    EXPECT_EQ(Decode(g.Run(160, 0.0f, 5)), "0123456789ABCD#**") << c.level_db << " dB " << c.tone_ms << " ms";
  }
}

TEST(DtmfGen, CodesFifteenAndAboveArePoundsStarPair) {
  for (uint32_t code : {15u, 16u, 0xffffffffu}) {
    Gen g(16000);
    g.Queue({code});
    const std::vector<float> out = g.Run(320, 0.0f);
    for (uint32_t j = 0; j < 1120; j += 37)
      ASSERT_NEAR(out[1120 + j], Pair(941, 1209, j, 16000, -10.0f), 2e-4f) << code << " " << j;
  }
}

TEST(DtmfGen, CancelEndsAfterTheDigitBeingPlayed) {
  struct Case {
    uint32_t blocks_before;  // 160-sample blocks played before the cancel
    const char* heard;
  };
  // 0: nothing started yet, the first digit still plays; 5: inside the first tone;
  // 8: in the pause after it (the first digit is still the current one); 12: inside the second.
  for (const Case& c : {Case{0, "1"}, Case{5, "1"}, Case{8, "1"}, Case{12, "12"}}) {
    Gen g(8000);
    g.Queue({1, 2, 3});
    g.Queue({4, 5});
    std::vector<float> out;
    for (uint32_t b = 0; b < c.blocks_before; ++b) {
      std::vector<float> x(160, 0.0f);
      dtmf_uplink_insert_samples(g.gen, x.data(), 160);
      out.insert(out.end(), x.begin(), x.end());
    }
    dtmf_truncate(g.gen);
    const std::vector<float> rest = g.Run(160, 0.0f, 3);
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(Decode(out), c.heard) << c.blocks_before;
    EXPECT_EQ(g.gen->queue, nullptr);
  }
}

TEST(DtmfGen, DigitsQueuedDuringTheLastPauseFollowOn) {
  Gen g(8000);
  g.Queue({7});
  std::vector<float> out = g.Run(160, 0.0f);  // idle again
  g.Queue({8});
  const std::vector<float> more = g.Run(160, 0.0f, 3);
  out.insert(out.end(), more.begin(), more.end());
  EXPECT_EQ(Decode(out), "78");
}

TEST(DtmfGen, RatesWithoutATableLeaveTheBlockAlone) {
  EXPECT_NE(dtmf_table_for(8000), nullptr);
  EXPECT_NE(dtmf_table_for(32000), nullptr);
  EXPECT_EQ(dtmf_table_for(44100), nullptr);
  Gen g(44100);
  g.Queue({1});
  std::vector<float> x(882, 0.5f);
  dtmf_uplink_insert_samples(g.gen, x.data(), 882);
  for (float v : x) ASSERT_EQ(v, 0.5f);
}

TEST(DtmfGen, ReplacesTheMonoPlaneOfABlockRecord) {
  pspace* record = nullptr;
  const pspace_config config{PSPACE_KIND_EMPTY, 8000, 20, 0, 0, 0, 0};
  ASSERT_EQ(pspace_create(&record, &config), 0);
  std::vector<float> mic(160, 0.25f);
  ASSERT_EQ(pspace_attach_buffer(record, mic.data(), 160 * 4, PSPACE_MONO, PSPACE_KIND_PCM), 640);
  Gen g(8000);
  g.Queue({5});
  dtmf_uplink_insert(g.gen, record);
  for (float v : mic) ASSERT_EQ(v, 0.0f);  // the first 160 samples of the leading pause
  pspace_destroy(&record);
}

}  // namespace
