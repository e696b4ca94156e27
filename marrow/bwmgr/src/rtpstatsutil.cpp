/*
 * Smooths a series of values and raises a trigger after an unbroken run of rises in the rounded
 * result. The trigger lasts for one update: the next one clears it before looking at its own
 * value.
 */
#include "bwmgr/src/rtpstatsutil.h"

#include <algorithm>
#include <cmath>

namespace bwmgr {

ExponentialFilter::ExponentialFilter(float factor, int triggerCount)
    : mFactor(factor), mTriggerCount(triggerCount), mHistory(static_cast<size_t>(triggerCount) + 1) {
  BWMGR_ASSERT(factor > 0 && factor <= 1., "alpha > 0 && alpha <= 1.");
}

void ExponentialFilter::update(float value) {
  mTriggered = false;
  if (mHistory.empty()) {
    mSmoothed = value;
  } else {
    mSmoothed += mFactor * (value - mSmoothed);
  }
  // Clamped so that absurd delays cannot overflow the conversion.
  const int rounded = static_cast<int>(std::clamp(std::trunc(mSmoothed + 0.5f), -1.0e9f, 1.0e9f));
  // An equal value also breaks the run; with a trigger count of 3, the fourth rise in a row
  // triggers.
  if (rounded > mLastRounded) {
    ++mRun;
  } else {
    mRun = 0;
  }
  if (mRun > mTriggerCount) {
    mTriggered = true;
    mRun = 0;
  }
  mLastRounded = rounded;
  mHistory.push(rounded);
}

void ExponentialFilter::reset() {
  mHistory.clear();
  clearTrigger();
}

}  // namespace bwmgr
