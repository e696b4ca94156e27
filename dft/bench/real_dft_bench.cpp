// The kit's real forward and inverse transforms beside FFTW's single-precision real-to-complex
// and complex-to-real transforms (FFTW_MEASURE) at the lengths the audio processing and the
// tests use. Both run unnormalised (flag 8), one thread, plans made outside the timed loop.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <xmmintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "DftInternal.h"
#include "common/InterleavedBench.h"
#include "dft/RealDft.h"
#include "talk/bench/InterleavedRepetitions.h"

namespace {

std::vector<float> randomInput(int n) {
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

// What a caller does next on the same thread: 128-bit SSE arithmetic in the legacy encoding,
// which runs several times slower while a transform has left the upper halves of the vector
// registers dirty.
__attribute__((noinline)) void sseWorkload() {
  alignas(16) static float data[4096];
  __m128 acc = _mm_setzero_ps();
  const __m128 scale = _mm_set1_ps(0.999f);
  for (int i = 0; i < 4096; i += 4) {
    const __m128 v = _mm_mul_ps(_mm_load_ps(data + i), scale);
    _mm_store_ps(data + i, v);
    acc = _mm_add_ps(acc, v);
  }
  benchmark::DoNotOptimize(acc);
}

// Each unit of the interleaved tables starts from clean upper halves, so that neither contender
// runs in a state the other left.
void clearUpperHalves() {
  static const bool avx = __builtin_cpu_supports("avx");
  if (avx) __asm__ volatile("vzeroupper" ::: "memory");
}

// DFT_BENCH_LEVEL=<0..6> runs the kit at that processor level (the 128-bit bodies on a processor
// with AVX2, say).
void selectLevel() {
  realDftSelectCpuLevel();
  if (const char* level = std::getenv("DFT_BENCH_LEVEL")) realDftForceCpuLevel(std::atoi(level));
}

// Times one direction of the kit at state.range(0) points.
template <bool Forward>
void runKit(benchmark::State& state) {
  selectLevel();
  const int n = static_cast<int>(state.range(0));
  RealDftSpec* spec = nullptr;
  if (realDftCreateSpec(&spec, n, realDftNoScale, 2) != realDftOk) {
    state.SkipWithError("specification");
    return;
  }
  int32_t workSize = 0;
  realDftGetBufferSize(spec, &workSize);
  uint8_t* work = static_cast<uint8_t*>(realDftMalloc(workSize > 0 ? workSize : 64));
  float* x = static_cast<float*>(realDftMalloc(n * sizeof(float)));
  float* y = static_cast<float*>(realDftMalloc(n * sizeof(float)));
  const auto input = randomInput(n);
  std::memcpy(x, input.data(), n * sizeof(float));
  for (auto _ : state) {
    if (Forward) {
      realDftForward(x, y, spec, work);
    } else {
      realDftInverse(x, y, spec, work);
    }
    benchmark::DoNotOptimize(y);
    benchmark::ClobberMemory();
  }
  realDftFree(y);
  realDftFree(x);
  realDftFree(work);
  realDftFreeSpec(spec);
}

void BM_RealDftForward(benchmark::State& state) {
  runKit<true>(state);
}
void BM_RealDftInverse(benchmark::State& state) {
  runKit<false>(state);
}

// FFTW's default c2r plan overwrites its input; the repeated calls then transform whatever
// is left there, which costs the same (no denormals arise from growing values).
template <bool Forward>
void runFftw(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  float* real = fftwf_alloc_real(n);
  fftwf_complex* spectrum = fftwf_alloc_complex(n / 2 + 1);
  fftwf_plan plan = Forward ? fftwf_plan_dft_r2c_1d(n, real, spectrum, FFTW_MEASURE)
                            : fftwf_plan_dft_c2r_1d(n, spectrum, real, FFTW_MEASURE);
  const auto input = randomInput(n + 2);
  if (Forward) {
    std::memcpy(real, input.data(), n * sizeof(float));
  } else {
    std::memcpy(spectrum, input.data(), (n / 2 + 1) * sizeof(fftwf_complex));
  }
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(Forward ? static_cast<void*>(spectrum) : static_cast<void*>(real));
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
  fftwf_free(real);
  fftwf_free(spectrum);
}

void BM_FftwfR2C(benchmark::State& state) {
  runFftw<true>(state);
}
void BM_FftwfC2R(benchmark::State& state) {
  runFftw<false>(state);
}

void lengths(benchmark::internal::Benchmark* b) {
  for (int n : {160, 240, 320, 480, 640, 960, 1920, 256, 512, 1024, 2048, 4096, 1575, 2500, 65536}) {
    b->Arg(n);
  }
  // The short lengths: one straight-line kernel call each.
  for (int n : {8, 9, 12, 15, 16}) {
    b->Arg(n);
  }
}

// One contender pair per length and direction for the interleaved tables: the kit and FFTW
// on the same input, each with its own buffers.
class Pair {
 public:
  explicit Pair(int n) : n_(n) {
    realDftCreateSpec(&spec_, n, realDftNoScale, 2);
    int32_t workSize = 0;
    realDftGetBufferSize(spec_, &workSize);
    work_ = static_cast<uint8_t*>(realDftMalloc(workSize > 0 ? workSize : 64));
    x_ = static_cast<float*>(realDftMalloc((n + 2) * sizeof(float)));
    y_ = static_cast<float*>(realDftMalloc((n + 2) * sizeof(float)));
    real_ = fftwf_alloc_real(n);
    spectrum_ = fftwf_alloc_complex(n / 2 + 1);
    r2c_ = fftwf_plan_dft_r2c_1d(n, real_, spectrum_, FFTW_MEASURE);
    c2r_ = fftwf_plan_dft_c2r_1d(n, spectrum_, real_, FFTW_MEASURE);
    const auto input = randomInput(n + 2);
    std::memcpy(x_, input.data(), n * sizeof(float));
    std::memcpy(real_, input.data(), n * sizeof(float));
  }
  ~Pair() {
    fftwf_destroy_plan(r2c_);
    fftwf_destroy_plan(c2r_);
    fftwf_free(real_);
    fftwf_free(spectrum_);
    realDftFree(y_);
    realDftFree(x_);
    realDftFree(work_);
    realDftFreeSpec(spec_);
  }

  void table(bool forward, int blocks, int perBlock) {
    const std::string title = std::string(forward ? "forward" : "inverse") + ", N = " + std::to_string(n_);
    if (forward) {
      RunInterleaved(title,
                     {{"fftwf",
                       [&] {
                         clearUpperHalves();
                         fftwf_execute(r2c_);
                         benchmark::DoNotOptimize(spectrum_);
                       }},
                      {"kit",
                       [&] {
                         clearUpperHalves();
                         realDftForward(x_, y_, spec_, work_);
                         benchmark::DoNotOptimize(y_);
                       }}},
                     blocks, perBlock);
    } else {
      // The kit's inverse of its own forward result, FFTW's c2r of its own r2c result (which
      // c2r overwrites; the repeated calls cost the same).
      realDftForward(x_, x_, spec_, work_);
      fftwf_execute(r2c_);
      RunInterleaved(title,
                     {{"fftwf",
                       [&] {
                         clearUpperHalves();
                         fftwf_execute(c2r_);
                         benchmark::DoNotOptimize(real_);
                       }},
                      {"kit",
                       [&] {
                         clearUpperHalves();
                         realDftInverse(x_, y_, spec_, work_);
                         benchmark::DoNotOptimize(y_);
                       }}},
                     blocks, perBlock);
    }
    stateRow(forward);
  }

  // The SSE workload timed alone right after each contender's transform: equal times when both
  // leave the vector registers clean.
  void stateRow(bool forward) {
    std::vector<double> afterKit, afterFftw;
    auto workloadTime = [] {
      const auto start = std::chrono::steady_clock::now();
      sseWorkload();
      return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    };
    for (int i = 0; i < 401; ++i) {
      clearUpperHalves();
      forward ? realDftForward(x_, y_, spec_, work_) : realDftInverse(x_, y_, spec_, work_);
      afterKit.push_back(workloadTime());
      clearUpperHalves();
      fftwf_execute(forward ? r2c_ : c2r_);
      afterFftw.push_back(workloadTime());
    }
    std::sort(afterKit.begin(), afterKit.end());
    std::sort(afterFftw.begin(), afterFftw.end());
    const double kit = afterKit[afterKit.size() / 2], fftw = afterFftw[afterFftw.size() / 2];
    std::printf(
        "SSE workload after the transform (ns, median of 401): after fftwf %.1f, after kit %.1f, ratio "
        "%.2f\n",
        fftw, kit, kit / fftw);
    std::fflush(stdout);
  }

 private:
  int n_;
  RealDftSpec* spec_ = nullptr;
  uint8_t* work_ = nullptr;
  float *x_ = nullptr, *y_ = nullptr, *real_ = nullptr;
  fftwf_complex* spectrum_ = nullptr;
  fftwf_plan r2c_ = nullptr, c2r_ = nullptr;
};

// DFT_BENCH_LENGTHS=<n,n,...> keeps only those lengths of the tables.
std::vector<int> tableLengths() {
  // Powers of two: 32768 and 131072 start their complex transform with radix 16 (through the
  // bit reversal, and on runs of sixteen in the rows), 65536 and 262144 with radix 8.
  std::vector<int> all{1575, 3375, 4725, 1000, 1001, 1500, 2500, 1018, 2002, 16384, 32768, 65536, 131072, 262144};
  const char* wanted = std::getenv("DFT_BENCH_LENGTHS");
  if (wanted == nullptr) return all;
  std::vector<int> kept;
  std::stringstream list(wanted);
  for (std::string item; std::getline(list, item, ',');) kept.push_back(std::stoi(item));
  return kept;
}

// The lengths beyond the audio ones: odd lengths with several prime factors, large powers of
// two and lengths with a large prime factor. Blocks hold about the same work at every length.
// After each table, an SSE workload is timed right after either contender's transform.
void interleavedTables() {
  selectLevel();
  for (int n : tableLengths()) {
    Pair pair(n);
    const int perBlock = std::max(4, 2000000 / n);
    pair.table(true, 31, perBlock);
    pair.table(false, 31, perBlock);
  }
}

}  // namespace

BENCHMARK(BM_RealDftForward)->Apply(lengths);
BENCHMARK(BM_FftwfR2C)->Apply(lengths);
BENCHMARK(BM_RealDftInverse)->Apply(lengths);
BENCHMARK(BM_FftwfC2R)->Apply(lengths);

namespace {

// Prints the usual console report, then the kit/FFTW ratio of the median times per length, so
// one run of the binary gives the comparison the kit is held to.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const std::string& name = run.run_name.function_name;
      const int n = std::stoi(run.run_name.args);
      const double t = run.GetAdjustedCPUTime();
      // A median replaces whatever single repetition was recorded for the same length.
      if (name == "BM_RealDftForward") kitForward_[n] = t;
      if (name == "BM_FftwfR2C") fftwForward_[n] = t;
      if (name == "BM_RealDftInverse") kitInverse_[n] = t;
      if (name == "BM_FftwfC2R") fftwInverse_[n] = t;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nkit/FFTW time (median of the repetitions)\n%8s %8s %8s\n", "N", "forward", "inverse");
    for (const auto& [n, t] : kitForward_) {
      std::printf("%8d %8s %8s\n", n, ratio(t, fftwForward_, n).c_str(),
                  kitInverse_.count(n) ? ratio(kitInverse_[n], fftwInverse_, n).c_str() : "-");
    }
  }

 private:
  static std::string ratio(double kit, const std::map<int, double>& fftw, int n) {
    const auto it = fftw.find(n);
    if (it == fftw.end() || it->second <= 0) return "-";
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", kit / it->second);
    return text;
  }

  std::map<int, double> kitForward_, fftwForward_, kitInverse_, fftwInverse_;
};

}  // namespace

// Interleaved repetitions by default, so a burst of load touches the kit and FFTW alike; flags
// given on the command line come after these and win.
int main(int argc, char** argv) {
  RatioReporter reporter;
  return RunInterleavedRepetitions(argc, argv, BenchMainOptions{7, interleavedTables, &reporter});
}
