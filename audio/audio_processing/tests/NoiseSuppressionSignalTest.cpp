// Our noise suppression beside 0.3's on the same signals, one run: a speech-like talker that
// speaks every other second over stationary coloured noise or babble at 0, 5 and 10 dB SNR; and
// what is left of a talker who hardly pauses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "audio/audio_processing/audio_processing_impl.h"
#include "audio/audio_processing/echo_path/apm03_loader.h"
#include "audio/audio_processing/echo_path/echo_path.h"

namespace webrtc {
namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 160;
constexpr int kSeconds = 20;
constexpr int kFrames = kSeconds * 100;

using Samples = std::vector<std::int16_t>;

// The talker is on during odd seconds, with 20 ms ramps; the first second is noise alone.
Samples GatedTalker() {
  Samples speech = echo_path::SpeechLike(kSeconds * kRate, 2468u);
  const int ramp = kRate / 50;
  for (int i = 0; i < static_cast<int>(speech.size()); ++i) {
    const int second = i / kRate, within = i % kRate;
    float gain = second % 2 == 1 ? 1.0f : 0.0f;
    if (gain > 0.0f) gain = std::min({1.0f, static_cast<float>(within) / ramp, static_cast<float>(kRate - within) / ramp});
    speech[i] = static_cast<std::int16_t>(speech[i] * gain);
  }
  return speech;
}

// A one-pole coloured noise: about 10 dB more power at the bottom than at the top of the band.
std::vector<float> ColouredNoise(int samples, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> white(0.0f, 1.0f);
  std::vector<float> v(samples);
  float y = 0.0f;
  for (float& s : v) s = y = 0.5f * y + white(gen);
  return v;
}

std::vector<float> Babble(int samples) {
  std::vector<float> v(samples, 0.0f);
  for (std::uint32_t talker = 0; talker < 6; ++talker) {
    const Samples voice = echo_path::SpeechLike(samples, 1000u + 17u * talker);
    for (int i = 0; i < samples; ++i) v[i] += voice[i];
  }
  return v;
}

double Power(const Samples& s, int frame) {
  double sum = 0.0;
  for (int i = 0; i < kFrame; ++i) sum += double(s[frame * kFrame + i]) * s[frame * kFrame + i];
  return sum / kFrame;
}

double Db(double power) { return 10.0 * std::log10(power + 1e-9); }

struct Labels {
  std::vector<int> speech, noise;  // frame indices
};

// Noise frames: the talker's off seconds after the first two, 50 ms clear of each edge. Speech
// frames: on-seconds frames where the talker is within 6 dB of its active level.
Labels Label(const Samples& talker) {
  Labels labels;
  double active = 0.0;
  int count = 0;
  for (int f = 0; f < kFrames; ++f) {
    if (Power(talker, f) > 0.0) {
      active += Power(talker, f);
      ++count;
    }
  }
  active /= std::max(count, 1);
  for (int f = 200; f < kFrames; ++f) {
    const int within = f % 100;
    if ((f / 100) % 2 == 0 && within >= 5 && within < 95) labels.noise.push_back(f);
    if ((f / 100) % 2 == 1 && Power(talker, f) > active / 4.0) labels.speech.push_back(f);
  }
  return labels;
}

double MeanDb(const Samples& s, const std::vector<int>& frames) {
  double sum = 0.0;
  for (int f : frames) sum += Power(s, f);
  return Db(sum / frames.size());
}

// Talker plus noise scaled to the SNR against the talker's active power.
Samples Mix(const Samples& talker, const std::vector<float>& noise, float snr_db) {
  double talker_power = 0.0, noise_power = 0.0;
  int active = 0;
  for (std::size_t i = 0; i < talker.size(); ++i) {
    if (talker[i] != 0) {
      talker_power += double(talker[i]) * talker[i];
      ++active;
    }
    noise_power += double(noise[i]) * noise[i];
  }
  talker_power /= active;
  noise_power /= noise.size();
  const double scale = std::sqrt(talker_power / noise_power / std::pow(10.0, snr_db / 10.0));
  Samples mix(talker.size());
  for (std::size_t i = 0; i < mix.size(); ++i) {
    mix[i] = static_cast<std::int16_t>(std::clamp(talker[i] + noise[i] * scale, -32768.0, 32767.0));
  }
  return mix;
}

// Our module with noise suppression alone; per frame, optionally, a look at the component.
template <class Look>
Samples RunOurs(const Samples& in, int level, Look look) {
  AudioProcessingImpl apm(0);
  EXPECT_EQ(apm.set_sample_rate_hz(kRate), 0);
  EXPECT_EQ(apm.noise_suppression()->set_level(level), 0);
  EXPECT_EQ(apm.noise_suppression()->Enable(true), 0);
  Samples out(in.size());
  AudioFrame frame;
  frame.sample_rate_hz = kRate;
  frame.samples_per_channel = kFrame;
  for (int f = 0; f < kFrames; ++f) {
    std::copy_n(in.data() + f * kFrame, kFrame, frame.data);
    EXPECT_EQ(apm.ProcessStream(&frame), 0);
    std::copy_n(frame.data, kFrame, out.data() + f * kFrame);
    look(*apm.noise_suppression(), f);
  }
  return out;
}

Samples RunOurs(const Samples& in, int level) {
  return RunOurs(in, level, [](const NoiseSuppression&, int) {});
}

// 0.3's noise suppression; its speech probability per frame into probability when given.
Samples RunApm03(echo_path::Apm03& apm, const Samples& in, int level, std::vector<float>* probability = nullptr) {
  Apm03Ns* ns = apm.ns_create(kRate, level);
  EXPECT_NE(ns, nullptr);
  Samples out = in;
  for (int f = 0; f < kFrames; ++f) {
    EXPECT_EQ(apm.ns_process(ns, out.data() + f * kFrame), 0);
    if (probability) (*probability)[f] = apm.ns_speech_probability(ns);
  }
  apm.ns_free(ns);
  return out;
}

// The probability that a random speech frame scores above a random noise frame.
double AreaUnderRoc(const std::vector<float>& score, const Labels& labels) {
  double wins = 0.0;
  for (int s : labels.speech) {
    for (int n : labels.noise) wins += score[s] > score[n] ? 1.0 : score[s] == score[n] ? 0.5 : 0.0;
  }
  return wins / (double(labels.speech.size()) * labels.noise.size());
}

// Segmental SNR (dB) of `out` against `clean`, `lag` samples late, per 20 ms frame within 30 dB
// of the loudest, from 2 s on: each frame's least-squares gain is the path's, the rest is noise.
double SegmentalSnr(const Samples& clean, const Samples& out, int lag) {
  const int hop = 2 * kFrame;
  double loudest = -200.0;
  for (std::size_t at = 0; at + hop <= clean.size(); at += hop) {
    double e = 0.0;
    for (int i = 0; i < hop; ++i) e += double(clean[at + i]) * clean[at + i];
    loudest = std::max(loudest, Db(e / hop));
  }
  double sum = 0.0;
  int frames = 0;
  for (std::size_t at = 2 * kRate; at + hop + lag <= out.size(); at += hop) {
    double xx = 0.0, xy = 0.0;
    for (int i = 0; i < hop; ++i) xx += double(clean[at + i]) * clean[at + i], xy += double(clean[at + i]) * out[at + lag + i];
    if (Db(xx / hop) < loudest - 30.0) continue;
    const double a = xy / xx;
    double noise = 0.0;
    for (int i = 0; i < hop; ++i) noise += std::pow(out[at + lag + i] - a * clean[at + i], 2);
    sum += std::clamp(Db(a * a * xx / std::max(noise, 1e-9)), -10.0, 60.0);
    ++frames;
  }
  return sum / std::max(frames, 1);
}

class NoiseSuppressionSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(apm03_.ns_create != nullptr && apm03_.ns_speech_probability != nullptr) << apm03_.error;
  }
  static echo_path::Apm03 apm03_;
};
echo_path::Apm03 NoiseSuppressionSignalTest::apm03_;

