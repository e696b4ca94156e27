/*
 * Turns cumulative CPU counters into loads by comparing each reading with a stored base. Init sets
 * the bases and the processor count, so it must run before the load calls. System and process
 * loads keep separate bases and times, so asking for one does not shorten the other's interval.
 */
#include "talk/base/cpumonitor.h"

#include "platform/Clock.h"
#include "platform/SystemSources.h"

namespace talk_base {

using kst::platform::systemSources;

bool CpuSampler::Init() {
  cpus_ = GetMaxCpus();
  const std::int64_t now = kst::platform::clock().monotonicMs();
  const auto times = systemSources().systemCpuTimes();
  if (!times) return false;
  lastBusy_ = times->busy;
  lastTotal_ = times->total;
  lastSystemMs_ = now;
  lastProcessTicks_ = systemSources().processCpuTicks().value_or(0);
  lastProcessMs_ = now;
  return true;
}

float CpuSampler::GetSystemLoad() {
  const std::int64_t now = kst::platform::clock().monotonicMs();
  if (now - lastSystemMs_ < kMinLoadIntervalMs) return systemLoad_;
  const auto times = systemSources().systemCpuTimes();
  // Counters that went back (a reset or a foreign reading) start a new base.
  if (times && times->total > lastTotal_ && times->busy >= lastBusy_) {
    const double busy = static_cast<double>(times->busy - lastBusy_);
    const double total = static_cast<double>(times->total - lastTotal_);
    // With 300 busy out of 400 total on 4 processors, the share is 0.75 and the load 3.0.
    const double share = busy > total ? 1.0 : busy / total;
    systemLoad_ = static_cast<float>(share * cpus_);
  }
  // After a failed read the old base stays, so the next good sample covers the longer span.
  if (times) {
    lastBusy_ = times->busy;
    lastTotal_ = times->total;
    lastSystemMs_ = now;
  }
  return systemLoad_;
}

float CpuSampler::GetProcessLoad() {
  const std::int64_t now = kst::platform::clock().monotonicMs();
  if (now - lastProcessMs_ < kMinLoadIntervalMs) return processLoad_;
  const auto ticks = systemSources().processCpuTicks();
  if (ticks && *ticks >= lastProcessTicks_) {
    const double seconds = static_cast<double>(*ticks - lastProcessTicks_) / systemSources().ticksPerSecond();
    // The interval check above keeps the divisor at 250 or more. For example, 50 ticks at 100 per
    // second over 250 ms give 2.0.
    const double load = seconds * 1000.0 / static_cast<double>(now - lastProcessMs_);
    processLoad_ = static_cast<float>(load > cpus_ ? cpus_ : load);
  }
  if (ticks) {
    lastProcessTicks_ = *ticks;
    lastProcessMs_ = now;
  }
  return processLoad_;
}

int CpuSampler::GetMaxCpus() const {
  const int n = systemSources().onlineCpuCount();
  return n > 0 ? n : 1;
}

int CpuSampler::GetCurrentCpus() const { return systemSources().affinityCpuCount(); }

}  // namespace talk_base
