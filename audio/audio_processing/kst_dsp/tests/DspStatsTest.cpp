#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "audio/audio_processing/kst_aec/fast_math.h"
#include "audio/audio_processing/kst_dsp/dsp_stats.h"

namespace {

TEST(DspStats, FastLogAndPowerFollowTheirBitPatternFormulas) {
  struct Case {
    const char* what;
    float value, expected, tolerance;
  } cases[] = {
      {"FastLog2(1)", FastLog2(1.0f), 0.0573f, 1e-4f},
      {"3.0103 FastLog2(2)", 3.0103f * FastLog2(2.0f), 3.18f, 5e-3f},
      {"FastPow(10, 0.1)", FastPow(10.0f, 0.1f), 1.2734f, 1e-4f},
      {"FastPow(10, 0)", FastPow(10.0f, 0.0f), 0.971f, 1e-3f},
      {"ApplyDbGain(2, 1)", ApplyDbGain(2.0f, 1.0f), 2.0f * 1.2734f, 1e-3f},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.value, c.expected, c.tolerance) << c.what;
  // The clip at -126 keeps a denormal, never 0.
  const float tiny = FastPow(10.0f, -40.0f);
  EXPECT_GT(tiny, 0.0f);
  EXPECT_NEAR(tiny / 1.108e-38f, 1.0f, 0.01f);
}

// Powers beyond a float's range saturate to a huge positive value instead of reading back a
// wrapped bit pattern (a negative number, or 0).
TEST(DspStats, FastPowersSaturateBeyondTheFloatRange) {
  namespace aec = KST::AudioDsp;
  const float nan = std::nanf("");
  const struct {
    const char* what;
    float value;
  } cases[] = {
      {"FastPow(10, 50)", FastPow(10.0f, 50.0f)}, {"FastPow(10, NaN)", FastPow(10.0f, nan)},
      {"FastExp(200)", aec::FastExp(200.0f)},      {"FastExp(NaN)", aec::FastExp(nan)},
      {"FastPow2(500)", aec::FastPow2(500.0f)},    {"FastPow2(NaN)", aec::FastPow2(nan)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(std::isfinite(c.value)) << c.what;
    EXPECT_GT(c.value, 1e37f) << c.what;
  }
  EXPECT_GT(aec::FastExp(-200.0f), 0.0f);
  EXPECT_NEAR(aec::FastExp(1.0f), 2.718f, 0.2f);
}

TEST(DspStats, TimeConstantsAndAsymmetricSmoothing) {
  EXPECT_EQ(TimeConstantToCoef(0.0f, 16000, 160), 0.0f);
  EXPECT_FLOAT_EQ(TimeConstantToCoef(0.1f, 16000, 160), static_cast<float>(std::exp(-0.1)));
  // rate / step is integer division: 16000 / 1 per-sample coefficients.
  EXPECT_FLOAT_EQ(TimeConstantToCoef(0.5f, 16000, 1), static_cast<float>(std::exp(-1.0 / 8000.0)));
  // A falling coefficient of 0 follows every fall at once; rising still smooths.
  EXPECT_EQ(AsymmetricSmooth(1.0f, 0.9f, 0.0f, 5.0f), 1.0f);
  EXPECT_FLOAT_EQ(AsymmetricSmooth(5.0f, 0.9f, 0.0f, 1.0f), 1.4f);
}

TEST(DspStats, FrameStatsTracksNoiseFloorAndSpeechLevel) {
  FrameStats stats(16000, 160);
  stats.Reset();
  const std::vector<std::int16_t> silence(160, 0);
  // All-zero frames: the noise floor falls to the energy floor (-40 dB) and stays there.
  for (int i = 0; i < 300; ++i) stats.Update(silence.data(), 160);
  EXPECT_FLOAT_EQ(stats.Nf, stats.energy_floor);
  EXPECT_NEAR(stats.Nf_db, -40.0f, 0.5f);
  const float before = stats.P;
  stats.Update(silence.data(), 0);
  EXPECT_EQ(stats.P, before);

  // A loud tone: the speech level jumps to the energy, the noise floor creeps.
  std::vector<std::int16_t> tone(160);
  for (int i = 0; i < 160; ++i) tone[i] = static_cast<std::int16_t>(10000.0 * std::sin(2.0 * M_PI * i / 16.0));
  for (int i = 0; i < 100; ++i) stats.Update(tone.data(), 160);
  EXPECT_NEAR(stats.S_db, stats.P_db, 0.5f);
  EXPECT_LT(stats.Nf_db, -35.0f);
  EXPECT_GT(stats.P_db, -20.0f);
}

TEST(DspStats, SmoothedDetectorNeedsToExceedItsEffectiveThreshold) {
  SmoothedDetector d(16000, 160);
  d.attack_time = 0.0f;  // follows a rise at once
  d.Recompute();
  // x at offset gives v = 0, x at offset + scale and beyond gives v = 1.
  d.Update(3.0f, 3.0f, 2.0f);
  EXPECT_EQ(d.smoothed, 0.0f);
  d.Update(9.0f, 3.0f, 2.0f);
  EXPECT_EQ(d.smoothed, 1.0f);
  d.Reset();
  // Equal to the effective threshold: no switch; strictly above: on.
  const float effective = d.threshold * d.hysteresis_ratio;
  d.Update(effective, 0.0f, 1.0f);
  EXPECT_EQ(d.smoothed, d.effective_threshold);
  EXPECT_FALSE(d.decision);
  d.Update(effective * 1.001f, 0.0f, 1.0f);
  EXPECT_TRUE(d.decision);

  // Hysteresis: on above threshold * ratio, off below threshold / ratio.
  SmoothedDetector h(16000, 160);
  h.attack_time = h.release_time = 0.0f;
  h.Recompute();
  const float r = h.hysteresis_ratio;
  EXPECT_FALSE((h.Update(0.3f * r * 0.99f, 0.0f, 1.0f), h.decision));
  EXPECT_TRUE((h.Update(0.3f * r * 1.01f, 0.0f, 1.0f), h.decision));
  EXPECT_TRUE((h.Update(0.3f, 0.0f, 1.0f), h.decision));
  EXPECT_FALSE((h.Update(0.3f / r * 0.99f, 0.0f, 1.0f), h.decision));
}

// The recursion as written: 16x16 products into 32 bits, output in a high and a low part.
std::vector<std::int16_t> WrittenRecursion(const std::vector<std::int16_t>& x, const std::int16_t c[5]) {
  std::int64_t yhi1 = 0, ylo1 = 0, yhi2 = 0, ylo2 = 0, x1 = 0, x2 = 0;
  auto wrap32 = [](std::int64_t v) { return static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v))); };
  std::vector<std::int16_t> y;
  for (std::int16_t in : x) {
    std::int64_t t = (ylo1 * c[3] + ylo2 * c[4]) >> 15;
    t = wrap32(t + yhi1 * c[3] + yhi2 * c[4]);
    t = wrap32(t * 2);
    t = wrap32(t + c[0] * in + c[1] * x1 + c[2] * x2);
    x2 = x1;
    x1 = in;
    yhi2 = yhi1;
    ylo2 = ylo1;
    yhi1 = static_cast<std::int16_t>(t >> 13);
    ylo1 = static_cast<std::int16_t>(wrap32((t - (yhi1 << 13)) * 4));
    y.push_back(static_cast<std::int16_t>(std::clamp<std::int64_t>(t + 2048, -134217728, 134217727) >> 12));
  }
  return y;
}