TEST_F(NoiseSuppressionSignalTest, AttenuationAndSpeechLevelBesideApm03) {
  const Samples talker = GatedTalker();
  const Labels labels = Label(talker);
  ASSERT_GT(labels.noise.size(), 500u);
  ASSERT_GT(labels.speech.size(), 500u);
  // Babble: the estimate, taken from the first half second as a whole, reads babble as noise
  // (likelihood AUC 0.986 at 0 dB where an estimate that started on the first frame gave 0.909)
  // and so takes a little more of a talker in babble: 1.35 dB more than 0.3 at 5 dB SNR (0.8 then).
  const struct {
    const char* name;
    std::vector<float> noise;
    double speech_margin_db;
  } noises[] = {{"stationary", ColouredNoise(kSeconds * kRate, 77u), 1.0},
                {"babble", Babble(kSeconds * kRate), 1.5}};
  for (const auto& noise : noises) {
    for (float snr : {0.0f, 5.0f, 10.0f}) {
      const Samples mix = Mix(talker, noise.noise, snr);
      std::vector<float> likelihood(kFrames);
      const Samples ours = RunOurs(mix, NoiseSuppression::kModerate, [&](const NoiseSuppression& ns, int f) {
        ns.GetSpeechLikelihood(&likelihood[f], 100, 4000);
      });
      std::vector<float> probability(kFrames);
      const Samples theirs = RunApm03(apm03_, mix, NoiseSuppression::kModerate, &probability);
      const double ours_noise = MeanDb(ours, labels.noise) - MeanDb(mix, labels.noise);
      const double theirs_noise = MeanDb(theirs, labels.noise) - MeanDb(mix, labels.noise);
      const double ours_speech = MeanDb(ours, labels.speech) - MeanDb(mix, labels.speech);
      const double theirs_speech = MeanDb(theirs, labels.speech) - MeanDb(mix, labels.speech);
      const double auc = AreaUnderRoc(likelihood, labels);
      const double theirs_auc = AreaUnderRoc(probability, labels);
      std::printf(
          "%-10s SNR %4.1f dB: noise %6.2f dB (0.3 %6.2f), speech %6.2f dB (0.3 %6.2f), likelihood AUC %.3f "
          "(0.3's speech probability %.3f)\n",
          noise.name, snr, ours_noise, theirs_noise, ours_speech, theirs_speech, auc, theirs_auc);
      EXPECT_NEAR(ours_noise, theirs_noise, 2.0) << noise.name << " " << snr;
      // The talker is kept at least as 0.3 keeps him (up to the margin); the noise is taken as 0.3
      // takes it.
      EXPECT_GE(ours_speech, theirs_speech - noise.speech_margin_db) << noise.name << " " << snr;
      EXPECT_GE(auc, 0.95) << noise.name << " " << snr;
    }
  }
}

