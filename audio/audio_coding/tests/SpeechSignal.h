// A speech-like test signal and the aligned correlation that compares a decoded copy with it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace webrtc {

// Voiced speech stand-in: a 140 Hz glottal series with formant-like partials under a
// syllable-rate envelope.
inline std::vector<int16_t> SpeechLike(size_t samples) {
  std::vector<int16_t> out(samples);
  for (size_t n = 0; n < samples; ++n) {
    const double t = n / 16000.0;
    const double envelope = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 4 * t);
    double value = 0;
    for (int harmonic = 1; harmonic <= 20; ++harmonic) {
      const double f = 140.0 * harmonic;
      const double weight = (f > 400 && f < 900) || (f > 1100 && f < 1500) ? 1.0 : 0.3;
      value += weight / harmonic * std::sin(2 * std::numbers::pi * f * t + harmonic);
    }
    out[n] = static_cast<int16_t>(7000 * envelope * value);
  }
  return out;
}

// Best normalised correlation over lags 0..maxLag of decoded behind source.
inline double AlignedCorrelation(const std::vector<int16_t>& source, const std::vector<int16_t>& decoded, int maxLag) {
  double best = -1;
  for (int lag = 0; lag <= maxLag; ++lag) {
    double sxy = 0, sxx = 0, syy = 0;
    for (size_t n = 2000; n + lag < decoded.size() && n < source.size(); ++n) {
      const double x = source[n], y = decoded[n + lag];
      sxy += x * y; sxx += x * x; syy += y * y;
    }
    if (sxx > 0 && syy > 0) best = std::max(best, sxy / std::sqrt(sxx * syy));
  }
  return best;
}

}  // namespace webrtc
