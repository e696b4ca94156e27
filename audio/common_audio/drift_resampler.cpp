#include "audio/common_audio/drift_resampler.h"

#include <algorithm>
#include <cmath>

int DriftResampler::Init(int sound_card_rate) {
  if (sound_card_rate < 1 || sound_card_rate > 96000) return -1;
  sound_card_rate_ = sound_card_rate;
  position_ = -1.0;
  previous_ = 0;
  collected_ = 0;
  estimate_ = 0.0f;
  return 0;
}

std::size_t DriftResampler::Resample(std::span<const std::int16_t> in, float skew,
                                     std::span<std::int16_t> out) {
  const std::size_t n = in.size();
  if (n == 0) return 0;
  const double step = 1.0 / (1.0 + std::clamp(skew, -0.5f, 1.0f));
  auto sample = [&](long index) { return index < 0 ? previous_ : in[static_cast<std::size_t>(index)]; };
  std::size_t written = 0;
  while (position_ < static_cast<double>(n - 1) && written < out.size()) {
    const long base = static_cast<long>(std::floor(position_));
    const double frac = position_ - static_cast<double>(base);
    const double a = sample(base);
    const double b = sample(base + 1);
    out[written++] = static_cast<std::int16_t>(std::lround(a + frac * (b - a)));
    position_ += step;
  }
  position_ = std::max(position_ - static_cast<double>(n), -1.0);
  previous_ = in[n - 1];
  return written;
}

int DriftResampler::EstimateSkew(int drift, float* skew) {
  if (collected_ < kSkewValues) {
    values_[collected_++] = drift;
    if (collected_ == kSkewValues) {
      // Robust regression of the cumulative drift on the call index: values far from the
      // typical one (a glitch of the sound card) count as the mean instead. Drift comes in whole
      // samples, so a small one is mostly 0 with a 1 now and then: a step of one sample is never
      // a glitch (taken as one, every sample of a 200 ppm drift was dropped).
      double mean = 0.0;
      for (int v : values_) mean += v;
      mean /= kSkewValues;
      double variance = 0.0;
      for (int v : values_) variance += (v - mean) * (v - mean);
      const double limit = 3.0 * std::sqrt(variance / kSkewValues) + 1.0;
      int kept = 0;
      double cumulative = 0.0, sum_x = 0.0, sum_y = 0.0, sum_xy = 0.0, sum_xx = 0.0;
      for (int k = 0; k < kSkewValues; ++k) {
        const bool inlier = std::fabs(values_[k] - mean) <= limit;
        kept += inlier ? 1 : 0;
        cumulative += inlier ? values_[k] : mean;
        sum_x += k;
        sum_y += cumulative;
        sum_xy += k * cumulative;
        sum_xx += static_cast<double>(k) * k;
      }
      const double denominator = kSkewValues * sum_xx - sum_x * sum_x;
      const double slope = (kSkewValues * sum_xy - sum_x * sum_y) / denominator;
      if (sound_card_rate_ == 0 || kept < kSkewValues / 2 || !std::isfinite(slope)) {
        estimate_ = 0.0f;
        *skew = 0.0f;
        return -1;
      }
      estimate_ = static_cast<float>(slope);
    }
  }
  *skew = estimate_;
  return 0;
}
