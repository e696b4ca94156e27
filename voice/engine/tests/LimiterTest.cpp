/*
 * Exercises the limiter on 640-sample blocks processed in place. The first test checks which rates
 * are accepted and how the threshold is stored; the others run signals through and check the
 * output and the gain left in the state. Gain carries over between blocks, so each test feeds its
 * blocks in order to one instance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "voice/engine/limiter.h"

namespace {

struct Limiter {
  explicit Limiter(limiter_config config) : result(limiter_create(&lim, &config)) {}
  ~Limiter() { limiter_destroy(&lim); }
  // Must stay declared before result. Members are initialised in declaration order, so in the
  // other order this null would overwrite the pointer that limiter_create had just stored.
  limiter* lim = nullptr;
  int result;
};

TEST(Limiter, RatesAndThreshold) {
  for (uint32_t rate : {8000u, 16000u, 32000u, 48000u}) EXPECT_EQ(Limiter({640, 1, rate}).result, 0) << rate;
  for (uint32_t rate : {44100u, 24000u, 0u}) {
    Limiter l({640, 1, rate});
    EXPECT_EQ(l.result, -2) << rate;
    EXPECT_EQ(l.lim, nullptr);
  }
  Limiter l({640, 2, 32000});
  // The threshold is kept as a power: -6 dB is 10^(-6/10), about 0.2512. Its inverse, about 3.981,
  // is split into a mantissa below one and a shift, 0.99526793 times 2^2.
  EXPECT_FLOAT_EQ(l.lim->threshold, 0.25118864f);
  EXPECT_EQ(l.lim->inv_threshold_shift, 2);
  EXPECT_FLOAT_EQ(l.lim->inv_threshold_mantissa, 0.99526793f);
  EXPECT_NEAR(limiter_threshold_db(l.lim), -6.0f, 1e-5f);
  EXPECT_EQ(l.lim->smooth, l.lim->threshold);
  EXPECT_EQ(l.lim->gain_state, 0.70710677f);
  limiter_set_input_gain(l.lim, 0.5f, 100);
  EXPECT_EQ(l.lim->in_shift, 60);
  limiter_reset(l.lim, -1000.0f);  // a threshold of 0 must not break the shift
  // 10^(-100) is too small for a float and becomes 0, which has no finite inverse, so the shift
  // has to stop at a fixed value.
  EXPECT_EQ(l.lim->inv_threshold_shift, 126);
}

std::vector<float> Sine(double hz, double amplitude, size_t n, double rate = 32000) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate));
  return x;
}

TEST(Limiter, FullScaleSineAndSilence) {
  Limiter l({640, 1, 32000});
  const auto sine = Sine(1000, 1.0, 640 * 20);
  float peak = 0.0f;
  for (size_t at = 0; at < sine.size(); at += 640) {
    std::vector<float> block(sine.begin() + at, sine.begin() + at + 640);
    limiter_process(l.lim, block.data());
    for (float v : block) peak = std::max(peak, std::fabs(v));
  }
  EXPECT_LE(peak, 1.0f);
  // A lower bound as well, so that a limiter that merely muted the signal would fail.
  EXPECT_GT(peak, 0.3f);
  const float recovery = l.lim->channel_gain[0];
  std::vector<float> silence(640, 0.0f);
  for (int b = 0; b < 50; ++b) limiter_process(l.lim, silence.data());
  for (float v : silence) EXPECT_EQ(v, 0.0f);
  // Fifty silent blocks may only let the gain recover; it must not fall, nor rise above one.
  EXPECT_GE(l.lim->channel_gain[0], recovery);
  EXPECT_LE(l.lim->channel_gain[0], 1.0f);
  l.lim->enabled = 0;
  std::vector<float> loud(640, 3.0f);
  limiter_process(l.lim, loud.data());
  EXPECT_EQ(loud[0], 3.0f);
}

// Channel 0 loud, channel 1 quiet: the louder channel drives the one gain of both. A square
// wave keeps the loud channel's emphasised level above the quiet one's at every sample.
TEST(Limiter, ChannelsShareTheGain) {
  auto loud = Sine(400, 1.0, 640 * 6);
  // Keeps only the sign of the sine, so the level is 0.9 at every sample, with zero counted as
  // positive.
  for (float& v : loud) v = v >= 0.0f ? 0.9f : -0.9f;
  const auto quiet = Sine(1300, 0.05, 640 * 6);
  Limiter pair({640, 2, 32000}), pair_double({640, 2, 32000}), alone({640, 1, 32000});
  for (size_t at = 0; at < loud.size(); at += 640) {
    // Two-channel blocks are planar: samples 0 to 639 are the loud channel and 640 to 1279 the
    // quiet one.
    std::vector<float> a(1280), b(1280), c(loud.begin() + at, loud.begin() + at + 640);
    for (int i = 0; i < 640; ++i) {
      a[i] = b[i] = loud[at + i];
      a[640 + i] = quiet[at + i];
      b[640 + i] = 2.0f * quiet[at + i];
    }
    limiter_process(pair.lim, a.data());
    limiter_process(pair_double.lim, b.data());
    limiter_process(alone.lim, c.data());
    for (int i = 0; i < 640; ++i) {
      ASSERT_EQ(a[i], c[i]) << at + i;                  // the quiet channel changes nothing
      // Exact equality is fair because doubling a float only changes its exponent, so 2x times g
      // equals twice x times g.
      ASSERT_EQ(b[640 + i], 2.0f * a[640 + i]) << at + i;  // the same g[n] on the quiet one
    }
  }
  // Shows that limiting really took place; at a constant gain of one the equalities above would
  // prove nothing.
  EXPECT_LT(pair.lim->gain_state, 1.0f);
}

}  // namespace
