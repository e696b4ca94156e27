/*
 * Turns monotonic nanosecond readings into milliseconds and into seconds with a 32-bit fraction.
 * QPCClock measures from a counter read at library load; TimeGetTimeClock cuts the reading to 32
 * bits and widens it again through process-wide state under a lock. The base nowNtp() builds on
 * nowMs(), while QPCClock overrides it to keep precision below a millisecond.
 */
#include "bwmgr/src/clock.h"

#include <time.h>

namespace bwmgr {

namespace {

uint64_t readCounter() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

constexpr uint64_t kCounterFrequency = 1000000000ull;

// Read once when the library is loaded, like the counter at start-up.
const uint64_t gStartCounter = readCounter();

uint32_t readTimeGetTime() { return static_cast<uint32_t>(readCounter() / 1000000ull); }

std::mutex gWrapLock;
uint32_t gLastTime = 0;
uint32_t gWrapCount = 0;

}  // namespace

std::pair<uint32_t, uint32_t> Clock::nowNtp() {
  const uint64_t ms = nowMs();
  const uint32_t seconds = static_cast<uint32_t>(ms / 1000);
  // Scales the remainder to units of 2^-32: 1500 ms gives 1 second and 500 * 2^32 / 1000 = 2^31.
  const uint32_t fraction = static_cast<uint32_t>(((ms % 1000) << 32) / 1000);
  return {seconds, fraction};
}

QPCClock::QPCClock() : mStartCounter(gStartCounter), mFrequency(kCounterFrequency) {}

uint64_t QPCClock::counterToMs(uint64_t difference, uint64_t frequency) {
  // Drop low zero bits until the frequency is odd and fits 32 bits, so difference * 1000 does
  // not overflow for long uptimes.
  unsigned shift = 0;
  uint64_t reduced = frequency;
  // For 1000000000 this stops at 1953125 after 9 shifts. One second is then (1000000000 >> 9) *
  // 1000 / 1953125 = 1000 ms.
  while (reduced > 1 && ((reduced & 1) == 0 || reduced > 0xFFFFFFFFull)) {
    reduced >>= 1;
    ++shift;
  }
  return (difference >> shift) * 1000 / reduced;
}

std::pair<uint32_t, uint32_t> QPCClock::counterToNtp(uint64_t difference, uint64_t frequency) {
  const uint32_t seconds = static_cast<uint32_t>(difference / frequency);
  const uint32_t fraction = static_cast<uint32_t>(((difference % frequency) << 32) / frequency);
  return {seconds, fraction};
}

uint64_t QPCClock::nowMs() { return counterToMs(readCounter() - mStartCounter, mFrequency); }

std::pair<uint32_t, uint32_t> QPCClock::nowNtp() {
  return counterToNtp(readCounter() - mStartCounter, mFrequency);
}

TimeGetTimeClock::TimeGetTimeClock() {}  // a 1 ms timer period is the default here
TimeGetTimeClock::~TimeGetTimeClock() {}

uint64_t TimeGetTimeClock::widen(uint32_t milliseconds) {
  std::lock_guard<std::mutex> guard(gWrapLock);
  // A reading below the previous one counts as one wrap: 4294967295 followed by 5 gives 2^32 + 5 =
  // 4294967301.
  if (milliseconds < gLastTime) ++gWrapCount;
  gLastTime = milliseconds;
  return (static_cast<uint64_t>(gWrapCount) << 32) | milliseconds;
}

uint64_t TimeGetTimeClock::nowMs() { return widen(readTimeGetTime()); }

bool isWindows8OrLater() { return true; }

SmartPointer<Clock> makeClock() {
  if (isWindows8OrLater()) return SmartPointer<Clock>(new QPCClock());
  return SmartPointer<Clock>(new TimeGetTimeClock());
}

}  // namespace bwmgr
