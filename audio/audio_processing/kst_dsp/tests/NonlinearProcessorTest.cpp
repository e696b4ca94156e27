/*
 * Checks the gains and the comfort noise of the non-linear processor. ProcessNearEnd and
 * ProcessFarEnd change the samples in place, with a gain that moves towards the requested loss at
 * a speed set by the previous and current talk state. The tests therefore repeat frames until the
 * gain has settled, then read the gain, the noise buffer or the samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "audio/audio_processing/kst_dsp/kst_nonlinear_processor.h"
#include "audio/audio_processing/kst_dsp/talk_state.h"

namespace {

// Owns a processor set up for 16 kHz, the rate the 160-sample frames of these tests assume.
struct Processor {
  Processor() : p(KstNonlinearProcessor::Create()) {
    p->Initialize(16000);
    p->SetSampleRate(16000);
  }
  ~Processor() { KstNonlinearProcessor::Destroy(p); }
  KstNonlinearProcessor* operator->() { return p; }
  KstNonlinearProcessor* p;
};

// The gain settles at 0.971 rather than 1 because FastPow(10, 0) is itself about 0.971.
TEST(NonlinearProcessor, ZeroLossSettlesJustBelowOneAndModeZeroAddsNothing) {
  Processor p;
  p->comfort_noise_mode = KstNonlinearProcessor::kNoComfortNoise;
  std::vector<std::int16_t> low(160), high(160);
  for (int f = 0; f < 20; ++f) {
    // Refilled for each frame because the gain is applied in place; otherwise the losses would
    // multiply up.
    std::fill(low.begin(), low.end(), 10000);
    std::fill(high.begin(), high.end(), -10000);
    p->ProcessNearEnd(low.data(), high.data(), 0.0f, Idle, FarEndTalk, 160);  // falls with 25 ms
  }
  EXPECT_NEAR(p->microphone_gain, 0.971f, 1e-3f);
  // The last sample has the frame's final gain, and the cast cuts towards zero as the processor's
  // must: about 9710 here.
  EXPECT_EQ(low[159], static_cast<std::int16_t>(10000 * p->microphone_gain));
  EXPECT_EQ(high[159], static_cast<std::int16_t>(-10000 * p->microphone_gain));
  for (int f = 0; f < 20; ++f) {
    std::fill(low.begin(), low.end(), 10000);
    p->ProcessFarEnd(low.data(), nullptr, 0.0f, Idle, NearEndTalk, 160);
  }
  EXPECT_NEAR(p->speaker_gain, 0.971f, 1e-3f);
}

TEST(NonlinearProcessor, NearTalkAfterIdleRecoversFastAndPracticallyCannotFall) {
  Processor p;
  p->comfort_noise_mode = KstNonlinearProcessor::kNoComfortNoise;
  std::vector<std::int16_t> low(160, 1000);
  for (int f = 0; f < 50; ++f) p->ProcessNearEnd(low.data(), nullptr, 20.0f, Idle, FarEndTalk, 160);
  // A loss of 20 dB has to end below 0.02, so it can't be an amplitude ratio of 10^(-20/20) = 0.1.
  EXPECT_LT(p->microphone_gain, 0.02f);
  for (int f = 0; f < 15; ++f) p->ProcessNearEnd(low.data(), nullptr, 0.0f, Idle, NearEndTalk, 160);  // 150 ms
  EXPECT_GT(p->microphone_gain, 0.9f);
  // The same 20 dB loss as before, but with NearEndTalk after Idle a whole second of it may barely
  // lower the gain.
  for (int f = 0; f < 100; ++f) p->ProcessNearEnd(low.data(), nullptr, 20.0f, Idle, NearEndTalk, 160);  // 1 s
  EXPECT_GT(p->microphone_gain, 0.85f);
}

TEST(NonlinearProcessor, WhiteNoiseRangeAndComfortNoiseLevels) {
  EXPECT_EQ(UniformToWhite(0), -2048);
  EXPECT_EQ(UniformToWhite(32767), 2046);
  EXPECT_EQ(UniformToWhite(16384), -1);

  // Mode 1: shaped noise at 2 * FastPow(10, level / 10) per unit.
  Processor p;
  p->comfort_noise_mode = KstNonlinearProcessor::kShapedWhiteNoise;
  // The level moves gradually, so the request is repeated until it rests on its limit.
  for (int f = 0; f < 200; ++f) p->SetComfortNoiseLevel(-80.0f);
  EXPECT_NEAR(p->comfort_noise_level_db, -36.0f + 0.0f, 0.01f);  // inactive: floor -36 dB
  p->esm_active = 1;
  for (int f = 0; f < 200; ++f) p->SetComfortNoiseLevel(0.0f);
  EXPECT_NEAR(p->comfort_noise_level_db, -26.0f, 0.01f);  // active: ceiling -26 dB
  p->GenerateComfortNoise(160);
  double power = 0.0;
  for (float v : p->comfort_noise()) power += v * v;
  EXPECT_GT(power, 0.0);

  // Mode 2: noise of the given spectrum, limited to 16 bits.
  Processor q;
  // The spectrum is passed as a bare pointer, so it must hold nbins values.
  std::vector<float> spectrum(static_cast<std::size_t>(q->nbins), 1e7f);
  double level = 0.0;
  for (int f = 0; f < 20; ++f) {
    q->SetNoiseSpectrum(spectrum.data());
    q->GenerateComfortNoise(160);
    for (float v : q->comfort_noise()) {
      ASSERT_GE(v, -32768.0f);
      ASSERT_LE(v, 32767.0f);
      level += std::fabs(v);
    }
  }
  EXPECT_GT(level, 0.0);
}

TEST(NonlinearProcessor, MixedSamplesSaturateInsteadOfWrapping) {
  Processor p;
  std::vector<float> spectrum(static_cast<std::size_t>(p->nbins), 1e7f);
  std::vector<std::int16_t> low(160);
  int saturated = 0;
  for (int f = 0; f < 20; ++f) {
    std::fill(low.begin(), low.end(), 32767);
    p->SetNoiseSpectrum(spectrum.data());
    // A strong loss lets the comfort noise in.
    p->ProcessNearEnd(low.data(), nullptr, 30.0f, Idle, FarEndTalk, 160);
    for (int i = 0; i < 160; ++i) {
      const float noise = p->comfort_noise()[static_cast<std::size_t>(i)];
      if (noise > 0.0f) {
        EXPECT_GT(low[i], 0) << f << ":" << i;  // a wrapped sum would turn negative
      }
      // Shows that the limit was really reached. A sample scaled to 16383 plus noise of 20000
      // makes 36383, which must become 32767; wrapped it would be -29153.
      if (noise > 20000.0f && low[i] == 32767) ++saturated;
    }
  }
  EXPECT_GT(saturated, 0);
}

// Built by hand because the wrapper would initialize at 16 kHz. The 160-sample frames are twice
// what the buffers were made for, and both noise modes run since each fills them in its own way.
// The test passes if nothing is overrun.
TEST(NonlinearProcessor, ARateChangeWithoutReconfigurationStaysInsideItsBuffers) {
  KstNonlinearProcessor* p = KstNonlinearProcessor::Create();
  p->Initialize(8000);  // buffers for 80-sample frames, nfft 128
  p->SetSampleRate(16000);
  std::vector<std::int16_t> low(160, 1000), high(160, 1000);
  for (int mode : {1, 2}) {
    p->comfort_noise_mode = mode;
    p->ProcessNearEnd(low.data(), high.data(), 10.0f, Idle, FarEndTalk, 160);
  }
  p->ProcessFarEnd(low.data(), high.data(), 10.0f, Idle, NearEndTalk, 160);
  KstNonlinearProcessor::Destroy(p);
}

}  // namespace