// Each suppression level beside 0.3's at 5 dB SNR of stationary noise.
TEST_F(NoiseSuppressionSignalTest, EveryLevelAttenuatesAsApm03) {
  const Samples talker = GatedTalker();
  const Labels labels = Label(talker);
  const Samples mix = Mix(talker, ColouredNoise(kSeconds * kRate, 77u), 5.0f);
  for (int level = NoiseSuppression::kLow; level <= NoiseSuppression::kVeryHigh; ++level) {
    const Samples ours = RunOurs(mix, level);
    const Samples theirs = RunApm03(apm03_, mix, level);
    const double ours_noise = MeanDb(ours, labels.noise) - MeanDb(mix, labels.noise);
    const double theirs_noise = MeanDb(theirs, labels.noise) - MeanDb(mix, labels.noise);
    const double ours_speech = MeanDb(ours, labels.speech) - MeanDb(mix, labels.speech);
    const double theirs_speech = MeanDb(theirs, labels.speech) - MeanDb(mix, labels.speech);
    std::printf("level %d: noise %6.2f dB (0.3 %6.2f), speech %6.2f dB (0.3 %6.2f)\n", level, ours_noise, theirs_noise,
                ours_speech, theirs_speech);
    EXPECT_NEAR(ours_noise, theirs_noise, 2.0) << "level " << level;
    EXPECT_GE(ours_speech, theirs_speech - 1.0) << "level " << level;
  }
}

