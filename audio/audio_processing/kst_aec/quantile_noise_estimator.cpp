#include "audio/audio_processing/kst_aec/quantile_noise_estimator.h"

#include <cmath>

#include "audio/audio_processing/kst_aec/fast_math.h"

namespace KST::AudioDsp {

namespace {

constexpr float kQuantile = 0.25f;
constexpr float kStepFactor = 40.0f;
constexpr float kDensityWidth = 0.01f;
constexpr int kStartup = 200;

}  // namespace

void QuantileNoiseEstimator::Init(int bins) {
  bins_ = bins;
  total_ = 0;
  noise_.assign(bins, 0.0f);
  log_magnitude_.assign(bins, 0.0f);
  for (int j = 0; j < kEstimators; ++j) {
    density_[j].assign(bins, 0.3f);
    log_quantile_[j].assign(bins, 0.0f);
    counter_[j] = kStartup * (j + 1) / kEstimators;
  }
}

void QuantileNoiseEstimator::TakeEstimate(int j) {
  for (int k = 0; k < bins_; ++k) {
    const float magnitude = std::exp(log_quantile_[j][k]);
    noise_[k] = 0.9672f * noise_[k] + 0.0328f * magnitude * magnitude;
  }
}

void QuantileNoiseEstimator::Update(const float* power) {
  for (int k = 0; k < bins_; ++k) log_magnitude_[k] = FastLn(std::sqrt(power[k] + 0.0001f));
  for (int j = 0; j < kEstimators; ++j) {
    const float next = static_cast<float>(counter_[j] + 1);
    for (int k = 0; k < bins_; ++k) {
      float& q = log_quantile_[j][k];
      float& density = density_[j][k];
      const float delta = density > 1.0f ? kStepFactor / density : kStepFactor;
      if (log_magnitude_[k] > q) {
        q += kQuantile * delta / next;
      } else {
        q -= (1.0f - kQuantile) * delta / next;
      }
      if (std::fabs(log_magnitude_[k] - q) < kDensityWidth) {
        density = (1.0f / (2.0f * kDensityWidth) + static_cast<float>(counter_[j]) * density) / next;
      }
    }
    if (counter_[j] >= kStartup) {
      counter_[j] = 0;
      if (total_ > kStartup) TakeEstimate(j);
    }
    ++counter_[j];
  }
  if (total_ < kStartup) TakeEstimate(kEstimators - 1);
  ++total_;
}

}  // namespace KST::AudioDsp
