// The kit's real forward transform beside FFTW's single-precision real-to-complex transform
// (FFTW_MEASURE) at the lengths the audio processing and the tests use. Both run
// unnormalised (flag 8), one thread, plans made outside the timed loop.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstring>
#include <random>
#include <vector>

#include "dft/RealDft.h"

namespace {

std::vector<float> randomInput(int n) {
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

void BM_RealDftForward(benchmark::State& state) {
  realDftSelectCpuLevel();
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
    realDftForward(x, y, spec, work);
    benchmark::DoNotOptimize(y);
    benchmark::ClobberMemory();
  }
  realDftFree(y);
  realDftFree(x);
  realDftFree(work);
  realDftFreeSpec(spec);
}

void BM_FftwfR2C(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  float* in = fftwf_alloc_real(n);
  fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);
  const auto input = randomInput(n);
  std::memcpy(in, input.data(), n * sizeof(float));
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}

void lengths(benchmark::internal::Benchmark* b) {
  for (int n : {320, 256, 512, 1024, 4096, 480, 960, 1575, 65536}) b->Arg(n);
}

}  // namespace

BENCHMARK(BM_RealDftForward)->Apply(lengths);
BENCHMARK(BM_FftwfR2C)->Apply(lengths);

BENCHMARK_MAIN();
