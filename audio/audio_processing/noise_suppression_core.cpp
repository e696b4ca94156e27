#include "audio/audio_processing/noise_suppression_core.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/audio_processing/kst_aec/dsp_fft.h"

namespace webrtc {
namespace {

// Per level: how much the noise estimate is over-weighted, and the lowest gain (-6, -12, -18
// and -21 dB) so the residual noise stays natural.
constexpr float kOverdrive[] = {2.0f, 1.05f, 1.6f, 2.2f};
constexpr float kGainFloor[] = {0.5f, 0.25f, 0.125f, 0.09f};

// The noise tracks the 10 % quantile of each bin's log magnitude, from the first frame on. For a
// complex Gaussian bin the power at that quantile is -ln(0.9) of the mean power, which the
// estimate divides out. A talker who pauses less than a quarter of the time (continuous speech)
// held the 25 % quantile tracked before inside his own voice: the estimate rose into the speech,
// and a clean talker lost 10-13 dB of segmental SNR to the suppression of his quieter bins.
constexpr float kQuantile = 0.1f;
constexpr float kQuantileToMean = 1.0f / 0.1053605f;
// Step of the tracker in ln-magnitude per frame once started: about 23 dB/s down, 2.6 dB/s up.
constexpr float kQuantileStep = 0.03f;
constexpr float kNoiseSmoothing = 0.9f;
// How much a bin believed to hold speech slows the noise estimate's rise; never all of it, or an
// estimate that starts low would read babble as speech for good.
constexpr float kSpeechHold = 0.9f;

// Decision-directed a priori SNR weight and its lower bound (-25 dB).
constexpr float kPriorWeight = 0.98f;
constexpr float kMinPriorSnr = 0.0031623f;
constexpr float kGainSmoothing = 0.5f;

// Time averaging of the per-bin log likelihood ratio and the prior's update from its mean.
constexpr float kLrtSmoothing = 0.5f;
constexpr float kMaxLogLrt = 20.0f;
constexpr float kLrtThreshold = 0.5f;
constexpr float kLrtSlope = 1.0f;
constexpr float kPriorRate = 0.1f;
constexpr float kMinPrior = 0.01f;
constexpr float kMaxPrior = 1.0f;

std::int16_t Saturate(float v) {
  const float r = std::nearbyint(v);
  return static_cast<std::int16_t>(std::clamp(r, -32768.0f, 32767.0f));
}

}  // namespace

NoiseSuppressionCore::~NoiseSuppressionCore() { dsp_fft_destroy(fft_); }

int NoiseSuppressionCore::Init(int sample_rate) {
  initialized_ = false;
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000) return -1;
  const bool narrow = sample_rate == 8000;
  hop_ = narrow ? 80 : 160;
  block_ = narrow ? 128 : 256;
  bins_ = block_ / 2 + 1;
  dsp_fft_destroy(fft_);
  fft_ = dsp_fft_create(block_);
  if (fft_ == nullptr) return -1;
  sample_rate_ = sample_rate;

  // Square-root power-complementary over the overlap, flat between: analysis times synthesis
  // windows of successive blocks sum to one.
  const int overlap = block_ - hop_;
  window_.assign(block_, 1.0f);
  for (int i = 0; i < overlap; ++i) {
    const float phase = 0.5f * std::numbers::pi_v<float> * (static_cast<float>(i) + 0.5f) / overlap;
    window_[i] = std::sin(phase);
    window_[hop_ + i] = std::cos(phase);
  }
  analysis_.assign(block_, 0.0f);
  synthesis_.assign(block_, 0.0f);
  frame_.assign(block_, 0.0f);
  spectrum_.assign(block_, 0.0f);
  log_quantile_.assign(bins_, 0.0f);
  noise_power_.assign(bins_, 0.0f);
  clean_power_prev_.assign(bins_, 0.0f);
  startup_log_magnitude_.assign(static_cast<std::size_t>(bins_) * kStartupFrames, 0.0f);
  startup_scratch_.assign(kStartupFrames, 0.0f);
  high_delay_.assign(sample_rate == 32000 ? overlap : 0, 0);
  high_gain_ = 1.0f;
  frames_ = 0;
  smoothed_gain_.fill(1.0f);
  noise_prev_.fill(0.0f);
  magnitude_prev_.fill(0.0f);
  log_lrt_mean_.fill(0.0f);
  prior_speech_probability_ = 0.5f;
  initialized_ = true;
  return 0;
}

