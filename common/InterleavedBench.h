// Contenders timed in one process in alternating blocks, so a burst of load on a shared
// machine touches them alike; prints median and quartiles per contender, the ratio of medians
// to the first (the reference), and the median of each round's ratio to the reference's block
// of the same round ("paired"). Where a slow spell of the machine (a process sharing the core,
// a lower clock) covers about half the blocks, each contender's median may fall on either side
// of it and the ratio of medians jumps; a round's blocks mostly share the spell.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

struct bench_contender {
  std::string name;
  std::function<void()> run;  // one unit of work
};

// What a block is timed by: the wall clock, or the thread's own CPU time (for units of many
// milliseconds on a loaded machine, where the wall clock also counts the time others held the core).
enum class bench_clock { wall, thread_cpu };

inline double bench_clock_ns(bench_clock clock) {
  if (clock == bench_clock::thread_cpu) {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline void RunInterleaved(const std::string& title, const std::vector<bench_contender>& contenders,
                           int blocks = 41, int per_block = 200, bench_clock clock = bench_clock::wall) {
  std::vector<std::vector<double>> times(contenders.size());
  for (const auto& c : contenders)
    for (int i = 0; i < per_block; ++i) c.run();  // warm caches and lazy set-up
  for (int b = 0; b < blocks; ++b) {
    for (size_t n = 0; n < contenders.size(); ++n) {
      // Rotate the start so that no contender always runs right after the same other one.
      const size_t c = (n + b) % contenders.size();
      const double start = bench_clock_ns(clock);
      for (int i = 0; i < per_block; ++i) contenders[c].run();
      times[c].push_back((bench_clock_ns(clock) - start) / per_block);
    }
  }
  std::printf("\n%s (%sns per unit; %d interleaved blocks of %d)\n%-22s %10s %10s %10s %8s %8s\n", title.c_str(),
              clock == bench_clock::thread_cpu ? "thread CPU " : "", blocks, per_block, "contender", "q1", "median",
              "q3", "ratio", "paired");
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double reference = median(times[0]);
  for (size_t c = 0; c < contenders.size(); ++c) {
    std::vector<double> paired;
    for (int b = 0; b < blocks; ++b) paired.push_back(times[c][b] / times[0][b]);
    auto t = times[c];
    std::sort(t.begin(), t.end());
    const double q1 = t[t.size() / 4], med = t[t.size() / 2], q3 = t[3 * t.size() / 4];
    std::printf("%-22s %10.1f %10.1f %10.1f %8.2f %8.2f\n", contenders[c].name.c_str(), q1, med, q3, med / reference,
                median(paired));
  }
  std::fflush(stdout);
}
