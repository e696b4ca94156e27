/*
 * Adjusts the send bitrate from the far end's loss reports. updateReceiverBlock gathers reports
 * until enough packets are covered, averages their loss and hands over to updateEstimate, which
 * raises, holds or cuts the bitrate and keeps it within the configured limits.
 */
#include "bwmgr/src/send_side_bandwidth_estimation.h"

#include <algorithm>
#include <cmath>

#include "bwmgr/src/bwmgrassert.h"

namespace bwmgr {

namespace {

constexpr int64_t kHistoryMs = 1000;
constexpr int64_t kDecreaseIntervalMs = 300;
constexpr uint32_t kDefaultMaxBitrate = 1000000000;
constexpr uint32_t kMinimumFloor = 10000;

}  // namespace

// TFRC throughput for 1000-byte packets, with loss given in units of 1/255. A zero round-trip time
// or loss returns 0, which has no effect as the lower bound in updateEstimate.
uint32_t tfrcBitrate(int64_t rttMs, int lossQ8) {
  if (rttMs == 0 || lossQ8 == 0) return 0;
  const double r = static_cast<double>(rttMs) / 1000;
  const double p = static_cast<double>(lossQ8) / 255;
  const double x = 8.0 * 1000 / (r * std::sqrt(2 * p / 3) + 4 * r * 3 * std::sqrt(3 * p / 8) * p * (1 + 32 * p * p));
  return x >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(x);
}

void SendSideBandwidthEstimation::setMinMaxBitrate(int minBitrate, int maxBitrate) {
  BWMGR_ASSERT(minBitrate > 0, "(min_bitrate) > (0)");
  mMinBitrateConfigured = std::max(static_cast<uint32_t>(minBitrate), kMinimumFloor);
  if (maxBitrate <= 0) {
    mMaxBitrateConfigured = kDefaultMaxBitrate;
  } else {
    // Keeps the maximum at or above the minimum, which std::clamp in updateEstimate requires.
    mMaxBitrateConfigured = std::max(mMinBitrateConfigured, static_cast<uint32_t>(maxBitrate));
  }
}

void SendSideBandwidthEstimation::setSendBitrate(int bitrate) {
  BWMGR_ASSERT(bitrate > 0, "(bitrate) > (0)");
  mBitrate = static_cast<uint32_t>(bitrate);
  // Old entries would tie the next increase to a bitrate from before this call.
  mMinBitrateHistory.clear();
}

void SendSideBandwidthEstimation::updateReceiverBlock(uint8_t fractionLoss, int64_t rttMs, int numberOfPackets,
                                                      int64_t nowMs) {
  if (mFirstReportTimeMs == -1) mFirstReportTimeMs = nowMs;
  mLastRoundTripTimeMs = rttMs;
  if (numberOfPackets > 0) {
    // Weighted by packets: loss 10 over 30 packets and 40 over 10 average to 700 / 40 = 17.
    mLostPacketsSinceLastLossUpdateQ8 += static_cast<int64_t>(fractionLoss) * numberOfPackets;
    mExpectedPacketsSinceLastLossUpdate += numberOfPackets;
    if (mExpectedPacketsSinceLastLossUpdate < kMinReportedPackets) return;
    mLastFractionLoss =
        static_cast<uint8_t>(mLostPacketsSinceLastLossUpdateQ8 / mExpectedPacketsSinceLastLossUpdate);
    mLostPacketsSinceLastLossUpdateQ8 = 0;
    mExpectedPacketsSinceLastLossUpdate = 0;
  }
  mTimeLastReceiverBlockMs = nowMs;
  updateEstimate(nowMs);
}

void SendSideBandwidthEstimation::updateMinHistory(int64_t nowMs) {
  while (!mMinBitrateHistory.empty() && nowMs - mMinBitrateHistory.front().first + 1 > kHistoryMs) {
    mMinBitrateHistory.pop_front();
  }
  // Dropping entries that are not below the new bitrate leaves the list rising from front to back,
  // so the front is the window's minimum.
  while (!mMinBitrateHistory.empty() && mBitrate <= mMinBitrateHistory.back().second) {
    mMinBitrateHistory.pop_back();
  }
  mMinBitrateHistory.emplace_back(nowMs, mBitrate);
}

void SendSideBandwidthEstimation::updateEstimate(int64_t nowMs) {
  updateMinHistory(nowMs);
  // From a minimum of 100000 this gives 109000. Starting from the minimum instead of the current
  // bitrate keeps frequent reports from compounding the growth.
  if (mLastFractionLoss <= 5) {
    // Loss up to 2 %: grow 8 % over the lowest bitrate of the last second.
    mBitrate = static_cast<uint32_t>(mMinBitrateHistory.front().second * 1.08 + 0.5) + 1000;
  } else if (mLastFractionLoss <= 26) {
    // Loss up to 10 %: hold.
  } else if (nowMs - mTimeLastDecreaseMs >= kDecreaseIntervalMs + mLastRoundTripTimeMs) {
    // The wait of 300 ms plus one round trip gives the last cut time to show up in the reports
    // before another.
    mTimeLastDecreaseMs = nowMs;
    // Cuts by half the loss fraction: 51 of 255, or 20 %, takes 1000000 to 900390.
    mBitrate = static_cast<uint32_t>(static_cast<double>(mBitrate) * (512 - mLastFractionLoss) / 512.0);
    mBitrate = std::max(mBitrate, tfrcBitrate(mLastRoundTripTimeMs, mLastFractionLoss));
  }
  mBitrate = std::clamp(mBitrate, mMinBitrateConfigured, mMaxBitrateConfigured);
}

}  // namespace bwmgr
