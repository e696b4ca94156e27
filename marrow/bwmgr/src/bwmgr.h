// Engine 0 of the bandwidth library: estimates both directions with state machines, from
// sequence numbers, RTP timestamps and arrival times alone.
#pragma once

#include "bwmgr/src/incomingbwmgr.h"
#include "bwmgr/src/outgoingbwmgr.h"

namespace bwmgr {

// Puts the two estimators behind the one engine interface. Getters read straight from the
// estimator of their direction and do not look at the enabled flags.
class BwMgr : public BwMgrHandler, public BwMgrInterface, public Logger {
 public:
  explicit BwMgr(const BwMgrConfig& config);

  void onLossReport(int mediaType, const LossReport& report) override;
  int onRtpPacket(int mediaType, const RtpPacketInfo& info, int kind) override;
  // Empty because this engine takes its input in onLossReport and onRtpPacket and needs no
  // periodic work.
  void process(int mediaType) override {}
  void setMaxBitrate(int bitrate) override;
  void setBitrate(int bitrate) override;
  int getBitrate() override { return mOutgoing.getBitrate(); }
  double getConstantLoss() override { return mOutgoing.getConstantLoss(); }
  bool hasBitrateChanged() override { return mOutgoing.hasBitrateChanged(); }
  void setIncomingMaxBitrate(int bitrate) override;
  void setIncomingMinBitrate(int bitrate) override;
  void setIncomingBitrate(int bitrate) override;
  int getIncomingBitrate() override { return mIncoming.getBitrate(); }
  int getIncomingMaxBitrate() override { return mIncoming.maxBitrate(); }
  double getIncomingConstantLoss() override { return mIncoming.getConstantLoss(); }
  bool hasIncomingBitrateChanged() override { return mIncoming.hasBitrateChanged(); }

  void OnIncomingBitrateChange(int bitrate) override;
  void OnOutgoingBitrateChange(int bitrate) override;

  // The reference points into this engine, so it must not be kept after the engine is destroyed.
  const IncomingBwMgr& incoming() const { return mIncoming; }
  const OutgoingBwMgr& outgoing() const { return mOutgoing; }

 private:
  // Holds the media masks and the raw handler pointers. The handlers are not owned and must
  // outlive the calls made to them.
  BwMgrConfig mConfig;
  OutgoingBwMgr mOutgoing;
  IncomingBwMgr mIncoming;
};

}  // namespace bwmgr
