/*
 * Decides per block whether a near talker is present, from band powers, a latched convergence flag
 * and far/near coherence at each partition. Update must run once per block, since its smoothing,
 * run counter and hold all count calls; Init sets the sizes first.
 */
#include "audio/audio_processing/kst_aec/double_talk_detector.h"

#include <algorithm>

namespace KST::AudioDsp {

namespace {

constexpr float kLevelSmoothing = 0.98f;    // about half a second
constexpr float kActive = 0.3f;             // of the running level
constexpr float kUnexplained = 0.7f;        // at the strongest partition
constexpr float kExplained = 0.35f;         // coherence at the best partition
constexpr float kLeft = 0.25f;              // output within 6 dB of the microphone
constexpr float kConvergedLeft = 0.03f;     // 15 dB taken off once
constexpr float kConvergeSmoothing = 0.95f;
constexpr float kCoherenceSmoothing = 0.85f;
constexpr float kFarFloor = 200.0f;

// Valid only for bins with a real/imaginary pair: k = 0 would read before the array, so the judged
// band must leave out the first and last bins.
float Power(const float* spectrum, int k) { return spectrum[2 * k - 1] * spectrum[2 * k - 1] + spectrum[2 * k] * spectrum[2 * k]; }

}  // namespace

void DoubleTalkDetector::Init(int partitions, int first, int count) {
  partitions_ = partitions;
  first_ = first;
  count_ = count;
  far_level_ = near_level_ = converged_error_ = converged_near_ = 0.0f;
  converged_ = false;
  hold_ = talk_run_ = 0;
  far_power_.assign(static_cast<std::size_t>(partitions) * count, 0.0f);
  cross_re_.assign(far_power_.size(), 0.0f);
  cross_im_.assign(far_power_.size(), 0.0f);
  near_power_.assign(count, 0.0f);
}

// The running levels and coherence averages are kept, as they describe the signals and not the
// filter.
void DoubleTalkDetector::Restart() {
  converged_error_ = converged_near_ = 0.0f;
  converged_ = false;
  hold_ = talk_run_ = 0;
}

float DoubleTalkDetector::BandPower(const float* spectrum, int first, int count) {
  float sum = 0.0f;
  for (int k = first; k < first + count; ++k) sum += Power(spectrum, k);
  return sum;
}

bool DoubleTalkDetector::Update(const float* const* far, int strongest, const float* near, const float* error_power,
                                float unexplained) {
  const float far_power = BandPower(far[strongest], first_, count_);
  const float near_power = BandPower(near, first_, count_);
  float error = 0.0f;
  for (int k = first_; k < first_ + count_; ++k) error += error_power[k];
  far_level_ = kLevelSmoothing * far_level_ + (1.0f - kLevelSmoothing) * far_power;
  near_level_ = kLevelSmoothing * near_level_ + (1.0f - kLevelSmoothing) * near_power;
  // The level already includes this block, yet after Init it is only 0.02 of the first power, so a
  // first block with sound counts as active. Pure silence does not, as the comparison is strict.
  const bool far_active = far_power > kActive * far_level_;
  if (far_active) {
    converged_error_ = kConvergeSmoothing * converged_error_ + (1.0f - kConvergeSmoothing) * error;
    converged_near_ = kConvergeSmoothing * converged_near_ + (1.0f - kConvergeSmoothing) * near_power;
    // Latched until Restart or Init, so a later rise in error cannot undo it. With a smoothed near
    // power of 1000 the error must fall below 30 once.
    converged_ = converged_ || converged_error_ < kConvergedLeft * converged_near_;
  }

  for (int k = 0; k < count_; ++k) {
    // Updated before the partition loop, so the powers and cross spectra in each ratio average the
    // same blocks.
    near_power_[k] = kCoherenceSmoothing * near_power_[k] + (1.0f - kCoherenceSmoothing) * Power(near, first_ + k);
  }
  float best = 0.0f;
  for (int m = 0; m < partitions_; ++m) {
    const float* x = far[m];
    float* xx = far_power_.data() + static_cast<std::size_t>(m) * count_;
    float* re = cross_re_.data() + static_cast<std::size_t>(m) * count_;
    float* im = cross_im_.data() + static_cast<std::size_t>(m) * count_;
    float sum = 0.0f;
    for (int k = 0; k < count_; ++k) {
      const int b = first_ + k;
      const float xr = x[2 * b - 1], xi = x[2 * b], dr = near[2 * b - 1], di = near[2 * b];
      // The floor holds the coherence of a nearly silent partition down, so it cannot pass as an
      // explanation of the microphone.
      xx[k] = kCoherenceSmoothing * xx[k] + (1.0f - kCoherenceSmoothing) * std::max(xr * xr + xi * xi, kFarFloor);
      re[k] = kCoherenceSmoothing * re[k] + (1.0f - kCoherenceSmoothing) * (xr * dr + xi * di);
      im[k] = kCoherenceSmoothing * im[k] + (1.0f - kCoherenceSmoothing) * (xi * dr - xr * di);
      sum += (re[k] * re[k] + im[k] * im[k]) / (xx[k] * near_power_[k] + 1e-12f);
    }
    // The maximum is taken over band means, so one coherent bin does not make a partition explain
    // the microphone.
    best = std::max(best, sum / static_cast<float>(count_));
  }

  const bool talk = converged_ && far_active && near_power > kActive * near_level_ && unexplained > kUnexplained &&
                    best < kExplained && error > kLeft * near_power;
  // One failing block resets the run, even during a hold, and three new ones are needed to renew
  // it.
  talk_run_ = talk ? talk_run_ + 1 : 0;
  if (!converged_) {
    hold_ = 0;
  } else if (talk_run_ >= kOnsetBlocks) {
    // The extra 1 pays for the decrement: after the last onset block sets 9, the next blocks count
    // 8 down to 1 and still report talk, 8 in all.
    hold_ = kHoldBlocks + 1;
  } else {
    hold_ = std::max(hold_ - 1, 0);
  }
  return hold_ > 0;
}

}  // namespace KST::AudioDsp
