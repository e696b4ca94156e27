#include "audio/voice_engine/audio_level.h"

#include <algorithm>
#include <cstdlib>

namespace webrtc::voe {
namespace {

// Level by peak / 1000 (0..32): entry i is 9 * ln(p / 250) / ln(32767 / 250) at the middle
// p = 1000 i + 500 of its range, rounded and at least 1, so a step is about 4.7 dB and a
// full-scale peak reads 9. Peaks below 250 read 0 before the table.
constexpr unsigned kLevels[33] = {1, 3, 4, 5, 5, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 8, 8,
                                  8, 8, 8, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};
constexpr int kQuietPeak = 250;
constexpr int kFramesPerUpdate = 10;

}  // namespace

void AudioLevel::ComputeLevel(std::span<const std::int16_t> frame) {
  for (std::int16_t sample : frame) peak_ = std::max(peak_, std::abs(int{sample}));
  if (++frames_ < kFramesPerUpdate) return;
  // |-32768| is 32768: the index stays inside the table.
  const unsigned level = peak_ < kQuietPeak ? 0 : kLevels[std::min(peak_ / 1000, 32)];
  level_.store(level, std::memory_order_relaxed);
  peak_ = 0;
  frames_ = 0;
}

}  // namespace webrtc::voe
