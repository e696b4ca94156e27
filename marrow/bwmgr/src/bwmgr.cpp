/*
 * Routes calls to one of two estimators: loss reports and outgoing limits go to mOutgoing,
 * received packets and incoming limits to mIncoming. Loss reports and packets pass only if their
 * direction is enabled and their media type is in the matching mask; the setters have no such
 * gate. The two handler methods log a change and pass it to the configured handler, if one is set.
 */
#include "bwmgr/src/bwmgr.h"

#include <algorithm>

namespace bwmgr {

BwMgr::BwMgr(const BwMgrConfig& config)
    : Logger(config.mLogFunction, config.mLogContext), mConfig(config), mOutgoing(config), mIncoming(config) {
  log(2, "Creating the Bandwidth Manager");
}

void BwMgr::onLossReport(int mediaType, const LossReport& report) {
  if (mConfig.mOutgoingEnabled && hasMediaType(mConfig.mMediaTypesForOutLoss, mediaType)) {
    mOutgoing.onLossReport(mediaType, report);
  }
}

int BwMgr::onRtpPacket(int mediaType, const RtpPacketInfo& info, int kind) {
  if (mConfig.mIncomingEnabled && hasMediaType(mConfig.mMediaTypesForDelay, mediaType)) {
    mIncoming.onRtpPacket(mediaType, info, kind);
  }
  // The result is 0 whether the packet was used or filtered out.
  return 0;
}

void BwMgr::setMaxBitrate(int bitrate) {
  log(2, "BwMgr::setMaxBitrate: %d", bitrate);
  mOutgoing.setMaxBitrate(bitrate);
}

void BwMgr::setBitrate(int bitrate) {
  log(2, "BwMgr::setBitrate: %d", bitrate);
  mOutgoing.setBitrate(bitrate);
}

void BwMgr::setIncomingMaxBitrate(int bitrate) {
  log(2, "BwMgr::setIncomingMaxBitrate: %d", bitrate);
  mIncoming.setMaxBitrate(bitrate);
}

// Raises low requests to 64000 bit/s: 30000 becomes 64000, while 100000 passes unchanged.
void BwMgr::setIncomingMinBitrate(int bitrate) { mIncoming.setMinBitrate(std::max(bitrate, 64000)); }

void BwMgr::setIncomingBitrate(int bitrate) {
  log(2, "BwMgr::setIncomingBitrate: %d", bitrate);
  mIncoming.setBitrate(bitrate);
}

void BwMgr::OnIncomingBitrateChange(int bitrate) {
  log(2, "OnIncomingBitrateChange - bitrate: %d", bitrate);
  if (mConfig.mIncomingHandler) mConfig.mIncomingHandler->OnIncomingBitrateChange(bitrate);
}

void BwMgr::OnOutgoingBitrateChange(int bitrate) {
  log(2, "OnOutgoingBitrateChange - bitrate: %d", bitrate);
  if (mConfig.mOutgoingHandler) mConfig.mOutgoingHandler->OnOutgoingBitrateChange(bitrate);
}

}  // namespace bwmgr
