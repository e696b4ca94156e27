// Additive-increase, multiplicative-decrease control of the receive bitrate, driven by the
// over-use detector's usage.
#pragma once

#include <cstdint>

#include "bwmgr/src/bandwidth_usage.h"

namespace bwmgr::webrtc {

struct RateControlInput {
  // Starts as Normal, so a default input lets the controller leave Hold.
  BandwidthUsage bwState = BandwidthUsage::Normal;
  uint32_t incomingBitrate = 0;  // bit/s
  double noiseVar = 1.0;
};

// Holds the state of one controlled stream. Until validEstimate is true, latestEstimate is just
// the initial value or one set by the caller.
class AimdRateControl {
 public:
  enum class RateControlState { Hold, Increase, Decrease };
  enum class RateControlRegion { NearMax, AboveMax, MaxUnknown };

  static constexpr int64_t kInitializationTimeMs = 5000;

  AimdRateControl() = default;

  void update(const RateControlInput& input, int64_t nowMs);
  // One step of the controller from the current bitrate; returns the new bitrate.
  uint32_t changeBitrate(uint32_t currentBitrate, uint32_t incomingBitrate, int64_t nowMs);
  // A successful probe: the estimate jumps to the probed bitrate.
  void setEstimate(uint32_t bitrate, int64_t nowMs);
  // True if another cut may follow the last change; it only answers and changes nothing.
  bool timeToReduceFurther(int64_t nowMs, uint32_t incomingBitrate) const;
  bool validEstimate() const { return mInitialised; }
  uint32_t latestEstimate() const { return mCurrentBitrate; }
  // Stores the value as given, without applying the configured minimum.
  void setCurrentBitrate(uint32_t bitrate) { mCurrentBitrate = bitrate; }
  int64_t feedbackInterval() const;
  void setRtt(int64_t rttMs) { mRttMs = rttMs; }
  void setMinBitrate(uint32_t bitrate);

  RateControlState state() const { return mState; }
  RateControlRegion region() const { return mRegion; }
  float avgMaxBitrateKbps() const { return mAvgMaxBitrateKbps; }

 private:
  uint32_t additiveIncrease(int64_t nowMs, int64_t lastMs, uint32_t currentBitrate) const;
  uint32_t multiplicativeIncrease(int64_t nowMs, int64_t lastMs, uint32_t currentBitrate) const;
  void updateMaxBitrateEstimate(float incomingKbps);
  void changeState(const RateControlInput& input, int64_t nowMs);

  uint32_t mMinConfiguredBitrate = 30000;
  uint32_t mCurrentBitrate = 30000000;
  // In kbit/s, unlike the bitrates above; -1 means that no average exists.
  float mAvgMaxBitrateKbps = -1.0f;
  // Variance divided by the average, kept within 0.4 to 2.5 by each update.
  float mVarMaxBitrateKbps = 0.4f;
  RateControlState mState = RateControlState::Hold;
  RateControlRegion mRegion = RateControlRegion::MaxUnknown;
  // -1 until the first change; the increase functions treat a negative time as having no previous
  // change.
  int64_t mTimeLastBitrateChange = -1;
  RateControlInput mCurrentInput;
  // Set while mCurrentInput waits for changeBitrate, so that one measurement drives one step.
  bool mUpdated = false;
  int64_t mTimeFirstIncomingEstimate = -1;
  bool mInitialised = false;
  // A cut goes to this share of the incoming rate: 1000000 becomes 850000.
  float mBeta = 0.85f;
  // Adds to a fixed 100 ms in additiveIncrease, so the default response time is 300 ms.
  int64_t mRttMs = 200;
};

}  // namespace bwmgr::webrtc