TEST(DspStats, BiquadQ12IsBitExactToItsRecursionCloseToAFloatFilterAndNeverWraps) {
  // The channel high-pass: b = {3769, -7537, 3769}, a = {7511, -3467} (added) in Q12.
  const std::int16_t c[5] = {3769, -7537, 3769, 7511, -3467};
  BiquadQ12 q;
  q.Init();
  q.SetCoefficients(c[0], c[1], c[2], c[3], c[4]);
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> u(-12000, 12000);
  std::vector<std::int16_t> x(4000);
  for (auto& v : x) v = static_cast<std::int16_t>(u(gen));
  std::vector<std::int16_t> y = x;
  q.Filter(y.data(), 1000);  // in two calls: the state carries over
  q.Filter(y.data() + 1000, 3000);
  EXPECT_EQ(y, WrittenRecursion(x, c));
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double out = (c[0] * double(x[i]) + c[1] * x1 + c[2] * x2 + c[3] * y1 + c[4] * y2) / 4096.0;
    x2 = x1;
    x1 = x[i];
    y2 = y1;
    y1 = out;
    ASSERT_NEAR(y[i], std::clamp(out, -32768.0, 32767.0), 2.0) << i;
  }
  // Full-scale steps with a pass-through gain of 2: saturates instead of wrapping.
  BiquadQ12 loud;
  loud.Init();
  loud.SetCoefficients(8191, 0, 0, 0, 0);
  std::vector<std::int16_t> full = {32767, -32768, 32767, -32768};
  loud.Filter(full.data(), 4);
  EXPECT_EQ(full, (std::vector<std::int16_t>{32767, -32768, 32767, -32768}));
  // Init is pass-through; Reset keeps the coefficients.
  loud.Reset();
  EXPECT_EQ(loud.b0, 8191);
}

TEST(DspStats, MedianAndAverageWindows) {
  MedianWindow<float> m;
  m.Resize(3);  // four values
  EXPECT_EQ(m.count(), 4);
  for (float v : {4.0f, 1.0f, 3.0f, 2.0f}) m.Push(v);
  EXPECT_FLOAT_EQ(m.Median(), 2.5f);
  MedianWindow<std::int32_t> odd;
  odd.Resize(2);
  for (int v : {9, 1, 5, 7}) odd.Push(v);  // the fourth overwrites the first
  EXPECT_EQ(odd.Median(), 5);
  AverageWindow<std::int32_t> a;
  a.Resize(20);
  a.Fill(80);
  EXPECT_EQ(a.sum(), 21 * 80);
  a.Push(101);
  EXPECT_EQ(a.Average(), (20 * 80 + 101) / 21);
}

}  // namespace
