/*
 * Turns video receiver reports into Loss or Timeout events for the outgoing state machine. Loss is
 * tested first, and the timer counts only if that test posts nothing.
 */
#include "bwmgr/src/outgoingbwmgr.h"

#include <cmath>

namespace bwmgr {

int tfrcRate(int packetSize, int roundTripTimeMs, double p) {
  // The negated comparison also rejects NaN.
  if (packetSize <= 0 || roundTripTimeMs == 0 || !(p > 0)) return -1;
  const double r = roundTripTimeMs / 1000.0;
  // This is the TFRC throughput equation with a retransmission timeout of four round trips. 1200
  // bytes, 100 ms and 2% loss give about 703 kbit/s.
  const double denominator = r * std::sqrt(2 * p / 3) + 4 * r * 3 * std::sqrt(3 * p / 8) * p * (1 + 32 * p * p);
  const double rate = std::trunc(8.0 * packetSize / denominator);
  return rate > INT32_MAX ? INT32_MAX : static_cast<int>(rate);
}

OutgoingBwMgr::OutgoingBwMgr(const BwMgrConfig& config) : SMDataAndActions(config, Direction::Outgoing) {
  mHandler = mConfig.mOutgoingHandler;
  createStateMachine();
}

void OutgoingBwMgr::onLossReport(int mediaType, const LossReport& report) {
  if (mediaType != kMediaVideo) return;
  const int64_t nowMs = now();
  if (lossTest(nowMs, report)) {
    mStateMachine->postEvent(kEventLoss);
  } else if (timerExpired(nowMs)) {
    mStateMachine->postEvent(kEventTimeout);
  }
}

bool OutgoingBwMgr::lossTest(int64_t nowMs, const LossReport& report) {
  mLossFraction = report.fractionLost;
  if (!(nowMs - mLastLossCheckMs > 1000)) return false;
  mLastLossCheckMs = nowMs;
  if (mLossMonitor.evaluate(report.fractionLost, getBitrate()) != -1) return false;
  const int rate = tfrcRate(report.packetSize, report.roundTripTimeMs, report.fractionLost);
  if (rate > getBitrate()) {
    log(2, "%s\tTFRC rate (%d) is greater than active rate (%d), no loss event posted", machineName(), rate,
        getBitrate());
  }
  // The unsigned comparison turns the -1 of an unusable report into the largest value, so it never
  // posts a loss event.
  return static_cast<uint32_t>(rate) < static_cast<uint32_t>(getBitrate());
}

}  // namespace bwmgr
