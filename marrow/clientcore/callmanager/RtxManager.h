// Per call: whether video retransmission (NACK + RTX) is worth running, and with which
// jitter-buffer delay and NACK repeat count, learnt from the round-trip time and the loss both
// ways. Runs on the SIP thread only; its decisions go to the call manager's slots.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "marrow/clientcore/callmanager/RtxEventHandler.h"

namespace kst_loft {

// Payloads of messages 49 (the video stream's RTCP receive statistics) and 50 (its receive counts).
struct RtxRtcpStats {
  unsigned rttMs = 0;
  std::int32_t lost = 0, received = 0;
};
struct RtxInboundLoss {
  std::int32_t lost = 0, received = 0;
};

struct RtxSettings {
  long maxAllowedDelayInMs = 300;
  float tolerableInBoundLoss = 0.001f;
};

class RtxManager : public RtxFigures {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds, monotonic
  static std::int64_t steadyMs();

  RtxManager(RtxEventHandler* handler, bool handlerReady, RtxSettings settings, Clock clock = steadyMs);
  ~RtxManager() override;
  RtxManager(const RtxManager&) = delete;
  RtxManager& operator=(const RtxManager&) = delete;

  void setHandlerReady(bool ready);
  bool handlerReady() const { return mHandlerReady; }
  // RTCP statistics of what we send: round-trip time and the far end's cumulative counts.
  void onRtcpStats(unsigned rttMs, std::int32_t lost, std::int32_t received);
  // Cumulative counts of what we receive.
  void RtxInBound(std::int32_t lost, std::int32_t received);

  float outboundLossRate() const { return mOutBoundLossRate; }
  unsigned averageRtt() const { return mAverageRtt; }
  unsigned lastRtt() const override { return mAverageRtt; }
  float lastOutboundLoss() const override { return mOutBoundLossRate; }

  bool enabled() const { return mRtxEnabled; }
  unsigned currentDelay() const { return mCurrentDelay; }
  unsigned maxDelay() const { return mMaxDelay; }
  unsigned nackRetransmits() const { return mNumNackRetransmits; }
  float inBoundLossRate() const { return mInBoundLossRate; }

 private:
  struct LossSample {
    std::int64_t timeMs;
    std::int32_t lost;
    std::int32_t received;
  };
  struct RttWindow {
    static constexpr unsigned kSize = 8;
    float values[kSize] = {};
    unsigned count = 0, next = 0;
    float minimum = 0, maximum = 0;
    void add(float v);
    float average() const;
  };

  void UpdateRoundTripTime(std::int64_t now, unsigned rttMs);
  void updateOutboundLoss(std::int64_t now, std::int32_t lost, std::int32_t received);
  // False when the sample repeats the newest received count and was dropped.
  bool updateInboundLoss(std::int64_t now, std::int32_t lost, std::int32_t received);
  void decideEnablement(std::int64_t now);
  void updateNackRetransmits();
  // The loss over the last 60 s of q with this sample; false when no rate came out.
  bool lossOver60s(std::deque<LossSample>& q, std::int64_t now, std::int32_t lost, std::int32_t received,
                   const char* resetText, bool* dropped, float* rate);

  RtxEventHandler* mHandler;
  Clock mClock;
  std::deque<LossSample> mOutBoundSamples, mInBoundSamples;
  RttWindow mRtt;
  std::int64_t mLastChangeMs, mLastLossReportMs, mKeepEnabledMs, mEnableFailedMs;
  unsigned mCurrentDelay = 120;
  unsigned mMaxDelay = 0;
  unsigned mRttUpdates = 0;
  float mOutBoundLossRate = 0;
  float mInBoundLossRate = 0;
  bool mRtxEnabled = true;
  bool mHandlerReady = false;
  long mMaxAllowedDelayInMs = 300;
  float mTolerableInBoundLoss = 0.001f;
  unsigned mAverageRtt = 80;
  unsigned mNumNackRetransmits = 1;
};

}  // namespace kst_loft
