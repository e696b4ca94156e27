// Send-side manager of the state-machine engine: turns the far end's loss reports into Loss
// and Timeout events for its state machine.
#pragma once

#include "bwmgr/src/smdataandactions.h"

namespace bwmgr {

// TFRC throughput (bit/s) for a segment size in bytes, a round-trip time in ms and a loss
// fraction; -1 when any input is unusable.
int tfrcRate(int packetSize, int roundTripTimeMs, double lossFraction);

class OutgoingBwMgr : public SMDataAndActions {
 public:
  explicit OutgoingBwMgr(const BwMgrConfig& config);

  void onLossReport(int mediaType, const LossReport& report) override;

 private:
  bool lossTest(int64_t now, const LossReport& report);
};

}  // namespace bwmgr
