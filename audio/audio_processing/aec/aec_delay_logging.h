// Delay logging: an estimate of the echo delay from binary spectra, independent of the adaptive
// filter, counted in a histogram the front end reads for its delay metrics. Each block marks
// the bins of 32 mid bands where the far end (and, separately, the near end) stands above its
// running mean; the far-end history position whose marks the near end's agree with best over
// time is the block's delay.
#pragma once

#include <array>
#include <cstdint>

namespace aec {

inline constexpr int kDelayHistoryBlocks = 75;

struct DelayLogger {
  std::array<float, 32> far_mean{}, near_mean{};
  std::array<std::uint32_t, kDelayHistoryBlocks> far_binary{};  // newest at 0
  std::array<float, kDelayHistoryBlocks> mean_bit_count{};
  int far_blocks = 0;  // far-end blocks in the history, up to kDelayHistoryBlocks
  std::array<int, kDelayHistoryBlocks> histogram{};

  void Reset();
  // One block's magnitude spectra (65 bins each); returns the delay in blocks, or -1 while the
  // far end is too quiet or too short to tell. A delay is also counted in the histogram.
  int Process(const float* abs_far, const float* abs_near);
};

}  // namespace aec
