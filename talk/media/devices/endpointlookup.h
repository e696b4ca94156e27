// Endpoint lookups and volume scales shared by the endpoint clients.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/audio/AudioService.h"

namespace cricket::endpoints {

inline float toScalar(int volume) { return static_cast<float>(volume) / kst::platform::audio::kMaxVolume; }
inline int fromScalar(float scalar) {
  return static_cast<int>(std::lround(std::clamp(scalar, 0.0f, 1.0f) * kst::platform::audio::kMaxVolume));
}

// The server's default device of a side; empty when it has none or cannot be reached.
inline std::string defaultOf(kst::platform::audio::Target side) {
  for (const auto& device : kst::platform::audio::audioService().devices(side)) {
    if (device.isDefault) return device.identifier;
  }
  return {};
}

inline bool exists(kst::platform::audio::Target side, const std::string& id) {
  const auto list = kst::platform::audio::audioService().devices(side);
  return std::any_of(list.begin(), list.end(), [&](const auto& d) { return d.identifier == id; });
}

// Same values within single precision's resolution: a repeated notification.
inline bool unchanged(float stored, float now, bool storedMute, bool mute) {
  return std::fabs(stored - now) <= 2.220446e-16f && storedMute == mute;
}

}  // namespace cricket::endpoints
