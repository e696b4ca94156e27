/*
 * Splits a full-rate frame into two half-rate bands and merges them again. The constructor
 * computes the taps once; Analysis and Synthesis then lay their inputs out in lines, run Filter
 * over each and combine the two results. The lines carry history from call to call, so an instance
 * serves one continuous stream with frames in order. Both directions share even_out_ and odd_out_
 * as scratch, so they must not run at the same time on one instance.
 */
#include "audio/audio_processing/splitting_filter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace webrtc {
namespace {

constexpr double kKaiserBeta = 8.0;
constexpr double kCutoff = 0.258;  // of the full rate

// Sums the power series of the Bessel function I0; term k is the one before times (x/2k)^2, and
// for x up to 8 the terms are negligible long before k = 39.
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

}  // namespace

SplittingFilter::SplittingFilter() {
  // The middle is 31.5, between two taps, so x is never 0 and the sinc needs no special case for
  // 0/0.
  const double middle = (kTaps - 1) / 2.0;
  for (int n = 0; n < kTaps; ++n) {
    const double x = n - middle;
    const double sinc = 2.0 * kCutoff * std::sin(2.0 * std::numbers::pi * kCutoff * x) / (2.0 * std::numbers::pi * kCutoff * x);
    // Runs from -1 at tap 0 to 1 at tap 63, keeping the square root's argument from going
    // negative.
    const double r = 2.0 * n / (kTaps - 1) - 1.0;
    const double tap = sinc * BesselI0(kKaiserBeta * std::sqrt(1.0 - r * r)) / BesselI0(kKaiserBeta);
    (n % 2 == 0 ? even_ : odd_)[static_cast<std::size_t>(n / 2)] = static_cast<float>(tap);
  }
}

void SplittingFilter::Filter(Line& line, const std::array<float, kPhaseTaps>& taps, int length, float gain, float* out) {
  for (int m = 0; m < length; ++m) {
    const float* newest = line.data() + kPhaseTaps + m;
    // Four running sums let the compiler keep the lanes apart without reordering float adds.
    float sums[4] = {};
    for (int k = 0; k < kPhaseTaps; k += 4)
      for (int lane = 0; lane < 4; ++lane) sums[lane] += taps[static_cast<std::size_t>(k + lane)] * newest[-(k + lane)];
    out[m] = gain * ((sums[0] + sums[1]) + (sums[2] + sums[3]));
  }
  // Must come after the loop, which still reads the old history.
  std::copy_n(line.begin() + length, kPhaseTaps, line.begin());
}

void SplittingFilter::Analysis(const std::int16_t* in, int band_length, std::int16_t* low, std::int16_t* high) {
  band_length = std::min(band_length, kMaxBandLength);
  // The odd line runs one input behind: its newest at output m is x[2m - 1], so its first
  // entry (the frame before's last input) was put in place by the call before.
  for (int m = 0; m < band_length; ++m) analysis_even_[static_cast<std::size_t>(kPhaseTaps + m)] = in[2 * m];
  for (int m = 1; m < band_length; ++m) analysis_odd_[static_cast<std::size_t>(kPhaseTaps + m)] = in[2 * m - 1];
  // Held back until the odd line has been filtered, as slot kPhaseTaps still holds the previous
  // frame's last input. With band_length 160 this is in[319].
  const float next_odd = in[2 * band_length - 1];
  Filter(analysis_even_, even_, band_length, 1.0f, even_out_.data());
  Filter(analysis_odd_, odd_, band_length, 1.0f, odd_out_.data());
  analysis_odd_[kPhaseTaps] = next_odd;  // the first odd input of the next frame
  for (int m = 0; m < band_length; ++m) {
    low[m] = Saturate(even_out_[static_cast<std::size_t>(m)] + odd_out_[static_cast<std::size_t>(m)]);
    // Negating the odd taps gives the high-pass, so one pair of sums serves both bands.
    high[m] = Saturate(even_out_[static_cast<std::size_t>(m)] - odd_out_[static_cast<std::size_t>(m)]);
  }
}

void SplittingFilter::Synthesis(const std::int16_t* low, const std::int16_t* high, int band_length, std::int16_t* out) {
  band_length = std::min(band_length, kMaxBandLength);
  for (int m = 0; m < band_length; ++m) {
    synthesis_difference_[static_cast<std::size_t>(kPhaseTaps + m)] = static_cast<float>(low[m]) - high[m];
    synthesis_sum_[static_cast<std::size_t>(kPhaseTaps + m)] = static_cast<float>(low[m]) + high[m];
  }
  // The gain of 2 makes up for each band having half the samples of the output.
  Filter(synthesis_difference_, even_, band_length, 2.0f, even_out_.data());
  Filter(synthesis_sum_, odd_, band_length, 2.0f, odd_out_.data());
  for (int m = 0; m < band_length; ++m) {
    out[2 * m] = Saturate(even_out_[static_cast<std::size_t>(m)]);
    out[2 * m + 1] = Saturate(odd_out_[static_cast<std::size_t>(m)]);
  }
}

}  // namespace webrtc
