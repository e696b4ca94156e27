/*
 * Classifies the delay trend by holding the scaled offset against a symmetric threshold. Underuse
 * and normal take effect on the first sample, whereas overuse must last and not be shrinking;
 * until then the previous verdict stands.
 */
#include "bwmgr/src/overuse_detector.h"

#include <algorithm>

namespace bwmgr::webrtc {

BandwidthUsage OveruseDetector::detect(double offset, double timestampDeltaMs, int numOfDeltas, int64_t nowMs) {
  if (numOfDeltas < 2) return BandwidthUsage::Normal;
  // With 60 or more deltas, an offset above 12.5 / 60, about 0.21, exceeds the threshold.
  const double t = std::min(numOfDeltas, kMinNumDeltas) * offset;
  if (t > kThreshold) {
    if (mTimeOverUsing == -1) {
      // Assume the over-use started half a frame ago.
      mTimeOverUsing = timestampDeltaMs / 2;
    } else {
      mTimeOverUsing += timestampDeltaMs;
    }
    ++mOveruseCounter;
    if (mTimeOverUsing > kOverusingTimeThresholdMs && mOveruseCounter > 1 && offset >= mPreviousOffset) {
      mTimeOverUsing = 0;
      mOveruseCounter = 0;
      mHypothesis = BandwidthUsage::Overusing;
    }
  } else if (t < -kThreshold) {
    mTimeOverUsing = -1;
    mOveruseCounter = 0;
    mHypothesis = BandwidthUsage::Underusing;
  } else {
    mTimeOverUsing = -1;
    mOveruseCounter = 0;
    mHypothesis = BandwidthUsage::Normal;
  }
  mPreviousOffset = offset;
  return mHypothesis;
}

}  // namespace bwmgr::webrtc
