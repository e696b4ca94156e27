// The delay-based engine's inner parts: the send-side estimator, the delay-based estimator,
// the loss-only receive manager and the rule that combines the two receive estimates.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "bwmgr/src/incomingbwmgr.h"
#include "bwmgr/src/kstwebrtcbwmgr.h"
#include "bwmgr/src/remote_bitrate_estimator_abs_send_time.h"
#include "bwmgr/src/send_side_bandwidth_estimation.h"

namespace bwmgr::webrtc {

class KstWebrtcBwMgr::Privates : public RemoteBitrateObserver {
 public:
  static constexpr uint32_t kSmallRiseBps = 12000;
  static constexpr float kSmallRiseShare = 0.03f;
  static constexpr int64_t kChangeLogIntervalMs = 500;

  explicit Privates(const BwMgrConfig& config);

  // A delay-based estimate from the estimator (runs inside its lock).
  void OnReceiveBitrateChanged(const std::vector<uint32_t>& ssrcs, uint32_t bitrate) override;
  // A new estimate of the loss-only receive manager.
  void onLossBitrate(int bitrate);

  BwMgrConfig mConfig;
  Logger mLogger;
  std::mutex mLock;  // guards the send-side estimator
  SendSideBandwidthEstimation mSendSide;
  std::unique_ptr<RemoteBitrateEstimatorAbsSendTime> mEstimator;
  IncomingBwMgr mIncoming;
  int64_t mLastChangeLogMs = 0;
  // Written on the packet thread, read on the SIP thread.
  std::atomic<int32_t> mLossBitrate{0};
  std::atomic<int32_t> mDelayBitrate{0};
  std::atomic<int32_t> mIncomingBitrate{0};
  std::atomic<int32_t> mOutgoingBitrate{0};
  std::atomic<bool> mIncomingChanged{false};
  std::atomic<bool> mOutgoingChanged{false};

 private:
  void combine();
};

}  // namespace bwmgr::webrtc
