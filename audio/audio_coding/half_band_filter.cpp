/*
 * Converts between 16 and 8 kHz with one FIR low-pass. The constructor computes the taps, and both
 * directions run each sample through Filter, whose ring of past samples carries over between
 * calls. An instance therefore belongs to one stream and one direction.
 */
#include "audio/audio_coding/half_band_filter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace webrtc {

HalfBandFilter::HalfBandFilter() {
  constexpr double kCutoff = 3700.0 / 16000.0;
  constexpr int kMiddle = kTaps / 2;
  double sum = 0;
  for (int n = 0; n < kTaps; ++n) {
    const double x = n - kMiddle;
    const double sinc = x == 0 ? 2 * kCutoff : std::sin(2 * std::numbers::pi * kCutoff * x) / (std::numbers::pi * x);
    const double window = 0.54 - 0.46 * std::cos(2 * std::numbers::pi * n / (kTaps - 1));
    taps_[n] = static_cast<float>(sinc * window);
    sum += taps_[n];
  }
  // Scaled to sum to 1, so a constant input keeps its level.
  for (float& tap : taps_) tap = static_cast<float>(tap / sum);
}

float HalfBandFilter::Filter(float input) {
  history_[position_] = input;
  float acc = 0;
  int index = position_;
  for (int n = 0; n < kTaps; ++n) {
    acc += taps_[n] * history_[index];
    // Steps from the newest sample back to the oldest, wrapping from 0 to 46.
    index = index == 0 ? kTaps - 1 : index - 1;
  }
  position_ = (position_ + 1) % kTaps;
  return acc;
}

namespace {
int16_t Saturate(float value) {
  return static_cast<int16_t>(std::clamp(std::lround(value), -32768L, 32767L));
}
}  // namespace

void HalfBandFilter::Decimate(std::span<const int16_t> in16k, std::vector<int16_t>& out8k) {
  for (size_t i = 0; i < in16k.size(); ++i) {
    const float filtered = Filter(in16k[i]);
    // The index restarts at each call, so only even input lengths keep the alternation across
    // calls.
    if (i % 2 == 1) out8k.push_back(Saturate(filtered));
  }
}

void HalfBandFilter::Interpolate(std::span<const int16_t> in8k, std::vector<int16_t>& out16k) {
  for (int16_t sample : in8k) {
    // The zero fed in after each sample halves the level; the factor 2 restores it.
    out16k.push_back(Saturate(2 * Filter(sample)));
    out16k.push_back(Saturate(2 * Filter(0)));
  }
}

}  // namespace webrtc
