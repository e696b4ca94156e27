// The client core's CPU monitor: from the system CPU load it decides when the video
// resolution should drop or may rise again, backing off when the load keeps bouncing.
// Times are whole seconds; one owner thread.
#pragma once

#include <cstdint>

class MrwCpuMonitor {
 public:
  // 0 keep, 1 lower the resolution, 2 raise it; now is the platform clock's seconds.
  std::int32_t check(std::uint32_t load);
  // Positive: the load stayed above the upper threshold for the hold time (steps down);
  // negative: below the lower one for the upgrade time (steps up); 0 otherwise.
  std::int32_t evaluate(std::int64_t now, std::uint32_t load);

  std::int32_t dropCount() const { return dropCount_; }
  std::int32_t upgradeTime() const { return upgradeTime_; }
  std::int32_t lowerThreshold() const { return lowerThreshold_; }
  std::int32_t upperThreshold() const { return upperThreshold_; }
  std::int32_t highHold() const { return highHold_; }

  static constexpr std::int32_t kMaxDrops = 5;
  static constexpr std::int32_t kBackOffUpgradeTime = 30;
  static constexpr std::int32_t kBackOffLowerThreshold = 40;

 private:
  std::int64_t highSince_ = 0;  // 0: not above
  std::int64_t lowSince_ = 0;   // 0: not below
  std::int32_t highHold_ = 5;
  std::int32_t upgradeTime_ = 5;
  std::int32_t upperThreshold_ = 75;
  std::int32_t lowerThreshold_ = 60;
  std::int32_t dropCount_ = 0;
};
