/*
 * Synthesises the signals of an echo scene, drives a canceller over them frame by frame and turns
 * signal powers into dB figures. MakeSignals convolves the far end with a random decaying room
 * response and adds talker and noise; Run feeds the result to a canceller, and EchoErleDb combines
 * two such runs, one of them on the NoiseOnly signals. Random generators are local and seeded on
 * each call, so equal arguments give equal signals. The ERLE figures read fixed positions from 10
 * s to 25 s, so they need signals at least 25 s long.
 */
#include "audio/audio_processing/echo_path/echo_path.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

#include "audio/audio_processing/kst_aec/dsp_fft.h"

namespace echo_path {

namespace {

constexpr int kFft = 16384;

// y = x convolved with h, by overlap-add through the real DFT (packed spectra).
std::vector<float> Convolve(const std::vector<float>& x, const std::vector<float>& h) {
  DspFftHandle* fft = dsp_fft_create(kFft);
  // A block of `step` samples convolved with h fits in one transform, so the circular product does
  // not wrap. A 160 ms response has 2560 taps and leaves steps of 13824. h must be shorter than
  // kFft, or the loop cannot advance.
  const int step = kFft - static_cast<int>(h.size());
  std::vector<float> hf(kFft, 0.0f), hs(kFft), block(kFft), bs(kFft), out(x.size() + h.size(), 0.0f);
  std::copy(h.begin(), h.end(), hf.begin());
  dsp_fft_forward(fft, hf.data(), hs.data());
  for (std::size_t at = 0; at < x.size(); at += step) {
    std::fill(block.begin(), block.end(), 0.0f);
    const std::size_t n = std::min<std::size_t>(step, x.size() - at);
    std::copy(x.begin() + at, x.begin() + at + n, block.begin());
    dsp_fft_forward(fft, block.data(), bs.data());
    // Both spectra carry 1/N; the product needs N once to stay a plain convolution.
    bs[0] *= hs[0] * kFft;
    // The first and last slots hold purely real bins and multiply as plain numbers; the slots
    // between are (re, im) pairs, from 1-2 up to 16381-16382.
    bs[kFft - 1] *= hs[kFft - 1] * kFft;
    for (int i = 1; i < kFft - 1; i += 2) {
      const float re = bs[i] * hs[i] - bs[i + 1] * hs[i + 1];
      const float im = bs[i] * hs[i + 1] + bs[i + 1] * hs[i];
      bs[i] = re * kFft;
      bs[i + 1] = im * kFft;
    }
    dsp_fft_inverse(fft, bs.data(), block.data());
    // Added rather than assigned: the last h.size() samples of a block overlap the start of the
    // next one.
    for (int i = 0; i < kFft && at + i < out.size(); ++i) out[at + i] += block[i];
  }
  dsp_fft_destroy(fft);
  out.resize(x.size());
  return out;
}

// Clamping comes before the conversion, so loud peaks saturate instead of wrapping round.
std::int16_t Clip(float v) { return static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0f, 32767.0f))); }

// Mean square over [from, to). There is no bounds check: `from` must be below `to`, and `to`
// within x. The 1e-9 keeps ratios and logarithms finite on silence.
double Power(const std::vector<std::int16_t>& x, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum / static_cast<double>(to - from) + 1e-9;
}

}  // namespace

std::vector<std::int16_t> SpeechLike(int samples, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> white(0.0f, 1.0f);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  // Two formant resonators over a gently tilted source.
  struct Resonator {
    float a1, a2, y1 = 0, y2 = 0;
    float Run(float x) {
      const float y = x + a1 * y1 - a2 * y2;
      y2 = y1;
      y1 = y;
      return y;
    }
  };
  auto make = [](float hz, float bandwidth) {
    // Pole radius from the bandwidth; it stays below 1, which keeps the resonator stable. For 500
    // Hz and 120 Hz, r is about 0.977, giving a1 of about 1.916 and a2 of about 0.954.
    const float r = std::exp(-static_cast<float>(M_PI) * bandwidth / kRate);
    return Resonator{2.0f * r * std::cos(2.0f * static_cast<float>(M_PI) * hz / kRate), r * r};
  };
  Resonator f1 = make(500.0f, 120.0f), f2 = make(1500.0f, 200.0f);
  std::vector<float> v(samples);
  float envelope = 0.0f, target = 1.0f, lowpass = 0.0f;
  int syllable_left = 0;
  for (int i = 0; i < samples; ++i) {
    if (syllable_left-- <= 0) {
      // Syllables of 100-300 ms; one in five is a pause.
      syllable_left = static_cast<int>((0.1f + 0.2f * uniform(gen)) * kRate);
      target = uniform(gen) < 0.2f ? 0.0f : 0.5f + 0.5f * uniform(gen);
    }
    // Glides to the new target with a time constant of 500 samples, about 31 ms, so syllables
    // start and end without clicks.
    envelope += (target - envelope) * 0.002f;
    lowpass = 0.7f * lowpass + 0.3f * white(gen);
    v[i] = envelope * (f1.Run(lowpass) * 0.05f + f2.Run(lowpass) * 0.03f + 0.2f * lowpass);
  }
  double sum = 0.0;
  int active = 0;
  for (float s : v) {
    // Near-silent samples are left out of the level, otherwise the pauses would raise the gain of
    // the active parts.
    if (std::fabs(s) > 1e-3f) {
      sum += s * s;
      ++active;
    }
  }
  const float gain = static_cast<float>(3277.0 / std::sqrt(sum / std::max(active, 1)));  // -20 dBFS
  std::vector<std::int16_t> out(samples);
  for (int i = 0; i < samples; ++i) out[i] = Clip(v[i] * gain);
  return out;
}