int NoiseSuppressionCore::set_policy(int level) {
  if (level < 0 || level > 3) return -1;
  overdrive_ = kOverdrive[level];
  gain_floor_ = kGainFloor[level];
  return 0;
}

// The probability that bin k holds speech, from the prior and the bin's averaged likelihood.
float NoiseSuppressionCore::SpeechPresence(int k) const {
  const float odds = (1.0f - prior_speech_probability_) / prior_speech_probability_;
  const float log_lrt = std::clamp(log_lrt_mean_[k], -kMaxLogLrt, kMaxLogLrt);
  return 1.0f / (1.0f + odds * std::exp(-log_lrt));
}

void NoiseSuppressionCore::UpdateNoise(const float* power) {
  const bool starting = frames_ < kStartupFrames;
  for (int k = 0; k < bins_; ++k) {
    // One unit of sample power keeps digital silence out of the logarithm.
    const float log_magnitude = 0.5f * std::log(power[k] + 1.0f);
    float& q = log_quantile_[k];
    if (starting) {
      // The quantile of every frame so far: a talker present from the first frame sets no level
      // the estimate must then climb down from; its pauses count as soon as they come.
      float* seen = startup_log_magnitude_.data() + static_cast<std::size_t>(k) * kStartupFrames;
      seen[frames_] = log_magnitude;
      std::copy_n(seen, frames_ + 1, startup_scratch_.begin());
      const auto at = startup_scratch_.begin() + static_cast<int>(kQuantile * static_cast<float>(frames_));
      std::nth_element(startup_scratch_.begin(), at, startup_scratch_.begin() + frames_ + 1);
      q = *at;
    } else if (log_magnitude > q) {
      q += kQuantile * kQuantileStep;
    } else {
      q -= (1.0f - kQuantile) * kQuantileStep;
    }
    const float estimate = std::exp(2.0f * q) * kQuantileToMean;
    if (starting) {
      noise_power_[k] = estimate;
    } else if (estimate < noise_power_[k]) {
      noise_power_[k] += (1.0f - kNoiseSmoothing) * (estimate - noise_power_[k]);
    } else {
      // A rise is taken only as far as the bin is believed to hold no speech.
      const float weight = 1.0f - kSpeechHold * SpeechPresence(k);
      noise_power_[k] += (1.0f - kNoiseSmoothing) * weight * (estimate - noise_power_[k]);
    }
  }
}

