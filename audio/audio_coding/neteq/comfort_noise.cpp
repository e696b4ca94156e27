#include "audio/audio_coding/neteq/comfort_noise.h"

#include <algorithm>
#include <cmath>

namespace webrtc {

bool ComfortNoise::Update(std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload.size() - 1 > kMaxOrder) return false;
  // Byte 0: the level, 0..127 -dBov (0 dBov being a full-scale square wave).
  const int level = payload[0] & 0x7F;
  peerRms_ = 32767.0 * std::pow(10.0, -level / 20.0);
  // Reflection coefficients quantised linearly over -1..1; kept just inside so the lattice
  // stays stable.
  reflection_.clear();
  for (std::size_t i = 1; i < payload.size(); ++i) {
    reflection_.push_back(std::clamp((payload[i] - 127.5) / 127.5, -0.99, 0.99));
  }
  state_.assign(reflection_.size() + 1, 0.0);
  fromPeer_ = true;
  return true;
}

void ComfortNoise::TrackFloor(std::span<const std::int16_t> frame) {
  if (frame.empty()) return;
  double energy = 0;
  for (std::int16_t s : frame) energy += double(s) * s;
  const double rms = std::sqrt(energy / double(frame.size()));
  // Falls at once, rises 0.5 dB a frame: the floor between words.
  floorRms_ = !floorKnown_ ? rms : std::min(rms, std::max(floorRms_, 1.0) * 1.0593);
  floorKnown_ = true;
}

double ComfortNoise::Rms() const {
  // Without the peer's level: the quietest recent audio, but never louder than -50 dBov.
  constexpr double kLoudestFloorRms = 32767.0 * 0.0031623;
  return fromPeer_ ? peerRms_ : std::min(floorRms_, kLoudestFloorRms);
}

void ComfortNoise::Generate(int samples, std::vector<std::int16_t>& out) {
  // An all-pole lattice amplifies white noise by 1 / prod(1 - k^2) in power.
  double gain = 1;
  for (double k : reflection_) gain *= 1 - k * k;
  const double excitation = Rms() * std::sqrt(gain);
  if (state_.size() != reflection_.size() + 1) state_.assign(reflection_.size() + 1, 0.0);
  for (int n = 0; n < samples; ++n) {
    seed_ = seed_ * 1664525u + 1013904223u;
    // Uniform over -sqrt(3)..sqrt(3): unit variance.
    double f = (double(seed_ >> 8) / double(1u << 24) * 2 - 1) * 1.7320508 * excitation;
    for (std::size_t m = reflection_.size(); m-- > 0;) {
      f -= reflection_[m] * state_[m];
      state_[m + 1] = state_[m] + reflection_[m] * f;
    }
    state_[0] = f;
    out.push_back(static_cast<std::int16_t>(std::clamp(f, -32768.0, 32767.0)));
  }
}

void ComfortNoise::Reset() {
  fromPeer_ = false;
  reflection_.clear();
  state_.assign(1, 0.0);
  floorKnown_ = false;
  floorRms_ = 0;
}

}  // namespace webrtc