Signals MakeSignals(const Scene& scene, int seconds) {
  const int samples = seconds * kRate;
  std::vector<std::int16_t> talker = SpeechLike(samples, 98765u);
  // Only 25 s to 35 s keeps the talker; a scene of 25 s or less has none at all.
  for (int i = 0; i < samples; ++i) {
    if (i < 25 * kRate || i >= 35 * kRate) talker[i] = 0;
  }
  return MakeSignals(scene, SpeechLike(samples, 1234u), std::move(talker));
}

Signals MakeSignals(const Scene& scene, std::vector<std::int16_t> far, std::vector<std::int16_t> talker) {
  const int samples = static_cast<int>(std::min(far.size(), talker.size()));
  far.resize(samples);
  talker.resize(samples);
  Signals s;
  s.far = std::move(far);
  s.talker = std::move(talker);
  // One generator draws the room first and the microphone noise after it, so changing the number
  // of draws for the room also changes the noise.
  std::mt19937 gen(4321u + scene.tail_ms);
  std::normal_distribution<float> white(0.0f, 1.0f);
  const int bulk = scene.bulk_ms * kRate / 1000;
  const int tail = scene.tail_ms * kRate / 1000;
  std::vector<float> h(bulk + tail, 0.0f);
  double energy = 0.0;
  for (int i = 0; i < tail; ++i) {
    // Falls to exp(-6.9), about 0.001 or -60 dB, at the end of the tail, which makes tail_ms the
    // reverberation time. The first `bulk` taps stay zero and form the pure delay.
    h[bulk + i] = white(gen) * std::exp(-6.9f * static_cast<float>(i) / static_cast<float>(tail));
    energy += h[bulk + i] * h[bulk + i];
  }
  // The room returns the far end about 6 dB down.
  for (float& v : h) v *= static_cast<float>(0.5 / std::sqrt(energy));
  const std::vector<float> far_float(s.far.begin(), s.far.end());
  const std::vector<float> echo = Convolve(far_float, h);
  s.echo.resize(samples);
  s.near.resize(samples);
  s.noise.resize(samples);
  const float noise_rms = 32768.0f * 1e-4f;  // -80 dBFS
  for (int i = 0; i < samples; ++i) {
    s.echo[i] = Clip(echo[i]);
    const float noise = noise_rms * white(gen);
    s.noise[i] = Clip(noise);
    // Sums the unrounded echo and noise and clips once, so `near` can differ slightly from the sum
    // of the stored parts.
    s.near[i] = Clip(echo[i] + static_cast<float>(s.talker[i]) + noise);
  }
  return s;
}

Result Run(const Signals& signals, const Canceller& canceller) {
  std::vector<std::int16_t> out(signals.near.size());
  // Frames go in time order because a canceller carries state from one to the next. A trailing
  // partial frame is not processed and stays zero in `out`.
  for (std::size_t at = 0; at + kFrame <= signals.near.size(); at += kFrame) {
    canceller(signals.far.data() + at, signals.near.data() + at, out.data() + at);
  }
  Result r;
  r.out_power = Power(out, 10 * kRate, 25 * kRate);
  r.erle_db = 10.0 * std::log10(Power(signals.near, 10 * kRate, 25 * kRate) / r.out_power);
  r.dt_db = out.size() >= 35u * kRate
                ? 10.0 * std::log10(Power(out, 25 * kRate, 35 * kRate) / Power(signals.talker, 25 * kRate, 35 * kRate))
                : 0.0;
  return r;
}

Signals NoiseOnly(const Signals& signals) {
  // 25 s is enough for Run's ERLE span; Run then reports dt_db as 0.
  const std::size_t samples = std::min<std::size_t>(signals.noise.size(), 25 * kRate);
  Signals quiet;
  quiet.far.assign(samples, 0);
  quiet.echo.assign(samples, 0);
  quiet.talker.assign(samples, 0);
  quiet.noise.assign(signals.noise.begin(), signals.noise.begin() + static_cast<std::ptrdiff_t>(samples));
  quiet.near = quiet.noise;
  return quiet;
}

double EchoErleDb(const Signals& signals, const Result& with_echo, const Result& noise_only) {
  const double noise = Power(signals.noise, 10 * kRate, 25 * kRate);
  // The difference of two runs can be tiny or negative, so it is floored at the noise power. With
  // noise at 11, outputs of 30 and 25 leave 5, which counts as 11; this floor is what makes
  // EchoToNoiseDb the upper limit.
  const double left = std::max(with_echo.out_power - noise_only.out_power, noise);
  return 10.0 * std::log10(Power(signals.echo, 10 * kRate, 25 * kRate) / left);
}

double EchoToNoiseDb(const Signals& signals) {
  return 10.0 * std::log10(Power(signals.echo, 10 * kRate, 25 * kRate) / Power(signals.noise, 10 * kRate, 25 * kRate));
}

const Signals& BenchSignals() {
  // Built on the first call and shared afterwards. At 10 s it contains no near talker and is too
  // short for Run.
  static const Signals signals = MakeSignals({60, 60, 100}, 10);
  return signals;
}

}  // namespace echo_path
