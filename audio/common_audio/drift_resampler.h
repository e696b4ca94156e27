// Drift compensation for the echo canceller's far end: linear resampling of one frame by
// (1 + skew), and a skew estimator that collects 400 drift values (sound-card samples gained
// or lost per call), estimates once by regression and keeps that result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

class DriftResampler {
 public:
  static constexpr int kSkewValues = 400;

  // Sound-card rate in Hz, 1 .. 96000; forgets the resampling phase and the estimator.
  // 0, or -1 for a rate outside that range.
  int Init(int sound_card_rate);

  // Writes about in.size() x (1 + skew) samples (skew clamped to -0.5 .. 1.0) into out, at
  // most out.size(); returns how many. The phase carries over from frame to frame, so the
  // output is delayed by one input sample.
  std::size_t Resample(std::span<const std::int16_t> in, float skew, std::span<std::int16_t> out);

  // Largest output Resample can produce for a frame of `count` samples.
  static constexpr std::size_t MaxOutput(std::size_t count) { return 2 * count + 2; }

  // Adds one drift value. *skew is 0 until 400 values have arrived, then the estimate (drift
  // per call). Returns -1 on the call whose estimate fails (too few consistent values),
  // else 0.
  int EstimateSkew(int drift, float* skew);

 private:
  int sound_card_rate_ = 0;
  double position_ = -1.0;  // next output's position in the current frame; -1 = last frame's end
  std::int16_t previous_ = 0;
  int collected_ = 0;
  float estimate_ = 0.0f;
  int values_[kSkewValues] = {};
};
