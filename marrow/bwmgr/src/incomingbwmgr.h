// Receive-side manager of the state-machine engine: turns received RTP packets into Loss,
// Delay, Timeout and MaxRate events for its state machine.
#pragma once

#include "bwmgr/src/delayhistogram.h"
#include "bwmgr/src/duplicatefilter.h"
#include "bwmgr/src/smdataandactions.h"
#include "bwmgr/src/windowedbitrateandlosstracker.h"

namespace bwmgr {

constexpr int MIN_PKT_COUNT_FOR_LOSS_MONITORING = 80;

// True when a keyframe (0.21 s of bits in 1300-byte packets, one in eight protected) is
// unlikely to arrive whole at this loss fraction; logs why.
bool keyframeArrivalAtRisk(const Logger& logger, const char* machineName, float lossFraction, uint32_t bitrate);

class IncomingBwMgr : public SMDataAndActions {
 public:
  static constexpr int64_t kStartDelayMs = 2000;
  static constexpr int64_t kLossCheckIntervalMs = 1000;

  explicit IncomingBwMgr(const BwMgrConfig& config);

  int onRtpPacket(int mediaType, const RtpPacketInfo& info, int kind) override;

  const WindowedBitrateAndLossTracker& packetWindow() const { return mWindow; }
  const DelayHistogram& delayHistogram() const { return mDelayHistogram; }

 private:
  // The loss check of the receive side; true when it posted Loss.
  bool checkLoss(uint32_t measuredBitrate);

  DuplicateFilter mDuplicates;
  WindowedBitrateAndLossTracker mWindow;
  DelayHistogram mDelayHistogram;
  int64_t mFirstPacketMs = -1;
  uint32_t mLastSsrc = 0;
};

}  // namespace bwmgr
