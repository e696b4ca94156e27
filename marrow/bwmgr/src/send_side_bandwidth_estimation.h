// Loss-based send bitrate from the far end's receiver reports: grow 8 % a second while loss is
// low, hold at moderate loss, cut at high loss but never below the TFRC rate.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

namespace bwmgr {

// TFRC throughput (bit/s) for 1000-byte packets; 0 when RTT or loss is 0.
uint32_t tfrcBitrate(int64_t rttMs, int lossQ8);

class SendSideBandwidthEstimation {
 public:
  static constexpr int kMinReportedPackets = 20;

  void setMinMaxBitrate(int minBitrate, int maxBitrate);
  void setSendBitrate(int bitrate);
  // loss in 1/256 units (0..255).
  void updateReceiverBlock(uint8_t fractionLoss, int64_t rttMs, int numberOfPackets, int64_t nowMs);
  int currentBitrate() const { return static_cast<int>(mBitrate); }
  uint8_t lastFractionLoss() const { return mLastFractionLoss; }

 private:
  void updateEstimate(int64_t nowMs);
  void updateMinHistory(int64_t nowMs);

  std::deque<std::pair<int64_t, uint32_t>> mMinBitrateHistory;
  // Wide: the packet counts come from the far end's reports.
  int64_t mLostPacketsSinceLastLossUpdateQ8 = 0;
  int64_t mExpectedPacketsSinceLastLossUpdate = 0;
  uint32_t mBitrate = 0;
  uint32_t mMinBitrateConfigured = 10000;
  uint32_t mMaxBitrateConfigured = 1000000000;
  int64_t mTimeLastReceiverBlockMs = 0;
  uint8_t mLastFractionLoss = 0;
  int64_t mLastRoundTripTimeMs = 0;
  int64_t mTimeLastDecreaseMs = 0;
  int64_t mFirstReportTimeMs = -1;
};

}  // namespace bwmgr
