// The bandwidth library's entry point: owns one engine at a time, starts with the delay-based
// engine, falls back for good to the state-machine engine when video arrives without the
// absolute-send-time extension, and rebuilds an engine that throws.
#pragma once

#include <mutex>

#include "bwmgr/src/bwmgrinterface.h"

namespace bwmgr {

class AutoSelectBwMgr : public BwMgrInterface {
 public:
  enum Mode : int { kModeStateMachine = 0, kModeDelayBased = 1 };

  explicit AutoSelectBwMgr(const BwMgrConfig& config);
  ~AutoSelectBwMgr() override;

  void onLossReport(int mediaType, const LossReport& report) override;
  int onRtpPacket(int mediaType, const RtpPacketInfo& info, int kind) override;
  void process(int mediaType) override;
  void setMaxBitrate(int bitrate) override;
  void setBitrate(int bitrate) override;
  int getBitrate() override;
  double getConstantLoss() override;
  bool hasBitrateChanged() override;
  void setIncomingMaxBitrate(int bitrate) override;
  void setIncomingMinBitrate(int bitrate) override;
  void setIncomingBitrate(int bitrate) override;
  int getIncomingBitrate() override;
  int getIncomingMaxBitrate() override;
  double getIncomingConstantLoss() override;
  bool hasIncomingBitrateChanged() override;

  int mode() const;
  int lastIncomingBitrate() const;
  int lastOutgoingBitrate() const;
  SmartPointer<BwMgrInterface> engine() const;

  // Stands between the engines and the caller's handlers so the last bitrates follow reports.
  class BitrateChangeHandler : public BwMgrHandler {
   public:
    explicit BitrateChangeHandler(AutoSelectBwMgr& owner) : mOwner(owner) {}
    void OnIncomingBitrateChange(int bitrate) override;
    void OnOutgoingBitrateChange(int bitrate) override;

   private:
    AutoSelectBwMgr& mOwner;
  };

 private:
  void createEngine(int mode);

  // One lock around the selector's own state: the packet thread may replace the engine while
  // the SIP thread reads it, the stored configuration or the last bitrates. Never held while an
  // engine runs, since engines call back into the handler.
  mutable std::mutex mLock;
  BwMgrConfig mConfig;
  SmartPointer<BwMgrInterface> mEngine;
  int mMode = kModeDelayBased;
  int mLastIncomingBitrate = 0;
  int mLastOutgoingBitrate = 0;
  Logger mLogger;
  BitrateChangeHandler mHandler;
};

}  // namespace bwmgr
