// CPU load of the whole system and of this process, sampled from the system's cumulative
// CPU time counters. Loads are in processors (2.5 = two and a half processors busy) over
// the time since the previous sample; calls closer together than the minimum interval
// answer the previous value. Not thread-safe: one owner thread.
#pragma once

#include <cstdint>

namespace talk_base {

class CpuSampler {
 public:
  // Samples closer together than this answer the previous load, in ms.
  static constexpr std::int64_t kMinLoadIntervalMs = 250;

  // Takes the first counters; false when the system's counters cannot be read.
  bool Init();
  float GetSystemLoad();
  float GetProcessLoad();
  // Online logical processors.
  int GetMaxCpus() const;
  // Processors the process may run on now.
  int GetCurrentCpus() const;

 private:
  int cpus_ = 1;
  std::uint64_t lastBusy_ = 0, lastTotal_ = 0;
  std::int64_t lastSystemMs_ = 0;
  std::uint64_t lastProcessTicks_ = 0;
  std::int64_t lastProcessMs_ = 0;
  float systemLoad_ = 0.0f;
  float processLoad_ = 0.0f;
};

}  // namespace talk_base
