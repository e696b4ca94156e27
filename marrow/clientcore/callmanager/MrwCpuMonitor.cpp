/*
 * Turns CPU load samples into advice on the video resolution. Each check passes the load and the
 * clock to evaluate, which times how long the load stays beyond a threshold, and then uses only
 * the sign of the answer. Repeated drops make the next raise harder to earn, until one long quiet
 * spell restores the defaults.
 */
#include "marrow/clientcore/callmanager/MrwCpuMonitor.h"

#include <pj/log.h>

#include "platform/Clock.h"

namespace {
constexpr const char* kTag = "MrwCpuMonitor";
constexpr std::int32_t kDefaultUpgradeTime = 5;
constexpr std::int32_t kDefaultLowerThreshold = 60;
}  // namespace

std::int32_t MrwCpuMonitor::evaluate(std::int64_t now, std::uint32_t load) {
  if (load > static_cast<std::uint32_t>(upperThreshold_)) {
    if (highSince_ == 0) {
      highSince_ = now;
      lowSince_ = 0;
      return 0;
    }
    if (now - highSince_ < highHold_) {
      lowSince_ = 0;
      return 0;
    }
    highSince_ = lowSince_ = 0;
    // Rounds up to steps of five points: with the threshold at 75, a load of 76 gives 1 and 82
    // gives (7 + 4) / 5 = 2.
    return static_cast<std::int32_t>((load - static_cast<std::uint32_t>(upperThreshold_) + 4) / 5);
  }
  if (load < static_cast<std::uint32_t>(lowerThreshold_)) {
    if (lowSince_ == 0) lowSince_ = now;
    if (now - lowSince_ < upgradeTime_) {
      highSince_ = 0;
      return 0;
    }
    PJ_LOG(4, (kTag, "CPU utilization consistently lower than %d for more than %d seconds.", lowerThreshold_,
               upgradeTime_));
    highSince_ = lowSince_ = 0;
    return -static_cast<std::int32_t>((static_cast<std::uint32_t>(lowerThreshold_) - load + 4) / 5);
  }
  // A load between the thresholds, both included, restarts both timers.
  highSince_ = lowSince_ = 0;
  return 0;
}

std::int32_t MrwCpuMonitor::check(std::uint32_t load) {
  const std::int32_t step = evaluate(kst::platform::clock().unixSeconds(), load);
  if (step > 0) {
    ++dropCount_;
    return 1;
  }
  if (step == 0) return 0;
  if (upgradeTime_ == kBackOffUpgradeTime) {
    PJ_LOG(4, (kTag, "Changing cpu upgrade time from %d to %d secs. Cpu min threshold from %d to %d ",
               kBackOffUpgradeTime, kDefaultUpgradeTime, lowerThreshold_, kDefaultLowerThreshold));
    upgradeTime_ = kDefaultUpgradeTime;
    lowerThreshold_ = kDefaultLowerThreshold;
    dropCount_ = 0;
    return 2;
  }
  // The low spell that finds the drops used up raises nothing; it only switches to the stricter
  // limits, which the next one must meet.
  if (dropCount_ >= kMaxDrops) {
    PJ_LOG(4, (kTag,
               "CPU resolution already dropped maximum %d times. Changing cpu upgrade time from %d to %d secs. "
               "And min threshold from %d to %d",
               kMaxDrops, upgradeTime_, kBackOffUpgradeTime, lowerThreshold_, kBackOffLowerThreshold));
    upgradeTime_ = kBackOffUpgradeTime;
    lowerThreshold_ = kBackOffLowerThreshold;
    return 0;
  }
  return 2;
}
