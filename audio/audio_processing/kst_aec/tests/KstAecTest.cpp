#include "audio/audio_processing/kst_aec/kst_aec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio/audio_processing/kst_aec/band_banks.h"
#include "audio/audio_processing/kst_aec/coherence_estimator.h"
#include "audio/audio_processing/kst_aec/kst_aec_trace.h"
#include "audio/audio_processing/kst_aec/quantile_noise_estimator.h"
#include "audio/audio_processing/kst_aec/spectral_suppressor.h"

namespace {

struct AecDeleter {
  void operator()(KstAecInstance* a) const { KstAec::Free(a); }
};
using Aec = std::unique_ptr<KstAecInstance, AecDeleter>;

Aec MakeAec(int rate = 16000, KstAecConfig config = {}) {
  KstAecInstance* a = nullptr;
  EXPECT_EQ(KstAec::Create(&a), 0);
  EXPECT_EQ(KstAec_Init(a, rate, 48000), 0);
  EXPECT_EQ(KstAec_Config(a, config), 0);
  return Aec(a);
}

std::vector<int16_t> Noise(int count, int amplitude, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, static_cast<float>(amplitude));
  std::vector<int16_t> v(count);
  for (auto& x : v) x = static_cast<int16_t>(std::clamp(dist(gen), -32000.0f, 32000.0f));
  return v;
}

// Far end through a decaying room response with a bulk delay.
std::vector<int16_t> Echo(const std::vector<int16_t>& far, int bulk, int tail, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> h(tail);
  for (int i = 0; i < tail; ++i) h[i] = 0.5f * dist(gen) * std::exp(-6.9f * i / tail) / std::sqrt(tail / 20.0f);
  std::vector<int16_t> out(far.size(), 0);
  for (std::size_t n = 0; n < far.size(); ++n) {
    float acc = 0.0f;
    for (int i = 0; i < tail; ++i) {
      const long at = static_cast<long>(n) - bulk - i;
      if (at >= 0) acc += h[i] * far[at];
    }
    out[n] = static_cast<int16_t>(std::clamp(acc, -32768.0f, 32767.0f));
  }
  return out;
}

double Power(const int16_t* x, int count) {
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum / count + 1e-9;
}

// A synthetic room: a white far end of `far_frames` frames, its echo 60 ms later through a
// 100 ms tail, and faint microphone noise over the first `frames` frames.
struct Room {
  std::vector<int16_t> far, near;
};
Room MakeRoom(int frames, unsigned seed, int far_frames = 0) {
  Room room;
  room.far = Noise(160 * std::max(frames, far_frames), 3000, seed);
  room.near = Echo(room.far, 960, 1600, seed + 1);
  const std::vector<int16_t> mic_noise = Noise(160 * frames, 1, seed + 2);
  for (int i = 0; i < 160 * frames; ++i) room.near[i] = static_cast<int16_t>(room.near[i] + mic_noise[i]);
  return room;
}

// The weakest cancellation, in dB, over any quarter second (25 frames) from 4 s on.
double WorstQuarterSecondDb(const std::vector<double>& in_power, const std::vector<double>& out_power) {
  double worst = 1e9;
  for (std::size_t from = 400; from + 25 <= in_power.size(); from += 25) {
    double in = 0, out = 0;
    for (std::size_t f = from; f < from + 25; ++f) in += in_power[f], out += out_power[f];
    worst = std::min(worst, 10 * std::log10(in / out));
  }
  return worst;
}

