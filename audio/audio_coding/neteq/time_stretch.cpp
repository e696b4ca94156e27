#include "audio/audio_coding/neteq/time_stretch.h"

#include <algorithm>
#include <cmath>

namespace webrtc {
namespace {

// Mean power under this (about -50 dBFS) is quiet: stretching it is not heard.
constexpr double kQuietPower = 100.0 * 100.0;
// Among near-equal matches the shortest period wins (multiples of the period match as well).
constexpr double kShorterPeriodMargin = 0.02;

double Correlation(const std::int16_t* a, const std::int16_t* b, std::size_t n, double* power) {
  double cross = 0, ea = 0, eb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    cross += double(a[i]) * b[i];
    ea += double(a[i]) * a[i];
    eb += double(b[i]) * b[i];
  }
  if (power) *power = (ea + eb) / double(2 * n);
  return ea > 0 && eb > 0 ? cross / std::sqrt(ea * eb) : 0;
}

// Fades from `from` to `to` over n samples into `out`.
void Blend(const std::int16_t* from, const std::int16_t* to, std::size_t n, std::int16_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const double w = double(i) / double(n);
    out[i] = static_cast<std::int16_t>(std::lround(from[i] * (1 - w) + to[i] * w));
  }
}

}  // namespace

StretchPeriod TimeStretch::FindPeriod(std::span<const std::int16_t> audio) {
  StretchPeriod found;
  const std::size_t maxPeriod = std::min(kMaxPeriod, audio.size() / 2);
  if (maxPeriod < kMinPeriod) return found;
  std::vector<double> scores(maxPeriod + 1, -2);
  double best = -2;
  for (std::size_t p = kMinPeriod; p <= maxPeriod; ++p) {
    scores[p] = Correlation(audio.data(), audio.data() + p, p, nullptr);
    best = std::max(best, scores[p]);
  }
  for (std::size_t p = kMinPeriod; p <= maxPeriod; ++p) {
    if (scores[p] < best - kShorterPeriodMargin) continue;
    // The first peak within the margin of the best: its own neighbourhood's maximum.
    while (p < maxPeriod && scores[p + 1] > scores[p]) ++p;
    found.samples = p;
    found.correlation = scores[p];
    break;
  }
  // Quiet only when the whole stretch the period spans is quiet.
  double power = 0;
  Correlation(audio.data(), audio.data(), std::min(audio.size(), 2 * maxPeriod), &power);
  found.quiet = power < kQuietPower;
  return found;
}

std::size_t TimeStretch::Accelerate(std::vector<std::int16_t>& pcm) {
  const StretchPeriod period = FindPeriod(pcm);
  if (!Stretchable(period)) return 0;
  const std::size_t p = period.samples;
  // x[0, p) fades into x[p, 2p); x[2p, ...) follows in place.
  std::vector<std::int16_t> merged(p);
  Blend(pcm.data(), pcm.data() + p, p, merged.data());
  std::copy(merged.begin(), merged.end(), pcm.begin() + static_cast<std::ptrdiff_t>(p));
  pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(p));
  return p;
}

std::size_t TimeStretch::PreemptiveExpand(std::vector<std::int16_t>& pcm) {
  const StretchPeriod period = FindPeriod(pcm);
  if (!Stretchable(period)) return 0;
  const std::size_t p = period.samples;
  // x[0, p), then x[p, 2p) fading into x[0, p) again, then x[p, ...): one period more.
  std::vector<std::int16_t> repeated(p);
  Blend(pcm.data() + p, pcm.data(), p, repeated.data());
  pcm.insert(pcm.begin() + static_cast<std::ptrdiff_t>(p), repeated.begin(), repeated.end());
  return p;
}

}  // namespace webrtc
