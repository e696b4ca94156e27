/*
 * Checks a limiter that works in place on blocks, looks ahead by one 32-sample chunk and lowers
 * its gain before a peak leaves the delay. The tests feed blocks in sequence and read both the
 * output and the limiter's own gain fields, which carry over from call to call. The ring buffer
 * behind such a delay is also tested by itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "voice/engine/vmod_limiter.h"

namespace {

// Keeps the creation result instead of asserting it, so a test can also expect a failure.
struct Vmod {
  explicit Vmod(VmodLimiterConfig config) : result(vmod_limiter_create(&lim, &config)) {}
  ~Vmod() { vmod_limiter_destroy(&lim); }
  // Must stay declared before result: members are initialised in declaration order, and creation
  // writes the handle here while result is being set.
  VmodLimiter* lim = nullptr;
  int result;
};

TEST(VmodLimiter, HalfCeilingPassesDelayed) {
  Vmod v({64, 2, 32000});
  ASSERT_EQ(v.result, 0);
  EXPECT_EQ(Vmod({64, 1, 96000}).result, -2);
  std::vector<float> block(128);
  // Channels lie one after the other, 64 samples each, not interleaved.
  for (int i = 0; i < 64; ++i) block[i] = block[64 + i] = 0.5f;
  vmod_limiter_process(v.lim, block.data());
  for (int i = 0; i < 32; ++i) EXPECT_EQ(block[i], 0.0f) << i;  // the line starts cleared
  for (int i = 32; i < 64; ++i) EXPECT_FLOAT_EQ(block[i], 0.5f) << i;
  for (int i = 0; i < 64; ++i) block[i] = block[64 + i] = 0.5f;
  vmod_limiter_process(v.lim, block.data());
  for (float x : block) EXPECT_FLOAT_EQ(x, 0.5f);
  EXPECT_EQ(v.lim->gain_target, 1.0f);
  // Set after the signal checks, so it cannot scale them.
  vmod_limiter_set_out_gain(v.lim, 0.25f);
  float mantissa;
  int32_t shift;
  vmod_limiter_get_out_gain(v.lim, &mantissa, &shift);
  EXPECT_EQ(mantissa, 0.25f);
  EXPECT_EQ(shift, 0);
  vmod_limiter_set_channels(v.lim, 5);
  EXPECT_EQ(v.lim->channels, 2u);
}

// A single sample at twice the ceiling: gain 0.5 one chunk early, held three chunks, then the
// 5 ms release.
TEST(VmodLimiter, LookAheadHoldAndRelease) {
  Vmod v({32, 1, 32000});
  ASSERT_EQ(v.result, 0);
  std::vector<float> targets, last_out;
  for (int chunk = 0; chunk < 9; ++chunk) {
    std::vector<float> x(32, 0.1f);
    if (chunk == 3) x[5] = 2.0f;
    vmod_limiter_process(v.lim, x.data());
    targets.push_back(v.lim->gain_target);
    last_out.push_back(x[31]);
  }
  EXPECT_EQ(targets[2], 1.0f);
  // The peak of 2.0 against a ceiling of 1 asks for a gain of 1 / 2.
  EXPECT_EQ(targets[3], 0.5f);
  // Output chunk 3 is input chunk 2 (all 0.1), fading to 0.5 by its end.
  const double w31 = std::pow(std::sin(std::numbers::pi * 31.5 / 64), 2);
  // The fade weight at the last sample is about 0.9994, so the expected value is about 0.05003.
  EXPECT_NEAR(last_out[3], 0.1 * (1.0 * (1 - w31) + 0.5 * w31), 1e-6);
  for (int chunk = 4; chunk <= 6; ++chunk) EXPECT_EQ(targets[chunk], 0.5f) << chunk;
  EXPECT_GT(targets[7], 0.5f);
  // Two release steps, for chunks 7 and 8: 0.5 to 0.5647 to 0.6211. The factor equals 2^(-1/5), so
  // the distance to 1 halves in five 1 ms chunks.
  EXPECT_NEAR(v.lim->gain_smooth, 0.8705506f * (0.8705506f * 0.5f + 0.1294494f) + 0.1294494f, 1e-6);
  EXPECT_LT(v.lim->correction, 1.0f);  // deep limiting lowered the correction
  // Silence lets the correction recover towards 1.
  const float low = v.lim->correction;
  for (int chunk = 0; chunk < 200; ++chunk) {
    std::vector<float> x(32, 0.0f);
    vmod_limiter_process(v.lim, x.data());
  }
  EXPECT_GT(v.lim->correction, low);
  EXPECT_LE(v.lim->correction, 1.0f);
}

TEST(VmodLimiter, ChunkLine) {
  float buffer[kVchunkFloats] = {};
  VchunkLine line;
  EXPECT_EQ(vchunk_init(&line, buffer), 384u);
  float a[32], b[32], out[32];
  for (int i = 0; i < 32; ++i) a[i] = 1.0f + i, b[i] = 100.0f + i;
  vchunk_push(&line, a);
  EXPECT_EQ(line.pos, 32u);
  vchunk_push(&line, b);
  // The second push wraps the position from 32 back to 0.
  EXPECT_EQ(line.pos, 0u);
  EXPECT_EQ(buffer[64], 100.0f);  // mirrored behind the ring
  vchunk_read(&line, out);
  EXPECT_EQ(out[0], 100.0f);
}

}  // namespace
