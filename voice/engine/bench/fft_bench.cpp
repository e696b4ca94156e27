// The engine's complex FFT beside FFTW's single-precision complex transform (FFTW_MEASURE) at
// the lengths the band translators run once per 20 ms frame. Both unscaled, out of place, one
// thread, plans made outside the timed loop. First one interleaved table per length (FFTW the
// reference, and FFTW held to four-lane codelets beside it), then the usual per-contender
// runs. The counter rel_rms_error is our error against a direct DFT in double precision.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "common/BenchMain.h"
#include "common/InterleavedBench.h"
#include "voice/engine/fft.h"

namespace {

std::vector<float> RandomInput(int n) {
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(2 * n);
  for (auto& x : v) x = dist(gen);
  return v;
}

double ErrorAgainstDirectDft(const std::vector<float>& x, const std::vector<float>& y, int n) {
  double err = 0, ref = 0;
  for (int k = 0; k < n; ++k) {
    std::complex<double> sum = 0;
    for (int j = 0; j < n; ++j) {
      const double a = -2 * std::numbers::pi * ((static_cast<long>(j) * k) % n) / n;
      sum += std::complex<double>(x[2 * j], x[2 * j + 1]) * std::polar(1.0, a);
    }
    err += std::norm(std::complex<double>(y[2 * k], y[2 * k + 1]) - sum);
    ref += std::norm(sum);
  }
  return std::sqrt(err / ref);
}

void BM_EngineFft(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const fft_transform_fn fn = fft_select_b(n);
  alignas(16) static float in[2048], out[2048];
  const auto input = RandomInput(n);
  std::memcpy(in, input.data(), input.size() * sizeof(float));
  for (auto _ : state) {
    fn(out, in, n);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.counters["rel_rms_error"] = ErrorAgainstDirectDft(input, std::vector<float>(out, out + 2 * n), n);
}

void BM_FftwfComplex(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  fftwf_complex* in = fftwf_alloc_complex(n);
  fftwf_complex* out = fftwf_alloc_complex(n);
  fftwf_plan plan = fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_MEASURE);
  const auto input = RandomInput(n);
  std::memcpy(in, input.data(), input.size() * sizeof(float));
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}

void Lengths(benchmark::internal::Benchmark* b) {
  for (int n : {80, 160, 320, 480, 640}) b->Arg(n);
}

// FFTW's plan for the same problem with its 128-bit SSE2 codelets in place of the AVX ones
// it picks on this machine: the measured plan's wisdom with the codelet names rewritten, read
// back with FFTW_WISDOM_ONLY. The engine is held to SSE's four lanes; this is FFTW on the
// same lanes. Null when FFTW cannot build it.
fftwf_plan FourLanePlan(int n, fftwf_complex* in, fftwf_complex* out) {
  char* text = fftwf_export_wisdom_to_string();
  if (text == nullptr) return nullptr;
  std::string wisdom = text, four_lane;
  std::free(text);
  for (size_t at = 0; at < wisdom.size();) {
    const size_t next = std::min(wisdom.find("_avx2 ", at), wisdom.find("_avx ", at));
    if (next == std::string::npos) {
      four_lane += wisdom.substr(at);
      break;
    }
    four_lane += wisdom.substr(at, next - at) + "_sse2 ";
    at = wisdom.find(' ', next) + 1;
  }
  fftwf_forget_wisdom();
  fftwf_plan plan = nullptr;
  if (fftwf_import_wisdom_from_string(four_lane.c_str()))
    plan = fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_MEASURE | FFTW_WISDOM_ONLY);
  fftwf_forget_wisdom();
  fftwf_import_wisdom_from_string(wisdom.c_str());
  return plan;
}

void InterleavedTables() {
  for (int n : {80, 160, 320, 480, 640}) {
    alignas(16) static float in[2048], out[2048];
    const auto input = RandomInput(n);
    std::memcpy(in, input.data(), input.size() * sizeof(float));
    fftwf_complex* fin = fftwf_alloc_complex(n);
    fftwf_complex* fout = fftwf_alloc_complex(n);
    fftwf_plan plan = fftwf_plan_dft_1d(n, fin, fout, FFTW_FORWARD, FFTW_MEASURE);
    fftwf_plan sse_plan = FourLanePlan(n, fin, fout);
    std::memcpy(fin, input.data(), input.size() * sizeof(float));
    const fft_transform_fn engine = fft_select_b(n);
    std::vector<bench_contender> contenders{{"fftwf",
                                             [&] {
                                               fftwf_execute(plan);
                                               benchmark::DoNotOptimize(fout);
                                               benchmark::ClobberMemory();
                                             }},
                                            {"engine", [&] {
                                               engine(out, in, n);
                                               benchmark::DoNotOptimize(out);
                                               benchmark::ClobberMemory();
                                             }}};
    if (sse_plan != nullptr) {
      contenders.push_back({"fftwf SSE2 codelets", [&] {
                              fftwf_execute(sse_plan);
                              benchmark::DoNotOptimize(fout);
                              benchmark::ClobberMemory();
                            }});
    }
    RunInterleaved("complex FFT, N = " + std::to_string(n), contenders, 41, 2000);
    if (sse_plan != nullptr) {
      char* text = fftwf_sprint_plan(sse_plan);
      std::printf("four-lane plan %s\n", text);
      std::free(text);
      fftwf_destroy_plan(sse_plan);
    }
    std::printf("engine error against the direct DFT %.3g\n", ErrorAgainstDirectDft(input, std::vector<float>(out, out + 2 * n), n));
    fftwf_destroy_plan(plan);
    fftwf_free(fin);
    fftwf_free(fout);
  }
}

}  // namespace

BENCHMARK(BM_EngineFft)->Apply(Lengths);
BENCHMARK(BM_FftwfComplex)->Apply(Lengths);

int main(int argc, char** argv) {
  return RunTablesThenBenchmarks(argc, argv, InterleavedTables);
}