TEST(KstAecFrame, CreateInitAndConfigErrors) {
  EXPECT_EQ(KstAec::Create(nullptr), -1);
  EXPECT_EQ(KstAec::Free(nullptr), 0);
  KstAecInstance* raw = nullptr;
  ASSERT_EQ(KstAec::Create(&raw), 0);
  Aec a(raw);
  KstAecMetrics metrics;
  EXPECT_EQ(KstAec_GetMetrics(a.get(), &metrics), -1);
  EXPECT_EQ(KstAec_GetLastError(a.get()), KST_AEC_UNINITIALIZED_ERROR);
  EXPECT_EQ(KstAec_Config(a.get(), {}), -1);
  EXPECT_EQ(KstAec_GetLastError(a.get()), KST_AEC_UNINITIALIZED_ERROR);
  EXPECT_EQ(KstAec_Init(a.get(), 44100, 48000), -1);
  EXPECT_EQ(KstAec_GetLastError(a.get()), KST_AEC_BAD_PARAMETER_ERROR);
  EXPECT_EQ(KstAec_Init(a.get(), 16000, 96001), -1);
  ASSERT_EQ(KstAec_Init(a.get(), 16000, 48000), 0);

  static std::vector<std::string> lines;
  lines.clear();
  SetKstAecTraceSink([](const char* line) { lines.emplace_back(line); });
  KstAecConfig good;
  good.nlpMode = 2;
  good.delayMode = 1;
  ASSERT_EQ(KstAec_Config(a.get(), good), 0);
  SetKstAecTraceSink(nullptr);
  EXPECT_EQ(a->config.delayMode, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "KstAec_Config() skew = false nlp_mode = 2 noise_mode = 1 delay_mode = 1 psycho_nlp = false delay_ms = 60");
  struct Case {
    int16_t noise_mode, delay_ms, nlp_mode;
  };
  for (const Case& c : {Case{4, 60, 1}, Case{1, 19, 1}, Case{1, 501, 1}, Case{-1, 60, 1}, Case{1, 60, 3}}) {
    KstAecConfig bad;
    bad.noiseMode = c.noise_mode;
    bad.delayMs = c.delay_ms;
    bad.nlpMode = c.nlp_mode;
    EXPECT_EQ(KstAec_Config(a.get(), bad), -1);
    EXPECT_EQ(KstAec_GetLastError(a.get()), KST_AEC_BAD_PARAMETER_ERROR);
    EXPECT_EQ(a->config.nlpMode, 2) << "the previous record stays in force";
  }
  int16_t frame[160] = {};
  EXPECT_EQ(KstAec_BufferFarend(a.get(), frame, 100), -1);
  EXPECT_EQ(KstAec_GetLastError(a.get()), KST_AEC_BAD_PARAMETER_ERROR);
  EXPECT_EQ(KstAec_BufferFarend(a.get(), nullptr, 160), -1);
  EXPECT_EQ(KstAec_GetLastError(a.get()), KST_AEC_NULL_POINTER_ERROR);
  EXPECT_EQ(KstAec::Process(a.get(), frame, nullptr, nullptr, nullptr, 160, 60, 0), -1);
  EXPECT_EQ(KstAec_GetLastError(a.get()), KST_AEC_NULL_POINTER_ERROR);
  int status = 0;
  EXPECT_EQ(KstAec_GetEchoStatus(a.get(), nullptr), -1);
  EXPECT_EQ(KstAec_GetEchoStatus(a.get(), &status), 0);
  EXPECT_EQ(KstAec_GetDelayMetrics(a.get(), &status, nullptr), -1);
  EXPECT_EQ(KstAec_GetLastError(a.get()), KST_AEC_NULL_POINTER_ERROR);
}

TEST(KstAecFrame, PassThroughBeforeAnyFarEndAndDelayWarnings) {
  Aec a = MakeAec();
  const std::vector<int16_t> near = Noise(160, 1000, 1);
  std::vector<int16_t> out(160);
  ASSERT_EQ(KstAec::Process(a.get(), near.data(), nullptr, out.data(), nullptr, 160, 60, 0), 0);
  EXPECT_EQ(out, near);
  struct Case {
    int16_t delay;
    int result;
  };
  for (const Case& c : {Case{-5, -1}, Case{600, -1}, Case{500, 0}, Case{0, 0}}) {
    a->last_error = 0;
    EXPECT_EQ(KstAec::Process(a.get(), near.data(), nullptr, out.data(), nullptr, 160, c.delay, 0), c.result) << c.delay;
    EXPECT_EQ(KstAec_GetLastError(a.get()), c.result == -1 ? KST_AEC_BAD_PARAMETER_WARNING : 0) << c.delay;
  }
  // With a far end, 600 ms is used as 500 for the alignment.
  ASSERT_EQ(KstAec_BufferFarend(a.get(), near.data(), 160), 0);
  EXPECT_EQ(KstAec::Process(a.get(), near.data(), nullptr, out.data(), nullptr, 160, 600, 0), -1);
  EXPECT_EQ(a->last_reported_delay, 500);
}

