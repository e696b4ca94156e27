// Background-noise power per bin from five staggered quantile trackers of the log magnitude.
#pragma once

#include <vector>

namespace KST::AudioDsp {

class QuantileNoiseEstimator {
 public:
  static constexpr int kEstimators = 5;
  void Init(int bins);
  // `speech`: the block is taken for speech. A talker who rarely pauses has his lower quartile
  // taken for the noise, so an estimator's quantile is taken only after a whole cycle without
  // him (the trackers still follow). A noise that rose is taken for speech too, but it is steady:
  // blocks count as talk only while the block power moves by more than kSteadyRatio over the
  // last kSubWindows x kSubWindowBlocks blocks; and after kMaxHeldBlocks without an estimate
  // the next cycle's is taken in any case.
  void Update(const float* power, bool speech);
  static constexpr int kSubWindows = 4;
  static constexpr int kSubWindowBlocks = 50;
  static constexpr float kSteadyRatio = 2.0f;
  static constexpr int kMaxHeldBlocks = 3000;
  const std::vector<float>& noise() const { return noise_; }

 private:
  void TakeEstimate(int j);
  // Follows the smoothed block power; true when its range over the window is steady.
  bool Steady(const float* power);

  int bins_ = 0;
  int total_ = 0;
  std::vector<float> noise_, log_magnitude_;
  std::vector<float> density_[kEstimators], log_quantile_[kEstimators];
  int counter_[kEstimators] = {};
  int held_ = 0;  // blocks since an estimate was taken
  bool talked_[kEstimators] = {};  // the estimator's cycle saw talk
  // The smoothed block power and its least and greatest per sub-window (the current one last).
  float smoothed_ = 0.0f;
  float least_[kSubWindows + 1] = {}, greatest_[kSubWindows + 1] = {};
  int sub_window_blocks_ = 0, sub_windows_seen_ = 0;
};

}  // namespace KST::AudioDsp
