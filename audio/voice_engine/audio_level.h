// The speech level 0..9 of a signal: the peak over 100 ms looked up in a 33-entry table by
// thousands of the peak.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

namespace webrtc::voe {

class AudioLevel {
 public:
  // One 10 ms frame; every tenth one updates the level.
  void ComputeLevel(std::span<const std::int16_t> frame);
  // Safe from any thread.
  unsigned Level() const { return level_.load(std::memory_order_relaxed); }

 private:
  int peak_ = 0;
  int frames_ = 0;
  std::atomic<unsigned> level_{0};
};

}  // namespace webrtc::voe
