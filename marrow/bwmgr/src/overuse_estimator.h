// Kalman filter over (slope, offset) of the one-way delay variation between packet groups;
// the offset is the queuing-delay trend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "bwmgr/src/bandwidth_usage.h"
#include "bwmgr/src/logger.h"

namespace bwmgr::webrtc {

class OveruseEstimator {
 public:
  static constexpr size_t kMinFramePeriodHistory = 60;
  static constexpr int kMaxDeltaCount = 1000;

  explicit OveruseEstimator(const Logger& logger);

  void update(int64_t arrivalDeltaMs, double timestampDeltaMs, int sizeDelta, BandwidthUsage currentUsage);

  double offset() const { return mOffset; }
  double slope() const { return mSlope; }
  double varNoise() const { return mVarNoise; }
  int numOfDeltas() const { return mNumOfDeltas; }

 private:
  double updateMinFramePeriod(double timestampDeltaMs);
  // The second argument is the smallest recent frame period, as returned by updateMinFramePeriod.
  void updateNoiseEstimate(double residual, double timestampDeltaMs, bool stableState);

  Logger mLogger;
  int mNumOfDeltas = 0;
  // Milliseconds per byte: 0.015625 is the time one byte takes at 512 kbit/s.
  double mSlope = 8.0 / 512.0;
  double mOffset = 0.0;
  // The offset before the latest update; comparing the two gives the direction of the trend.
  double mPreviousOffset = 0.0;
  double mE[2][2] = {{100.0, 0.0}, {0.0, 1e-1}};
  double mProcessNoise[2] = {1e-13, 1e-2};
  double mAvgNoise = 0.0;
  // updateNoiseEstimate keeps this at 1 or more, so a very steady link cannot make the filter
  // trust each sample completely.
  double mVarNoise = 50.0;
  std::deque<double> mTimestampDeltaHistory;
};

}  // namespace bwmgr::webrtc
