/*
 * Keeps the loss-based and delay-based receive estimates and publishes one incoming bitrate from
 * them. Either estimate can arrive on its own; each is stored and then combined with the latest
 * value of the other. The handler is called only when the combined value changes.
 */
#include "bwmgr/src/kstwebrtcbwmgrprivates.h"

#include <algorithm>

namespace bwmgr::webrtc {

namespace {

BwMgrConfig withClock(BwMgrConfig config) {
  if (!config.mClock) config.mClock = makeClock();
  return config;
}

// The inner receive manager watches loss only and keeps its estimate to itself.
BwMgrConfig lossOnlyConfig(const BwMgrConfig& config) {
  BwMgrConfig copy = config;
  copy.mIncomingHandler = nullptr;
  copy.mMediaTypesForDelay = 0;
  if (!copy.mAdjustments) copy.mAdjustments = SmartPointer<Adjustments>(new StaticKSTAdjustments());
  return copy;
}

}  // namespace

// The inner manager is built from mConfig, not from the argument, so that both share the clock
// withClock() may have created. This relies on mConfig being declared first.
KstWebrtcBwMgr::Privates::Privates(const BwMgrConfig& config)
    : mConfig(withClock(config)),
      mLogger(config.mLogFunction, config.mLogContext),
      mIncoming(lossOnlyConfig(mConfig)) {
  const int32_t start = effectiveStartBitrate(mConfig);
  mLossBitrate = start;
  mDelayBitrate = start;
  mIncomingBitrate = start;
  mOutgoingBitrate = start;
  // Backdated by one interval so that a small rise right after construction is not suppressed.
  mLastChangeLogMs = static_cast<int64_t>(mConfig.mClock->nowMs()) - kChangeLogIntervalMs;
}

void KstWebrtcBwMgr::Privates::OnReceiveBitrateChanged(const std::vector<uint32_t>& ssrcs, uint32_t bitrate) {
  const int64_t nowMs = static_cast<int64_t>(mConfig.mClock->nowMs());
  uint32_t value = std::min(bitrate, static_cast<uint32_t>(mConfig.mIncomingMaxBitrate));
  value = std::max(value, static_cast<uint32_t>(mConfig.mIncomingMinBitrate));
  // A suppressed rise is not stored either. From 300000 the share limit is 9000, so a quick rise
  // of 8000 is dropped and one of 10000 passes; above 400000 the fixed 12000 limit decides.
  const uint32_t previous = static_cast<uint32_t>(mDelayBitrate.load());
  // Small rises shortly after the last logged change are noise.
  if (value > previous && value - previous < kSmallRiseBps && value - previous < kSmallRiseShare * previous &&
      nowMs - mLastChangeLogMs < kChangeLogIntervalMs) {
    return;
  }
  if (value != previous) {
    mLogger.log(2, "REMB bitrate changed to %u", value);
    mLastChangeLogMs = nowMs;
  }
  mDelayBitrate = static_cast<int32_t>(value);
  combine();
}

void KstWebrtcBwMgr::Privates::onLossBitrate(int bitrate) {
  if (bitrate != mLossBitrate) mLogger.log(2, "Loss bitrate changed to %u", static_cast<unsigned>(bitrate));
  mLossBitrate = bitrate;
  combine();
}

void KstWebrtcBwMgr::Privates::combine() {
  // With outgoing estimation enabled the loss estimate has no influence; otherwise the lower one
  // wins.
  const int32_t output =
      mConfig.mOutgoingEnabled ? mDelayBitrate.load() : std::min(mLossBitrate.load(), mDelayBitrate.load());
  if (output != mIncomingBitrate) {
    // The value is stored before the flag, so a thread that sees the flag reads the new bitrate.
    mIncomingBitrate = output;
    mIncomingChanged = true;
    if (mConfig.mIncomingHandler) mConfig.mIncomingHandler->OnIncomingBitrateChange(output);
  }
}

}  // namespace bwmgr::webrtc
