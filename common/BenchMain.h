// The main of a bench that prints its interleaved tables before the usual Google Benchmark
// runs: flags are read first (an unknown one ends the run before any timing), then the
// tables, then the registered benchmarks with Google Benchmark's own defaults.
#pragma once

#include <functional>

#include "talk/bench/InterleavedRepetitions.h"

inline int RunTablesThenBenchmarks(int argc, char** argv, const std::function<void()>& tables) {
  return RunInterleavedRepetitions(argc, argv, BenchMainOptions{0, tables, nullptr});
}
