/*
 * Checks two output modules, the room table and module 2's filter model, mostly by running them
 * and reading their fields. A module is built by two_pass_create from a layout function and a
 * config, fed through its process function and freed when its holder leaves scope. Processing
 * works in place on one block, where the channels follow one another with step samples each. Gains
 * and delays carry over from block to block, so a long signal has to be fed in order and without
 * gaps. Expected values come from closed formulas or from a second computation with the same
 * filter configs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "voice/engine/output_stage_modules.h"
#include "voice/engine/room_stage.h"
#include "voice/engine/scratch.h"
#include "voice/engine/tests/FilterResponse.h"
#include "voice/engine/tests/SyntheticSignals.h"
#include "voice/engine/two_pass.h"
#include "voice/engine/vmod_limiter.h"

namespace {

using filter_response::CascadeImpulse;
using filter_response::Magnitude;

// Ties a module's lifetime to a scope. A failed create does not throw, so a test has to check
// result before it reads anything through p. Copying is deleted because two holders would both
// destroy the same module.
template <typename T, typename Config>
struct Owned {
  Owned(int (*layout)(void*, size_t*, const Config*), Config config)
      : result(two_pass_create(&p, layout, &config)) {}
  ~Owned() { two_pass_destroy(&p); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  // Has to stay declared before result. Members are initialised in this order, so p is set to null
  // first and two_pass_create then stores the module in it; the other way round, the null would
  // overwrite the finished pointer.
  T* p = nullptr;
  int result;
};
using Module1 = Owned<output_stage_module1, output_stage_module1_config>;
using Module2 = Owned<output_stage_module2, output_stage_module2_config>;

// The braced return builds the holder directly in the caller's object, which is why a type without
// a copy constructor can be returned. Module 1's config begins with rate, channels, step, while
// module 2's begins with step, channels, rate, so the two are easy to mix up.
Module1 MakeModule1(output_stage_module1_config c) {
  return {&output_stage_module1_create, c};
}
Module2 MakeModule2(output_stage_module2_config c) {
  return {&output_stage_module2_create, c};
}

// The start argument is the absolute index of the first sample. Passing s * step for block s keeps
// the phase continuous across blocks; restarting at 0 would add a click at each block edge that
// the limiters would react to.
std::vector<float> Sine(double freq, double rate, double amplitude, size_t n, size_t start = 0) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * double(start + i) / rate));
  return x;
}

// Fills the model's input with fixed values and leaves open what the cases vary. The result keeps
// the pointers to gains, model and r, so those arrays have to outlive the output_stage_model call.
output_stage_model_input ModelInput(const float* gains, uint32_t bands, const float (*model)[5],
                                    const float* r, float w_max) {
  return {gains, bands, 0.233333f, {-0.125f, 0.25f}, {0.125f, w_max}, {4, 3}, model, r};
}

// Each case is a named closure, and SCOPED_TRACE puts the name into a failure message. A failing
// ASSERT returns from its own closure, not from the test, so the cases after it still run.
TEST(OutputSide, EdgeCases) {
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"a room line shorter than 32 samples is refused",
       [] {
         const room_stage_key key = {32000, 1};
         const room_stage_row* row = nullptr;
         ASSERT_EQ(render_table_for_rate(&key, &row), 0);
         // The table's row is const, so a copy is edited. Going from 31 to 32 in a single line
         // length pins the limit exactly: the first is refused with -2, the second passes with the
         // rest of the row unchanged.
         room_stage_row shortened = *row;
         shortened.line_length[2] = 31;
         size_t size = 0;
         EXPECT_EQ(room_stage_layout(nullptr, &size, &shortened), -2);
         shortened.line_length[2] = 32;
         EXPECT_EQ(room_stage_layout(nullptr, &size, &shortened), 0);
         // One rate without a row, then the room numbers just below and just above rooms 1 and 2.
         // Lookup and create have to refuse each with the same code.
         const room_stage_key missing[] = {{8000, 1}, {32000, 0}, {32000, 3}};
         for (const room_stage_key& k : missing) {
           EXPECT_EQ(render_table_for_rate(&k, &row), -2);
           EXPECT_EQ(output_rev_create(nullptr, &size, &k), -2);
         }
       }},
      {"room 2 at 16000 Hz lasts 2880 samples",
       [] {
         const room_stage_key key = {16000, 2};
         const room_stage_row* row = nullptr;
         ASSERT_EQ(render_table_for_rate(&key, &row), 0);
         // 2880 samples at 16000 Hz are 0.18 seconds.
         EXPECT_EQ(row->length, 2880u);
       }},
      {"the first line of 16000 Hz room 1 loses the same at every frequency",
       [] {
         const room_stage_key key = {16000, 1};
         const room_stage_row* row = nullptr;
         ASSERT_EQ(render_table_for_rate(&key, &row), 0);
         EXPECT_EQ(row->line_length[0], 137u);
         // Equal loss at every frequency means the impulse response is one scaled impulse: the
         // first sample is the gain, 0.8096 or about -1.83 dB, and each later sample has to be
         // exactly zero.
         const std::vector<float> h = CascadeImpulse(&row->line_filter[0], 64);
         EXPECT_NEAR(h[0], 0.8096, 1e-4);
         EXPECT_TRUE(std::all_of(h.begin() + 1, h.end(), [](float v) { return v == 0.0f; }));
       }},
      {"module 1 on silence: D = 20, band gains on their 3 dB floor",
       [] {
         Module1 m = MakeModule1({32000, 2, 64, 3.0f});
         ASSERT_EQ(m.result, 0);
         std::vector<float> x(128, 0.0f);
         for (int step = 0; step < 5; ++step) output_stage_module1_process(m.p, nullptr, x.data());
         EXPECT_EQ(m.p->divisor, 20.0f);
         EXPECT_EQ(m.p->band_gain[0], 3.0f);
         EXPECT_EQ(m.p->band_gain[1], 3.0f);
         EXPECT_EQ(m.p->smoothed_gain[0], 3.0f);
         // Silence is the input where a logarithm or a ratio of levels could turn into NaN, and a
         // NaN ceiling would spoil everything that passes the limiter.
         for (VmodLimiter* lim : m.p->limiter) EXPECT_FALSE(std::isnan(lim->ceiling));
         // The ceiling is 10^(-(smoothed gain + 3) / 20). With the gain at its floor of 3 that is
         // 10^(-6/20), about 0.501.
         EXPECT_NEAR(m.p->limiter[1]->ceiling, std::pow(10.0, -6.0 / 20), 1e-6);
         EXPECT_TRUE(std::all_of(x.begin(), x.end(), [](float v) { return v == 0.0f; }));
       }},
      {"volume 20 dB: makeup 10, threshold 10^-1.15",
       [] {
         Module2 m = MakeModule2({64, 1, 32000, 0});
         ASSERT_EQ(m.result, 0);
         EXPECT_EQ(m.p->volume_db, 20.0f);
         EXPECT_FLOAT_EQ(m.p->makeup, 10.0f);
         EXPECT_FLOAT_EQ(m.p->limiter->out_gain, 10.0f);
         // The limiter works ahead of its output gain, so its ceiling is lowered by the makeup:
         // 10^(-0.15 - 20/20) = 10^-1.15, about 0.071. Multiplied by the makeup of 10 it comes out
         // at 10^-0.15, about 0.708.
         EXPECT_FLOAT_EQ(m.p->limiter->ceiling, std::pow(10.0f, -1.15f));
       }},
      {"module 2 at 8000 Hz: t = 0, w = 0.125, only B0, B5, B10, B15",
       [] {
         const output_stage_rate_row* row = output_stage_rate_row_for(8000);
         ASSERT_NE(row, nullptr);
         ASSERT_EQ(row->bands, 1u);
         const float gain = 0.3f;
         for (uint32_t n = 0; n < kModelRows; ++n) {
           float model[kModelRows][5] = {};
           // With a single 1 in the model, b[0] shows the weight of row n alone. The rows that
           // survive give 128, 16, 2 and 0.25 for n = 0, 5, 10 and 15.
           model[n][0] = 1.0f;
           output_stage_section s{};
           const output_stage_model_input in = ModelInput(&gain, 1, model, row->r, row->w_max);
           output_stage_model(&in, &s);
           const float expected = n % 5 == 0 ? std::pow(0.125f, float(n / 5)) : 0.0f;
           EXPECT_FLOAT_EQ(s.b[0], 128.0f * expected) << "B" << n;
         }
       }},
      {"G0 = 0: both mixing gains are 0",
       [] {
         const output_stage_rate_row* row = output_stage_rate_row_for(32000);
         const float gains[5] = {0.0f, 0.4f, -0.2f, 0.1f, 0.3f};
         float model[kModelRows][5] = {};
         // The model is filled with non-zero values, apart from its very first entry, so that zero
         // mixing gains must come from G0 and not from an empty model.
         for (uint32_t n = 0; n < kModelRows; ++n)
           for (int k = 0; k < 5; ++k) model[n][k] = 0.01f * float(n + k);
         output_stage_section s{};
         const output_stage_model_input in = ModelInput(gains, 5, model, row->r, row->w_max);
         output_stage_model(&in, &s);
         EXPECT_EQ(s.mix[0], 0.0f);
         EXPECT_EQ(s.mix[1], 0.0f);
         // t = 0 leaves only the powers of w, as at 8000 Hz.
         float model_b1[kModelRows][5] = {};
         model_b1[1][0] = 1.0f;
         const output_stage_model_input in_b1 = ModelInput(gains, 5, model_b1, row->r, row->w_max);
         output_stage_model(&in_b1, &s);
         EXPECT_EQ(s.b[0], 0.0f);
       }},
      {"module 2's first step is the section's response to zeros",
       [] {
         Module2 m = MakeModule2({64, 2, 16000, 0});
         ASSERT_EQ(m.result, 0);
         m.p->volume_db = 0.0f;
         // Writing volume_db alone does not reach the limiter; this call turns it into makeup and
         // ceiling, so it has to follow the assignment.
         output_volume_apply(m.p);
         std::vector<float> x = Sine(440, 16000, 0.1, 128);
         output_stage_module2_process(nullptr, m.p, x.data());
         EXPECT_TRUE(std::all_of(x.begin(), x.end(), [](float v) { return v == 0.0f; }));
       }},
      {"create refuses what it cannot lay out",
       [] {
         size_t size = 0;
         // Each config breaks one field and keeps the others usable, so a refusal points at that
         // field: for module 2 the rate, the step and the channel count, for module 1 the rate,
         // the channel count and the step.
         const output_stage_module2_config bad2[] = {{64, 1, 11025, 0}, {48, 1, 16000, 0}, {64, 0, 16000, 0}};
         for (const auto& c : bad2) EXPECT_EQ(output_stage_module2_create(nullptr, &size, &c), -2);
         const output_stage_module1_config bad1[] = {{96000, 1, 64, 3}, {32000, 0, 64, 3}, {32000, 1, 40, 3}};
         for (const auto& c : bad1) EXPECT_EQ(output_stage_module1_create(nullptr, &size, &c), -2);
       }},
  };
  for (const auto& [name, check] : cases) {
    SCOPED_TRACE(name);
    check();
  }
}

// Scans each filter's magnitude from 300 to 1400 Hz in 2 Hz steps and takes the highest point of a
// band pass or the lowest of a notch. The two centres are 300 Hz apart, so the 20 Hz tolerance
// still catches a swapped pair.
TEST(OutputStageModule1, FiltersSitOnTheirBands) {
  Module1 m = MakeModule1({32000, 1, 64, 3.0f});
  ASSERT_EQ(m.result, 0);
  struct Case {
    uint32_t filter;
    double centre;
    bool peak;
  };
  const Case cases[] = {
      {kRestNotch860, 860, false},    {kRestNotch560, 560, false},    {kBandBNotch860, 860, false},
      {kBandABandPass860, 860, true}, {kBandBBandPass560, 560, true}, {kLevelBandPass860, 860, true},
      {kLevelBandPass560, 560, true}, {kLevelNotch860, 860, false},   {kLevelNotch560, 560, false},
  };
  for (const Case& c : cases) {
    const std::vector<float> h = CascadeImpulse(m.p->filter[c.filter]->config, 1024);
    // Both start values lie outside what a magnitude here can reach, so the first frequency
    // scanned replaces them.
    double best_freq = 0, best = c.peak ? -1 : 1e9;
    for (double f = 300; f <= 1400; f += 2) {
      const double mag = Magnitude(h, f, 32000);
      if (c.peak ? mag > best : mag < best) best = mag, best_freq = f;
    }
    EXPECT_NEAR(best_freq, c.centre, 20) << "filter " << c.filter;
  }
}

// Far below every threshold the limiters keep gain 1 and the module is its split recombined,
// 32 samples late (the limiters' look-ahead).
TEST(OutputStageModule1, QuietSignalIsTheRecombinedSplit) {
  const uint32_t channels = 2, step = 64, steps = 40;
  Module1 m = MakeModule1({32000, channels, step, 3.0f});
  ASSERT_EQ(m.result, 0);
  signals::Lcg noise(3);
  std::vector<float> input(channels * step * steps);
  for (float& v : input) v = static_cast<float>(0.01 * noise.Uniform());

  // The split with cascades of its own, per channel.
  std::vector<float> expected(input.size());
  for (uint32_t ch = 0; ch < channels; ++ch) {
    biquad_cascade *a, *b, *b_notch, *r1, *r2;
    // Filters are stored by kind and then by channel, so kind * channels is the first channel's
    // entry. Only the config is taken from the module: these cascades keep their own state, which
    // has to run on across the blocks and start fresh for each channel.
    output_eq_create(&a, m.p->filter[kBandABandPass860 * channels]->config);
    output_eq_create(&b, m.p->filter[kBandBBandPass560 * channels]->config);
    output_eq_create(&b_notch, m.p->filter[kBandBNotch860 * channels]->config);
    output_eq_create(&r1, m.p->filter[kRestNotch860 * channels]->config);
    output_eq_create(&r2, m.p->filter[kRestNotch560 * channels]->config);
    for (uint32_t s = 0; s < steps; ++s) {
      const float* x = input.data() + (s * channels + ch) * step;
      float* y = expected.data() + (s * channels + ch) * step;
      std::vector<float> ya(step), yb(step), yr(step);
      biquad_cascade_process(a, x, ya.data(), step);
      biquad_cascade_process(b, x, yb.data(), step);
      // Band B is the 560 band pass followed by the 860 notch, and the rest is the input after
      // both notches. The second filter of each chain runs in place on the first one's output.
      biquad_cascade_process(b_notch, yb.data(), yb.data(), step);
      biquad_cascade_process(r1, x, yr.data(), step);
      biquad_cascade_process(r2, yr.data(), yr.data(), step);
      for (uint32_t i = 0; i < step; ++i) y[i] = ya[i] + yb[i] + yr[i];
    }
    for (biquad_cascade* c : {a, b, b_notch, r1, r2}) output_eq_destroy(&c);
  }
  std::vector<float> output = input;
  for (uint32_t s = 0; s < steps; ++s)
    output_stage_module1_process(m.p, nullptr, output.data() + s * channels * step);

  // Finds sample n of a channel in the block layout. With step 64 and 2 channels, sample 70 of
  // channel 1 is at (1 * 2 + 1) * 64 + 6 = 198.
  auto at = [&](const std::vector<float>& v, uint32_t ch, uint32_t n) {
    return v[(n / step * channels + ch) * step + n % step];
  };
  for (uint32_t ch = 0; ch < channels; ++ch) {
    for (uint32_t n = 0; n < 32; ++n) EXPECT_EQ(at(output, ch, n), 0.0f);
    for (uint32_t n = 32; n < step * steps; ++n)
      ASSERT_NEAR(at(output, ch, n), at(expected, ch, n - 32), 1e-6) << "channel " << ch << " sample " << n;
  }
}

TEST(OutputStageModule1, LoudBandIsLimitedBySmoothedGain) {
  const uint32_t step = 64;
  Module1 m = MakeModule1({32000, 1, step, 3.0f});
  ASSERT_EQ(m.result, 0);
  cdsp_scratch* arena = nullptr;
  const uint32_t arena_size = 4096;
  ASSERT_EQ(cdsp_scratch_create(&arena, &arena_size), 0);
  float smoothed = 3.0f, out_peak = 0.0f;
  for (uint32_t s = 0; s < 200; ++s) {
    std::vector<float> x = Sine(860, 32000, 0.5, step, s * step);
    output_stage_module1_process(m.p, arena, x.data());
    // A step has to give back all the scratch memory it took, or the arena would fill up over the
    // blocks. The peak read after the loop shows that the arena was really used.
    EXPECT_EQ(arena->top, arena->base);
    // Follows the module's smoothing from the same start value, one update per block. A band gain
    // of 11 moves a smoothed gain of 3 to 0.12482 * 11 + 0.87518 * 3, about 4.0.
    smoothed = 0.12482f * m.p->band_gain[0] + (1 - 0.12482f) * smoothed;
    ASSERT_NEAR(m.p->smoothed_gain[0], smoothed, 1e-4) << s;
    const float ceiling = std::pow(10.0f, -(m.p->smoothed_gain[0] + 3.0f) / 20.0f);
    ASSERT_NEAR(m.p->limiter[1]->ceiling, ceiling, 1e-6);
    // The first 150 blocks are left out of the peak, because the gain is still settling there and
    // the output may exceed the final ceiling.
    if (s >= 150) {
      for (float v : x) out_peak = std::max(out_peak, std::fabs(v));
    }
  }
  EXPECT_GT(cdsp_scratch_peak(arena), 0u);
  cdsp_scratch_destroy(&arena);
  // The tone sits in band A: its limiter pulls 0.5 down to about its ceiling.
  EXPECT_LT(m.p->limiter[1]->gain_target, 0.9f);
  EXPECT_LT(out_peak, 1.2f * m.p->limiter[1]->ceiling);
  // The lower bound catches a limiter that would pass the upper one by muting the band.
  EXPECT_GT(out_peak, 0.5f * m.p->limiter[1]->ceiling);
}

// With the committed neutral data module 2 is a one-step delay, then the limiter: 32 more
// samples and the volume's makeup until the ceiling of 10^-0.15 after the makeup.
TEST(OutputStageModule2, NeutralDataDelaysAndScales) {
  struct Case {
    uint32_t rate, channels, analysis;
    float volume_db;
  };
  const Case cases[] = {{8000, 1, 0, 20.0f}, {16000, 2, 1, 6.0f}, {32000, 2, 0, 0.0f}, {48000, 3, 0, -10.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.volume_db << " dB");
    const uint32_t step = 64, steps = 30;
    Module2 m = MakeModule2({step, c.channels, c.rate, c.analysis});
    ASSERT_EQ(m.result, 0);
    m.p->volume_db = c.volume_db;
    output_volume_apply(m.p);
    const float makeup = std::pow(10.0f, c.volume_db / 20.0f);
    // A volume above 0 dB lowers the ceiling, one below does not raise it: 6 dB gives 10^-0.45,
    // about 0.355, while -10 dB stays at 10^-0.15.
    EXPECT_FLOAT_EQ(m.p->limiter->ceiling, std::pow(10.0f, -0.15f - std::max(c.volume_db, 0.0f) / 20.0f));
    signals::Lcg noise(c.rate);
    std::vector<float> input(c.channels * step * steps), output;
    // The noise has to stay under the ceiling even at 20 dB, since the comparison below expects
    // plain scaling.
    for (float& v : input) v = static_cast<float>(0.005 * noise.Uniform());
    output = input;
    for (uint32_t s = 0; s < steps; ++s)
      output_stage_module2_process(nullptr, m.p, output.data() + s * c.channels * step);
    auto at = [&](const std::vector<float>& v, uint32_t ch, uint32_t n) {
      return v[(n / step * c.channels + ch) * step + n % step];
    };
    for (uint32_t ch = 0; ch < c.channels; ++ch) {
      for (uint32_t n = 0; n < step + 32; ++n) ASSERT_EQ(at(output, ch, n), 0.0f);
      for (uint32_t n = step + 32; n < step * steps; ++n)
        ASSERT_NEAR(at(output, ch, n), makeup * at(input, ch, n - step - 32), 1e-6f * makeup)
            << ch << ", " << n;
    }
    EXPECT_EQ(m.p->section.mix[0], 0.0f);
    EXPECT_EQ(m.p->band_value[0], 0.75f);
  }
}

TEST(OutputStageModule2, LoudInputStaysUnderTheCeiling) {
  const uint32_t step = 64;
  Module2 m = MakeModule2({step, 2, 48000, 0});
  ASSERT_EQ(m.result, 0);
  float peak = 0.0f;
  for (uint32_t s = 0; s < 100; ++s) {
    std::vector<float> x = Sine(1000, 48000, 0.8, step, s * step);
    x.insert(x.end(), x.begin(), x.end());
    output_stage_module2_process(nullptr, m.p, x.data());
    for (float v : x) peak = std::max(peak, std::fabs(v));
  }
  EXPECT_LE(peak, std::pow(10.0f, -0.15f) * 1.001f);
  // Without a lower bound, a silent or far too quiet output would pass as well.
  EXPECT_GT(peak, std::pow(10.0f, -0.15f) * 0.9f);
}

// A band value at or below zero has no logarithm: the band takes the clamp's floor.
TEST(OutputStageModule2, NonPositiveBandValueTakesTheFloor) {
  Module2 m = MakeModule2({64, 1, 16000, 0});
  ASSERT_EQ(m.result, 0);
  // The module reads its row through a pointer, so the edited copy has to stay alive for as long
  // as blocks are processed.
  output_stage_rate_row row = *m.p->row;
  row.basis[0][0] = -1000.0f;  // drives v_0 far below 0 for any signal
  row.poly[1][0] = 1.0f;       // a_1 = g, so G_k = 2 g o_k
  m.p->row = &row;
  const float g = 20.0f * 0.00625f * 3.321928f;
  for (uint32_t s = 0; s < 4; ++s) {
    std::vector<float> x = Sine(300, 16000, 0.3, 64, s * 64);
    output_stage_module2_process(nullptr, m.p, x.data());
    for (float v : x) ASSERT_TRUE(std::isfinite(v));
  }
  EXPECT_LT(m.p->band_value[0], 0.0f);
  EXPECT_FLOAT_EQ(m.p->band_gain[0], 2.0f * g * (-12.5f / 16.0f));
  // Band 1 keeps its value of 0.75, since the edit touched band 0's basis. With g about 0.415,
  // band 0 lands on the floor of -12.5 and gets about -0.649, while band 1 takes the logarithm and
  // gets about 0.256.
  EXPECT_FLOAT_EQ(m.p->band_gain[1], 2.0f * g * ((0.5f * std::log2(0.75f) + 5.1489887f) / 16.0f));
  EXPECT_TRUE(std::isfinite(m.p->section.b[0]) && std::isfinite(m.p->section.mix[0]));
}

}  // namespace
