/*
 * Checks the level meter and the activity gate against values worked out by hand. The meter must
 * return one RMS level for each channel of a planar block and refuse block lengths it does not
 * support. The gate tests feed whole blocks in sequence, because the high-pass filter, the hold
 * count and the saved block all carry over from one call to the next. The restart test therefore
 * rebuilds the expected output from the filter state it reads just before the call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "voice/engine/activity_gate.h"
#include "voice/engine/level_meter.h"
#include "voice/engine/result.h"

namespace {

TEST(LevelMeter, RefusesBlockLengthsWithoutARow) {
  for (uint32_t block : {0u, 80u, 480u, 1920u}) {
    // Starts null so the check below can show that a refused create leaves the pointer alone or
    // null.
    level_meter* meter = nullptr;
    const level_meter_config config{block, 1};
    EXPECT_EQ(level_meter_create(&meter, &config), CDSP_ERR_UNSUPPORTED) << block;
    EXPECT_EQ(meter, nullptr);
  }
}

TEST(LevelMeter, ReadsTheRmsOfEachPlanarChannel) {
  for (uint32_t block : {160u, 320u, 640u, 960u}) {
    level_meter* meter = nullptr;
    const level_meter_config config{block, 3};
    ASSERT_EQ(level_meter_create(&meter, &config), CDSP_OK);
    std::vector<float> x(3 * block);
    for (uint32_t k = 0; k < block; ++k) {
      x[k] = 1.0f;                                                          // full-scale DC
      // Ten whole periods fit every block length, 16 samples each at 160, so the RMS is exactly
      // amplitude over root two, about 0.3536.
      x[block + k] = 0.5f * std::sin(2 * std::numbers::pi * 10 * k / block);  // whole periods
      x[2 * block + k] = 0.0f;
    }
    // One entry for each of the three configured channels; the meter writes them all.
    float levels[3];
    level_meter_process(meter, x.data(), levels);
    EXPECT_NEAR(levels[0], 1.0f, 1e-5f) << block;
    EXPECT_NEAR(levels[1], 0.5f / std::sqrt(2.0f), 1e-5f) << block;
    EXPECT_EQ(levels[2], 0.0f);
    level_meter_destroy(&meter);
  }
}

struct Gate {
  explicit Gate(uint32_t rate) {
    const activity_gate_config config{rate, 50};
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(activity_gate_create(&gate, &config), CDSP_OK);
  }
  ~Gate() { activity_gate_destroy(&gate); }
  activity_gate* gate = nullptr;
};

// start is the index of the first sample within a longer tone, so passing the running sample count
// joins blocks without a jump in phase.
std::vector<float> Tone(uint32_t n, float amplitude, double hz, uint32_t rate, uint32_t start = 0) {
  std::vector<float> x(n);
  for (uint32_t k = 0; k < n; ++k) x[k] = amplitude * std::sin(2 * std::numbers::pi * hz * (start + k) / rate);
  return x;
}

TEST(ActivityGate, RefusesRatesWithoutARow) {
  for (uint32_t rate : {0u, 11025u, 32000u, 48000u}) {
    activity_gate* gate = nullptr;
    const activity_gate_config config{rate, 50};
    EXPECT_EQ(activity_gate_create(&gate, &config), CDSP_ERR_UNSUPPORTED) << rate;
  }
}

TEST(ActivityGate, RemovesDcWhichFadesFromTheOutput) {
  Gate g(8000);
  const std::vector<float> dc(160, 1.0f);
  std::vector<float> out(160);
  EXPECT_EQ(activity_gate_process(g.gate, dc.data(), out.data()), 1);
  // The first block is a fresh burst: the crossfade from the (empty) saved block halves it.
  const float first = 0.99220705f * std::sin(std::numbers::pi * 0.5 / 160);
  EXPECT_NEAR(out[0], first, 1e-6f);
  // With constant input the difference term is zero after sample 0, so each output is the previous
  // one times 0.9844141. At sample 100 that gives about 0.206. The fade covers only the first 80
  // samples, so here the filter is seen alone.
  EXPECT_NEAR(out[100], 0.99220705f * std::pow(0.9844141f, 100.0f), 1e-4f);  // past the fade
  for (int k = 101; k < 160; ++k) EXPECT_LT(out[k], out[k - 1]);
  float tail = 1.0f;
  for (int block = 0; block < 10; ++block) {
    // Ten more blocks make 1760 samples in all, by which point the decay has brought the output
    // down to about 1e-12.
    activity_gate_process(g.gate, dc.data(), out.data());
    tail = std::fabs(out[159]);
  }
  EXPECT_LT(tail, 1e-9f);
}

TEST(ActivityGate, HoldsFiftyBlocksAfterTheLastLoudOne) {
  for (uint32_t rate : {8000u, 16000u}) {
    Gate g(rate);
    const uint32_t n = activity_gate_block(g.gate);
    const std::vector<float> quiet(n, 0.0f);
    std::vector<float> out(n);
    uint32_t start = 0;
    std::vector<float> loud = Tone(n, 0.3f, 440, rate);
    ASSERT_EQ(activity_gate_process(g.gate, loud.data(), out.data()), 1);
    // The loud block itself counts as the first of the fifty, so 49 quiet blocks still return 1
    // and the next one returns 0.
    for (int b = 0; b < 49; ++b) ASSERT_EQ(activity_gate_process(g.gate, quiet.data(), out.data()), 1) << b;
    EXPECT_EQ(activity_gate_process(g.gate, quiet.data(), out.data()), 0) << rate;
    EXPECT_EQ(activity_gate_process(g.gate, quiet.data(), out.data()), 0);
    start += n;
    loud = Tone(n, 0.3f, 440, rate, start);
    // A second burst after the gate has closed must load the full hold again, so the same count of
    // 49 is repeated.
    EXPECT_EQ(activity_gate_process(g.gate, loud.data(), out.data()), 1);
    for (int b = 0; b < 49; ++b) ASSERT_EQ(activity_gate_process(g.gate, quiet.data(), out.data()), 1) << b;
    EXPECT_EQ(activity_gate_process(g.gate, quiet.data(), out.data()), 0);
  }
}

// The restart crossfades the saved last active block out over half a block while the new
// block fades in; the rest of the block is the high-passed input alone.
TEST(ActivityGate, RestartCrossfadesOverHalfABlock) {
  struct Row {
    uint32_t rate;
    float g, a;
    uint32_t half;
  };
  for (const Row& row : {Row{8000, 0.99220705f, 0.9844141f, 80}, Row{16000, 0.99608833f, 0.99217671f, 160}}) {
    Gate g(row.rate);
    const uint32_t n = activity_gate_block(g.gate);
    ASSERT_EQ(n, 2 * row.half);
    std::vector<float> out(n), last(n);
    const std::vector<float> loud = Tone(n, 0.3f, 440, row.rate);
    ASSERT_EQ(activity_gate_process(g.gate, loud.data(), out.data()), 1);
    // A low tone under the threshold: the burst's hold runs out while the block is not silent.
    uint32_t start = n;
    // Each pass overwrites last, so after the loop it holds the output of the final active block,
    // the one the restart must fade out.
    for (int b = 0; b < 49; ++b, start += n) {
      const std::vector<float> low = Tone(n, 0.02f, 300, row.rate, start);
      ASSERT_EQ(activity_gate_process(g.gate, low.data(), last.data()), 1);
    }
    const std::vector<float> low = Tone(n, 0.02f, 300, row.rate, start);
    // Written to out, not last, so the inactive block does not replace the reference for the
    // crossfade.
    ASSERT_EQ(activity_gate_process(g.gate, low.data(), out.data()), 0);

    const std::vector<float> next = Tone(n, 0.3f, 1000, row.rate);
    // Read before the next call, which moves the filter state on. The inactive block has already
    // gone through, so this is the state the restart begins with.
    float last_in = g.gate->last_in, last_out = g.gate->last_out;
    std::vector<float> y(n);
    for (uint32_t k = 0; k < n; ++k) {
      // One-pole high-pass: the input difference scaled by g plus the previous output scaled by a.
      y[k] = (next[k] - last_in) * row.g + row.a * last_out;
      last_in = next[k];
      last_out = y[k];
    }
    ASSERT_EQ(activity_gate_process(g.gate, next.data(), out.data()), 1);
    for (uint32_t k = 0; k < n; ++k) {
      // The half-sample offset keeps both weights off their end points. At 8000 Hz, k = 0 weighs
      // the saved block by about 0.99995 and k = 79 by about 0.0098, while the new block does the
      // reverse.
      const double phase = std::numbers::pi * (k + 0.5) / n;
      const float expected = k < row.half ? static_cast<float>(std::cos(phase)) * last[k] +
                                                static_cast<float>(std::sin(phase)) * y[k]
                                          : y[k];
      ASSERT_NEAR(out[k], expected, 1e-5f) << row.rate << " sample " << k;
    }
    float saved_peak = 0.0f;  // the saved block really carries the low tone
    for (uint32_t k = 0; k < row.half; ++k) saved_peak = std::max(saved_peak, std::fabs(last[k]));
    // Without a real signal in the saved block the cosine term would vanish and the comparison
    // above would pass without testing the fade.
    EXPECT_GT(saved_peak, 0.015f);
  }
}

}  // namespace
