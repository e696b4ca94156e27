/*
 * Carries out the bitrate changes that the state machine orders through SMActionHandler. Raises
 * and cuts work out a step, round the result with roundBitrate, hold it to a limit and hand it to
 * applyBitrate, which either tells the handler or sets a flag for hasBitrateChanged to poll. The
 * timer is just a start time and a timeout that timerExpired compares when it is called. Control
 * can also run backwards: an increase that hits the maximum posts MaxRate into the machine that
 * asked for it.
 */
#include "bwmgr/src/smdataandactions.h"

#include <algorithm>
#include <cmath>

namespace bwmgr {

// The step is chosen from the input, then half a step is added before the integer division: 450000
// uses 32000, 466000 / 32000 gives 14, so the result is 448000. The sum is 64-bit so that a
// bitrate near the top of the range cannot wrap.
uint32_t roundBitrate(uint32_t bitrate) {
  uint32_t step = 64000;
  if (bitrate <= 416000) {
    step = 16000;
  } else if (bitrate <= 800000) {
    step = 32000;
  } else if (bitrate <= 1088000) {
    step = 48000;
  }
  return static_cast<uint32_t>((static_cast<uint64_t>(bitrate) + step / 2) / step * step);
}

SMDataAndActions::SMDataAndActions(const BwMgrConfig& config, Direction direction)
    : Logger(config.mLogFunction, config.mLogContext),
      mConfig(config),
      mDirection(direction),
      mLossMonitor(config.mLogFunction, config.mLogContext) {
  // The defaults must be in place first: the lines below read the adjustments, and startTimer
  // reads the clock.
  if (!mConfig.mClock) mConfig.mClock = makeClock();
  if (!mConfig.mAdjustments) mConfig.mAdjustments = SmartPointer<Adjustments>(new StaticKSTAdjustments());
  const int32_t startUp = mConfig.mAdjustments->startUpTimeoutMs();
  // The machine enters StartUp without running its entry actions, so the start-up timeout is armed
  // here.
  if (startUp != 0) startTimer(startUp);
}

SMDataAndActions::~SMDataAndActions() = default;

void SMDataAndActions::createStateMachine() {
  mStateMachine = std::make_unique<StateMachine>(
      mDirection == Direction::Incoming ? StateMachine::Kind::Incoming : StateMachine::Kind::Outgoing, *this,
      static_cast<const Logger&>(*this));
}

// Bins are 16000 wide: 0 to 15999 is bin 1 and 64000 is bin 5. Negative input goes to bin 0, and
// everything from 4096000 up shares the last bin.
int SMDataAndActions::probeBin(int bitrate) {
  if (bitrate < 0) return 0;
  return std::min(bitrate / 16000 + 1, kProbeBins - 1);
}

// Saves a bitrate 15 % lower, by at least 16000: 384000 less 57600 is 326400, which rounds to
// 320000.
void SMDataAndActions::saveFallbackBitrate() {
  const int64_t current = static_cast<uint32_t>(getBitrate());
  const int64_t step = std::max<int64_t>(static_cast<int64_t>(current * 0.15), kMinimumStep);
  // A bitrate below one step would wrap; it falls back to the minimum instead.
  const int64_t lowered = std::max<int64_t>(current - step, 0);
  mFallbackBitrate = std::max<int32_t>(static_cast<int32_t>(roundBitrate(static_cast<uint32_t>(lowered))), minBitrate());
}

// Only stores the value, without telling the handler or setting mChanged. The entry actions of the
// state that follows apply it or cut from it.
void SMDataAndActions::restoreFallbackBitrate() { mCurrentBitrate.store(mFallbackBitrate, std::memory_order_relaxed); }

void SMDataAndActions::increaseBitrate() {
  const uint32_t current = static_cast<uint32_t>(getBitrate());
  if (mChangeFactor == 0) {
    applyBitrate(static_cast<int>(current));
    return;
  }
  // Read as unsigned, the -1 that stands for no maximum becomes the largest value, so the
  // comparisons below need no special case.
  const uint32_t maximum = static_cast<uint32_t>(maxBitrate());
  if (current == maximum) return;
  // With a factor of 0.1, 384000 gets a step of 38400; the sum of 422400 rounds to 416000.
  const uint32_t step = std::clamp<uint32_t>(static_cast<uint32_t>(current * mChangeFactor), kMinimumStep, kMaximumStep);
  uint32_t target = roundBitrate(current + step);
  bool reachedMaximum = false;
  if (target > maximum) {
    target = maximum;
    reachedMaximum = true;
  }
  if (target != current) applyBitrate(static_cast<int>(target));
  // Posted after the bitrate is applied, so that setMaintainTimeout finds the bitrate at its
  // maximum and picks the long timeout.
  if (reachedMaximum && mStateMachine) mStateMachine->postEvent(kEventMaxRate);
}

// Cuts by the factor, by at least one minimum step, and never below the minimum: 0.1 at 384000
// gives 345600, rounded to 352000. At the minimum the unchanged bitrate is still applied.
void SMDataAndActions::decreaseWith(double factor) {
  const uint32_t current = static_cast<uint32_t>(getBitrate());
  const uint32_t minimum = static_cast<uint32_t>(minBitrate());
  uint32_t target = current;
  if (current != minimum) {
    const int64_t step = std::max<int64_t>(static_cast<int64_t>(static_cast<uint32_t>(current * factor)), kMinimumStep);
    const int64_t lowered = std::max<int64_t>(static_cast<int64_t>(current) - step, 0);
    target = std::max(roundBitrate(static_cast<uint32_t>(lowered)), minimum);
  }
  applyBitrate(static_cast<int>(target));
}

void SMDataAndActions::decreaseByFactor() {
  if (mChangeFactor == 0) return;
  decreaseWith(mChangeFactor);
}

// Even slight loss cuts a tenth, and heavy loss cuts no more than a quarter.
void SMDataAndActions::decreaseByLoss() { decreaseWith(std::clamp(mLossFraction, 0.1, 0.25)); }

void SMDataAndActions::startTimer(int32_t timeoutMs) {
  if (timeoutMs != 0) mTimerStart = now();
  mTimerTimeout = timeoutMs;
}

bool SMDataAndActions::timerExpired(int64_t nowMs) {
  if (mTimerTimeout == 0) return false;
  if (mTimerStart == 0) {
    mTimerStart = nowMs;
    return false;
  }
  // The comparison is strict: with a timeout of 5000, a poll at 5000 ms is still false and one at
  // 5001 is true. Expiry restarts the timer, so it keeps firing until it is stopped or set anew.
  if (static_cast<uint64_t>(nowMs - mTimerStart) > static_cast<uint64_t>(static_cast<uint32_t>(mTimerTimeout))) {
    mTimerStart = nowMs;
    return true;
  }
  return false;
}

void SMDataAndActions::setMaintainTimeout() {
  const int32_t current = getBitrate();
  if (current == maxBitrate()) {
    startTimer(kAtMaximumMaintainMs);
    return;
  }
  const Adjustments& adjustments = getAdjustments();
  // The more often this bitrate's bin was probed, the longer it is held, up to the cap. With a
  // step of 30000 ms and a cap of 120000, three probes give 90000 and five give 120000; an
  // unprobed bin counts as one.
  const uint32_t probes = static_cast<uint32_t>(std::max(probeCount(current), 1));
  const uint32_t timeout = std::min(static_cast<uint32_t>(adjustments.maintainTimeoutMaxMs()),
                                    static_cast<uint32_t>(adjustments.maintainTimeoutStepMs()) * probes);
  startTimer(static_cast<int32_t>(timeout));
  log(2, "%s\tSetting 'Maintain' timeout to %u -- bitrate: %u", machineName(), timeout,
      static_cast<uint32_t>(current));
}

void SMDataAndActions::recordProbeBitrate() {
  const uint32_t current = static_cast<uint32_t>(getBitrate());
  if (current < static_cast<uint32_t>(minBitrate()) || current > static_cast<uint32_t>(maxBitrate())) return;
  ++mProbeHistogram[probeBin(static_cast<int>(current))];
  ++mProbeTotal;
  mProbeHighest = std::max(mProbeHighest, static_cast<int32_t>(current));
  mProbeLowest = std::min(mProbeLowest, static_cast<int32_t>(current));
}

void SMDataAndActions::applyBitrate(int bitrate) {
  if (mHandler) {
    setBitrate(bitrate);
    if (mDirection == Direction::Incoming) {
      mHandler->OnIncomingBitrateChange(getBitrate());
    } else {
      mHandler->OnOutgoingBitrateChange(getBitrate());
    }
    return;
  }
  mCurrentBitrate.store(bitrate, std::memory_order_relaxed);
  log(2, "%s\tBandwidth needs updating, setting active bitrate to %d", machineName(), bitrate);
  // Set after the bitrate is stored, so a thread that sees the flag also reads the new bitrate.
  mChanged = true;
}

void SMDataAndActions::setMaxBitrate(int bitrate) {
  BWMGR_ASSERT(bitrate <= BWMGR_MAX_BITRATE, "bitrate <= BWMGR_MAX_BITRATE");
  mMaxBitrate.store(bitrate, std::memory_order_relaxed);
}

void SMDataAndActions::setBitrate(int bitrate) {
  BWMGR_ASSERT(bitrate <= BWMGR_MAX_BITRATE, "bitrate <= BWMGR_MAX_BITRATE");
  mCurrentBitrate.store(bitrate, std::memory_order_relaxed);
  // The first bitrate doubles as the fallback, so a restore before any save does not bring back 0.
  if (mFallbackBitrate == 0) mFallbackBitrate = bitrate;
}

}  // namespace bwmgr