int NoiseSuppressionCore::Process(std::int16_t* low, std::int16_t* high) {
  if (!initialized_ || low == nullptr) return -1;
  const int overlap = block_ - hop_;
  std::copy(analysis_.begin() + hop_, analysis_.end(), analysis_.begin());
  for (int i = 0; i < hop_; ++i) analysis_[overlap + i] = low[i];
  for (int i = 0; i < block_; ++i) frame_[i] = analysis_[i] * window_[i];
  dsp_fft_forward(fft_, frame_.data(), spectrum_.data());

  // The transform scales by 1/N; magnitudes are kept in sample units of the unscaled one.
  const float scale = static_cast<float>(block_);
  float power[kMaxBins];
  for (int k = 0; k < bins_; ++k) {
    float re, im = 0.0f;
    if (k == 0) {
      re = spectrum_[0];
    } else if (k == bins_ - 1) {
      re = spectrum_[block_ - 1];
    } else {
      re = spectrum_[2 * k - 1];
      im = spectrum_[2 * k];
    }
    power[k] = (re * re + im * im) * scale * scale;
  }
  UpdateNoise(power);

  // Until the start-up frames have shown what is steady, nothing tells a talker present from the
  // first frame from noise: the floor comes down from no suppression to the level's over them
  // (in dB), so such a talker's first syllable is not cut while noise is still taken out soon.
  const float floor =
      frames_ < kStartupFrames
          ? std::pow(gain_floor_, static_cast<float>(frames_) / static_cast<float>(kStartupFrames))
          : gain_floor_;
  float gains[kMaxBins];
  float lrt_sum = 0.0f;
  for (int k = 0; k < bins_; ++k) {
    const float noise = std::max(noise_power_[k], 1e-3f);
    const float posterior = power[k] / noise;
    const float prior = std::max(kMinPriorSnr, kPriorWeight * clean_power_prev_[k] / noise +
                                                   (1.0f - kPriorWeight) * std::max(posterior - 1.0f, 0.0f));
    const float log_lrt = std::min(kMaxLogLrt, posterior * prior / (1.0f + prior) - std::log1p(prior));
    log_lrt_mean_[k] += kLrtSmoothing * (log_lrt - log_lrt_mean_[k]);
    lrt_sum += log_lrt_mean_[k];
    // Bins unlikely to hold speech lean to the floor.
    const float speech = SpeechPresence(k);
    const float wiener = std::max(floor, speech * prior / (overdrive_ + prior) + (1.0f - speech) * floor);
    // Rising gains are taken at once so onsets keep their level; falling ones are smoothed.
    smoothed_gain_[k] = wiener > smoothed_gain_[k] ? wiener : kGainSmoothing * smoothed_gain_[k] + (1.0f - kGainSmoothing) * wiener;
    gains[k] = smoothed_gain_[k];
    clean_power_prev_[k] = gains[k] * gains[k] * power[k];
    magnitude_prev_[k] = std::sqrt(power[k]);
    noise_prev_[k] = std::sqrt(noise_power_[k]);
  }
  const float feature = lrt_sum / static_cast<float>(bins_);
  const float indicator = 0.5f * (std::tanh(kLrtSlope * (feature - kLrtThreshold)) + 1.0f);
  prior_speech_probability_ =
      std::clamp(prior_speech_probability_ + kPriorRate * (indicator - prior_speech_probability_), kMinPrior, kMaxPrior);

  spectrum_[0] *= gains[0];
  for (int k = 1; k < bins_ - 1; ++k) {
    spectrum_[2 * k - 1] *= gains[k];
    spectrum_[2 * k] *= gains[k];
  }
  spectrum_[block_ - 1] *= gains[bins_ - 1];
  dsp_fft_inverse(fft_, spectrum_.data(), frame_.data());
  for (int i = 0; i < block_; ++i) synthesis_[i] += frame_[i] * window_[i];
  for (int i = 0; i < hop_; ++i) low[i] = Saturate(synthesis_[i]);
  std::copy(synthesis_.begin() + hop_, synthesis_.end(), synthesis_.begin());
  std::fill(synthesis_.end() - hop_, synthesis_.end(), 0.0f);

  if (high != nullptr && !high_delay_.empty()) SuppressHighBand(high);
  ++frames_;
  return 0;
}

// The high band has no spectrum of its own: it takes the mean gain of the low band's upper half
// (4-8 kHz), delayed as the low band is so the bands merge in step.
void NoiseSuppressionCore::SuppressHighBand(std::int16_t* high) {
  float sum = 0.0f;
  const int first = bins_ / 2;
  for (int k = first; k < bins_; ++k) sum += smoothed_gain_[k];
  const float target = sum / static_cast<float>(bins_ - first);
  const int delay = static_cast<int>(high_delay_.size());
  std::int16_t delayed[160];
  for (int i = 0; i < hop_; ++i) delayed[i] = i < delay ? high_delay_[i] : high[i - delay];
  std::copy(high + hop_ - delay, high + hop_, high_delay_.begin());
  for (int i = 0; i < hop_; ++i) {
    const float gain = high_gain_ + (target - high_gain_) * static_cast<float>(i + 1) / hop_;
    high[i] = Saturate(delayed[i] * gain);
  }
  high_gain_ = target;
}

}  // namespace webrtc
