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

// The speech band above 200 Hz (a second-order Butterworth high-pass). Opus's voice mode
// high-passes its input below the band, so a whole-band match would count a filter it means as
// coding error.
inline std::vector<int16_t> SpeechBand(const std::vector<int16_t>& x) {
  const double w = std::tan(std::numbers::pi * 200 / 16000), n = 1 / (1 + std::numbers::sqrt2 * w + w * w);
  const double b0 = n, b1 = -2 * n, b2 = n, a1 = 2 * (w * w - 1) * n, a2 = (1 - std::numbers::sqrt2 * w + w * w) * n;
  std::vector<int16_t> y(x.size());
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = b0 * x[i] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1, x1 = x[i], y2 = y1, y1 = v;
    y[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
  return y;
}

// Best normalised correlation over lags 0..maxLag of decoded behind source, in the speech band.
inline double AlignedCorrelation(const std::vector<int16_t>& wholeSource, const std::vector<int16_t>& wholeDecoded,
                                 int maxLag) {
  const std::vector<int16_t> source = SpeechBand(wholeSource), decoded = SpeechBand(wholeDecoded);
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
