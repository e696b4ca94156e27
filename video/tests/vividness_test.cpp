// The enhancement kernels: the tone curve and the saturation scale against the formula, both
// kernel widths giving the same bytes, and the choice of kernel by stride and processor.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "video/capture/vividness.h"

namespace webrtc::videocapturemodule {
namespace {

int saturate(int v) {
  return std::clamp(v, 0, 255);
}

// The curve written out: a signed 16-bit multiply-high with rounding, plus an offset.
uint8_t lumaFormula(int y) {
  const int m = y <= 25 ? 211 : y <= 128 ? 28 : y <= 207 ? 12 : 205;
  const int o = y <= 25 ? 0 : y <= 128 ? -16 : y <= 207 ? 0 : 102;
  const int M = int16_t(uint16_t(m * 256));
  return uint8_t(saturate(y + o + ((M * y + 16384) >> 15)));
}

uint8_t chromaFormula(int c, int32_t factor) {
  const int16_t product = int16_t((c - 128) * int16_t(uint16_t(factor)));
  return uint8_t(saturate((product >> 4) + 128));
}

// Every byte value, then random bytes, in rows of `stride`.
std::vector<uint8_t> plane(int stride, int rows) {
  std::vector<uint8_t> p(size_t(stride) * size_t(rows));
  std::mt19937 rng(5);
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i < 256 ? i : rng());
  return p;
}

TEST(Vividness, LumaCurveValuesAndKernelsAgree) {
  const auto& cpu = cpuFeatures();
  if (!cpu.sse41) GTEST_SKIP() << "no SSE4.1";
  const int in[] = {10, 25, 26, 64, 128, 129, 207, 208, 230, 254};
  const int out[] = {6, 16, 16, 62, 140, 141, 226, 227, 240, 255};
  for (size_t i = 0; i < std::size(in); ++i) EXPECT_EQ(lumaFormula(in[i]), out[i]) << in[i];
  for (int y = 1; y < 256; ++y) EXPECT_LE(lumaFormula(y - 1), lumaFormula(y)) << y;

  const auto source = plane(640, 6);
  auto sse = source;
  enhanceLumaPlaneSse(sse.data(), 640, 6);
  for (size_t i = 0; i < source.size(); ++i) {
    ASSERT_EQ(sse[i], lumaFormula(source[i])) << i;
  }
  if (cpu.avx2) {
    auto avx = source;
    enhanceLumaPlaneAvx2(avx.data(), 640, 6);
    EXPECT_EQ(avx, sse);
  }
}

TEST(Vividness, ChromaScaleValuesAndKernelsAgree) {
  const auto& cpu = cpuFeatures();
  if (!cpu.sse2) GTEST_SKIP() << "no SSE2";
  const int in[] = {100, 150, 200, 255};
  const int out[] = {87, 159, 231, 255};
  for (size_t i = 0; i < std::size(in); ++i) EXPECT_EQ(chromaFormula(in[i], 23), out[i]) << in[i];

  const auto source = plane(320, 4);
  // 16 is unity; the others include a negative factor and one whose low 16 bits wrap.
  for (int32_t factor : {16, 23, 0, -20, 40, 0x10017}) {
    auto sse = source;
    scaleChromaPlaneSse(sse.data(), 320, 4, factor);
    for (size_t i = 0; i < source.size(); ++i) {
      ASSERT_EQ(sse[i], chromaFormula(source[i], factor)) << factor;
    }
    if (factor == kChromaScaleUnity) {
      EXPECT_EQ(sse, source);
    }
    if (cpu.avx2) {
      auto avx = source;
      scaleChromaPlaneAvx2(avx.data(), 320, 4, factor);
      EXPECT_EQ(avx, sse) << factor;
    }
  }
}

TEST(Vividness, KernelByStrideAndProcessor) {
  const CpuFeatures all{true, true, true}, noAvx{true, true, false}, sse2Only{true, false, false};
  struct Case {
    int stride;
    CpuFeatures cpu;
    PlaneKernel luma, chroma;
  } cases[] = {
      {640, all, PlaneKernel::kAvx2, PlaneKernel::kAvx2},
      {320, all, PlaneKernel::kAvx2, PlaneKernel::kAvx2},
      {336, all, PlaneKernel::kSse, PlaneKernel::kSse},
      {640, noAvx, PlaneKernel::kSse, PlaneKernel::kSse},
      {640, sse2Only, PlaneKernel::kNone, PlaneKernel::kSse},
      {648, all, PlaneKernel::kNone, PlaneKernel::kNone},
      {324, all, PlaneKernel::kNone, PlaneKernel::kNone},
      {0, all, PlaneKernel::kNone, PlaneKernel::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lumaKernelFor(c.stride, c.cpu), c.luma) << c.stride;
    EXPECT_EQ(chromaKernelFor(c.stride, c.cpu), c.chroma) << c.stride;
  }
}

}  // namespace
}  // namespace webrtc::videocapturemodule