TEST(KstAecFrame, SilentFarEndGivesTheInputBack) {
  KstAecConfig config;
  config.psychoNlp = 1;  // no comfort noise, so the comparison is exact up to the suppressor
  Aec a = MakeAec(16000);
  const std::vector<int16_t> zeros(160, 0);
  std::vector<int16_t> out(160);
  const std::vector<int16_t> near = Noise(160 * 50, 3000, 5);
  for (int f = 0; f < 50; ++f) {
    ASSERT_EQ(KstAec_BufferFarend(a.get(), zeros.data(), 160), 0);
    ASSERT_EQ(KstAec::Process(a.get(), near.data() + 160 * f, nullptr, out.data(), nullptr, 160, 60, 0), 0);
    // The linear stage leaves the input untouched: its ratio stays at 1.
    EXPECT_GE(a->state.block_ratio, 1.0f);
    EXPECT_EQ(a->state.pass_through, 0);
  }
  EXPECT_EQ(a->state.adapted, 0);
}

TEST(KstAecFrame, EightKilohertzGathersTwoFramesPerBlock) {
  Aec a = MakeAec(8000);
  const std::vector<int16_t> far = Noise(80 * 100, 2000, 2);
  const std::vector<int16_t> near = Echo(far, 160, 200, 3);
  // Guard bytes around the frames catch any read or write past 80 samples (ASan does too).
  std::vector<int16_t> out(80 + 16, 0x5555);
  for (int f = 0; f < 100; ++f) {
    ASSERT_EQ(KstAec_BufferFarend(a.get(), far.data() + 80 * f, 80), 0);
    std::vector<int16_t> in(near.begin() + 80 * f, near.begin() + 80 * (f + 1));
    ASSERT_EQ(KstAec::Process(a.get(), in.data(), nullptr, out.data(), nullptr, 80, 60, 0), 0);
    for (int i = 80; i < 96; ++i) ASSERT_EQ(out[i], 0x5555);
  }
  EXPECT_EQ(a->state.block_counter, 50);
}

// At 32 and 48 kHz the canceller runs on the 16 kHz band: its filter spans the tail in samples
// of that band, and the upper band goes to the output beside the lower one.
TEST(KstAecFrame, UpperRatesFilterTheLowerBandAndPassTheUpperBand) {
  struct Case {
    int rate, tail_ms, partitions;
  };
  for (const Case& c : {Case{16000, 130, 13}, Case{32000, 130, 13}, Case{48000, 130, 13}, Case{32000, 200, 20},
                        Case{48000, 200, 20}, Case{8000, 130, 7}}) {
    Aec a = MakeAec(c.rate);
    ASSERT_EQ(KstAec_SetTailLength(a.get(), c.tail_ms), 0);
    EXPECT_EQ(a->state.M, c.partitions) << c.rate << " Hz, " << c.tail_ms << " ms";
    EXPECT_EQ(a->state.rate, c.rate == 8000 ? 8000 : 16000) << c.rate;
  }

  // Buffered far end and delays in ms are the same whatever the rate: 16 kHz samples at the top rates.
  for (int rate : {8000, 16000, 32000, 48000}) {
    KstAecConfig config;
    config.metricsMode = 1;
    Aec a = MakeAec(rate, config);
    const int frame = rate == 8000 ? 80 : 160;
    const std::vector<int16_t> far = Noise(frame, 500, 23);
    std::vector<int16_t> out(frame);
    for (int f = 0; f < 12; ++f) ASSERT_EQ(KstAec_BufferFarend(a.get(), far.data(), frame), 0);
    EXPECT_EQ(KstAec_GetFarBufferMs(a.get()), 120) << rate;
    ASSERT_EQ(KstAec::Process(a.get(), far.data(), nullptr, out.data(), nullptr, frame, 100, 0), 0);
    KstAecMetrics m;
    ASSERT_EQ(KstAec_GetMetrics(a.get(), &m), 0);
    // The first alignment keeps half of the 100 ms reported; one block has been consumed since
    // (at 8 kHz the 80-sample frame waits for the next to make a block).
    EXPECT_EQ(m.farBufferMs, rate == 8000 ? 50.0f : 40.0f) << rate;
    // The first filtered delay is half the target: 50 ms.
    EXPECT_EQ(m.filteredDelayMs, 50.0f) << rate;
  }

  for (int rate : {32000, 48000}) {
    for (bool in_place : {false, true}) {
      Aec a = MakeAec(rate);
      const std::vector<int16_t> far = Noise(160 * 6, 2000, 21);
      const std::vector<int16_t> high = Noise(160 * 6, 1500, 22);
      std::vector<int16_t> low(160), out(160), out_high(160);
      for (int f = 0; f < 6; ++f) {
        if (f >= 2) {
          ASSERT_EQ(KstAec_BufferFarend(a.get(), far.data() + 160 * f, 160), 0);
        }
        std::copy(high.begin() + 160 * f, high.begin() + 160 * (f + 1), out_high.begin());
        std::vector<int16_t> near_high(high.begin() + 160 * f, high.begin() + 160 * (f + 1));
        const int16_t* high_in = in_place ? out_high.data() : near_high.data();
        if (!in_place) std::fill(out_high.begin(), out_high.end(), int16_t{0x5555});
        ASSERT_EQ(KstAec::Process(a.get(), low.data(), high_in, out.data(), out_high.data(), 160, 60, 0), 0);
        // Before any far end the frame passes as it is; afterwards the upper band trails by the
        // block the lower band spends in the filter bank.
        const int from = f < 2 ? 160 * f : 160 * (f - 1);
        for (int i = 0; i < 160; ++i) {
          ASSERT_EQ(out_high[i], high[from + i]) << rate << " Hz frame " << f << " sample " << i << " in place " << in_place;
        }
      }
    }
  }
}

