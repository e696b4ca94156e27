/*
 * Puts one replaceable engine behind a stable interface. It starts with the delay-based engine and
 * changes for good to the state machine when a packet other than audio lacks an absolute send
 * time; an engine that throws on a packet is rebuilt in the same mode. The last known bitrates
 * carry over as the next engine's start, and are kept up to date by the getters and by callbacks
 * routed through mHandler. mLock guards the config, engine pointer, mode and those bitrates, but
 * is released before any engine or client handler is called.
 */
#include "bwmgr/src/autoselectbwmgr.h"

#include <exception>

#include "bwmgr/src/bwmgr.h"
#include "bwmgr/src/kstwebrtcbwmgr.h"

namespace bwmgr {

AutoSelectBwMgr::AutoSelectBwMgr(const BwMgrConfig& config)
    : mConfig(config), mLogger(config.mLogFunction, config.mLogContext), mHandler(*this) {
  // One clock for every engine this selector will build.
  if (!mConfig.mClock) mConfig.mClock = makeClock();
  // Seeds both directions before the first engine is built, since createEngine takes its start
  // bitrate from these and not from the config.
  mLastIncomingBitrate = effectiveStartBitrate(mConfig);
  mLastOutgoingBitrate = effectiveStartBitrate(mConfig);
  createEngine(kModeDelayBased);
}

AutoSelectBwMgr::~AutoSelectBwMgr() = default;

void AutoSelectBwMgr::createEngine(int mode) {
  BwMgrConfig copy;
  {
    std::lock_guard<std::mutex> guard(mLock);
    copy = mConfig;
    // Engines report to the internal handler, which records the bitrate and passes it on. A null
    // handler stays null, so an engine still sees that nobody listens.
    if (copy.mIncomingHandler) copy.mIncomingHandler = &mHandler;
    if (copy.mOutgoingHandler) copy.mOutgoingHandler = &mHandler;
    if (!copy.mOutgoingEnabled) {
      copy.mStartBitrate = mLastIncomingBitrate;
    } else if (!copy.mIncomingEnabled) {
      copy.mStartBitrate = mLastOutgoingBitrate;
    } else {
      // With both directions on, the lower rate wins: 900000 and 600000 give 600000. Compared as
      // unsigned, a negative value counts as huge and loses to a valid one.
      copy.mStartBitrate = static_cast<int32_t>(
          std::min(static_cast<uint32_t>(mLastIncomingBitrate), static_cast<uint32_t>(mLastOutgoingBitrate)));
    }
  }
  SmartPointer<BwMgrInterface> engine;
  if (mode == kModeDelayBased) {
    mLogger.log(2, "Creating Webrtc Bwmgr");
    engine = SmartPointer<BwMgrInterface>(new webrtc::KstWebrtcBwMgr(copy));
  } else {
    mLogger.log(2, "Creating KST Bwmgr");
    engine = SmartPointer<BwMgrInterface>(new BwMgr(copy));
  }
  {
    std::lock_guard<std::mutex> guard(mLock);
    // The swap leaves the old engine in the local pointer, which outlives this lock. Building the
    // new one first means that a throwing constructor leaves the current engine in place.
    mEngine.swap(engine);
    mMode = mode;
  }
  // The previous engine goes here, outside the lock, unless a caller still holds it.
}

SmartPointer<BwMgrInterface> AutoSelectBwMgr::engine() const {
  std::lock_guard<std::mutex> guard(mLock);
  // Returns a counted reference, so the engine stays alive through the caller's call even if
  // another thread replaces it meanwhile.
  return mEngine;
}

int AutoSelectBwMgr::mode() const {
  std::lock_guard<std::mutex> guard(mLock);
  return mMode;
}

int AutoSelectBwMgr::lastIncomingBitrate() const {
  std::lock_guard<std::mutex> guard(mLock);
  return mLastIncomingBitrate;
}

int AutoSelectBwMgr::lastOutgoingBitrate() const {
  std::lock_guard<std::mutex> guard(mLock);
  return mLastOutgoingBitrate;
}

int AutoSelectBwMgr::onRtpPacket(int mediaType, const RtpPacketInfo& info, int kind) {
  if (!info.hasAbsoluteSendTime && mode() == kModeDelayBased) {
    // Audio without a send time is dropped in this mode, so it cannot cause the switch.
    if (mediaType == kMediaAudio) return 0;
    createEngine(kModeStateMachine);
  }
  // Fetched after a possible switch, so the packet that caused it reaches the new engine.
  const SmartPointer<BwMgrInterface> current = engine();
  try {
    current->onRtpPacket(mediaType, info, kind);
  } catch (const std::exception& error) {
    mLogger.log(1, "Received exception from the bwmgr.  What: %s", error.what());
    // The replacement starts from the last known bitrates with no other history, and the failed
    // packet is not replayed.
    createEngine(mode());
  }
  return 0;
}

// These forwards catch nothing, so an engine's exception reaches the caller. Each looks up the
// engine anew, so two calls in a row may reach different ones.
void AutoSelectBwMgr::onLossReport(int mediaType, const LossReport& report) { engine()->onLossReport(mediaType, report); }
void AutoSelectBwMgr::process(int mediaType) { engine()->process(mediaType); }
void AutoSelectBwMgr::setBitrate(int bitrate) { engine()->setBitrate(bitrate); }
double AutoSelectBwMgr::getConstantLoss() { return engine()->getConstantLoss(); }
bool AutoSelectBwMgr::hasBitrateChanged() { return engine()->hasBitrateChanged(); }
int AutoSelectBwMgr::getIncomingMaxBitrate() { return engine()->getIncomingMaxBitrate(); }
double AutoSelectBwMgr::getIncomingConstantLoss() { return engine()->getIncomingConstantLoss(); }
bool AutoSelectBwMgr::hasIncomingBitrateChanged() { return engine()->hasIncomingBitrateChanged(); }

void AutoSelectBwMgr::setMaxBitrate(int bitrate) {
  mLogger.log(2, "Set max bitrate: %d", bitrate);
  engine()->setMaxBitrate(bitrate);
  std::lock_guard<std::mutex> guard(mLock);
  // Kept so that an engine built later starts with this limit too.
  mConfig.mMaxBitrate = bitrate;
}

void AutoSelectBwMgr::setIncomingMaxBitrate(int bitrate) {
  mLogger.log(2, "Set incoming max bitrate: %d", bitrate);
  engine()->setIncomingMaxBitrate(bitrate);
  std::lock_guard<std::mutex> guard(mLock);
  mConfig.mIncomingMaxBitrate = bitrate;
}

void AutoSelectBwMgr::setIncomingMinBitrate(int bitrate) {
  mLogger.log(2, "Set incoming min bitrate: %d", bitrate);
  {
    std::lock_guard<std::mutex> guard(mLock);
    // Stored before the engine is told, so a replacement that copies the config between the two
    // steps already has the new minimum.
    mConfig.mIncomingMinBitrate = bitrate;
  }
  engine()->setIncomingMinBitrate(bitrate);
}

void AutoSelectBwMgr::setIncomingBitrate(int bitrate) {
  mLogger.log(2, "Set incoming bitrate: %d", bitrate);
  // Goes to the current engine only; the value for a later engine comes from what is read or
  // reported back.
  engine()->setIncomingBitrate(bitrate);
}

int AutoSelectBwMgr::getBitrate() {
  const int bitrate = engine()->getBitrate();
  std::lock_guard<std::mutex> guard(mLock);
  // Recorded here as well, so a client that polls without a handler still passes its latest rate
  // to the next engine.
  mLastOutgoingBitrate = bitrate;
  return bitrate;
}

int AutoSelectBwMgr::getIncomingBitrate() {
  const int bitrate = engine()->getIncomingBitrate();
  std::lock_guard<std::mutex> guard(mLock);
  mLastIncomingBitrate = bitrate;
  return bitrate;
}

void AutoSelectBwMgr::BitrateChangeHandler::OnIncomingBitrateChange(int bitrate) {
  BwMgrHandler* handler = nullptr;
  {
    std::lock_guard<std::mutex> guard(mOwner.mLock);
    mOwner.mLastIncomingBitrate = bitrate;
    // The pointer is copied under the lock and called after it is released. The mutex is not
    // recursive, so a handler that calls back into the selector would otherwise deadlock.
    handler = mOwner.mConfig.mIncomingHandler;
  }
  if (handler) handler->OnIncomingBitrateChange(bitrate);
}

void AutoSelectBwMgr::BitrateChangeHandler::OnOutgoingBitrateChange(int bitrate) {
  BwMgrHandler* handler = nullptr;
  {
    std::lock_guard<std::mutex> guard(mOwner.mLock);
    mOwner.mLastOutgoingBitrate = bitrate;
    handler = mOwner.mConfig.mOutgoingHandler;
  }
  if (handler) handler->OnOutgoingBitrateChange(bitrate);
}

}  // namespace bwmgr
