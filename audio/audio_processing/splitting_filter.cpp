#include "audio/audio_processing/splitting_filter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace webrtc {
namespace {

constexpr double kKaiserBeta = 8.0;
constexpr double kCutoff = 0.258;  // of the full rate

double BesselI0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 40; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

std::int16_t Saturate(float value) {
  return static_cast<std::int16_t>(std::clamp(std::lrint(value), -32768L, 32767L));
}

// Shifts value into a history (newest last) and returns the dot product with taps, where
// taps[0] meets the newest sample.
float Push(std::array<float, 32>& history, const std::array<float, 32>& taps, float value) {
  std::copy(history.begin() + 1, history.end(), history.begin());
  history.back() = value;
  float sum = 0.0f;
  for (std::size_t k = 0; k < taps.size(); ++k) sum += taps[k] * history[history.size() - 1 - k];
  return sum;
}

}  // namespace

SplittingFilter::SplittingFilter() {
  const double middle = (kTaps - 1) / 2.0;
  for (int n = 0; n < kTaps; ++n) {
    const double x = n - middle;
    const double sinc = 2.0 * kCutoff * std::sin(2.0 * std::numbers::pi * kCutoff * x) / (2.0 * std::numbers::pi * kCutoff * x);
    const double r = 2.0 * n / (kTaps - 1) - 1.0;
    const double tap = sinc * BesselI0(kKaiserBeta * std::sqrt(1.0 - r * r)) / BesselI0(kKaiserBeta);
    (n % 2 == 0 ? even_ : odd_)[static_cast<std::size_t>(n / 2)] = static_cast<float>(tap);
  }
}

void SplittingFilter::Analysis(const std::int16_t* in, int band_length, std::int16_t* low, std::int16_t* high) {
  for (int m = 0; m < band_length; ++m) {
    // Output m sees x[2m] through the even taps and x[2m - 1] through the odd ones.
    const float odd_part = Push(analysis_odd_history_, odd_, analysis_pending_odd_);
    const float even_part = Push(analysis_even_history_, even_, in[2 * m]);
    analysis_pending_odd_ = in[2 * m + 1];
    low[m] = Saturate(even_part + odd_part);
    high[m] = Saturate(even_part - odd_part);
  }
}

void SplittingFilter::Synthesis(const std::int16_t* low, const std::int16_t* high, int band_length, std::int16_t* out) {
  for (int m = 0; m < band_length; ++m) {
    const float difference = static_cast<float>(low[m]) - high[m];
    const float sum = static_cast<float>(low[m]) + high[m];
    out[2 * m] = Saturate(2.0f * Push(synthesis_difference_history_, even_, difference));
    out[2 * m + 1] = Saturate(2.0f * Push(synthesis_sum_history_, odd_, sum));
  }
}

}  // namespace webrtc
