// The main of a bench that prints its interleaved tables before the usual Google Benchmark
// runs: flags are read first (an unknown one ends the run before any timing), then the
// tables, then the registered benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>

inline int RunTablesThenBenchmarks(int argc, char** argv, const std::function<void()>& tables) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tables();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