// Far frames arriving faster than near ones reset once, also from a steady lead and at a
// slow pace (a sound card clock 10 % fast): the balance grows in each case.
TEST(KstAecFrame, ExactlyOneSoftResetWhenFarEndRunsAhead) {
  struct Case {
    const char* name;
    int lead;            // far frames buffered ahead of the first near frame
    int steady_calls;    // calls at one far frame each before the far end speeds up
    int far_per_ten;     // far frames per ten near frames after that
  };
  for (const Case& c : {Case{"three per near", 0, 0, 30}, Case{"one in ten extra", 0, 0, 11},
                        Case{"a steady lead of one, then three per near", 1, 300, 30}}) {
    KstAecConfig config;
    config.metricsMode = 1;
    Aec a = MakeAec(16000, config);
    // Starting is not a reset (the controller would take it for a lost echo, as a call begins).
    EXPECT_EQ(KstAec_TakeResetFlag(a.get()), 0) << c.name;
    const std::vector<int16_t> frame = Noise(160, 500, 4);
    std::vector<int16_t> out(160);
    for (int k = 0; k < c.lead; ++k) KstAec_BufferFarend(a.get(), frame.data(), 160);
    int resets_seen = 0, owed = 0, f = 0;
    for (; f < 2000; ++f) {
      owed += f < c.steady_calls ? 10 : c.far_per_ten;
      for (; owed >= 10; owed -= 10) KstAec_BufferFarend(a.get(), frame.data(), 160);
      const int before = a->metrics.softResets;
      KstAec::Process(a.get(), frame.data(), nullptr, out.data(), nullptr, 160, 60, 0);
      resets_seen += a->metrics.softResets - before;
      if (resets_seen == 1) {
        EXPECT_EQ(a->soft_reset_sum, 0) << c.name;
        EXPECT_EQ(KstAec_TakeResetFlag(a.get()), 1) << c.name;
        break;
      }
    }
    EXPECT_EQ(resets_seen, 1) << c.name;
    EXPECT_GE(f, c.steady_calls) << c.name << ": no reset while the far end keeps the near end's pace";
  }
}

TEST(KstAecFrame, SkewWaitsTwentyFiveCallsAndStaysClamped) {
  KstAecConfig config;
  config.skewMode = 1;
  Aec a = MakeAec(16000, config);
  const std::vector<int16_t> frame = Noise(160, 500, 4);
  std::vector<int16_t> out(160);
  float largest = 0.0f;
  for (int f = 0; f < 500; ++f) {
    KstAec_BufferFarend(a.get(), frame.data(), 160);
    KstAec::Process(a.get(), frame.data(), nullptr, out.data(), nullptr, 160, 60, 100000);
    if (f < 25) {
      ASSERT_EQ(a->skew, 0.0f) << f;
    }
    ASSERT_GE(a->skew, -0.5f);
    ASSERT_LE(a->skew, 1.0f);
    largest = std::max(largest, a->skew);
  }
  // The estimate arrives after 25 + 400 calls and is clamped (the doubled far end then runs
  // ahead and a soft reset starts the estimate over).
  EXPECT_EQ(largest, 1.0f);
}

