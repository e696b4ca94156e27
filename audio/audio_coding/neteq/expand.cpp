/*
 * Estimates the pitch period of recent audio and repeats it in place of missing samples. Start
 * copies the last period and rewinds the run, Generate advances through it, and Peek reads ahead
 * without moving. Start must come first: before it the period is empty and the modulo would divide
 * by zero.
 */
#include "audio/audio_coding/neteq/expand.h"

#include <algorithm>
#include <cmath>

namespace webrtc {
namespace {
// Pitch lags searched: 2.5 to 20 ms (400 down to 50 Hz).
constexpr std::size_t kMinLag = 40;
constexpr std::size_t kMaxLag = 320;
constexpr std::size_t kMatch = 160;
}  // namespace

std::size_t PitchLag(std::span<const std::int16_t> audio) {
  if (audio.size() < kMatch + kMinLag) return 0;
  // The lag whose earlier stretch best matches the newest kMatch samples (normalised
  // cross-correlation).
  const std::size_t maxLag = std::min(kMaxLag, audio.size() - kMatch);
  const std::int16_t* recent = audio.data() + audio.size() - kMatch;
  std::size_t bestLag = kMinLag;
  double best = -2;
  for (std::size_t lag = kMinLag; lag <= maxLag; ++lag) {
    // Stays inside the audio because of maxLag: 300 samples allow lags up to 140.
    const std::int16_t* earlier = recent - lag;
    double cross = 0, energy = 0;
    for (std::size_t i = 0; i < kMatch; ++i) {
      cross += double(recent[i]) * earlier[i];
      energy += double(earlier[i]) * earlier[i];
    }
    // The energy of the newest stretch is the same for every lag, so it is left out; a silent
    // earlier stretch scores 0.
    const double score = energy > 0 ? cross / std::sqrt(energy) : 0;
    if (score > best) {
      best = score;
      bestLag = lag;
    }
  }
  return bestLag;
}

void Expand::Start(std::span<const std::int16_t> history, bool fade) {
  fade_ = fade;
  produced_ = 0;
  phase_ = 0;
  period_.clear();
  const std::size_t lag = PitchLag(history);
  if (lag == 0) {
    // Too little history gives silence, and keeps the period non-empty for the modulo.
    period_.assign(kMinLag, 0);
    return;
  }
  period_.assign(history.end() - static_cast<std::ptrdiff_t>(lag), history.end());
}

std::int16_t Expand::At(int produced, std::size_t phase) const {
  double value = period_[phase % period_.size()];
  // Linear fade over 960 samples: half level at 480, zero from 960 on.
  if (fade_) value *= std::max(0.0, 1.0 - double(produced) / kFadeSamples);
  return static_cast<std::int16_t>(value);
}

void Expand::Generate(int samples, std::vector<std::int16_t>& out) {
  for (int i = 0; i < samples; ++i, ++produced_) {
    out.push_back(At(produced_, phase_));
    phase_ = (phase_ + 1) % period_.size();
  }
}

void Expand::Peek(int samples, std::vector<std::int16_t>& out) const {
  for (int i = 0; i < samples; ++i) out.push_back(At(produced_ + i, phase_ + static_cast<std::size_t>(i)));
}

}  // namespace webrtc
