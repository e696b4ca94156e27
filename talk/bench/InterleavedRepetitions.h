// Google Benchmark runs made comparable on a shared machine: repetitions in random interleaved
// order, so a burst of load touches every contender alike, with quartiles beside the median.
// Register each benchmark with ->Apply(WithQuartiles) and call RunInterleavedRepetitions from
// main; flags given on the command line come after the defaults and win.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

inline double BenchQuantile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * double(v.size() - 1) + 0.5)];
}

inline void WithQuartiles(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics("q1", [](const std::vector<double>& v) { return BenchQuantile(v, 0.25); });
  b->ComputeStatistics("q3", [](const std::vector<double>& v) { return BenchQuantile(v, 0.75); });
}

inline int RunInterleavedRepetitions(int argc, char** argv) {
  std::vector<char*> args{argv[0]};
  char repetitions[] = "--benchmark_repetitions=9";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_display_aggregates_only=true";
  args.insert(args.end(), {repetitions, interleave, aggregates});
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