TEST(KstAecBlock, PartitionCountAndSaturationHold) {
  struct Case {
    int tail_ms, partitions;
  };
  for (const Case& c : {Case{130, 13}, Case{200, 20}, Case{128, 13}}) {
    Aec a = MakeAec();
    ASSERT_EQ(KstAec_SetTailLength(a.get(), c.tail_ms), 0);
    EXPECT_EQ(a->state.M, c.partitions) << c.tail_ms;
  }
  KstAecState fresh;
  fresh.Init(160, 2048, 1, 1);
  EXPECT_EQ(fresh.M, 13);

  Aec a = MakeAec();
  const std::vector<int16_t> far = Noise(160 * 4, 3000, 6);
  std::vector<int16_t> near = Noise(160 * 4, 100, 7), out(160);
  near[160 + 17] = 32700;
  for (int f = 0; f < 4; ++f) {
    const int before = a->state.update_counter;
    KstAec::ProcessBlock(a->state, near.data() + 160 * f, far.data() + 160 * f, out.data());
    // Block 1 saturates, so block 2 alone skips its update.
    EXPECT_EQ(a->state.update_counter - before, f == 2 ? 0 : 1) << f;
  }
}

// A new tail re-initialises the canceller: the echo correlation measured with the old filter
// is not reported for the new one.
TEST(KstAecBlock, ANewTailForgetsTheEchoCorrelation) {
  Aec a = MakeAec();
  const int frames = 100;
  const Room room = MakeRoom(frames, 41);
  std::vector<int16_t> out(160);
  for (int f = 0; f < frames; ++f) {
    KstAec_BufferFarend(a.get(), room.far.data() + 160 * f, 160);
    KstAec::Process(a.get(), room.near.data() + 160 * f, nullptr, out.data(), nullptr, 160, 60, 0);
  }
  float mean = 0.0f;
  int weak = 0;
  ASSERT_EQ(KstAec_GetEchoCorrelation(a.get(), &mean, &weak), 0);
  ASSERT_GT(mean, 0.0f) << "an echo was measured first";
  ASSERT_EQ(KstAec_SetTailLength(a.get(), 100), 0);
  ASSERT_EQ(KstAec_GetEchoCorrelation(a.get(), &mean, &weak), 0);
  EXPECT_EQ(mean, 0.0f);
  EXPECT_EQ(weak, 1);
}

// When the adapting filter has gone bad, the two-path fallback restores it from the foreground
// and the block's output keeps the foreground's echo estimate, not the bad one.
TEST(KstAecBlock, FallbackKeepsTheForegroundEstimateInTheOutput) {
  KstAecState st;
  st.Init(160, 2048, 1, 1);
  ASSERT_TRUE(KstAec::Allocate(st, 160, 2080, 1, 1, 16000));
  const int blocks = 400;
  const std::vector<int16_t> far = Noise(160 * blocks, 3000, 31);
  const std::vector<int16_t> near = Echo(far, 160, 800, 32);
  std::vector<int16_t> out(160);
  for (int b = 0; b < blocks - 1; ++b) KstAec::FilterBlock(st, near.data() + 160 * b, far.data() + 160 * b, out.data());
  ASSERT_GT(Power(near.data() + 160 * (blocks - 2), 160) / Power(out.data(), 160), 100.0) << "converged first";
  std::mt19937 gen(33);
  std::normal_distribution<float> garbage(0.0f, 1.0f);
  for (int i = 0; i < st.M * st.N; ++i) st.W[i] += garbage(gen);
  const int16_t* last_near = near.data() + 160 * (blocks - 1);
  KstAec::FilterBlock(st, last_near, far.data() + 160 * (blocks - 1), out.data());
  for (int i = 0; i < st.M * st.N; ++i) ASSERT_EQ(st.W[i], st.foreground[i]) << i;
  EXPECT_GT(Power(last_near, 160) / Power(out.data(), 160), 100.0);
}

