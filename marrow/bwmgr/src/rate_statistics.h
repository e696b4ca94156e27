// Bytes received over the last second in 1 ms buckets, as a rate in bit/s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bwmgr::webrtc {

class RateStatistics {
 public:
  static constexpr int64_t kWindowMs = 1001;
  static constexpr float kScale = 8.0f;  // bytes per second to bit/s over a one-second window

  RateStatistics(int64_t windowMs = kWindowMs, float scale = kScale);

  void reset();
  void update(size_t bytes, int64_t nowMs);
  uint32_t rate(int64_t nowMs);

 private:
  void eraseOld(int64_t nowMs);

  std::vector<size_t> mBuckets;
  size_t mAccumulatedCount = 0;
  int64_t mOldestTime = 0;
  size_t mOldestIndex = 0;
  float mScale;
  bool mStarted = false;
};

}  // namespace bwmgr::webrtc
