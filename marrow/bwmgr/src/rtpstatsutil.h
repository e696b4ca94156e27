// Exponential smoothing filter that counts consecutive rises of its rounded value and triggers
// when a run grows longer than its trigger count.
#pragma once

#include "bwmgr/src/circularbuffer.h"

namespace bwmgr {

class ExponentialFilter {
 public:
  ExponentialFilter(float factor, int triggerCount);

  void update(float value);
  // Empties the ring (the next value restarts the filter) and clears run and trigger.
  void reset();
  void clearTrigger() {
    mRun = 0;
    mTriggered = false;
  }

  float smoothed() const { return mSmoothed; }
  int value() const { return mLastRounded; }
  bool triggered() const { return mTriggered; }
  int triggerCount() const { return mTriggerCount; }
  const CircularBuffer<int>& history() const { return mHistory; }

 private:
  float mFactor;
  int mTriggerCount;
  float mSmoothed = 0.0f;
  int mLastRounded = 0;
  int mRun = 0;
  CircularBuffer<int> mHistory;
  bool mTriggered = false;
};

}  // namespace bwmgr