TEST(KstAecSuppression, BandBanksAndCompensation) {
  KST::AudioDsp::ScaleBandBank mel;
  mel.Init(7, 161, 16000);
  const int expected[7][3] = {{0, 3, 6}, {4, 7, 14}, {8, 15, 27}, {16, 28, 45}, {29, 46, 71}, {47, 72, 108}, {73, 109, 160}};
  for (int b = 0; b < 7; ++b) {
    EXPECT_EQ(mel.bands()[b].start, expected[b][0]) << b;
    EXPECT_EQ(mel.bands()[b].peak, expected[b][1]) << b;
    EXPECT_EQ(mel.bands()[b].end, expected[b][2]) << b;
  }
  KST::AudioDsp::CoherenceEstimator coherence;
  coherence.Init(161, 320, 16000);
  const std::vector<float>& c = coherence.compensation();
  struct Case {
    int bin;
    float value;
  };
  for (const Case& k : {Case{0, 1.64378f}, Case{1, 1.39923f}, Case{2, 1.22704f}, Case{3, 1.15223f},
                        Case{159, 1.46688f}, Case{160, 1.48436f}}) {
    EXPECT_NEAR(c[k.bin], k.value, 1e-4) << k.bin;
  }
  const std::vector<float> ones(161, 1.0f);
  std::vector<float> smoothed(161);
  coherence.SmoothInto(ones, false, smoothed);
  for (float v : smoothed) EXPECT_NEAR(v, 1.0f, 1e-5);
}

TEST(KstAecSuppression, SuppressorGainForTheTopBinIsZero) {
  KST::AudioDsp::SpectralSuppressor s;
  s.Init(160, 16000);
  std::vector<float> power(161, 50.0f), noise(161, 5.0f), echo(161, 0.0f), gains(161, -1.0f);
  for (int i = 0; i < 10; ++i) s.Process(power.data(), noise.data(), echo.data(), gains.data());
  EXPECT_EQ(gains[160], 0.0f);
  for (int k = 0; k < 160; ++k) {
    EXPECT_GT(gains[k], 0.0f) << k;
    EXPECT_LE(gains[k], 1.0f) << k;
  }
}

// Noise, then a talker 30 dB above it who pauses in one syllable of five (taken for speech), then
// the noise alone 20 dB higher, also taken for speech: the estimate keeps the noise through the
// talker and follows the risen noise, which is steady where a talker is not.
TEST(KstAecSuppression, NoiseEstimateKeepsTheNoiseUnderATalkerAndFollowsARise) {
  KST::AudioDsp::QuantileNoiseEstimator estimator;
  estimator.Init(161);
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  std::vector<float> power(161);
  const auto run = [&](int blocks, float noise, float talker, bool speech) {
    float level = 0.0f;
    for (int b = 0; b < blocks; ++b) {
      if (b % 20 == 0) level = uniform(gen) < 0.2f ? 0.0f : talker;  // 200 ms syllables
      for (float& p : power) p = -std::log(std::max(uniform(gen), 1e-9f)) * (noise + level);
      estimator.Update(power.data(), speech);
    }
    double sum = 0.0;
    for (float n : estimator.noise()) sum += n;
    return 10.0 * std::log10(sum / 161.0);
  };
  const double quiet = run(1000, 100.0f, 0.0f, false);
  EXPECT_NEAR(run(2000, 100.0f, 100000.0f, true), quiet, 3.0);
  EXPECT_NEAR(run(2000, 10000.0f, 0.0f, true), quiet + 20.0, 3.0);
}

// A clean microphone (noise about -80 dBFS, 0.02 per bin in the bank's scale): a talker's quiet
// bins 14 dB over that noise keep their level, bins holding the noise alone go to the floor.
// Taken against a fixed noise of 2 per bin, the quiet bins were cut as noise.
TEST(KstAecSuppression, QuietBinsOfATalkerOverAQuietMicrophoneKeepTheirLevel) {
  KST::AudioDsp::SpectralSuppressor s;
  s.Init(160, 16000);
  s.set_noise_suppression_db(-15.0f);
  std::vector<float> power(161), noise(161, 0.02f), echo(161, 0.0f), gains(161);
  // Loud formants below 1.25 kHz, quiet bins to 4 kHz, nothing of the talker above.
  for (int k = 0; k < 161; ++k) power[k] = k < 25 ? 500.0f : k < 80 ? 0.5f : 0.02f;
  for (int i = 0; i < 50; ++i) s.Process(power.data(), noise.data(), echo.data(), gains.data());
  for (int k = 30; k < 78; ++k) EXPECT_GT(gains[k], 0.89f) << k;  // within 1 dB
  for (int k = 90; k < 160; ++k) EXPECT_LT(gains[k], 0.3f) << k;
}

