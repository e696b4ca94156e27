// The capture chain of an ordinary device on whole scenes: what its gain control follows, where
// its noise estimate sits, and what it does to a steady tone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>

#include "voice/engine/tests/SuppressionScenes.h"

namespace {

using namespace suppression;

Pcm ToPcmSignal(const std::vector<float>& x) {
  Pcm y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = ToPcm(x[i] * 32768.0);
  return y;
}

struct SceneLevels {
  double gain_db, talk_dbfs, pause_dbfs;  // the gain at the end; the output over the last 4 s
};

// The chain on the test talker (3 s on, 1 s off, each phrase at most about 1.1 s of voice) at
// `level_dbfs`, with babble `snr_db` below it when asked.
SceneLevels RunScene(double level_dbfs, bool babble, double snr_db,
                     const std::function<void(const vsv_chain&)>& after_block = {}) {
  const uint32_t rate = 16000, block = rate / 50;
  const signals::Bursts talk = signals::TalkerBursts(rate, 20.0, 3.0, 1.0, std::pow(10.0, level_dbfs / 20.0), 1.0);
  std::vector<float> mic = talk.signal;
  if (babble) {
    const std::vector<float> noise = signals::Babble(rate, 20.0, std::pow(10.0, (level_dbfs - snr_db) / 20.0));
    for (size_t i = 0; i < mic.size(); ++i) mic[i] += noise[i];
  }
  float gain = 1;
  const Pcm out = RunChain(rate, Pcm(mic.size(), 0), ToPcmSignal(mic), [&](const vsv_chain& chain) {
    gain = chain.channels[0].agc->gain;
    if (after_block) after_block(chain);
  });
  double on = 0, off = 0;
  size_t n_on = 0, n_off = 0;
  for (size_t i = 16 * rate; i + block < out.size(); ++i) {
    const double y = out[i + block] / 32768.0;  // the chain's block of delay
    if (talk.in_burst[i]) on += y * y, ++n_on;
    else off += y * y, ++n_off;
  }
  return {20 * std::log10(gain), 10 * std::log10(on / double(n_on) + 1e-12), 10 * std::log10(off / double(n_off) + 1e-12)};
}

// A talker in the clear is never followed: the scene analysis renews the level it follows only
// after two seconds of unbroken evidence for the near object. The chain's voice flag (the
// classifier's steady activity) holds through the talker's pauses, so the candidate object
// takes the pauses in: its level spread fails the validity test and its mean sinks toward the
// far object, and each switch between the two restarts the evidence. The gain stays at its
// initial +6 dB whatever the talker's level.
TEST(CaptureGain, TalkerInTheClearKeepsTheInitialGain) {
  for (const double level : {-40.0, -26.0, -20.0}) {
    int renewed = 0;
    const SceneLevels r = RunScene(level, false, 0, [&](const vsv_chain& c) { renewed += c.channels[0].asa->group_active[0]; });
    std::printf("talker %.0f dBFS: gain %+.2f dB, talk %.2f dBFS, pauses %.2f dBFS\n", level, r.gain_db, r.talk_dbfs,
                r.pause_dbfs);
    EXPECT_EQ(renewed, 0) << level;
    EXPECT_NEAR(r.gain_db, 6.0, 0.01) << level;
  }
}

// The talker in babble: the classifier calls babble steady voice, so the scene analysis renews
// the followed level and the gain control runs. Its fast path takes the talker's level trend,
// the gain's own steps taken out; it used to be given no trend at all and never moved.
TEST(CaptureGain, FastPathFollowsTheTalkersLevelTrend) {
  for (const double snr : {10.0, 5.0}) {
    int renewed = 0;
    float widest = 0;
    const SceneLevels r = RunScene(-26.0, true, snr, [&](const vsv_chain& chain) {
      const vsv_channel& ch = chain.channels[0];
      renewed += ch.asa->group_active[0];
      widest = std::max(widest, std::fabs(20.0f * std::log10(ch.agc->direction_factor)));
    });
    std::printf("talker -26 dBFS in babble %.0f dB below: gain %+.2f dB, talk %.2f dBFS, pauses %.2f dBFS\n", snr,
                r.gain_db, r.talk_dbfs, r.pause_dbfs);
    EXPECT_GT(renewed, 500) << snr;
    EXPECT_GT(widest, 1.0f) << snr;
  }
}

// The noise estimate on white noise against each band's long-run level: the estimate is a running
// mean of band levels in dB over the blocks whose power stays under ten times the one-second
// minimum. Wide bands sit at their level; a band of one bin sits several dB under it (the mean of
// a logarithm lies under the logarithm of the mean, and such a band's louder blocks are left out).
// The figures are printed.
TEST(CaptureNoiseEstimate, WideBandsSitAtTheirLevelNarrowOnesBelow) {
  for (const uint32_t rate : {16000u, 32000u}) {
    const std::vector<float> white = signals::White(rate, 12.0, 0.01);
    std::vector<double> sum;
    std::vector<float> at2, at10;
    std::vector<int32_t> bins;
    size_t n = 0;
    RunChain(rate, Pcm(white.size(), 0), ToPcmSignal(white), [&](const vsv_chain& c) {
      const vsv_channel& ch = c.channels[0];
      if (sum.empty()) sum.assign(c.bands, 0.0), bins.assign(ch.band_count, ch.band_count + c.bands);
      // Band powers and the estimate both follow the gain.
      for (uint32_t i = 0; i < c.bands; ++i) sum[i] += ch.band_power[i];
      ++n;
      if (n == 100) at2.assign(ch.ne->stats.mean, ch.ne->stats.mean + c.bands);
      if (n == 500) at10.assign(ch.ne->stats.mean, ch.ne->stats.mean + c.bands);
    });
    ASSERT_EQ(at10.size(), sum.size());
    for (size_t i = 0; i < sum.size(); ++i) {
      const double level = 10 * std::log10(sum[i] / double(n));
      std::printf("rate %u band %2zu of %2d bins: mean minus level %+6.2f dB at 2 s, %+6.2f dB at 10 s\n", rate, i,
                  bins[i], at2[i] - level, at10[i] - level);
      if (bins[i] >= 13) EXPECT_NEAR(at10[i] - level, 0.0, 1.0) << rate << " " << i;
    }
  }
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
