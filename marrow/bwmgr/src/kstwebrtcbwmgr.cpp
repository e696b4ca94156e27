/*
 * Routes packets and receiver reports to three estimators held in Privates. A received packet can
 * feed the delay-based estimator, which reports back through the observer callback, and the
 * loss-only receive manager, whose result is fetched right after the call. Privates combines both
 * into the incoming bitrate. Loss reports drive the send-side estimator under a lock and yield the
 * outgoing bitrate. Changes reach the caller through handlers and through flags that are cleared
 * on reading.
 */
#include "bwmgr/src/kstwebrtcbwmgr.h"

#include <algorithm>

#include "bwmgr/src/kstwebrtcbwmgrprivates.h"

namespace bwmgr::webrtc {

namespace {

constexpr size_t kRtpHeaderLength = 12;
// The absolute send time adds 8 bytes to the fixed 12-byte RTP header: 4 for the extension header
// and 4 for the element.
constexpr size_t kRtpHeaderWithAbsSendTimeLength = 20;

}  // namespace

KstWebrtcBwMgr::KstWebrtcBwMgr(const BwMgrConfig& config) : mPrivates(std::make_unique<Privates>(config)) {
  Privates& p = *mPrivates;
  p.mEstimator = std::make_unique<RemoteBitrateEstimatorAbsSendTime>(&p, p.mConfig.mClock, &p.mLogger);
  p.mEstimator->setMinBitrate(p.mConfig.mIncomingMinBitrate);
  // The send side starts where the engine's outgoing bitrate starts; left at 0 it would report
  // 0 bit/s on the first receiver report.
  if (p.mConfig.mMinBitrate > 0) p.mSendSide.setMinMaxBitrate(p.mConfig.mMinBitrate, p.mConfig.mMaxBitrate);
  if (p.mOutgoingBitrate > 0) p.mSendSide.setSendBitrate(p.mOutgoingBitrate);
}

// Defined here because unique_ptr needs the complete Privates type to destroy it, and the header
// only declares that class.
KstWebrtcBwMgr::~KstWebrtcBwMgr() = default;

int KstWebrtcBwMgr::onRtpPacket(int mediaType, const RtpPacketInfo& info, int kind) {
  Privates& p = *mPrivates;
  // Recovered packets stay out of the delay estimate but still reach the loss manager below.
  if (hasMediaType(p.mConfig.mMediaTypesForDelay, mediaType) && kind != kPacketRecovered) {
    BWMGR_ASSERT(info.hasAbsoluteSendTime, "rtpInfo.hasAbsoluteSendTime");
    RTPHeader header;
    header.sequenceNumber = info.sequenceNumber;
    header.timestamp = info.timestamp;
    header.ssrc = info.ssrc;
    header.hasAbsoluteSendTime = info.hasAbsoluteSendTime;
    header.headerLength = info.hasAbsoluteSendTime ? kRtpHeaderWithAbsSendTimeLength : kRtpHeaderLength;
    header.absoluteSendTime = info.absoluteSendTime;
    // A packet smaller than the assumed header counts as 0 payload bytes; a plain subtraction
    // would wrap to a huge size_t.
    const size_t payload = info.size > header.headerLength ? info.size - header.headerLength : 0;
    p.mEstimator->IncomingPacket(static_cast<int64_t>(p.mConfig.mClock->nowMs()), payload, header,
                                 mediaType != kMediaAudio);
  }
  if (hasMediaType(p.mConfig.mMediaTypesForInLoss, mediaType)) {
    p.mIncoming.onRtpPacket(mediaType, info, kind);
    if (p.mIncoming.hasBitrateChanged()) p.onLossBitrate(p.mIncoming.getBitrate());
  }
  return 0;
}

void KstWebrtcBwMgr::process(int mediaType) { mPrivates->mEstimator->process(); }

void KstWebrtcBwMgr::onLossReport(int mediaType, const LossReport& report) {
  Privates& p = *mPrivates;
  // The round trip time goes to the receive estimator even when outgoing estimation is off, so
  // this comes before the early return.
  p.mEstimator->updateRtt(report.roundTripTimeMs, report.roundTripTimeMs);
  if (!p.mConfig.mOutgoingEnabled || !hasMediaType(p.mConfig.mMediaTypesForOutLoss, mediaType)) return;
  int bitrate = 0;
  {
    std::lock_guard<std::mutex> guard(p.mLock);
    // Scales the fraction to 0..255, so 0.1 becomes 25. NaN and values outside the range become 0.
    const uint8_t loss = report.fractionLost > 0 && report.fractionLost <= 1
                             ? static_cast<uint8_t>(report.fractionLost * 255)
                             : 0;
    p.mSendSide.updateReceiverBlock(loss, report.roundTripTimeMs, report.numberOfPackets,
                                    static_cast<int64_t>(p.mConfig.mClock->nowMs()));
    bitrate = p.mSendSide.currentBitrate();
  }
  // The lock is released by now, so the handler may call setMaxBitrate(), which takes the same
  // non-recursive mutex, without deadlocking.
  if (bitrate != p.mOutgoingBitrate) {
    p.mOutgoingBitrate = bitrate;
    p.mOutgoingChanged = true;
    if (p.mConfig.mOutgoingHandler) p.mConfig.mOutgoingHandler->OnOutgoingBitrateChange(bitrate);
  }
}

void KstWebrtcBwMgr::setMaxBitrate(int bitrate) {
  Privates& p = *mPrivates;
  std::lock_guard<std::mutex> guard(p.mLock);
  p.mConfig.mMaxBitrate = bitrate;
  p.mSendSide.setMinMaxBitrate(p.mConfig.mMinBitrate, bitrate);
}

void KstWebrtcBwMgr::setBitrate(int bitrate) {
  // With outgoing estimation enabled the value is ignored, because the send-side estimator owns
  // the outgoing bitrate.
  if (!mPrivates->mConfig.mOutgoingEnabled) mPrivates->mOutgoingBitrate = bitrate;
}

int KstWebrtcBwMgr::getBitrate() { return mPrivates->mOutgoingBitrate; }
// Reading consumes the flag, so a second call returns false until the next change. The atomic
// exchange keeps a change set at the same moment from being lost.
bool KstWebrtcBwMgr::hasBitrateChanged() { return mPrivates->mOutgoingChanged.exchange(false); }
bool KstWebrtcBwMgr::hasIncomingBitrateChanged() { return mPrivates->mIncomingChanged.exchange(false); }

void KstWebrtcBwMgr::setIncomingMaxBitrate(int bitrate) {
  mPrivates->mIncoming.setMaxBitrate(bitrate);
  mPrivates->mConfig.mIncomingMaxBitrate = bitrate;
}

void KstWebrtcBwMgr::setIncomingMinBitrate(int bitrate) {
  // The inner manager never gets less than 64000, while the configuration keeps the raw value,
  // which bounds the delay-based estimate.
  mPrivates->mIncoming.setMinBitrate(std::max(bitrate, 64000));
  mPrivates->mConfig.mIncomingMinBitrate = bitrate;
}

int KstWebrtcBwMgr::getIncomingBitrate() { return mPrivates->mIncomingBitrate; }
int KstWebrtcBwMgr::getIncomingMaxBitrate() { return mPrivates->mConfig.mIncomingMaxBitrate; }
int KstWebrtcBwMgr::lossBasedBitrate() const { return mPrivates->mLossBitrate; }
int KstWebrtcBwMgr::delayBasedBitrate() const { return mPrivates->mDelayBitrate; }

}  // namespace bwmgr::webrtc