// The background alone at -61 dBFS, far end silent: the output keeps the noise mode's
// suppression (a few dB more at this level, where the floor's share of the noise is 0.6). The
// comfort noise, added at the background's whole level where the NLP took nothing, gave the
// noise back (0 dB whatever the mode).
TEST(KstAecSuppression, BackgroundAloneKeepsTheNoiseModesSuppression) {
  struct Case {
    int16_t mode;
    double db;
  };
  for (const Case c : {Case{0, -10.0}, Case{1, -15.0}, Case{3, -24.0}}) {
    KstAecConfig config;
    config.noiseMode = c.mode;
    Aec a = MakeAec(16000, config);
    const std::vector<int16_t> zeros(160, 0);
    const std::vector<int16_t> near = Noise(160 * 1000, 30, 21);
    std::vector<int16_t> out(160);
    double in_power = 0, out_power = 0;
    for (int f = 0; f < 1000; ++f) {
      KstAec_BufferFarend(a.get(), zeros.data(), 160);
      KstAec::Process(a.get(), near.data() + 160 * f, nullptr, out.data(), nullptr, 160, 60, 0);
      if (f >= 500) {
        in_power += Power(near.data() + 160 * f, 160);
        out_power += Power(out.data(), 160);
      }
    }
    const double db = 10 * std::log10(out_power / in_power);
    std::printf("noise mode %d: background %.1f dB\n", c.mode, db);
    EXPECT_LE(db, c.db) << c.mode;
    EXPECT_GE(db, c.db - 6.0) << c.mode;
  }
}

TEST(KstAecSuppression, ComfortNoiseLevelsAndPsychoMode) {
  for (uint8_t psycho : {0, 1}) {
    KstAecConfig config;
    config.psychoNlp = psycho;
    Aec a = MakeAec(16000, config);
    const std::vector<int16_t> zeros(160, 0);
    const std::vector<int16_t> near = Noise(160 * 300, 300, 9);
    std::vector<int16_t> out(160);
    for (int f = 0; f < 300; ++f) {
      KstAec_BufferFarend(a.get(), zeros.data(), 160);
      KstAec::Process(a.get(), near.data() + 160 * f, nullptr, out.data(), nullptr, 160, 60, 0);
      for (float level : a->state.band_noise) {
        ASSERT_GE(level, 0.01f);
        ASSERT_LE(level, 20.0f);
      }
    }
    if (psycho) {
      // Nothing was ever drawn for comfort noise.
      EXPECT_EQ(a->state.seed, 777u);
    } else {
      EXPECT_NE(a->state.seed, 777u);
    }
  }
}

// ERLE of the canceller on a synthetic room: white far end, 60 ms bulk delay, 100 ms tail.
TEST(KstAecEcho, CancelsASyntheticRoom) {
  Aec a = MakeAec();
  const int frames = 1000;
  const Room room = MakeRoom(frames, 11);
  const std::vector<int16_t>& far = room.far;
  const std::vector<int16_t>& near = room.near;
  std::vector<int16_t> out(160);
  double in_power = 0, out_power = 0;
  for (int f = 0; f < frames; ++f) {
    KstAec_BufferFarend(a.get(), far.data() + 160 * f, 160);
    KstAec::Process(a.get(), near.data() + 160 * f, nullptr, out.data(), nullptr, 160, 60, 0);
    if (f >= frames / 2) {
      in_power += Power(near.data() + 160 * f, 160);
      out_power += Power(out.data(), 160);
    }
  }
  const double erle = 10 * std::log10(in_power / out_power);
  std::printf("ERLE %.1f dB, linear stage %.1f dB\n", erle, KstAec_GetErleDb(a.get()));
  EXPECT_GT(erle, 20.0);
}

