// The capture enhancement kernels (luma curve, chroma scale; 32-byte and 16-byte) on the planes
// of 640x480 and 1280x720 frames, beside a plain scalar loop of the same formulas.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "talk/bench/InterleavedRepetitions.h"
#include "video/capture/vividness.h"

namespace {

using namespace webrtc::videocapturemodule;

// The generator's seed is fixed, so each call with the same size returns the same bytes and every
// kernel starts from equal input. Callers pass the width as the stride, so rows have no padding.
std::vector<uint8_t> plane(int stride, int rows) {
  std::vector<uint8_t> p(size_t(stride) * size_t(rows));
  std::mt19937 rng(3);
  for (auto& b : p) b = uint8_t(rng());
  return p;
}

void scalarLuma(uint8_t* p, int stride, int rows) {
  for (int r = 0; r < rows; ++r)
    for (int x = 0; x < stride; ++x) {
      uint8_t& y = p[size_t(r) * size_t(stride) + size_t(x)];
      // Slope in 1/32768 units and offset in o, chosen by brightness band. y = 100 takes 7168 and
      // -16: (716800 + 16384) >> 15 is 22, giving 106. The bands join without a jump: 25 and 26
      // both map to 16.
      const int m = y <= 25 ? -11520 : y <= 128 ? 7168 : y <= 207 ? 3072 : -13056;
      const int o = y <= 25 ? 0 : y <= 128 ? -16 : y <= 207 ? 0 : 102;
      y = uint8_t(std::clamp(y + o + ((m * y + 16384) >> 15), 0, 255));
    }
}

void scalarChroma(uint8_t* p, int stride, int rows, int32_t factor) {
  const int16_t f = int16_t(uint16_t(factor));
  for (int r = 0; r < rows; ++r)
    for (int x = 0; x < stride; ++x) {
      uint8_t& c = p[size_t(r) * size_t(stride) + size_t(x)];
      // The product is cut to 16 bits before the shift, so a large factor wraps. With 23 it stays
      // within 2944 either way: 200 gives 72 * 23 = 1656, >> 4 = 103, so 231; 28 gives -144 + 128
      // = -16, clamped to 0.
      c = uint8_t(std::clamp((int16_t((c - 128) * f) >> 4) + 128, 0, 255));
    }
}

enum Kind { kScalar, kSse, kAvx2 };

bool available(Kind k) {
  const auto& cpu = cpuFeatures();
  return k == kScalar || (k == kSse && cpu.sse41) || (k == kAvx2 && cpu.avx2);
}

// Luma plane of a width x height frame.
void BM_Luma(benchmark::State& state) {
  const Kind kind = Kind(state.range(0));
  const int width = int(state.range(1)), height = int(state.range(2));
  if (!available(kind)) return state.SkipWithError("kernel not supported here");
  auto p = plane(width, height);
  // The plane is not refilled between iterations, so each pass after the first works on the
  // previous pass's output.
  for (auto _ : state) {
    if (kind == kScalar) scalarLuma(p.data(), width, height);
    if (kind == kSse) enhanceLumaPlaneSse(p.data(), width, height);
    if (kind == kAvx2) enhanceLumaPlaneAvx2(p.data(), width, height);
    benchmark::DoNotOptimize(p.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size()));
}

// Both chroma planes of a width x height frame, factor 23.
void BM_Chroma(benchmark::State& state) {
  const Kind kind = Kind(state.range(0));
  // Chroma is halved both ways, so 640x480 gives two 320x240 planes; both count towards the byte
  // total.
  const int width = int(state.range(1)) / 2, height = int(state.range(2)) / 2;
  if (!available(kind)) return state.SkipWithError("kernel not supported here");
  auto u = plane(width, height), v = plane(width, height);
  for (auto _ : state) {
    for (auto* p : {&u, &v}) {
      if (kind == kScalar) scalarChroma(p->data(), width, height, 23);
      if (kind == kSse) scaleChromaPlaneSse(p->data(), width, height, 23);
      if (kind == kAvx2) scaleChromaPlaneAvx2(p->data(), width, height, 23);
    }
    benchmark::DoNotOptimize(u.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(u.size() * 2));
}

void sizes(benchmark::internal::Benchmark* b) {
  // Three kinds times two sizes register six runs, and an unsupported kind reports an error for
  // its runs.
  for (int kind : {kScalar, kSse, kAvx2})
    for (auto [w, h] : {std::pair{640, 480}, std::pair{1280, 720}}) b->Args({kind, w, h});
  b->ArgNames({"kind(0=scalar,1=sse,2=avx2)", "w", "h"});
}

BENCHMARK(BM_Luma)->Apply(sizes)->Apply(WithQuartiles);
BENCHMARK(BM_Chroma)->Apply(sizes)->Apply(WithQuartiles);

}  // namespace

int main(int argc, char** argv) { return RunInterleavedRepetitions(argc, argv); }
