// Turns the estimator's offset into a usage: Normal, Underusing or Overusing.
#pragma once

#include <cstdint>

#include "bwmgr/src/bandwidth_usage.h"

namespace bwmgr::webrtc {

class OveruseDetector {
 public:
  static constexpr double kThreshold = 12.5;
  static constexpr double kOverusingTimeThresholdMs = 100;
  static constexpr int kMinNumDeltas = 60;

  BandwidthUsage detect(double offset, double timestampDeltaMs, int numOfDeltas, int64_t nowMs);
  BandwidthUsage state() const { return mHypothesis; }

 private:
  double mTimeOverUsing = -1;
  int mOveruseCounter = 0;
  double mPreviousOffset = 0;
  BandwidthUsage mHypothesis = BandwidthUsage::Normal;
};

}  // namespace bwmgr::webrtc