// A sound device's reported delay jitters while the echo path stays where it is: by a
// millisecond as its latency readings wander, and by a frame when a render or capture step
// comes late and the next one hands over two frames (the delay then counts the frame that
// waited). Once converged, the canceller keeps where it reads the far end, so no quarter second
// lets the echo back.
TEST(KstAecEcho, ReportedDelayJitterLetsNoEchoThrough) {
  struct Case {
    const char* name;
    bool latency_wanders;
    int late_percent;  // of render and of capture steps
  };
  for (const Case& c : {Case{"latency wanders", true, 0}, Case{"late steps", false, 20}, Case{"both", true, 20}}) {
    Aec a = MakeAec();
    const int frames = 1200;
    const Room room = MakeRoom(frames, 31);
    const std::vector<int16_t>& far = room.far;
    const std::vector<int16_t>& near = room.near;
    std::mt19937 gen(34);
    std::uniform_int_distribution<int> percent(0, 99);
    // Render step k runs at 10 k ms and capture step n at 10 n + 5 ms, either 10 ms late now
    // and then; a late capture step leaves its frame to the next.
    struct Step {
      int at_ms;
      bool render;
      int frame;
    };
    std::vector<Step> steps;
    int capture_at = 0;
    for (int k = 0; k < frames; ++k) {
      // Steps come late in a busy half second out of every two.
      const int late = k % 200 >= 150 ? c.late_percent : 0;
      steps.push_back({10 * k + (percent(gen) < late ? 10 : 0), true, k});
      capture_at = std::max(capture_at, 10 * k + 5 + (percent(gen) < late ? 10 : 0));
      steps.push_back({capture_at, false, k});
    }
    std::stable_sort(steps.begin(), steps.end(), [](const Step& x, const Step& y) { return x.at_ms < y.at_ms; });
    int wander = 0;  // ms, held for a while as a sound server's latency reading is
    int rendered = 0;
    std::vector<double> in_power, out_power;
    std::vector<int16_t> out(160);
    for (const Step& step : steps) {
      if (step.render) {
        ASSERT_EQ(KstAec_BufferFarend(a.get(), far.data() + 160 * rendered++, 160), 0);
        continue;
      }
      if (c.latency_wanders && step.frame % 40 == 0) wander = percent(gen) % 5 - 2;
      // The echo comes 60 ms after its far frame; the delay also counts the far frames
      // buffered after this capture frame's own.
      int delay = 70 + 10 * (rendered - step.frame - 1) + wander;
      if (c.latency_wanders && percent(gen) < 10) delay += percent(gen) < 50 ? -1 : 1;
      const int16_t* in = near.data() + 160 * step.frame;
      ASSERT_GE(KstAec::Process(a.get(), in, nullptr, out.data(), nullptr, 160, static_cast<int16_t>(delay), 0), 0);
      in_power.push_back(Power(in, 160));
      out_power.push_back(Power(out.data(), 160));
    }
    const double worst = WorstQuarterSecondDb(in_power, out_power);
    std::printf("%s: worst quarter second after 4 s %.1f dB below the echo\n", c.name, worst);
    EXPECT_GT(worst, 30.0) << c.name;
  }
}

// Render steps that run just before capture steps, a playout that holds a frame more, or a far
// end that started first: the far end stays a frame ahead of the near end for good while both
// keep the same pace. That is no far end arriving faster, so the canceller keeps its filter
// and the echo stays cancelled.
TEST(KstAecEcho, SteadyFarLeadOfAFrameMakesNoSoftReset) {
  struct Case {
    const char* name;
    int lead_from;  // frame from which the far end is a frame ahead
  };
  const int frames = 1200;
  const Room room = MakeRoom(frames, 41, frames + 1);
  const std::vector<int16_t>& far = room.far;
  const std::vector<int16_t>& near = room.near;
  for (const Case& c : {Case{"from the start", 0}, Case{"from 3 s on", 300}}) {
    KstAecConfig config;
    config.metricsMode = 1;
    Aec a = MakeAec(16000, config);
    int rendered = 0;
    std::vector<double> in_power, out_power;
    std::vector<int16_t> out(160);
    for (int n = 0; n < frames; ++n) {
      // The step that starts the lead renders two frames.
      while (rendered < n + 1 + (n >= c.lead_from ? 1 : 0)) {
        ASSERT_EQ(KstAec_BufferFarend(a.get(), far.data() + 160 * rendered++, 160), 0);
      }
      // As in the jitter test: the echo comes 60 ms after its far frame, and the delay also
      // counts the far frames buffered after this capture frame's own.
      const int delay = 70 + 10 * (rendered - n - 1);
      const int16_t* in = near.data() + 160 * n;
      ASSERT_EQ(KstAec::Process(a.get(), in, nullptr, out.data(), nullptr, 160, static_cast<int16_t>(delay), 0), 0);
      in_power.push_back(Power(in, 160));
      out_power.push_back(Power(out.data(), 160));
    }
    EXPECT_EQ(a->metrics.softResets, 0) << c.name;
    const double worst = WorstQuarterSecondDb(in_power, out_power);
    std::printf("lead %s: worst quarter second after 4 s %.1f dB below the echo\n", c.name, worst);
    EXPECT_GT(worst, 30.0) << c.name;
  }
}

}  // namespace
