/*
 * Checks the resampler on ramps, where the right output at a fractional position is known, and the
 * skew estimator on made-up drift sequences. Each test starts from a fresh object, since phase and
 * collected values persist between calls.
 */
#include "audio/common_audio/drift_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(DriftResampler, InitChecksTheSoundCardRate) {
  DriftResampler r;
  EXPECT_EQ(r.Init(0), -1);
  EXPECT_EQ(r.Init(96001), -1);
  EXPECT_EQ(r.Init(1), 0);
  EXPECT_EQ(r.Init(96000), 0);
}

TEST(DriftResampler, NoSkewDelaysByOneSample) {
  DriftResampler r;
  ASSERT_EQ(r.Init(48000), 0);
  std::vector<int16_t> all;
  for (int frame = 0; frame < 3; ++frame) {
    std::vector<int16_t> in(160), out(DriftResampler::MaxOutput(160));
    for (int i = 0; i < 160; ++i) in[i] = static_cast<int16_t>(frame * 160 + i);
    const std::size_t n = r.Resample(in, 0.0f, out);
    ASSERT_EQ(n, 160u);
    all.insert(all.end(), out.begin(), out.begin() + 160);
  }
  // The first output is the initial previous sample, 0; each later frame begins with the last
  // sample of the frame before.
  EXPECT_EQ(all[0], 0);
  for (int i = 1; i < 480; ++i) ASSERT_EQ(all[i], i - 1) << i;
}

TEST(DriftResampler, OutputLengthFollowsTheSkewAndStaysOnTheLine) {
  for (float skew : {0.1f, -0.1f, 1.0f, -0.5f, 3.0f}) {
    DriftResampler r;
    ASSERT_EQ(r.Init(48000), 0);
    // The upper clamp is enough here: 3.0 is used as 1.0, and the lowest skew tried is already the
    // limit of -0.5.
    const float used = std::fmin(skew, 1.0f);
    std::size_t total = 0;
    double last = -1.0;
    for (int frame = 0; frame < 50; ++frame) {
      std::vector<int16_t> in(160), out(DriftResampler::MaxOutput(160));
      for (int i = 0; i < 160; ++i) in[i] = static_cast<int16_t>((frame * 160 + i) % 8000);
      const std::size_t n = r.Resample(in, skew, out);
      for (std::size_t i = 0; i < n; ++i) {
        // A ramp stays a ramp with step 1 / (1 + skew).
        const double expected = (static_cast<double>(total + i) / (1.0 + used)) - 1.0;
        if (expected > 0 && expected < 7999 && frame > 0) {
          ASSERT_NEAR(out[i], expected, 1.0) << skew;
        }
        last = out[i];
      }
      total += n;
    }
    EXPECT_NEAR(static_cast<double>(total), 8000.0 * (1.0 + used), 3.0) << skew;
    EXPECT_GE(last, 0.0);
  }
}

TEST(DriftResampler, SkewEstimateComesOnceAfter400Values) {
  DriftResampler r;
  ASSERT_EQ(r.Init(48000), 0);
  float skew = -1.0f;
  // The pairs 1, 3 average 2; the 400th value, at odd index 399, is a 3 and completes the last
  // pair.
  for (int i = 0; i < DriftResampler::kSkewValues - 1; ++i) {
    ASSERT_EQ(r.EstimateSkew(i % 2 == 0 ? 1 : 3, &skew), 0);
    ASSERT_EQ(skew, 0.0f);
  }
  ASSERT_EQ(r.EstimateSkew(3, &skew), 0);
  EXPECT_NEAR(skew, 2.0f, 0.05f);
  // Kept from then on, whatever arrives.
  ASSERT_EQ(r.EstimateSkew(500, &skew), 0);
  EXPECT_NEAR(skew, 2.0f, 0.05f);
}

TEST(DriftResampler, OneGlitchDoesNotMoveTheEstimate) {
  DriftResampler r;
  ASSERT_EQ(r.Init(44100), 0);
  float skew = 0.0f;
  // The mean is about 11 and the limit about 600, so 4000 counts as 11. That leaves an extra step
  // of 10 halfway, which lifts the slope by about 0.04, within the tolerance.
  for (int i = 0; i < DriftResampler::kSkewValues; ++i) r.EstimateSkew(i == 200 ? 4000 : 1, &skew);
  EXPECT_NEAR(skew, 1.0f, 0.05f);
}

// A small drift comes as whole samples now and then (200 ppm at 48 kHz: one in about ten calls; here one in twelve);
// each of them is drift, not a glitch.
TEST(DriftResampler, AnOccasionalSampleIsTheDrift) {
  DriftResampler r;
  ASSERT_EQ(r.Init(48000), 0);
  float skew = 0;
  // 33 ones give a mean of 0.0825 and a deviation of 0.275; the limit of 1.83 keeps them, while
  // three deviations alone, 0.825, would not.
  for (int i = 0; i < DriftResampler::kSkewValues; ++i) r.EstimateSkew(i % 12 == 11 ? 1 : 0, &skew);
  EXPECT_NEAR(skew, 1.0f / 12, 0.01f);
}

TEST(DriftResampler, EstimateFailsWithoutARate) {
  DriftResampler r;
  float skew = 5.0f;
  int result = 0;
  // Steady drift fits perfectly, so the 400th call fails only because Init never set a rate.
  for (int i = 0; i < DriftResampler::kSkewValues; ++i) result = r.EstimateSkew(1, &skew);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(skew, 0.0f);
}

}  // namespace