// After 2 s of coloured noise alone, the noise spectrum the query gives (estimate times the
// smoothed gain) has the noise's shape: per octave band within 3 dB of the measured spectrum.
TEST_F(NoiseSuppressionSignalTest, NoiseSpectrumFollowsColouredNoise) {
  const std::vector<float> noise = ColouredNoise(kSeconds * kRate, 99u);
  Samples in(noise.size());
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::int16_t>(std::clamp(noise[i] * 600.0f, -32768.0f, 32767.0f));
  std::vector<double> measured(NoiseSuppression::kSpectrumBins, 0.0);
  float estimate[NoiseSuppression::kSpectrumBins];
  RunOurs(in, NoiseSuppression::kModerate, [&](const NoiseSuppression& ns, int f) {
    if (f >= 200) return;
    float magnitude[NoiseSuppression::kSpectrumBins];
    ASSERT_EQ(ns.GetMagnitudeSpectrum(magnitude, 0), 0);
    for (int k = 0; k < NoiseSuppression::kSpectrumBins; ++k) measured[k] += double(magnitude[k]) * magnitude[k];
    if (f == 199) ASSERT_EQ(ns.GetNoiseSpectrum(estimate, 0), 0);
  });
  // Octaves of 62.5 Hz bins: 125-250 Hz up to 4-8 kHz.
  std::vector<double> offsets;
  for (int first = 2; first < 128; first *= 2) {
    double m = 0.0, e = 0.0;
    for (int k = first; k < 2 * first; ++k) {
      m += measured[k] / 200.0;
      e += double(estimate[k]) * estimate[k];
    }
    offsets.push_back(Db(e) - Db(m));
  }
  const double mean = [&] {
    double sum = 0.0;
    for (double o : offsets) sum += o;
    return sum / offsets.size();
  }();
  for (std::size_t band = 0; band < offsets.size(); ++band) {
    std::printf("octave %zu: estimate - measured %6.2f dB (mean %6.2f)\n", band, offsets[band], mean);
    EXPECT_NEAR(offsets[band], mean, 3.0) << "octave " << band;
  }
}

// A talker who pauses in one syllable of five, at high suppression as calls run it, clean and
// with stationary noise 40 and 20 dB under him: the segmental SNR of what leaves against the clean
// talker. The noise estimate once tracked a quantile his pauses did not reach and rose into his
// voice: 46.7, 18.3 and 10.4 dB where the input had 59.8, 38.9 and 19.0.
TEST_F(NoiseSuppressionSignalTest, ATalkerWhoHardlyPausesKeepsHisVoice) {
  const Samples talker = echo_path::SpeechLike(kSeconds * kRate, 2468u);
  const struct {
    float snr_db;
    double least_db;
  } cases[] = {{100.0f, 55.0}, {40.0f, 28.0}, {20.0f, 13.0}};
  for (const auto& c : cases) {
    const Samples mix = Mix(talker, ColouredNoise(kSeconds * kRate, 5u), c.snr_db);
    const Samples ours = RunOurs(mix, NoiseSuppression::kHigh);
    // The suppressor's output lags by its overlap: 256 - 160 samples at 16 kHz.
    const double in = SegmentalSnr(talker, mix, 0), out = SegmentalSnr(talker, ours, 96);
    std::printf("noise %5.1f dB under the talker: segmental SNR in %5.1f dB, out %5.1f dB\n", c.snr_db, in, out);
    EXPECT_GE(out, c.least_db) << "noise " << c.snr_db << " dB under";
  }
}

}  // namespace
}  // namespace webrtc
