// Background-noise power per bin from five staggered quantile trackers of the log magnitude.
#pragma once

#include <vector>

namespace KST::AudioDsp {

class QuantileNoiseEstimator {
 public:
  static constexpr int kEstimators = 5;
  void Init(int bins);
  // `speech`: the block is taken for speech; the estimate then keeps its value (the trackers
  // still follow), for at most kMaxHeldBlocks blocks in a row, so a noise that rose is followed.
  void Update(const float* power, bool speech);
  static constexpr int kMaxHeldBlocks = 1000;
  const std::vector<float>& noise() const { return noise_; }

 private:
  void TakeEstimate(int j);

  int bins_ = 0;
  int total_ = 0;
  int held_ = 0;
  std::vector<float> noise_, log_magnitude_;
  std::vector<float> density_[kEstimators], log_quantile_[kEstimators];
  int counter_[kEstimators] = {};
};

}  // namespace KST::AudioDsp
