/*
 * Checks the overlap-add filter bank and its transform against properties that can be worked out
 * by hand: round trip, window shape, delay, gain layout and state clearing. Audio goes through
 * Analyze, an optional ApplyGain and Synthesize one hop at a time, and comes out one hop late.
 * Fixed-seed noise makes each run use the same samples, and the tolerances are absolute, against
 * samples of up to 16384 in size.
 */
#include "audio/audio_processing/kst_aec/kst_wola.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using KST::AudioDsp::KstWola;

// Linear congruential generator on wrapping unsigned arithmetic; bits 16 to 30 of the state minus
// 16384 give whole values from -16384 to 16383.
std::vector<float> Noise(int count, unsigned seed) {
  std::vector<float> v(count);
  for (float& x : v) {
    seed = seed * 1103515245u + 12345u;
    x = static_cast<float>(static_cast<int>((seed >> 16) & 0x7fff) - 16384);
  }
  return v;
}

TEST(DspFft, InverseOfForwardIsTheInputAndForwardIsScaled) {
  DspFftHandle* fft = dsp_fft_create(320);
  ASSERT_NE(fft, nullptr);
  std::vector<float> x = Noise(320, 1), spectrum(320), back(320);
  dsp_fft_forward(fft, x.data(), spectrum.data());
  double mean = 0;
  for (float v : x) mean += v;
  // The forward transform carries the 1/320 factor, so bin 0 is the mean of the input, and the
  // inverse adds no scaling of its own.
  EXPECT_NEAR(spectrum[0], mean / 320, 1e-2);
  dsp_fft_inverse(fft, spectrum.data(), back.data());
  for (int i = 0; i < 320; ++i) ASSERT_NEAR(back[i], x[i], 0.05f) << i;
  dsp_fft_destroy(fft);
  EXPECT_EQ(dsp_fft_create(-2), nullptr);
}

TEST(KstWola, WindowForHop160) {
  KstWola bank;
  ASSERT_TRUE(bank.Setup(16000, 160));
  const float* w = bank.window();
  struct Case {
    int index;
    float value;
    float tolerance;
  };
  // A sine over the 320-sample frame fits these points: sin(pi * 80 / 320) is 0.7071, and the top
  // is at 160.
  for (const Case& c : {Case{0, 0.0f, 0.0f}, Case{160, 1.0f, 1e-6f}, Case{80, 0.70710678f, 1e-4f},
                        Case{240, 0.70710678f, 1e-4f}}) {
    EXPECT_NEAR(w[c.index], c.value, c.tolerance) << c.index;
  }
  // The window is applied in both analysis and synthesis, so overlapping halves add up to the
  // input only when their squares sum to 1.
  for (int i = 0; i < 160; ++i) ASSERT_NEAR(w[i] * w[i] + w[i + 160] * w[i + 160], 1.0, 1e-6) << i;
  for (int i = 1; i < 160; ++i) ASSERT_NEAR(w[i], w[320 - i], 1e-4) << i;
}

// Runs blocks of `hop` through analysis (optionally a gain) and synthesis.
std::vector<float> RunBank(KstWola& bank, const std::vector<float>& in, const std::vector<float>* gains) {
  const int hop = bank.hop();
  std::vector<float> out(in.size());
  for (std::size_t at = 0; at + hop <= in.size(); at += hop) {
    bank.Analyze(in.data() + at);
    if (gains != nullptr) bank.ApplyGain(gains->data());
    bank.Synthesize(out.data() + at);
  }
  return out;
}

TEST(KstWola, ReconstructsDelayedByOneHop) {
  for (int hop : {160, 64}) {
    KstWola bank;
    ASSERT_TRUE(bank.Setup(16000, hop));
    const std::vector<float> in = Noise(hop * 20, 7);
    const std::vector<float> ones(hop + 1, 1.0f);
    for (const std::vector<float>* gains : {static_cast<const std::vector<float>*>(nullptr), &ones}) {
      const std::vector<float> out = RunBank(bank, in, gains);
      // The first frame's older half is the cleared history, so one hop of silence comes out
      // before the input.
      for (int i = 0; i < hop; ++i) ASSERT_NEAR(out[i], 0.0f, 0.01f);
      for (std::size_t i = hop; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i - hop], 0.05f) << i;
      // Starts the next gain variant without the history and overlap of this one.
      ASSERT_TRUE(bank.Setup(16000, hop));
    }
  }
}

TEST(KstWola, ApplyGainScalesDcAndNyquistOnce) {
  KstWola bank;
  ASSERT_TRUE(bank.Setup(16000, 160));
  const std::vector<float> in = Noise(160, 3);
  bank.Analyze(in.data());
  // Copied because ApplyGain scales the spectrum in place. 161 gains meet 320 values: index 0 is
  // DC, 319 is Nyquist, and indexes 1 and 2 share gain 1.
  std::vector<float> before(bank.spectrum(), bank.spectrum() + 320);
  std::vector<float> gains(161, 1.0f);
  gains[0] = 2.0f;
  gains[160] = 3.0f;
  gains[1] = 0.5f;
  bank.ApplyGain(gains.data());
  EXPECT_FLOAT_EQ(bank.spectrum()[0], 2.0f * before[0]);
  EXPECT_FLOAT_EQ(bank.spectrum()[319], 3.0f * before[319]);
  EXPECT_FLOAT_EQ(bank.spectrum()[1], 0.5f * before[1]);
  EXPECT_FLOAT_EQ(bank.spectrum()[2], 0.5f * before[2]);
  EXPECT_FLOAT_EQ(bank.spectrum()[3], before[3]);
}

TEST(KstWola, ZeroGainLeavesOnlyTheOverlapAndSetupClearsHistory) {
  KstWola bank;
  ASSERT_TRUE(bank.Setup(16000, 160));
  const std::vector<float> in = Noise(320, 9);
  std::vector<float> first(160), second(160);
  bank.Analyze(in.data());
  bank.Synthesize(first.data());
  // The overlap saved by the first block is its frame's second half, windowed twice.
  bank.Analyze(in.data() + 160);
  std::vector<float> zeros(161, 0.0f);
  bank.ApplyGain(zeros.data());
  bank.Synthesize(second.data());
  const float* w = bank.window();
  for (int i = 0; i < 160; ++i) ASSERT_NEAR(second[i], in[i] * w[160 + i] * w[160 + i], 0.05f) << i;
  // Setup with the same hop clears history and overlap: the next output hop is silent.
  ASSERT_TRUE(bank.Setup(16000, 160));
  bank.Analyze(in.data());
  bank.Synthesize(second.data());
  for (float v : second) ASSERT_NEAR(v, 0.0f, 0.01f);
}

TEST(KstWola, SetupFailsWithoutATransform) {
  KstWola bank;
  EXPECT_FALSE(bank.Setup(16000, 0));
}

}  // namespace
