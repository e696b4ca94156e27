// Synthetic capture signals for the analysis modules: the test talker in voiced bursts,
// coloured and babble-like noise, mains hum, sparse clicks, digital silence, speech-shaped
// noise with a syllabic envelope and a room impulse response; and the capture side's
// analysis of a block into N bins at 25 Hz (a Hann window over the last 2N samples).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "tools/voicetables/test_talker.h"
#include "voice/engine/fft.h"

namespace signals {

constexpr double kPi = std::numbers::pi;

class Lcg {
 public:
  explicit Lcg(uint32_t seed) : x_(seed) {}
  // Uniform in [-1, 1).
  double Uniform() {
    x_ = x_ * 1664525u + 1013904223u;
    return (x_ >> 8) / 8388608.0 - 1.0;
  }
  double Gauss() {
    double s = 0;
    for (int i = 0; i < 12; ++i) s += Uniform();
    return s / 2.0;  // 12 uniforms of variance 1/3
  }

 private:
  uint32_t x_;
};

inline double Rms(const std::vector<float>& x) {
  double e = 0;
  for (float v : x) e += static_cast<double>(v) * v;
  return x.empty() ? 0 : std::sqrt(e / x.size());
}

inline void ScaleToRms(std::vector<float>& x, double rms) {
  const double now = Rms(x);
  if (now > 0)
    for (float& v : x) v = static_cast<float>(v * rms / now);
}

inline std::vector<float> White(uint32_t rate, double seconds, double rms, uint32_t seed = 7) {
  Lcg g(seed);
  std::vector<float> x(static_cast<size_t>(seconds * rate));
  for (float& v : x) v = static_cast<float>(g.Gauss());
  ScaleToRms(x, rms);
  return x;
}

// -3 dB per octave from a bank of first-order sections.
inline std::vector<float> Pink(uint32_t rate, double seconds, double rms, uint32_t seed = 11) {
  Lcg g(seed);
  std::vector<float> x(static_cast<size_t>(seconds * rate));
  double b[7] = {};
  for (float& v : x) {
    const double w = g.Gauss();
    b[0] = 0.99886 * b[0] + w * 0.0555179;
    b[1] = 0.99332 * b[1] + w * 0.0750759;
    b[2] = 0.96900 * b[2] + w * 0.1538520;
    b[3] = 0.86650 * b[3] + w * 0.3104856;
    b[4] = 0.55000 * b[4] + w * 0.5329522;
    b[5] = -0.7616 * b[5] - w * 0.0168980;
    v = static_cast<float>(b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362);
    b[6] = w * 0.115926;
  }
  ScaleToRms(x, rms);
  return x;
}

// The test talker as a microphone hears it: the talker is the glottal flow through the vocal
// tract, and the sound radiated from the lips is its rate of change (+6 dB per octave), which
// moves the energy from the fundamental up to the formants.
inline std::vector<float> RadiatedTalker(uint32_t rate, double seconds) {
  std::vector<float> x = voicetables::TestTalker(rate, seconds);
  float previous = 0.0f;
  for (float& v : x) {
    const float flow = v;
    v = flow - previous;
    previous = flow;
  }
  return x;
}

// Six talkers, each starting at its own point of the talker's cycle.
inline std::vector<float> Babble(uint32_t rate, double seconds, double rms) {
  const std::vector<float> talker = RadiatedTalker(rate, seconds + 6.0);
  std::vector<float> x(static_cast<size_t>(seconds * rate), 0.0f);
  for (int t = 0; t < 6; ++t) {
    const size_t offset = static_cast<size_t>((0.37 + 0.93 * t) * rate);
    for (size_t i = 0; i < x.size(); ++i) x[i] += talker[i + offset];
  }
  ScaleToRms(x, rms);
  return x;
}

inline std::vector<float> Hum(uint32_t rate, double seconds, double rms, double mains = 50.0) {
  std::vector<float> x(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    x[i] = static_cast<float>(std::sin(2 * kPi * mains * t) + 0.5 * std::sin(2 * kPi * 2 * mains * t + 0.3) +
                              0.3 * std::sin(2 * kPi * 3 * mains * t + 1.1));
  }
  ScaleToRms(x, rms);
  return x;
}

// A two-sample click of the given peak every interval seconds, the first after `first`.
inline std::vector<float> Clicks(uint32_t rate, double seconds, double interval, double peak,
                                 double first = 1.0) {
  std::vector<float> x(static_cast<size_t>(seconds * rate), 0.0f);
  for (double t = first; t < seconds; t += interval) {
    const size_t i = static_cast<size_t>(t * rate);
    if (i + 1 < x.size()) x[i] = static_cast<float>(peak), x[i + 1] = static_cast<float>(-0.6 * peak);
  }
  return x;
}

inline std::vector<float> Silence(uint32_t rate, double seconds) {
  return std::vector<float>(static_cast<size_t>(seconds * rate), 0.0f);
}

// Noise with a falling speech-like spectrum, modulated at a syllable rate of 4 Hz.
inline std::vector<float> SpeechNoise(uint32_t rate, double seconds, double rms, uint32_t seed = 5) {
  Lcg g(seed);
  std::vector<float> x(static_cast<size_t>(seconds * rate));
  const double a = std::exp(-2 * kPi * 500.0 / rate);
  double y = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    y = a * y + (1 - a) * g.Gauss();
    const double t = static_cast<double>(i) / rate;
    const double env = std::pow(std::max(0.0, std::sin(2 * kPi * 2.0 * t)), 2.0);
    x[i] = static_cast<float>(y * env);
  }
  ScaleToRms(x, rms);
  return x;
}

