// Pieces of the block processing shared by the core's source files.
#pragma once

#include "audio/audio_processing/aec/aec_core.h"

namespace aec::internal {

// sin(pi i / 128), i = 0 .. 64: the square root of a 128-point Hann window; the first half
// of a block is weighted by entry i, the second by entry 64 - i.
extern const std::array<float, kPartLen1> kSqrtHanning;

// 128-sample real DFT into 65 bins, and back (the inverse scaled to give the samples again).
void TimeToFrequency(const std::array<float, kPartLen2>& time, Spectrum& freq);
void FrequencyToTime(const Spectrum& freq, std::array<float, kPartLen2>& time);

// The windowed far-end partition of `blocks` blocks ago (0 .. kMaxPartitions - 1).
inline const Spectrum& WindowedFar(const AecCore& core, int blocks) {
  const int slot = core.xfw_newest + blocks;
  return core.xfw_buf[slot < kMaxPartitions ? slot : slot - kMaxPartitions];
}

// The non-linear processor: writes 64 output samples (and 64 of the high band at 32000 Hz)
// from the near end and error of the block in d_buf/e_buf.
void NonLinearProcessing(AecCore& core, float* output, float* output_h);

// The strongest partition of the delay search, through the delay filter when it is on.
void DelaySearch(AecCore& core);

// Detector steps on one block's near end d and echo estimate y.
void UpdateCorrelation(AecCore& core, const float* d, const float* y);
// The level trackers, the metrics and the detector's arming, after the NLP.
void UpdateLevelsAndMetrics(AecCore& core, const float* far, const float* near, const float* linout,
                            const float* nlpout);
void InitMetrics(AecCore& core);

}  // namespace aec::internal
