// Time stretching of decoded 16 kHz audio by whole pitch periods (waveform-similarity overlap-add):
// one period is taken out or put in where the audio repeats itself, cross-faded over the whole
// period so that no step appears. Audio that does not repeat is left alone unless it is quiet.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace webrtc {

struct StretchPeriod {
  std::size_t samples = 0;   // 0: the audio is too short to stretch
  double correlation = 0;    // normalised, of the period with the one after it
  bool quiet = false;
};

class TimeStretch {
 public:
  static constexpr std::size_t kMinPeriod = 40;   // 2.5 ms
  static constexpr std::size_t kMaxPeriod = 240;  // 15 ms
  // Below this a period is not a repetition the ear would miss.
  static constexpr double kMinCorrelation = 0.9;

  // The period of `audio` (at most half of it) whose two first copies match best.
  static StretchPeriod FindPeriod(std::span<const std::int16_t> audio);
  static bool Stretchable(const StretchPeriod& period) {
    return period.samples > 0 && (period.quiet || period.correlation >= kMinCorrelation);
  }
  // Take out / put in one period at the start of `pcm`; the samples removed or added (0 when the
  // audio is not stretchable).
  static std::size_t Accelerate(std::vector<std::int16_t>& pcm);
  static std::size_t PreemptiveExpand(std::vector<std::int16_t>& pcm);
};

}  // namespace webrtc
