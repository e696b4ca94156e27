// The capture chain of an ordinary device on whole scenes: what its gain control follows, and
// what it does to a steady tone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "voice/engine/tests/SuppressionScenes.h"

namespace {

using namespace suppression;

Pcm ToPcmSignal(const std::vector<float>& x) {
  Pcm y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = ToPcm(x[i] * 32768.0);
  return y;
}

// The talker in babble: the classifier calls babble steady voice, so the scene analysis renews
// the followed level and the gain control runs. Its fast path takes the talker's level trend,
// the gain's own steps taken out; it used to be given no trend at all and never moved.
TEST(CaptureGain, FastPathFollowsTheTalkersLevelTrend) {
  const uint32_t rate = 16000;
  const signals::Bursts talk = signals::TalkerBursts(rate, 20.0, 3.0, 1.0, std::pow(10.0, -26.0 / 20.0), 1.0);
  const std::vector<float> babble = signals::Babble(rate, 20.0, std::pow(10.0, -36.0 / 20.0));
  std::vector<float> mic(talk.signal.size());
  for (size_t i = 0; i < mic.size(); ++i) mic[i] = talk.signal[i] + babble[i];
  int renewed = 0;
  float widest = 0;
  RunChain(rate, Pcm(mic.size(), 0), ToPcmSignal(mic), [&](const vsv_chain& chain) {
    const vsv_channel& ch = chain.channels[0];
    renewed += ch.asa->group_active[0];
    widest = std::max(widest, std::fabs(20.0f * std::log10(ch.agc->direction_factor)));
  });
  EXPECT_GT(renewed, 500);
  EXPECT_GT(widest, 1.0f);
}

// A steady tone is stationary noise to the chain: the classifier finds no voice in it, so the
// nuisance gate stays shut, and the noise estimate takes the tone's band within a second, where
// the suppressor gives it its full floor. Nothing of it is sent.
TEST(CaptureGain, SteadyToneIsTakenForNoise) {
  const uint32_t rate = 16000, block = rate / 50;
  std::vector<float> tone(size_t(6 * rate));
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = float(0.1 * std::sin(2 * M_PI * 1000.0 * double(i) / rate));
  size_t at = 0;
  const Pcm out = RunChain(rate, Pcm(tone.size(), 0), ToPcmSignal(tone), [&](const vsv_chain& chain) {
    const vsv_channel& ch = chain.channels[0];
    at += block;
    if (at < size_t(2 * rate)) return;
    uint32_t k = 0;
    for (uint32_t i = 0; i < chain.bands; ++i)
      if (ch.band_power[i] > ch.band_power[k]) k = i;
    EXPECT_EQ(ch.nu->gain, 0.0f) << at;
    EXPECT_NEAR(ch.ne->stats.mean[k], ch.band_db[k], 0.5) << at;
    EXPECT_LE(20.0 * std::log10(ch.ns->gains[k]), -39.9) << at;
  });
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
}

}  // namespace
