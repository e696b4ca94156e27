/*
 * Feeds made-up per-block figures to the capture side's status stages and checks at which block
 * each result appears, changes or is held. A state is created through two_pass_create, called once
 * per block, read through its fields or the returned colour, and freed with two_pass_destroy. The
 * echo rating differs: a single call produces it from a list of losses, and a separate area
 * calculation supplies the expected number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "voice/engine/scratch.h"
#include "voice/engine/two_pass.h"
#include "voice/engine/vsv_aestats.h"
#include "voice/engine/vsv_diags.h"
#include "voice/engine/vsv_trag.h"

namespace {

// The caller owns the state and frees it with two_pass_destroy. At 50 blocks a second, blocks 0 to
// 49 make up the first second.
vsv_diags_state* MakeDiags() {
  const vsv_diags_config config{50.0f};
  vsv_diags_state* s = nullptr;
  EXPECT_EQ(two_pass_create(&s, vsv_diags_create, &config), 0);
  return s;
}

TEST(ChainStatus, DiagnosticAlarmsSetAndHold) {
  size_t size = 0;
  const vsv_diags_config odd{75.0f};
  // The configuration is already checked in the size query: with a null state, 75 must give -2.
  EXPECT_EQ(vsv_diags_create(nullptr, &size, &odd), -2);

  // Clearing is measured from the last block with the condition. Clipping sets at once and clears
  // 101 blocks later: 0 + 101 = 101 for one block, 29 + 101 = 130 for thirty. The other two alarms
  // take 251: low SER ends at block 79 and clears at 330, low power ends at 299 and clears at 550.
  // The 49-block case is one block short of a second and must not set.
  struct Case {
    const char* name;
    vsv_diags_alarm alarm;
    int condition_blocks;  // the condition holds this long, then ends
    int set_at;            // first block with the alarm set, -1 never
    int cleared_at;        // first block with it cleared again
  } cases[] = {
      {"one clipped block", kDiagClipping, 1, 0, 101},
      {"clipping held from the last clipped block", kDiagClipping, 30, 0, 130},
      {"low SER after a second", kDiagLowSer, 80, 49, 330},
      {"low SER shorter than a second", kDiagLowSer, 49, -1, -1},
      {"low power after five seconds", kDiagLowPower, 300, 249, 550},
  };
  for (const Case& c : cases) {
    vsv_diags_state* s = MakeDiags();
    int set_at = -1, cleared_at = -1;
    // 1000 blocks reach well past the latest expected clear at 550, so a flag that sticks shows up
    // as a cleared_at of -1.
    for (int b = 0; b < 1000; ++b) {
      const bool on = b < c.condition_blocks;
      vsv_diags_process(s, on && c.alarm == kDiagClipping, on && c.alarm == kDiagLowPower ? -90.0f : -40.0f,
                        30.0f, on && c.alarm == kDiagLowSer ? 5.0f : 30.0f);
      if (set_at < 0 && s->flag[c.alarm]) set_at = b;
      if (set_at >= 0 && cleared_at < 0 && !s->flag[c.alarm]) cleared_at = b;
    }
    EXPECT_EQ(set_at, c.set_at) << c.name;
    EXPECT_EQ(cleared_at, c.cleared_at) << c.name;
    two_pass_destroy(&s);
  }
}

// An SNR repeated unchanged does not count towards the alarm. The steady state sees 2.0 for 1000
// blocks and stays clear; the moving one gets 3.0 on even and 2.0 on odd blocks and sets at block
// 99, its hundredth value.
TEST(ChainStatus, LowSnrCountsOnlyChangedValues) {
  vsv_diags_state* steady = MakeDiags();
  vsv_diags_state* moving = MakeDiags();
  int moving_set = -1;
  for (int b = 0; b < 1000; ++b) {
    vsv_diags_process(steady, 0, -40.0f, 2.0f, 30.0f);
    vsv_diags_process(moving, 0, -40.0f, b % 2 ? 2.0f : 3.0f, 30.0f);
    if (moving_set < 0 && moving->flag[kDiagLowSnr]) moving_set = b;
  }
  EXPECT_EQ(steady->flag[kDiagLowSnr], 0);
  EXPECT_EQ(moving_set, 99);
  two_pass_destroy(&steady);
  two_pass_destroy(&moving);
}

// The expected colour adds 1 for a gain at either limit and 2 for poor talk, so both together give
// 3. For the first 1500 blocks, 30 s at 50 a second, it must stay 0 whatever the input.
TEST(ChainStatus, ColourCodeAfterTheWarmUp) {
  const std::vector<float> floor(kTragFloorBands, -60.0f);
  struct Case {
    const char* name;
    float agc_gain;
    bool poor;  // no SNR during voice and a high nuisance figure between
    int32_t colour;
  } cases[] = {
      {"clean at a middle gain", 1.0f, false, 0},  {"gain at the upper limit", 31.6228f, false, 1},
      {"gain at the lower limit", 0.1f, false, 1}, {"poor talk", 1.0f, true, 2},
      {"poor talk at a limit", 31.6228f, true, 3},
  };
  for (const Case& c : cases) {
    const vsv_trag_config config{50.0f, 31.6228f, 0.1f};
    vsv_trag_state* s = nullptr;
    ASSERT_EQ(two_pass_create(&s, vsv_trag_create, &config), 0);
    int32_t colour = 0;
    for (int b = 0; b < 40 * 50; ++b) {
      const int32_t voice = (b / 10) % 2;
      colour = vsv_trag_process(s, voice, c.poor ? 0.0f : 30.0f, c.poor ? 1.0f : 0.0f, 0, floor.data(),
                                kTragFloorBands, 1.0f, c.agc_gain);
      if (b < 1500) {
        ASSERT_EQ(colour, 0) << c.name << " block " << b;
      }
    }
    EXPECT_EQ(colour, c.colour) << c.name;
    two_pass_destroy(&s);
  }
}

// The 33-band layout of 8 kHz in 10 ms blocks: the tilt's top reads bands 31 and 32 only
// (the array is exactly as long as the layout, so a read past it is caught).
TEST(ChainStatus, TiltReadsNoFloorBandBeyondTheLayout) {
  std::vector<float> floor(33, -60.0f);
  // The expected tilt of 20 is -60 minus -80. A lower band mixed into the top would bring in its
  // -60 and pull the result below 20.
  floor[31] = floor[32] = -80.0f;
  const vsv_trag_config config{100.0f, 31.6228f, 0.1f};
  vsv_trag_state* s = nullptr;
  ASSERT_EQ(two_pass_create(&s, vsv_trag_create, &config), 0);
  for (int b = 0; b < 20000; ++b) vsv_trag_process(s, 0, 30.0f, 0.0f, 0, floor.data(), 33, 1.0f, 1.0f);
  EXPECT_NEAR(s->tilt, 20.0f, 0.01f);
  two_pass_destroy(&s);
}

TEST(ChainStatus, SpeechAndNoisePowerAfterFiftyVoiceBlocks) {
  const float norm[4] = {4, 4, 4, 4};
  const uint32_t freqs[4] = {250, 500, 1000, 2000};
  const vsv_aestats_config config{16000, 4, norm, 4, freqs, 0};
  vsv_aestats_state* s = nullptr;
  ASSERT_EQ(two_pass_create(&s, vsv_aestats_create, &config), 0);
  const float power[4] = {2, 2, 2, 2}, noise_db[4] = {0, 0, 0, 0}, weights[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  // Both powers read -1 for the first 50 voice blocks and 0.5 from the 51st. The block without
  // voice after each run puts the speech power back to -1, and the second run must count its 50
  // blocks afresh.
  for (int run = 0; run < 2; ++run) {
    for (int b = 1; b <= 60; ++b) {
      vsv_aestats_process(s, 1, 2.0f, power, noise_db, weights);
      EXPECT_EQ(s->speech_power, b <= 50 ? -1.0f : 0.5f) << run << " " << b;
      EXPECT_EQ(s->noise_power, b <= 50 ? -1.0f : 0.5f) << run << " " << b;
    }
    vsv_aestats_process(s, 0, 2.0f, power, noise_db, weights);
    EXPECT_EQ(s->speech_power, -1.0f);
  }
  two_pass_destroy(&s);
}

// Twice the trapezoidal area over log-frequency of a point list.
double Area(const std::vector<std::pair<double, double>>& points) {
  double sum = 0;
  // Comparing k + 1 with the size keeps an empty list from wrapping below zero. The absolute
  // difference lets points run from high to low frequency, as the cases list them.
  for (size_t k = 0; k + 1 < points.size(); ++k)
    sum += std::fabs(std::log10(points[k].first) - std::log10(points[k + 1].first)) *
           (points[k].second + points[k + 1].second);
  return sum;
}

TEST(ChainStatus, EchoRatingOverLogFrequency) {
  // The points expected from each loss list: a band with zero loss gives none, and the upper end
  // takes the loss of the highest remaining band, as 3400 Hz takes the 40 of 2000 Hz in the first
  // case. The lower end is interpolated at 300 Hz between 250 and 500 Hz: 10 + 10 * 50 / 250 = 12.
  struct Case {
    const char* name;
    uint32_t rate;
    std::vector<uint32_t> freqs;
    std::vector<float> loss;
    std::vector<std::pair<double, double>> points;
  } cases[] = {
      {"8 kHz, top below 3400 Hz",
       8000,
       {250, 500, 1000, 2000, 3000},
       {10, 20, 30, 40, 0},
       {{4000, 0}, {3400, 40}, {2000, 40}, {1000, 30}, {500, 20}, {300, 12}}},
      {"8 kHz, top above 3400 Hz, a zero band skipped",
       8000,
       {250, 500, 1000, 3500},
       {10, 20, 0, 30},
       {{4000, 0}, {3500, 30}, {500, 20}, {300, 12}}},
      {"16 kHz",
       16000,
       {250, 500, 1000, 2000, 4000, 5000},
       {10, 20, 30, 40, 50, 0},
       {{6000, 50}, {4000, 50}, {2000, 40}, {1000, 30}, {500, 20}, {300, 12}}},
  };
  const uint32_t arena_size = 4096;
  cdsp_scratch* arena = nullptr;
  ASSERT_EQ(cdsp_scratch_create(&arena, &arena_size), 0);
  for (const Case& c : cases) {
    const std::vector<float> norm(4, 1.0f);
    const vsv_aestats_config config{c.rate,         4, norm.data(), static_cast<uint32_t>(c.freqs.size()),
                                    c.freqs.data(), 0};
    vsv_aestats_state* s = nullptr;
    ASSERT_EQ(two_pass_create(&s, vsv_aestats_create, &config), 0);
    EXPECT_EQ(s->echo_rating, -1.0f);
    vsv_aestats_process_telr(s, arena, c.loss.data());
    const double expected = Area(c.points);
    EXPECT_NEAR(s->echo_rating, expected, 1e-4 * expected) << c.name;
    // All-zero losses keep the last rating.
    const std::vector<float> zeros(c.freqs.size(), 0.0f);
    vsv_aestats_process_telr(s, arena, zeros.data());
    EXPECT_NEAR(s->echo_rating, expected, 1e-4 * expected) << c.name;
    // Without a scratch arena nothing is built and the rating stays.
    vsv_aestats_process_telr(s, nullptr, c.loss.data());
    EXPECT_NEAR(s->echo_rating, expected, 1e-4 * expected) << c.name;
    two_pass_destroy(&s);
  }
  cdsp_scratch_destroy(&arena);
}

}  // namespace
