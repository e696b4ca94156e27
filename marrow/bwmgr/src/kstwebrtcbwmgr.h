// Engine 1 of the bandwidth library: a delay-based receive estimate (from the absolute send
// time of every packet) combined with the state-machine receive manager's loss-based one, and a
// loss-based send estimate from receiver reports.
#pragma once

#include <memory>

#include "bwmgr/src/bwmgrinterface.h"

namespace bwmgr::webrtc {

class KstWebrtcBwMgr : public BwMgrInterface {
 public:
  explicit KstWebrtcBwMgr(const BwMgrConfig& config);
  ~KstWebrtcBwMgr() override;

  void onLossReport(int mediaType, const LossReport& report) override;
  int onRtpPacket(int mediaType, const RtpPacketInfo& info, int kind) override;
  void process(int mediaType) override;
  void setMaxBitrate(int bitrate) override;
  void setBitrate(int bitrate) override;
  int getBitrate() override;
  double getConstantLoss() override { return 0.0; }
  bool hasBitrateChanged() override;
  void setIncomingMaxBitrate(int bitrate) override;
  void setIncomingMinBitrate(int bitrate) override;
  void setIncomingBitrate(int bitrate) override {}
  int getIncomingBitrate() override;
  int getIncomingMaxBitrate() override;
  double getIncomingConstantLoss() override { return 0.0; }
  bool hasIncomingBitrateChanged() override;

  // The two estimates the output is combined from.
  int lossBasedBitrate() const;
  int delayBasedBitrate() const;

  class Privates;

 private:
  std::unique_ptr<Privates> mPrivates;
};

}  // namespace bwmgr::webrtc
