// Raises "ExcessiveSystemCpuLoad" when the system CPU load stays above a threshold for more
// than 8 samples spanning at least 30 s. SIP thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kst_loft {

class ExcessiveCpuMonitor {
 public:
  using EventSink = std::function<void(const std::string&)>;
  static constexpr const char* kEvent = "ExcessiveSystemCpuLoad";
  static constexpr std::int64_t kRunSeconds = 30;
  static constexpr std::uint32_t kRunSamples = 8;

  ExcessiveCpuMonitor(EventSink sink, std::uint32_t threshold) : sink_(std::move(sink)), threshold(threshold) {}

  // One sample; true when it raised the event.
  bool check(std::int64_t seconds, std::int32_t milliseconds, std::uint32_t load);

  std::uint32_t count = 0;

 private:
  EventSink sink_;

 public:
  std::uint32_t threshold;

 private:
  std::int64_t startSeconds_ = 0;
  std::int32_t startMilliseconds_ = 0;
};

}  // namespace kst_loft
