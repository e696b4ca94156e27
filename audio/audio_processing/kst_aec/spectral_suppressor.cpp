#include "audio/audio_processing/kst_aec/spectral_suppressor.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio/audio_processing/kst_aec/fast_math.h"

namespace KST::AudioDsp {

namespace {

constexpr float kEchoSuppressionDb = -50.0f;
constexpr float kEchoSuppressionSpeechDb = -12.0f;
constexpr float kGainConstraint = 20.0f;
constexpr int kMaxBlocks = 20000;
// The least noise power per bin that the gains' SNRs are taken against: the rounding of 16-bit
// samples (1/12 squared unit, white) in this spectrum's scale (window power 160 over 320^2). A
// power of 1 there (white noise at about -62 dBFS) stood for the noise under a quieter
// microphone, and a clean talker's quiet bins, well over the real noise, were cut to the floor
// as noise.
constexpr float kLeastNoise = 1.0f / 7680.0f;

constexpr float kCurve[21] = {0.82157f, 1.02017f, 1.20461f, 1.37534f, 1.53363f, 1.68092f, 1.81865f,
                              1.94811f, 2.07038f, 2.18638f, 2.29688f, 2.40255f, 2.50391f, 2.60144f,
                              2.69551f, 2.78647f, 2.87458f, 2.96015f, 3.04333f, 3.12431f, 3.20326f};

float DbToPower(float db) { return FastExp(0.2302585f * db); }

// The gain curve in two steps, so that loops can run the second four values a step: the
// table's interpolation at x (a lookup, one value at a time) and then the curve from x and
// that value. Past the table's end (x >= 10, where 2x is at least 20) the curve is
// 1 + 0.1296 / x; below zero, and for NaN, it is 1.
inline float CurveTable(float x) {
  const float twice = 2.0f * x;
  const int j = static_cast<int>(std::fmin(std::fmax(twice, 0.0f), 19.0f));
  const float f = twice - static_cast<float>(j);
  return (1.0f - f) * kCurve[j] + f * kCurve[j + 1];
}

inline float CurveFromTable(float x, float table) {
  const float inside = table / std::sqrt(x + 0.0001f);
  const float beyond = 1.0f + 0.1296f / x;
  const float v = x >= 10.0f ? beyond : inside;
  return x >= 0.0f ? v : 1.0f;
}

inline float GainCurve(float x) { return CurveFromTable(x, CurveTable(x)); }

}  // namespace

float SuppressorGainCurve(float x) { return GainCurve(x); }

void SpectralSuppressor::Init(int frame_size, int sample_rate) {
  frame_size_ = frame_size;
  sample_rate_ = sample_rate;
  bins_ = frame_size + 1;
  block_counter_ = 0;
  speech_ = false;
  speech_probability_ = 0.3f;
  effective_echo_db_ = -40.0f;
  bark_.Init(kBands, frame_size, sample_rate);
  for (Snr* s : {&bin_}) {
    s->post.assign(bins_, 0.0f);
    s->prior.assign(bins_, 0.0f);
    s->old.assign(bins_, 0.0f);
  }
  for (Snr* s : {&band_, &band_echo_, &band_noise_}) {
    s->post.assign(kBands, 0.0f);
    s->prior.assign(kBands, 0.0f);
    s->old.assign(kBands, 0.0f);
  }
  for (auto* v : {&band_gain_, &band_floor_, &band_speech_gain_, &zeta_, &zeta_echo_, &zeta_noise_,
                  &power_bands_, &noise_bands_, &echo_bands_}) {
    v->assign(kBands, 0.0f);
  }
  for (auto* v : {&bin_gain_, &bin_floor_, &bin_speech_gain_, &bin_ratio_, &bin_x_, &bin_table_}) {
    v->assign(bins_, 0.0f);
  }
}

void SpectralSuppressor::UpdateSnr(Snr& snr, int i, float power, float total, float least) {
  const float c = total + least;
  snr.post[i] = std::min(power / c - 1.0f, 100.0f);
  const float share = snr.old[i] / (snr.old[i] + c);
  const float gamma = 0.1f + 0.89f * share * share;
  snr.prior[i] = std::min((1.0f - gamma) * snr.old[i] / c + gamma * std::max(snr.post[i], 0.0f), 100.0f);
}

void SpectralSuppressor::Process(const float* power, const float* noise, const float* echo, float* gains) {
  block_counter_ = std::min(block_counter_ + 1, kMaxBlocks);
  bark_.ToBands(power, power_bands_.data());
  bark_.ToBands(noise, noise_bands_.data());
  bark_.ToBands(echo, echo_bands_.data());
  if (block_counter_ == 1) {
    std::copy(power, power + bins_, bin_.old.begin());
    for (Snr* s : {&band_, &band_echo_, &band_noise_}) std::copy(power_bands_.begin(), power_bands_.end(), s->old.begin());
  }

  // The per-bin update as plain arrays, so it runs four bins a step.
  float* post = bin_.post.data();
  float* prior = bin_.prior.data();
  const float* old = bin_.old.data();
  for (int k = 0; k < bins_; ++k) {
    const float c = noise[k] + echo[k] + 2.0f * kLeastNoise;
    const float p = std::min(power[k] / c - 1.0f, 100.0f);
    const float share = old[k] / (old[k] + c);
    const float gamma = 0.1f + 0.89f * share * share;
    post[k] = p;
    prior[k] = std::min((1.0f - gamma) * old[k] / c + gamma * std::max(p, 0.0f), 100.0f);
  }
  for (int b = 0; b < kBands; ++b) {
    UpdateSnr(band_, b, power_bands_[b], noise_bands_[b] + kLeastNoise + echo_bands_[b], kLeastNoise);
    // The speech likelihood's pairs keep their unit floor: it decides on talk, not on gains.
    UpdateSnr(band_echo_, b, power_bands_[b], echo_bands_[b], 1.0f);
    UpdateSnr(band_noise_, b, power_bands_[b], noise_bands_[b], 1.0f);
  }

  // Band gains of the three pairs, each pair over plain arrays; the main pair's gains and
  // thetas also give the speech-presence gain.
  float pair_gains[kBands], thetas[kBands];
  const float* power_bands = power_bands_.data();
  for (auto [snr, zeta_vector] : {std::pair{&band_echo_, &zeta_echo_}, std::pair{&band_noise_, &zeta_noise_},
                                  std::pair{&band_, &zeta_}}) {
    const float* prior = snr->prior.data();
    const float* post = snr->post.data();
    float* old = snr->old.data();
    float* zeta = zeta_vector->data();
    float ratios[kBands], tables[kBands];
    for (int b = 0; b < kBands; ++b) {
      ratios[b] = prior[b] / (prior[b] + 1.0f);
      thetas[b] = (post[b] + 1.0f) * ratios[b];
    }
    for (int b = 0; b < kBands; ++b) tables[b] = CurveTable(thetas[b]);
    for (int b = 0; b < kBands; ++b) {
      const float ratio = ratios[b];
      const float theta = thetas[b];
      const float gain = std::min(ratio * CurveFromTable(theta, tables[b]), 1.0f);
      zeta[b] = 0.7f * zeta[b] + 0.3f * prior[b];
      old[b] = 0.8f * gain * gain * power_bands[b] + 0.2f * old[b];
      pair_gains[b] = gain;
    }
  }
  for (int b = 0; b < kBands; ++b) {
    const float p1 = 0.199f + 0.8f / (1.0f + 0.15f / zeta_[b]);
    const float q = 1.0f - speech_probability_ * p1;
    band_speech_gain_[b] = 1.0f / (1.0f + q / (1.0f - q) * (1.0f + band_.prior[b]) * FastExp(-thetas[b]));
    band_gain_[b] = pair_gains[b];
  }
  float likelihood = 0.0f;
  for (int b = 0; b < kBands; ++b) {
    const float prior_e = band_echo_.prior[b], prior_n = band_noise_.prior[b];
    const float post_e = band_echo_.post[b], post_n = band_noise_.post[b];
    const float xi = prior_e * prior_n / (prior_e + prior_n + 0.0001f);
    likelihood += post_e * post_n / (post_e + post_n + 0.0001f) * xi / (xi + 1.0f) -
                  FastLn(std::max(1.0f - xi, 0.0001f));
  }

  const float v = std::clamp(FastTanh((likelihood - 10.0f) / 40.0f) / 1.25f + 0.2f, 0.0f, 1.0f);
  const bool above = v > speech_probability_;
  const float c = speech_ ? (above ? 0.1f : 0.9f) : (above ? 0.8f : 0.2f);
  speech_probability_ = (1.0f - c) * v + c * speech_probability_;
  speech_ = speech_probability_ > (speech_ ? 0.25f : 0.35f);
  effective_echo_db_ = speech_ ? (1.0f - speech_probability_) * kEchoSuppressionDb +
                                     speech_probability_ * kEchoSuppressionSpeechDb
                               : -62.0f;

  const float noise_floor = DbToPower(noise_suppression_db_);
  const float echo_floor = DbToPower(effective_echo_db_);
  for (int b = 0; b < kBands; ++b) {
    band_floor_[b] = std::sqrt(noise_floor * noise_bands_[b] + echo_floor * echo_bands_[b]) /
                     std::sqrt(1.0f + noise_bands_[b] + echo_bands_[b]);
  }
  // The band bank covers bins 0 .. F-1; bin F keeps zeros and so a gain of 0.
  bark_.ToBins(band_gain_.data(), bin_gain_.data());
  bark_.ToBins(band_speech_gain_.data(), bin_speech_gain_.data());
  bark_.ToBins(band_floor_.data(), bin_floor_.data());

  float* ratios = bin_ratio_.data();
  float* xs = bin_x_.data();
  float* tables = bin_table_.data();
  for (int k = 0; k < bins_; ++k) {
    ratios[k] = bin_.prior[k] / (bin_.prior[k] + 1.0f);
    xs[k] = bin_.post[k] + ratios[k];
  }
  for (int k = 0; k < bins_; ++k) tables[k] = CurveTable(xs[k]);
  for (int k = 0; k < bins_; ++k) {
    const float ratio = ratios[k];
    const float x = xs[k];
    float g = std::min(ratio * CurveFromTable(x, tables[k]), 1.0f);
    g = std::min(g, kGainConstraint * bin_gain_[k]);
    bin_.old[k] = 0.8f * g * g * power[k] + 0.2f * bin_.old[k];
    const float floor = bin_floor_[k];
    g = std::max(g, floor);
    const float p = bin_speech_gain_[k];
    const float root = (1.0f - p) * std::sqrt(floor) + p * std::sqrt(g);
    gains[k] = root * root;
  }
}

}  // namespace KST::AudioDsp