// Exponentially decaying noise with the given reverberation time, unit direct path.
inline std::vector<float> RoomImpulse(uint32_t rate, double rt60, uint32_t seed = 3) {
  Lcg g(seed);
  std::vector<float> h(static_cast<size_t>(rt60 * rate));
  const double decay = std::log(1000.0) / (rt60 * rate);
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<float>(0.3 * g.Gauss() * std::exp(-decay * i));
  if (!h.empty()) h[0] = 1.0f;
  return h;
}

inline std::vector<float> Convolve(const std::vector<float>& x, const std::vector<float>& h) {
  std::vector<float> y(x.size(), 0.0f);
  for (size_t j = 0; j < h.size(); ++j) {
    if (h[j] == 0) continue;
    for (size_t i = j; i < x.size(); ++i) y[i] += h[j] * x[i - j];
  }
  return y;
}

// The radiated talker in bursts separated by `off` seconds of nothing, the first at `first`. Each
// burst is one of the talker's phrases from its first syllable, cut to at most `on` seconds of
// whole syllables, so a burst holds voice from its start to its end and none of the talker's
// own pauses; each is scaled to the given rms. in_burst marks the samples inside a burst.
struct Bursts {
  std::vector<float> signal;
  std::vector<uint8_t> in_burst;
};
inline Bursts TalkerBursts(uint32_t rate, double seconds, double on, double off, double rms_while_on,
                           double first = 2.0) {
  Bursts b;
  const double syllable = voicetables::kTalkerSyllableSeconds;
  const uint32_t syllables = std::max(1u, std::min(voicetables::kTalkerPhraseSyllables, uint32_t(on / syllable)));
  const double phrase_period = syllable * (voicetables::kTalkerPhraseSyllables + 1);
  const size_t length = static_cast<size_t>(syllables * syllable * rate);
  const size_t period = length + static_cast<size_t>(off * rate);
  const size_t count = static_cast<size_t>(seconds * rate);
  const size_t phrases = count / period + 1;
  const std::vector<float> talker = RadiatedTalker(rate, phrases * phrase_period + 1.0);
  b.signal.assign(count, 0.0f);
  b.in_burst.assign(count, 0);
  size_t phrase = 0;
  for (size_t start = static_cast<size_t>(first * rate); start < count; start += period, ++phrase) {
    const size_t from = static_cast<size_t>(std::llround(phrase * phrase_period * rate));
    const size_t end = std::min(start + length, count);
    double energy = 0;
    for (size_t i = start; i < end; ++i) energy += static_cast<double>(talker[from + i - start]) * talker[from + i - start];
    const double gain = energy > 0 ? rms_while_on / std::sqrt(energy / (end - start)) : 0.0;
    for (size_t i = start; i < end; ++i)
      b.signal[i] = static_cast<float>(talker[from + i - start] * gain), b.in_burst[i] = 1;
  }
  return b;
}

inline std::vector<float> Mix(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> y(std::min(a.size(), b.size()));
  for (size_t i = 0; i < y.size(); ++i) y[i] = a[i] + b[i];
  return y;
}

// N complex bins (k x 25 Hz) of each block of N new samples: Hann window over the last 2N
// samples, a 2N-point real transform computed with the N-point complex one, scaled by
// 1/sqrt(2N) (white noise of variance v gives about 0.375 v per bin).
class Analyser {
 public:
  explicit Analyser(uint32_t n) : n_(n), history_(2 * n, 0.0f), window_(2 * n), z_(2 * n), spectrum_(2 * n) {
    for (uint32_t i = 0; i < 2 * n; ++i)
      window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * kPi * (i + 0.5) / (2 * n)));
    fft_ = fft_select_b(n);
    scale_ = 1.0 / std::sqrt(2.0 * n);
  }
  const std::vector<float>& Process(const float* block) {
    std::copy(history_.begin() + n_, history_.end(), history_.begin());
    std::copy(block, block + n_, history_.begin() + n_);
    for (uint32_t i = 0; i < 2 * n_; ++i) z_[i] = history_[i] * window_[i];  // z[m] = x[2m] + i x[2m+1]
    std::vector<float> zf(2 * n_);
    fft_(zf.data(), z_.data(), n_);
    for (uint32_t k = 0; k < n_; ++k) {
      const uint32_t m = (n_ - k) % n_;
      const double zr = zf[2 * k], zi = zf[2 * k + 1], cr = zf[2 * m], ci = -zf[2 * m + 1];
      const double er = 0.5 * (zr + cr), ei = 0.5 * (zi + ci);    // even part
      const double orr = 0.5 * (zi - ci), oi = -0.5 * (zr - cr);  // odd part
      const double c = std::cos(kPi * k / n_), s = -std::sin(kPi * k / n_);
      spectrum_[2 * k] = static_cast<float>((er + c * orr - s * oi) * scale_);
      spectrum_[2 * k + 1] = static_cast<float>((ei + c * oi + s * orr) * scale_);
    }
    return spectrum_;
  }

 private:
  uint32_t n_;
  std::vector<float> history_, window_, z_, spectrum_;
  fft_transform_fn fft_;
  double scale_;
};

}  // namespace signals
