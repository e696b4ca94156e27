// How the call's retransmission manager tells the call manager what to change on the video
// stream, and the figures the call manager reads back from it. Both run on the SIP thread.
#pragma once

namespace kst_loft {

class RtxEventHandler {
 public:
  virtual ~RtxEventHandler() = default;
  virtual void OnRtxEnablementChange(bool on) = 0;
  virtual void OnRtxDelayChange(unsigned ms) = 0;
  virtual void OnRtxOutboundLossRateChange(float loss) = 0;
  virtual void OnRtxRttChange(unsigned ms) = 0;
  virtual void OnRtxNumNackRetransmitChange(unsigned count) = 0;
  virtual void OnRtxNackIntervalChange(unsigned ms) = 0;
};

// The retransmission manager's last figures.
class RtxFigures {
 public:
  virtual ~RtxFigures() = default;
  virtual unsigned lastRtt() const = 0;          // ms
  virtual float lastOutboundLoss() const = 0;    // fraction
};

}  // namespace kst_loft
