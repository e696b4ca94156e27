/*
 * Estimates the background noise power of each bin by following a low quantile of its log
 * magnitude, which short bursts of talk barely move. Several estimators run over staggered
 * windows, and a finished window is blended into the noise unless talk was marked in it. Init must
 * come before Update.
 */
#include "audio/audio_processing/kst_aec/quantile_noise_estimator.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "audio/audio_processing/kst_aec/fast_math.h"

namespace KST::AudioDsp {

namespace {

constexpr float kQuantile = 0.25f;
constexpr float kStepFactor = 40.0f;
constexpr float kDensityWidth = 0.01f;
constexpr int kStartup = 200;
constexpr float kPowerSmoothing = 0.8f;

}  // namespace

void QuantileNoiseEstimator::Init(int bins) {
  bins_ = bins;
  total_ = 0;
  noise_.assign(bins, 0.0f);
  log_magnitude_.assign(bins, 0.0f);
  for (int j = 0; j < kEstimators; ++j) {
    density_[j].assign(bins, 0.3f);
    log_quantile_[j].assign(bins, 0.0f);
    // Spreads the window ends evenly, so the estimators finish in turn rather than together.
    counter_[j] = kStartup * (j + 1) / kEstimators;
  }
  held_ = 0;
  std::fill(std::begin(talked_), std::end(talked_), false);
  smoothed_ = 0.0f;
  std::fill(std::begin(least_), std::end(least_), 0.0f);
  std::fill(std::begin(greatest_), std::end(greatest_), 0.0f);
  sub_window_blocks_ = sub_windows_seen_ = 0;
}

bool QuantileNoiseEstimator::Steady(const float* power) {
  float sum = 0.0f;
  for (int k = 0; k < bins_; ++k) sum += power[k];
  smoothed_ = total_ == 0 ? sum : kPowerSmoothing * smoothed_ + (1.0f - kPowerSmoothing) * sum;
  float& least = least_[kSubWindows];
  float& greatest = greatest_[kSubWindows];
  // The slot after the finished sub-windows collects the current one; rotating moves it into the
  // history, and its place is refilled from here.
  if (sub_window_blocks_ == 0) least = greatest = smoothed_;
  least = std::min(least, smoothed_);
  greatest = std::max(greatest, smoothed_);
  if (++sub_window_blocks_ == kSubWindowBlocks) {
    sub_window_blocks_ = 0;
    sub_windows_seen_ = std::min(sub_windows_seen_ + 1, kSubWindows);
    std::rotate(std::begin(least_), std::begin(least_) + 1, std::end(least_));
    std::rotate(std::begin(greatest_), std::begin(greatest_) + 1, std::end(greatest_));
  }
  // Until enough sub-windows are complete, nothing counts as steady.
  if (sub_windows_seen_ < kSubWindows) return false;
  const float low = *std::min_element(std::begin(least_), std::begin(least_) + kSubWindows);
  const float high = *std::max_element(std::begin(greatest_), std::begin(greatest_) + kSubWindows);
  return high <= kSteadyRatio * low;
}

void QuantileNoiseEstimator::TakeEstimate(int j) {
  for (int k = 0; k < bins_; ++k) {
    const float magnitude = std::exp(log_quantile_[j][k]);
    // Squares the magnitude back to power and moves the noise about 3% of the way to it.
    noise_[k] = 0.9672f * noise_[k] + 0.0328f * magnitude * magnitude;
  }
}

void QuantileNoiseEstimator::Update(const float* power, bool speech) {
  const bool talking = speech && !Steady(power);
  held_ += 1;
  // The small offset keeps the log finite for an empty bin.
  for (int k = 0; k < bins_; ++k) log_magnitude_[k] = FastLn(std::sqrt(power[k] + 0.0001f));
  const float* log_magnitude = log_magnitude_.data();
  for (int j = 0; j < kEstimators; ++j) {
    const float count = static_cast<float>(counter_[j]);
    const float next = count + 1.0f;
    float* quantile = log_quantile_[j].data();
    float* density = density_[j].data();
    // Selects rather than branches, so the loop runs four bins a step.
    for (int k = 0; k < bins_; ++k) {
      const float d = density[k];
      const float delta = kStepFactor / (d > 1.0f ? d : 1.0f);  // a division the loop can take whole
      // Steps up weigh 0.25 and steps down 0.75, so they balance where a quarter of the values lie
      // below. Steps shrink as the window fills and where values are dense.
      const float up = quantile[k] + kQuantile * delta / next;
      const float down = quantile[k] - (1.0f - kQuantile) * delta / next;
      const float q = log_magnitude[k] > quantile[k] ? up : down;
      // A hit within 0.01 of the quantile adds 1 / 0.02 = 50 to the running density.
      const float dense = (1.0f / (2.0f * kDensityWidth) + count * d) / next;
      quantile[k] = q;
      density[k] = std::fabs(log_magnitude[k] - q) < kDensityWidth ? dense : d;
    }
    talked_[j] = talked_[j] || talking;
    if (counter_[j] >= kStartup) {
      counter_[j] = 0;
      // Windows with talk are dropped, but not for ever: after kMaxHeldBlocks without an estimate
      // the next one is taken anyway.
      if (total_ > kStartup && (!talked_[j] || held_ >= kMaxHeldBlocks)) {
        TakeEstimate(j);
        held_ = 0;
      }
      talked_[j] = false;
    }
    ++counter_[j];
  }
  // During start-up no window is trusted yet, so the last estimator supplies a value every block.
  if (total_ < kStartup) TakeEstimate(kEstimators - 1);
  ++total_;
}

}  // namespace KST::AudioDsp
