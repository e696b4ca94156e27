#include "audio/audio_processing/aec/aec_delay_logging.h"

#include <algorithm>
#include <bit>

namespace aec {

namespace {

constexpr int kFirstBand = 12;
constexpr int kBands = 32;
constexpr float kMeanStep = 1.0f / 64.0f;
constexpr float kCountStep = 1.0f / 16.0f;
constexpr float kQuietFar = 1000.0f;  // sum of far magnitudes over the bands below which no delay is told

std::uint32_t Binary(const float* spectrum, std::array<float, kBands>& mean) {
  std::uint32_t bits = 0;
  for (int b = 0; b < kBands; ++b) {
    const float x = spectrum[kFirstBand + b];
    mean[b] += (x - mean[b]) * kMeanStep;
    if (x > mean[b]) bits |= 1u << b;
  }
  return bits;
}

}  // namespace

void DelayLogger::Reset() {
  far_mean.fill(0);
  near_mean.fill(0);
  far_binary.fill(0);
  // Halfway: a history position neither agrees nor disagrees before it has been seen.
  mean_bit_count.fill(kBands / 2.0f);
  far_blocks = 0;
  histogram.fill(0);
}

int DelayLogger::Process(const float* abs_far, const float* abs_near) {
  float far_sum = 0;
  for (int b = 0; b < kBands; ++b) far_sum += abs_far[kFirstBand + b];
  std::move_backward(far_binary.begin(), far_binary.end() - 1, far_binary.end());
  far_binary[0] = Binary(abs_far, far_mean);
  far_blocks = std::min(far_blocks + 1, kDelayHistoryBlocks);
  const std::uint32_t near_binary = Binary(abs_near, near_mean);
  // A silent far end says nothing about the delay; its marks are noise.
  if (far_sum < kQuietFar) return -1;
  for (int i = 0; i < far_blocks; ++i) {
    const float count = static_cast<float>(std::popcount(near_binary ^ far_binary[i]));
    mean_bit_count[i] += (count - mean_bit_count[i]) * kCountStep;
  }
  if (far_blocks < kDelayHistoryBlocks) return -1;
  const int delay = static_cast<int>(std::min_element(mean_bit_count.begin(), mean_bit_count.end()) -
                                     mean_bit_count.begin());
  ++histogram[delay];
  return delay;
}

}  // namespace aec
