// Google Benchmark runs made comparable on a shared machine: repetitions in random interleaved
// order, so a burst of load touches every contender alike, with quartiles beside the median.
// Register each benchmark with ->Apply(WithQuartiles) and call RunInterleavedRepetitions from
// main; flags given on the command line come after the defaults and win.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <string>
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

// What a bench's main may vary. repetitions 0 leaves Google Benchmark's own defaults (one run,
// no interleaving); tables run after the flags are read (an unknown flag ends the run before
// any timing) and before the registered benchmarks; reporter null is the console one.
struct BenchMainOptions {
  int repetitions = 9;
  std::function<void()> tables;
  benchmark::BenchmarkReporter* reporter = nullptr;
};

inline int RunInterleavedRepetitions(int argc, char** argv, const BenchMainOptions& options = {}) {
  std::vector<std::string> defaults;
  if (options.repetitions > 0) {
    defaults = {"--benchmark_repetitions=" + std::to_string(options.repetitions),
                "--benchmark_enable_random_interleaving=true", "--benchmark_display_aggregates_only=true"};
  }
  std::vector<char*> args{argv[0]};
  for (auto& flag : defaults) args.push_back(flag.data());
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  if (options.tables) options.tables();
  if (options.reporter != nullptr) {
    benchmark::RunSpecifiedBenchmarks(options.reporter);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
