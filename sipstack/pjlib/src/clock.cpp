/*
 * Reads monotonic time in whole milliseconds, so setting the wall clock does not disturb measured
 * intervals.
 */
#include <pj/clock.h>

#include <time.h>

namespace pj {

std::int64_t SystemClock::nowMs() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

SystemClock &SystemClock::instance() {
    static SystemClock clock;
    return clock;
}

}  // namespace pj
