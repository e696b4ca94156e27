// 16 kHz <-> 8 kHz for the narrow-band codecs: a windowed-sinc low-pass at 3.7 kHz that keeps
// its history across frames.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace webrtc {

class HalfBandFilter {
 public:
  HalfBandFilter();
  // Appends every second filtered sample of 16 kHz input (8 kHz out).
  void Decimate(std::span<const int16_t> in16k, std::vector<int16_t>& out8k);
  // Appends two 16 kHz samples per 8 kHz input sample.
  void Interpolate(std::span<const int16_t> in8k, std::vector<int16_t>& out16k);
  void Reset() { history_.fill(0); }

 private:
  static constexpr int kTaps = 47;
  float Filter(float input);
  std::array<float, kTaps> taps_{};
  std::array<float, kTaps> history_{};
  int position_ = 0;
};

}  // namespace webrtc
