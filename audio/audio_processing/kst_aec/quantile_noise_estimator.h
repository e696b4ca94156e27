// Background-noise power per bin from five staggered quantile trackers of the log magnitude.
#pragma once

#include <vector>

namespace KST::AudioDsp {

class QuantileNoiseEstimator {
 public:
  static constexpr int kEstimators = 5;
  void Init(int bins);
  void Update(const float* power);
  const std::vector<float>& noise() const { return noise_; }

 private:
  void TakeEstimate(int j);

  int bins_ = 0;
  int total_ = 0;
  std::vector<float> noise_, log_magnitude_;
  std::vector<float> density_[kEstimators], log_quantile_[kEstimators];
  int counter_[kEstimators] = {};
};

}  // namespace KST::AudioDsp
