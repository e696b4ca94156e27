/*
 * Groups spectrum bins into perceptual bands and spreads band values back over the bins. The Bark
 * bank splits a bin linearly between two neighbouring bands and averages; the Mel bank uses
 * overlapping triangles of unit energy. In both, Init builds the tables that ToBands and ToBins
 * only read, so it must run first.
 */
#include "audio/audio_processing/kst_aec/band_banks.h"

#include <cmath>

namespace KST::AudioDsp {

namespace {

float Bark(float f) {
  return 13.1f * std::atan(0.00074f * f) + 2.24f * std::atan(1.85e-8f * f * f) + 0.0001f * f;
}

float Mel(float f) { return 2595.0f * static_cast<float>(std::log10(1.0 + static_cast<double>(f / 700.0f))); }

// 1127.0105 is close to 2595 / ln 10, so the natural exponential undoes the log10 in Mel.
float MelInverse(float x) { return 700.0f * static_cast<float>(std::exp(static_cast<double>(x / 1127.0105f)) - 1.0); }

}  // namespace

void BarkFilterBank::Init(int bands, int bins, int sample_rate) {
  bands_ = bands;
  left_.assign(bins, 0);
  right_.assign(bins, 0);
  left_weight_.assign(bins, 0.0f);
  right_weight_.assign(bins, 0.0f);
  scaling_.assign(bands, 0.0f);
  const float top = Bark(static_cast<float>(sample_rate) / 2.0f);
  // Band centres lie at 0, interval, 2 x interval and so on up to top, so bands must be at least
  // 2.
  const float interval = top / static_cast<float>(bands - 1);
  std::vector<float> sums(bands, 0.0f);
  for (int i = 0; i < bins; ++i) {
    const float f = static_cast<float>(i) * static_cast<float>(sample_rate) / (2.0f * static_cast<float>(bins));
    const float m = Bark(f);
    if (m > top) break;
    // A bin at 2.25 intervals gets left 2, right weight 0.25 and left weight 0.75.
    int left = static_cast<int>(std::floor(m / interval));
    float right_weight = 0.0f;
    // At top itself the floor gives the last band, which has no right neighbour, so the pair moves
    // down one and the last band takes the full weight.
    if (left > bands - 2) {
      left = bands - 2;
      right_weight = 1.0f;
    } else {
      right_weight = (m - static_cast<float>(left) * interval) / interval;
    }
    left_[i] = left;
    right_[i] = left + 1;
    right_weight_[i] = right_weight;
    left_weight_[i] = 1.0f - right_weight;
    sums[left] += left_weight_[i];
    sums[left + 1] += right_weight;
  }
  // Dividing by the summed weights makes a band a weighted mean; a band that no bin feeds gets 0
  // instead of a division by zero.
  for (int b = 0; b < bands; ++b) scaling_[b] = sums[b] > 0.0f ? 1.0f / sums[b] : 0.0f;
}

void BarkFilterBank::ToBands(const float* bins, float* bands) const {
  for (int b = 0; b < bands_; ++b) bands[b] = 0.0f;
  // The two bands a bin feeds (right is left + 1) are summed in registers while neighbouring
  // bins feed the same pair; each band still adds its terms in order of the bins.
  const std::size_t count = left_.size();
  if (count > 0) {
    int left = left_[0];
    float sum_left = 0.0f, sum_right = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
      // When left goes from 3 to 4, band 4 already holds the old right-hand sum. Storing both sums
      // before reloading lets the new pair continue from it.
      if (left_[i] != left) {
        bands[left] = sum_left;
        bands[left + 1] = sum_right;
        left = left_[i];
        sum_left = bands[left];
        sum_right = bands[left + 1];
      }
      sum_left += left_weight_[i] * bins[i];
      sum_right += right_weight_[i] * bins[i];
    }
    bands[left] = sum_left;
    bands[left + 1] = sum_right;
  }
  for (int b = 0; b < bands_; ++b) bands[b] *= scaling_[b];
}

void BarkFilterBank::ToBins(const float* bands, float* bins) const {
  for (std::size_t i = 0; i < left_.size(); ++i) {
    bins[i] = bands[left_[i]] * left_weight_[i] + bands[right_[i]] * right_weight_[i];
  }
}

void ScaleBandBank::Init(int bands, int bins, int sample_rate) {
  bins_ = bins;
  bands_.assign(bands, ScaleBand{});
  const float width = Mel(static_cast<float>(sample_rate / 2)) / static_cast<float>(bands);
  auto bin = [&](float f) {
    const int b = static_cast<int>(f * 2.0f * static_cast<float>(bins) / static_cast<float>(sample_rate));
    // The Nyquist frequency maps to index bins, one past the end, hence the cap.
    return b < bins - 1 ? b : bins - 1;
  };
  int previous_peak = -1;
  int previous_end = bin(MelInverse(width / 2.0f));
  for (int w = 0; w < bands; ++w) {
    ScaleBand& band = bands_[w];
    // Starting one past the previous peak and peaking one past the previous end makes this rise
    // cover the previous band's fall.
    band.start = previous_peak + 1;
    band.peak = previous_end + 1;
    band.end = bin(MelInverse(static_cast<float>(w + 1) * width));
    const int rise = band.peak - band.start;
    band.weights.assign(band.end - band.start + 1, 1.0f);
    // The first band stays at 1 below its peak, having no lower neighbour. Elsewhere a rise of 3
    // gives 0.25, 0.5, 0.75 before the peak's 1.
    if (band.start != 0) {
      for (int i = 0; i < rise; ++i) band.weights[i] = static_cast<float>(i + 1) / static_cast<float>(rise + 1);
    }
    if (band.end < bins - 1) {
      for (int j = rise; j <= band.end - band.start; ++j) {
        band.weights[j] = 1.0f - static_cast<float>(j - rise) / static_cast<float>(band.end - band.peak + 1);
      }
    }
    float energy = 0.0f;
    for (float v : band.weights) energy += v * v;
    // With unit energy, a lone band's value v spread by ToBins and gathered by ToBands comes back
    // as v.
    const float norm = std::sqrt(energy);
    for (float& v : band.weights) v /= norm;
    previous_peak = band.peak;
    previous_end = band.end;
  }
}

void ScaleBandBank::ToBands(const float* bins, float* bands) const {
  for (std::size_t b = 0; b < bands_.size(); ++b) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < bands_[b].weights.size(); ++i) sum += bands_[b].weights[i] * bins[bands_[b].start + i];
    bands[b] = sum;
  }
}

void ScaleBandBank::ToBins(const float* bands, float* bins) const {
  for (int i = 0; i < bins_; ++i) bins[i] = 0.0f;
  for (std::size_t b = 0; b < bands_.size(); ++b) {
    for (std::size_t i = 0; i < bands_[b].weights.size(); ++i) bins[bands_[b].start + i] += bands[b] * bands_[b].weights[i];
  }
}

}  // namespace KST::AudioDsp
