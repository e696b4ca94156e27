/*
 * Reads clocks, converts ticks to time units and back, and sleeps. A source set through
 * SetClockSource replaces ticks, frequency and UTC time together; without one the system clocks
 * are read. Conversions ask for the frequency at the time of the call, so ticks from one source
 * must not be converted after a switch to another. SleepMs uses real time whatever the source.
 */
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "Filum/Util/Time.h"

namespace Filum::Util {
namespace {

// Not owned: a source must outlive its use here.
std::atomic<ClockSource*> gClockSource{nullptr};

// The monotonic clock counts nanoseconds, so the counter's frequency is 10^9.
constexpr int64_t kSystemFrequency = 1000000000;

int64_t SystemTicks() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kSystemFrequency + now.tv_nsec;
}

// Works out d * 1000000 / frequency, dividing scale and frequency by ten until the product fits.
// For d = 10^13 at 10^9 ticks a second, scale drops to 100000 and divisor to 10^8, giving 10^10
// us.
int64_t ScaledUs(int64_t d, int64_t frequency) {
  int64_t scale = 1000000;
  int64_t down = 1;
  while (scale > 1 && d >= INT64_MAX / scale) {
    scale /= 10;
    down *= 10;
  }
  int64_t divisor = frequency / down;
  // The frequency can be smaller than down, or zero.
  if (divisor == 0) return 0;
  return d * scale / divisor;
}

}  // namespace

void SetClockSource(ClockSource* source) { gClockSource.store(source); }

int64_t GetTicks() {
  ClockSource* source = gClockSource.load();
  return source != nullptr ? source->Ticks() : SystemTicks();
}

int64_t QueryFrequency() {
  ClockSource* source = gClockSource.load();
  return source != nullptr ? source->Frequency() : kSystemFrequency;
}

int64_t TicksToUs(int64_t startTicks, int64_t endTicks) { return ScaledUs(endTicks - startTicks, QueryFrequency()); }

int64_t TicksToSignedUs(int64_t ticks) {
  // The loop in ScaledUs guards large positive values, so the sign is put back afterwards.
  int64_t magnitude = ticks < 0 ? -ticks : ticks;
  int64_t us = ScaledUs(magnitude, QueryFrequency());
  return ticks < 0 ? -us : us;
}

int64_t GetMonotonicUs() { return TicksToUs(0, GetTicks()); }
int64_t GetMonotonicMs() { return TicksToSignedUs(GetTicks()) / 1000; }

int64_t UsToTicks(int64_t us) { return QueryFrequency() * us / 1000000; }
int64_t TicksDiff(int64_t startTicks, int64_t endTicks) { return endTicks - startTicks; }

double TicksToSeconds(int64_t startTicks, int64_t endTicks) {
  int64_t frequency = QueryFrequency();
  return frequency == 0 ? 0.0 : static_cast<double>(endTicks - startTicks) / static_cast<double>(frequency);
}

int64_t GetUtcTimeMs() {
  ClockSource* source = gClockSource.load();
  if (source != nullptr) return source->UtcMs();
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void SleepMs(int64_t timeoutMs) {
  if (timeoutMs <= 0) {
    sched_yield();
    return;
  }
  uint32_t wait = ToWin32Timeout(timeoutMs);
  if (wait == 0xFFFFFFFFu) {
    for (;;) {
      timespec day{86400, 0};
      nanosleep(&day, nullptr);
    }
  }
  // 1500 ms becomes 1 s and 500000000 ns.
  timespec remaining{static_cast<time_t>(wait / 1000), static_cast<long>(wait % 1000) * 1000000L};
  // nanosleep writes the unslept rest back, so a signal does not restart the full time.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace Filum::Util
