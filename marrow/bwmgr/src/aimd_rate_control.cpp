/*
 * Turns the detector's usage and the measured incoming bitrate into a target bitrate. A caller
 * first stores a measurement with update, then calls changeBitrate, which consumes it once, moves
 * the Hold, Increase or Decrease state and computes the next rate. The result is returned, not
 * stored, so the caller must write it back for latestEstimate and timeToReduceFurther to see it;
 * setEstimate does both. A running average of the rates seen at cuts decides whether growth is
 * cautious or fast. Nothing here locks, so calls must not overlap.
 */
#include "bwmgr/src/aimd_rate_control.h"

#include <algorithm>
#include <cmath>

#include "bwmgr/src/bwmgrassert.h"

namespace bwmgr::webrtc {

void AimdRateControl::update(const RateControlInput& input, int64_t nowMs) {
  if (!mInitialised && input.incomingBitrate > 0) {
    // The first nonzero measurement only starts the timer. One arriving more than 5000 ms later
    // becomes the estimate: with a start at 1000, the time 6000 is too early and 6001 is enough.
    if (mTimeFirstIncomingEstimate < 0) {
      mTimeFirstIncomingEstimate = nowMs;
    } else if (nowMs - mTimeFirstIncomingEstimate > kInitializationTimeMs) {
      mCurrentBitrate = input.incomingBitrate;
      mInitialised = true;
    }
  }
  // An over-use that changeBitrate has not yet consumed must survive a later Normal, or its cut
  // would be lost.
  if (mUpdated && mCurrentInput.bwState == BandwidthUsage::Overusing) {
    // Keep the pending over-use; only refresh the measurements.
    mCurrentInput.noiseVar = input.noiseVar;
    mCurrentInput.incomingBitrate = input.incomingBitrate;
  } else {
    mCurrentInput = input;
    mUpdated = true;
  }
}

void AimdRateControl::setEstimate(uint32_t bitrate, int64_t nowMs) {
  // Both flags are set so that changeBitrate passes its early returns. It still acts on the last
  // stored usage: with Normal while in Hold, 1000000 becomes 1001000, as no time has passed and
  // the smallest increase applies.
  mUpdated = true;
  mInitialised = true;
  mCurrentBitrate = changeBitrate(bitrate, bitrate, nowMs);
}

void AimdRateControl::setMinBitrate(uint32_t bitrate) {
  mMinConfiguredBitrate = bitrate;
  // A higher minimum lifts the estimate at once; a lower one leaves it as it is.
  mCurrentBitrate = std::max(bitrate, mCurrentBitrate);
}

int64_t AimdRateControl::feedbackInterval() const {
  // 80-byte feedback packets at 5 % of the bitrate.
  // Clamped before the conversion: a bitrate of 0 gives an infinite interval.
  const double interval = 640000.0 / (0.05 * mCurrentBitrate) + 0.5;
  return static_cast<int64_t>(std::clamp(interval, 200.0, 1000.0));
}

bool AimdRateControl::timeToReduceFurther(int64_t nowMs, uint32_t incomingBitrate) const {
  // Normally one round trip must pass between cuts, so that the last one can take effect.
  const int64_t reductionInterval = std::clamp<int64_t>(mRttMs, 10, 200);
  if (nowMs - mTimeLastBitrateChange >= reductionInterval) return true;
  if (mInitialised) {
    const int64_t threshold = static_cast<int64_t>(1.05 * incomingBitrate);
    // Allows an earlier cut when the estimate is over 2.05 times the incoming rate: at 400000 it
    // must exceed 820000. Signed arithmetic keeps the difference negative when more arrives than
    // estimated.
    return static_cast<int64_t>(mCurrentBitrate) - static_cast<int64_t>(incomingBitrate) > threshold;
  }
  return false;
}

void AimdRateControl::changeState(const RateControlInput& input, int64_t nowMs) {
  switch (input.bwState) {
    case BandwidthUsage::Normal:
      if (mState == RateControlState::Hold) {
        // Restarts the interval, so that time spent in Hold does not count towards the first
        // increase.
        mTimeLastBitrateChange = nowMs;
        mState = RateControlState::Increase;
      }
      break;
    case BandwidthUsage::Overusing:
      mState = RateControlState::Decrease;
      break;
    case BandwidthUsage::Underusing:
      mState = RateControlState::Hold;
      break;
  }
}

uint32_t AimdRateControl::additiveIncrease(int64_t nowMs, int64_t lastMs, uint32_t currentBitrate) const {
  const int64_t responseTimeMs = mRttMs + 100;
  BWMGR_ASSERT(responseTimeMs > 0, "response_time_ms > 0");
  // Grows by at most one average packet per response time. At 1000000 bit/s a frame has 33333 bits
  // in 4 packets, 8333 each; 100 ms into a 300 ms response time this adds 2777.
  const double k = lastMs < 0 ? 0.0 : std::min(static_cast<double>(nowMs - lastMs) / responseTimeMs, 1.0);
  const double bitsPerFrame = static_cast<double>(currentBitrate) / 30.0;
  const double packetsPerFrame = std::ceil(bitsPerFrame / (8.0 * 1200.0));
  const double avgPacketSizeBits = bitsPerFrame / packetsPerFrame;
  return static_cast<uint32_t>(std::max(1000.0, k * avgPacketSizeBits));
}

uint32_t AimdRateControl::multiplicativeIncrease(int64_t nowMs, int64_t lastMs, uint32_t currentBitrate) const {
  double alpha = 1.08;
  if (lastMs > -1) {
    // Growth compounds to 8 % a second, and a long pause counts as one second at most. At 1000000
    // bit/s, 500 ms adds about 39230.
    const int64_t sinceLast = std::min<int64_t>(nowMs - lastMs, 1000);
    alpha = std::pow(alpha, sinceLast / 1000.0);
  }
  return static_cast<uint32_t>(std::max(currentBitrate * (alpha - 1.0), 1000.0));
}

void AimdRateControl::updateMaxBitrateEstimate(float incomingKbps) {
  const float alpha = 0.05f;
  if (mAvgMaxBitrateKbps == -1.0f) {
    mAvgMaxBitrateKbps = incomingKbps;
  } else {
    mAvgMaxBitrateKbps = (1 - alpha) * mAvgMaxBitrateKbps + alpha * incomingKbps;
  }
  // The variance is relative to the average, and this floor avoids a division by zero. With
  // average 1000, variance 0.4 and a sample of 900, the average becomes 995 and the variance about
  // 0.83.
  const float norm = std::max(mAvgMaxBitrateKbps, 1.0f);
  mVarMaxBitrateKbps = (1 - alpha) * mVarMaxBitrateKbps +
                       alpha * (mAvgMaxBitrateKbps - incomingKbps) * (mAvgMaxBitrateKbps - incomingKbps) / norm;
  mVarMaxBitrateKbps = std::clamp(mVarMaxBitrateKbps, 0.4f, 2.5f);
}

uint32_t AimdRateControl::changeBitrate(uint32_t currentBitrate, uint32_t incomingBitrate, int64_t nowMs) {
  if (!mUpdated) return currentBitrate;
  // Before initialisation only over-use may act. Other input stays pending, since mUpdated is
  // cleared further down.
  if (!mInitialised && mCurrentInput.bwState != BandwidthUsage::Overusing) return currentBitrate;
  mUpdated = false;
  changeState(mCurrentInput, nowMs);

  const float incomingKbps = incomingBitrate / 1000.0f;
  // Not a number while the average is -1, so each use below tests the average first.
  const float stdMaxBitrate = std::sqrt(mVarMaxBitrateKbps * mAvgMaxBitrateKbps);
  uint64_t newBitrate = currentBitrate;  // wide: an increase must not wrap
  switch (mState) {
    case RateControlState::Hold:
      break;
    case RateControlState::Increase:
      // Arrivals well above the old maximum show that it no longer holds, so growth turns
      // multiplicative. With average 1000 and variance 0.4 the deviation is 20 and the limit 1060
      // kbit/s.
      if (mAvgMaxBitrateKbps >= 0 && incomingKbps > mAvgMaxBitrateKbps + 3 * stdMaxBitrate) {
        mRegion = RateControlRegion::MaxUnknown;
        mAvgMaxBitrateKbps = -1.0f;
      }
      if (mRegion == RateControlRegion::NearMax) {
        newBitrate += additiveIncrease(nowMs, mTimeLastBitrateChange, currentBitrate);
      } else {
        newBitrate += multiplicativeIncrease(nowMs, mTimeLastBitrateChange, currentBitrate);
      }
      mTimeLastBitrateChange = nowMs;
      break;
    case RateControlState::Decrease:
      mInitialised = true;
      if (incomingBitrate < mMinConfiguredBitrate) {
        newBitrate = mMinConfiguredBitrate;
      } else {
        newBitrate = static_cast<uint32_t>(mBeta * incomingBitrate + 0.5f);
        if (newBitrate > currentBitrate) {
          // A cut must not raise the rate. Outside MaxUnknown the average is set, because the cut
          // that enters NearMax also updates it.
          if (mRegion != RateControlRegion::MaxUnknown) {
            newBitrate = static_cast<uint32_t>(mBeta * mAvgMaxBitrateKbps * 1000 + 0.5f);
          }
          newBitrate = std::min<uint64_t>(newBitrate, currentBitrate);
        }
      }
      // The configured minimum is the floor of every decrease: below it the output stays
      // clamped while the estimate climbs back unseen (from 0.85 of an average maximum taken
      // during a stall, 20 s at 8 % a second).
      newBitrate = std::max<uint64_t>(newBitrate, mMinConfiguredBitrate);
      mRegion = RateControlRegion::NearMax;
      // A sample far below the average discards it, so the update restarts from this sample
      // instead of blending the two.
      if (mAvgMaxBitrateKbps >= 0 && incomingKbps < mAvgMaxBitrateKbps - 3 * stdMaxBitrate) {
        mAvgMaxBitrateKbps = -1.0f;
      }
      updateMaxBitrateEstimate(incomingKbps);
      // A cut lasts one step; the next Normal starts growth again.
      mState = RateControlState::Hold;
      mTimeLastBitrateChange = nowMs;
      break;
  }
  // With 400000 arriving, a step from 590000 to 610000 passes the 600000 limit and is dropped. Low
  // rates are exempt so that they can grow.
  if ((incomingBitrate > 100000 || newBitrate > 150000) && newBitrate > 1.5 * incomingBitrate) {
    // Never run far ahead of what is actually arriving.
    newBitrate = currentBitrate;
    mTimeLastBitrateChange = nowMs;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(newBitrate, UINT32_MAX));
}

}  // namespace bwmgr::webrtc
