// The jitter buffer's target delay. Each packet's arrival delay relative to the fastest packet
// of the last 2 s goes into a histogram of 10 ms bins whose weights fade with every packet; the
// fastest packet waits its 95th percentile, so the median packet, whose wait is the target,
// waits that less the median; never below 10 ms, the codec's floor nor the extra delay asked
// for.
#pragma once

#include <array>
#include <cstdint>
#include <deque>

namespace webrtc {

class DelayManager {
 public:
  static constexpr int kBinMs = 10;
  static constexpr int kBins = 200;  // 2 s
  static constexpr int kMinTargetMs = 10;
  static constexpr int kMaxExtraDelayMs = 1000;

  DelayManager();
  // A packet whose first sample plays `positionMs` into the stream arrived at `arrivalMs`.
  void Update(std::int64_t positionMs, std::int64_t arrivalMs);
  int TargetDelayMs() const;
  void SetExtraDelayMs(int ms) { extraDelayMs_ = ms < 0 ? 0 : ms > kMaxExtraDelayMs ? kMaxExtraDelayMs : ms; }
  // The least wait the codec asks for (a packet in hand for its redundancy), 0 for none.
  void SetCodecFloorMs(int ms) { codecFloorMs_ = ms; }
  // Two or more delays above twice the 95th percentile in the last 10 s.
  bool PeaksFound(std::int64_t nowMs) const;
  // The peer's clock against ours in parts per million since the previous call, from how the
  // fastest transit of the last 2 s moved: positive when its media time falls behind. 0 over
  // less than a second.
  std::int32_t ClockDriftPpm();
  // The same over the last minute, without starting a new interval: the drift the playout
  // follows. 0 until 10 s are known.
  double FollowedDriftPpm() const;
  void Reset();

 private:
  struct Transit {
    std::int64_t arrivalMs;
    std::int64_t transitMs;
  };
  std::array<double, kBins> histogram_{};
  double mass_ = 0;
  std::deque<Transit> window_;
  std::deque<std::int64_t> peaksMs_;
  // The delay below which the given share of the delays lie, read linearly within its bin.
  double QuantileMs(double quantile) const;

  int jitterTargetMs_ = kMinTargetMs;
  int reachMs_ = kMinTargetMs;  // the fastest packet's wait that keeps 95 % in time
  std::int64_t fastestMs_ = 0, lastArrivalMs_ = 0;
  std::deque<Transit> fastestTrend_;  // the fastest transit, once a second
  bool driftStartKnown_ = false;
  std::int64_t driftStartFastestMs_ = 0, driftStartArrivalMs_ = 0;
  int extraDelayMs_ = 0;
  int codecFloorMs_ = 0;
};

}  // namespace webrtc
