/*
 * Feeds received packets into a duplicate filter, a bitrate and loss window and a delay histogram,
 * and turns what they show into state machine events. Each packet passes the filter first, then
 * updates the measurements. Until a start bitrate is set nothing is posted. After that delay is
 * tested first, then loss, then the timer, and a delay or loss event ends the handling of that
 * packet. The SSRC, start time and window are shared between these steps, so a new SSRC resets
 * them together.
 */
#include "bwmgr/src/incomingbwmgr.h"

#include <algorithm>
#include <cmath>

namespace bwmgr {

namespace {

// Clearing the lowest set bit leaves zero only if at most one bit was set: 4 & 3 is 0, but 6 & 5
// is 4.
bool isZeroOrPowerOfTwo(int32_t mask) { return (mask & (mask - 1)) == 0; }

}  // namespace

bool keyframeArrivalAtRisk(const Logger& logger, const char* machineName, float lossFraction, uint32_t bitrate) {
  // At 1000000 bit/s this gives 21 packets, of which (21 + 7) / 8 = 3 may be lost. The other 18
  // arrive with probability 0.97^18 = 0.58 at 3% loss, which passes, and 0.96^18 = 0.48 at 4%,
  // which does not.
  const int packets = static_cast<int>(std::ceil(static_cast<float>(bitrate) * 0.21f / 10400.0f));
  const float probability = std::pow(1.0f - lossFraction, static_cast<float>(packets - (packets + 7) / 8));
  if (probability < 0.55f) {
    logger.log(2,
               "%s\tToo much loss (%2.4f) to adequately sustain the current bitrate: %u, "
               "probabilityOfKeyframeArrival: %2.4f",
               machineName, lossFraction, bitrate, probability);
    return true;
  }
  return false;
}

IncomingBwMgr::IncomingBwMgr(const BwMgrConfig& config)
    : SMDataAndActions(config, Direction::Incoming),
      mDelayHistogram(static_cast<const Logger&>(*this), mConfig.mShortTermWindow, 9, mConfig.mLongTermWindow,
                      mConfig.mDelaySmoothing, mConfig.mClock) {
  BWMGR_ASSERT(isZeroOrPowerOfTwo(mConfig.mMediaTypesForDelay) && isZeroOrPowerOfTwo(mConfig.mMediaTypesForInLoss),
               "This can only handle one media type at a time");
  BWMGR_ASSERT(mConfig.mMediaTypesForDelay == 0 || mConfig.mMediaTypesForInLoss == 0 ||
                   mConfig.mMediaTypesForDelay == mConfig.mMediaTypesForInLoss,
               "ctx.mMediaTypesForDelay == ctx.mMediaTypesForInLoss");
  mHandler = mConfig.mIncomingHandler;
  setMinBitrate(std::max(mConfig.mIncomingMinBitrate, 64000));
  setMaxBitrate(mConfig.mIncomingMaxBitrate);
  createStateMachine();
}

int IncomingBwMgr::onRtpPacket(int mediaType, const RtpPacketInfo& info, int kind) {
  const bool delayOn = hasMediaType(mConfig.mMediaTypesForDelay, mediaType);
  const bool lossOn = hasMediaType(mConfig.mMediaTypesForInLoss, mediaType);
  if (!delayOn && !lossOn) return 0;

  const int64_t nowMs = now();
  if (mFirstPacketMs < 0) mFirstPacketMs = nowMs;
  // Sequence numbers and timestamps of another source are unrelated to the old ones, so keeping
  // any history would produce false duplicates, losses and delays.
  if (info.ssrc != mLastSsrc) {
    log(2, "SSRC change from %x to %x, resetting incoming bwgmr components", mLastSsrc, info.ssrc);
    mDuplicates.reset();
    mDelayHistogram.reset();
    mDelayHistogram.resetTracker();
    mWindow.reset();
    mFirstPacketMs = nowMs;
    mLastSsrc = info.ssrc;
  }
  // This must precede the window and the histogram, or a repeated packet would count twice in the
  // bitrate and loss figures.
  if (!mDuplicates.accept(info.sequenceNumber)) return 0;

  mStateMachine->resetLastEvent();
  mWindow.add(info.arrivalTimeMs, info.sequenceNumber, info.size);

  if (kind == kPacketAsReceived) {
    mDelayHistogram.clearDelayUp();
    if (mDelayHistogram.addPacket(info.arrivalTimeMs, info.timestamp, info.sequenceNumber)) {
      mDelayHistogram.update(info.arrivalTimeMs);
    }
  }

  const uint32_t measured = mWindow.bitrate();
  if (getBitrate() == 0 && nowMs - mFirstPacketMs > kStartDelayMs) {
    log(2, "%s\tStarting active bitrate set at %d", machineName(), static_cast<int>(measured));
    const uint32_t maximum = static_cast<uint32_t>(maxBitrate());
    const uint32_t reducedMaximum = maximum - 80000u;
    const uint32_t cap = reducedMaximum <= 1024000u ? reducedMaximum : 1024000u;
    // The cap wins over the 256000 floor: with a maximum of 300000 the start is at most 220000.
    // With a maximum of 2000000 and 100000 measured, it is 256000.
    const uint32_t start = std::min(std::max(measured, 256000u), cap);
    setBitrate(static_cast<int>(start));
  }
  if (getBitrate() == 0) return 0;

  if (delayOn && mDelayHistogram.delayUp()) {
    log(2, "INCOMINGBWMGR\tDelay UP EVENT @ %d", getBitrate());
    mStateMachine->postEvent(kEventDelay);
    return 0;
  }

  const int64_t halfProbeStep = getAdjustments().probeStepTimeoutMs() / 2;
  if (mWindow.receivedCount() > MIN_PKT_COUNT_FOR_LOSS_MONITORING && mWindow.spanMs() > halfProbeStep) {
    // The loss check runs at most once per interval. When it posts an event, the timer is skipped
    // for this packet.
    if (lossOn && nowMs - mLastLossCheckMs > kLossCheckIntervalMs) {
      mLastLossCheckMs = nowMs;
      if (checkLoss(measured)) return 0;
    }
    if (timerExpired(nowMs)) {
      if (getBitrate() == maxBitrate()) {
        mStateMachine->postEvent(kEventMaxRate);
      } else {
        const int32_t before = getBitrate();
        if (before <= minBitrate()) {
          log(2, "%s\tResetting delay monitor as we're at the minimum bitrate", machineName());
          mDelayHistogram.reset();
          mDelayHistogram.resetTracker();
        }
        mStateMachine->postEvent(kEventTimeout);
        if (getBitrate() > before) {
          const size_t count = static_cast<size_t>(mWindow.receivedCount());
          // After a rise, older packets reflect the lower rate, so up to half are dropped while at
          // least 80 stay: 100 packets lose 20, 200 lose 100. The outer count check keeps the
          // subtraction positive.
          mWindow.dropOldest(std::min(count / 2, count - MIN_PKT_COUNT_FOR_LOSS_MONITORING));
        }
      }
    }
  }
  return 0;
}

// The loss monitor can dismiss the loss first. Otherwise loss below the cutoff with normal delay
// matters only if a keyframe is at risk, while an outlier delay or loss above the cutoff needs
// just more than 1%.
bool IncomingBwMgr::checkLoss(uint32_t measured) {
  const double fraction = mWindow.lossFraction();
  const int received = mWindow.receivedCount();
  BWMGR_ASSERT(received >= MIN_PKT_COUNT_FOR_LOSS_MONITORING,
               "windowLen >= (int)MIN_PKT_COUNT_FOR_LOSS_MONITORING");
  if (mLossMonitor.evaluate(fraction, static_cast<int>(measured)) != -1) return false;

  // The margin above 5% shrinks as packets accumulate, because a small sample gives a less certain
  // fraction: 100 packets give about 0.072.
  const float lossCutoff = std::sqrt(0.0475f) / std::sqrt(static_cast<float>(received)) + 0.05f;
  const bool outlier = mDelayHistogram.shortTermIsOutlier();
  if (!outlier && fraction < lossCutoff) {
    if (!keyframeArrivalAtRisk(*this, machineName(), static_cast<float>(fraction),
                               static_cast<uint32_t>(getBitrate()))) {
      log(2,
          "%s\tIgnoring significant detected loss: %2.4f @ activebw: %d, measuredbw: %d, outlier delay: %d, "
          "lossCutoff: %2.4f",
          machineName(), fraction, getBitrate(), static_cast<int>(measured), mDelayHistogram.shortTermValue(),
          lossCutoff);
      return false;
    }
  } else {
    if (fraction <= 0.01) return false;
    log(2, "%s\tSignificant loss detected: %2.4f @ activebw: %d, measuredbw: %d, delay: %d, lossCutoff: %2.4f",
        machineName(), fraction, getBitrate(), static_cast<int>(measured), mDelayHistogram.shortTermValue(),
        lossCutoff);
  }
  // Dropping the older half keeps the same losses from weighing fully on the next check.
  mWindow.dropOldest(static_cast<size_t>(received / 2));
  mLossFraction = fraction;
  mStateMachine->postEvent(kEventLoss);
  return true;
}

}  // namespace bwmgr
