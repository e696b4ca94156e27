/*
 * Watches for a lasting run of CPU load at or above the threshold; one lower sample ends the run,
 * and raising the event starts the count afresh.
 */
#include "marrow/clientcore/callmanager/ExcessiveCpuMonitor.h"

#include <pj/log.h>

namespace kst_loft {

bool ExcessiveCpuMonitor::check(std::int64_t seconds, std::int32_t milliseconds, std::uint32_t load) {
  if (load < threshold) {
    count = 0;
    return false;
  }
  if (++count == 1) {
    startSeconds_ = seconds;
    startMilliseconds_ = milliseconds;
    return false;
  }
  // Whole seconds, rounded down: from 10 s 900 ms to 40 s 800 ms is 29900 ms, giving 29, which is
  // still too short.
  const std::int64_t elapsed = ((seconds - startSeconds_) * 1000 + (milliseconds - startMilliseconds_)) / 1000;
  if (elapsed < kRunSeconds || count <= kRunSamples) return false;
  PJ_LOG(3, ("SipManager",
             "System cpu load has consistently been above %u for the past %u seconds.  Emitting excessive cpu load event.",
             threshold, static_cast<unsigned>(elapsed)));
  if (sink_) sink_(kEvent);
  count = 0;
  return true;
}

}  // namespace kst_loft
