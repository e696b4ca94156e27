#include "audio/audio_processing/echo_delay_finder.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace webrtc {
namespace {

constexpr int kFrameMs = 10;
// Lags searched: up to 500 ms, the most a stream delay may be.
constexpr int kMaxLag = 50;
// Levels compared: the last second of microphone frames, so an echo is found within the far
// end's first second of talk.
constexpr int kWindow = 100;
constexpr int kHistory = kWindow + kMaxLag;
constexpr int kFramesPerEstimate = 10;
// Since the render side last stalled, at least this many frames are matched.
constexpr int kMinWindow = 50;
// How far the far/near count difference may wander (the render and capture threads' own
// jitter) before the far end is taken to have stalled.
constexpr long kShiftToleranceFrames = 4;
// The far end must move by this much (standard deviation of its levels, dB) to be told by.
constexpr float kMinFarSpreadDb = 6.0f;
// How clearly the level sequences must match; two estimates in a row must agree, unless one
// matches this closely (the far end's first words, where each estimate the filter waits for
// lets the echo through).
constexpr float kMinScore = 0.6f;
constexpr int kAgreeFrames = 2;
constexpr float kSureScore = 0.95f;
// A speaker's level envelope is often nearly periodic (syllables at 3-5 Hz), so a lag one
// period off can match almost as well as the echo's own. The best lag counts only when every lag
// beyond its own peak leaves at least this many times as much of the levels unexplained.
constexpr int kPeakHalfWidth = 3;
constexpr float kClearRatio = 3.0f;
// Or when it matches this much better than any lag beyond its peak: just after a stall the
// levels of the few frames since match the echo less closely (0.6-0.7), and a lag a syllable
// away still far less (0.3).
constexpr float kClearMargin = 0.25f;
// Where the echo is put in the filter: this far past its start.
constexpr int kLeadMs = 20;
// The filter counts as reaching the echo while it took this much out within these frames; a
// real change of the echo's delay takes the filter's enhancement away at once.
constexpr float kRemovingDb = 10.0f;
constexpr int kRemovingHoldFrames = 50;
constexpr int kMarginMs = 15;

float LevelDb(const std::int16_t* samples, int count) {
  double sum = 0.0;
  for (int i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return static_cast<float>(10.0 * std::log10(sum / std::max(count, 1) + 1.0));
}

}  // namespace

EchoDelayFinder::EchoDelayFinder() {
  Reset();
}

void EchoDelayFinder::Reset() {
  far_.assign(kHistory, 0.0f);
  near_.assign(kWindow, 0.0f);
  shift_.assign(kWindow, 0);
  far_count_ = near_count_ = 0;
  frames_since_estimate_ = 0;
  candidate_lag_ = -1;
  offset_ms_ = 0;
  frames_since_removing_ = kRemovingHoldFrames;
  removing_shift_ = 0;
}

void EchoDelayFinder::AddRemovedDb(float db) {
  if (db >= kRemovingDb) {
    frames_since_removing_ = 0;
    removing_shift_ = far_count_ - near_count_;
  } else {
    frames_since_removing_ = std::min(frames_since_removing_ + 1, kRemovingHoldFrames);
  }
}

void EchoDelayFinder::AddFar(const std::int16_t* samples, int count) {
  far_[far_count_ % kHistory] = LevelDb(samples, count);
  ++far_count_;
}

void EchoDelayFinder::AddNear(const std::int16_t* samples, int count) {
  near_[near_count_ % kWindow] = LevelDb(samples, count);
  shift_[near_count_ % kWindow] = far_count_ - (near_count_ + 1);
  ++near_count_;
  ++frames_since_estimate_;
}

int EchoDelayFinder::FramesAtThisShift() const {
  const long now = far_count_ - near_count_;
  int frames = 0;
  while (frames < kWindow && frames < near_count_ &&
         std::abs(shift_[(near_count_ - 1 - frames) % kWindow] - now) <= kShiftToleranceFrames)
    ++frames;
  return frames;
}

// Near frame n is compared with the far frame that arrived lag frames before it; far and near
// frames arrive one for one, so far frame index n - lag.
bool EchoDelayFinder::Estimate(int* lag, float* score) const {
  if (far_count_ < kHistory) return false;
  const int window = FramesAtThisShift();
  if (window < kMinWindow) return false;
  // The far frames line up with the near ones by their counts.
  const long shift = far_count_ - near_count_;
  const long first = near_count_ - window;
  double near_mean = 0.0;
  for (long n = first; n < near_count_; ++n) near_mean += near_[n % kWindow];
  near_mean /= window;
  double near_var = 0.0;
  for (long n = first; n < near_count_; ++n)
    near_var += (near_[n % kWindow] - near_mean) * (near_[n % kWindow] - near_mean);
  std::array<float, kMaxLag + 1> scores;
  scores.fill(-1.0f);
  for (int l = 0; l <= kMaxLag; ++l) {
    double far_mean = 0.0;
    for (long n = first; n < near_count_; ++n)
      far_mean += far_[((n + shift - l) % kHistory + kHistory) % kHistory];
    far_mean /= window;
    double cross = 0.0, far_var = 0.0;
    for (long n = first; n < near_count_; ++n) {
      const double f = far_[((n + shift - l) % kHistory + kHistory) % kHistory] - far_mean;
      const double d = near_[n % kWindow] - near_mean;
      cross += f * d;
      far_var += f * f;
    }
    if (far_var / window < kMinFarSpreadDb * kMinFarSpreadDb) continue;
    scores[l] = static_cast<float>(cross / std::sqrt(far_var * near_var + 1e-9));
  }
  const int best_lag = static_cast<int>(std::max_element(scores.begin(), scores.end()) - scores.begin());
  const float best = scores[best_lag];
  if (best < 0.0f) return false;
  for (int l = 0; l <= kMaxLag; ++l) {
    if (std::abs(l - best_lag) > kPeakHalfWidth && 1.0f - scores[l] <= kClearRatio * (1.0f - best) &&
        best - scores[l] < kClearMargin)
      return false;
  }
  *lag = best_lag;
  *score = best;
  return true;
}

int EchoDelayFinder::DelayMs(int reported_ms, int tail_ms) {
  if (frames_since_estimate_ >= kFramesPerEstimate) {
    frames_since_estimate_ = 0;
    int lag = 0;
    float score = 0.0f;
    if (Estimate(&lag, &score) && score >= kMinScore) {
      if ((candidate_lag_ >= 0 && std::abs(lag - candidate_lag_) < kAgreeFrames) || score >= kSureScore) {
        const int echo_ms = lag * kFrameMs;
        const int start = reported_ms + offset_ms_;
        // Moved only when the echo lies outside the filter's reach from where it starts now.
        // A stall since the filter last removed the echo moved the echo in the counts.
        const bool reached = frames_since_removing_ < kRemovingHoldFrames &&
                             std::abs(far_count_ - near_count_ - removing_shift_) <= kShiftToleranceFrames;
        if (!reached && (echo_ms < start - kMarginMs || echo_ms > start + tail_ms - kMarginMs))
          offset_ms_ = echo_ms - kLeadMs - reported_ms;
      }
      candidate_lag_ = lag;
    } else {
      candidate_lag_ = -1;
    }
  }
  return std::max(0, reported_ms + offset_ms_);
}

}  // namespace webrtc
