// The adaptive filter's loops over the 64 lower bins (bin 64 stays with the caller), written
// once for any vector width: every bin gets the same operations in the same order at any
// width, so the output does not depend on the width the processor runs. A spectrum is seen as
// floats: 65 real parts, then 65 imaginary parts.
#pragma once

#include <xmmintrin.h>

namespace aec::bins {

inline constexpr int kBins = 64;
inline constexpr int kImag = 65;
inline constexpr int kSpectrum = 130;

struct Kernels {
  // y = sum over the partitions of x[i] * w[i]; w holds the partitions one after another.
  void (*filter)(int partitions, const float* const* x, const float* w, float* y);
  // power = sum over the partitions of |x[i]|^2.
  void (*history_power)(int partitions, const float* const* x, float* power);
  // conj(x) * e, in the filter's sign convention, packed as pack() does.
  void (*packed_gradient)(const float* x, const float* e, float* packed);
  // The 65 bins re/im into the DFT kit's packed spectrum of 128 floats: [R0, R1, -I1, ...,
  // R63, -I63, R64].
  void (*pack)(const float* re, const float* im, float* packed);
};

// Bins 1-32 and 36-63 go in groups of four, each group's eight floats where the kit's wide
// bodies read and write eight at a time (bins 1, 5, .. from the front, 63, 59, .. mirrored from
// the back), so that each value passes straight from a store to the load of the same span.
inline constexpr int kLowGroupsEnd = 33;
inline constexpr int kHighGroupsBegin = 36;

// The 256-bit bodies; only for processors with AVX.
Kernels WideKernels();

// Internal linkage: each width compiles its own copy.
namespace {

template <class L>
void Filter(int partitions, const float* const* x, const float* w, float* y) {
  using V = typename L::V;
  constexpr int n = L::kLanes;
  for (int k = 0; k < kBins; k += 4 * n) {
    V re[4], im[4];
    for (int j = 0; j < 4; ++j) re[j] = im[j] = L::Zero();
    for (int i = 0; i < partitions; ++i) {
      const float* xs = x[i] + k;
      const float* ws = w + i * kSpectrum + k;
      for (int j = 0; j < 4; ++j) {
        const V xr = L::Load(xs + j * n), xi = L::Load(xs + kImag + j * n);
        const V wr = L::Load(ws + j * n), wi = L::Load(ws + kImag + j * n);
        re[j] = L::Add(re[j], L::Sub(L::Mul(xr, wr), L::Mul(xi, wi)));
        im[j] = L::Add(im[j], L::Add(L::Mul(xr, wi), L::Mul(xi, wr)));
      }
    }
    for (int j = 0; j < 4; ++j) {
      L::Store(y + k + j * n, re[j]);
      L::Store(y + kImag + k + j * n, im[j]);
    }
  }
}

template <class L>
void HistoryPower(int partitions, const float* const* x, float* power) {
  using V = typename L::V;
  constexpr int n = L::kLanes;
  for (int k = 0; k < kBins; k += 4 * n) {
    V sum[4];
    for (int j = 0; j < 4; ++j) sum[j] = L::Zero();
    for (int i = 0; i < partitions; ++i) {
      const float* xs = x[i] + k;
      for (int j = 0; j < 4; ++j) {
        const V xr = L::Load(xs + j * n), xi = L::Load(xs + kImag + j * n);
        sum[j] = L::Add(sum[j], L::Add(L::Mul(xr, xr), L::Mul(xi, xi)));
      }
    }
    for (int j = 0; j < 4; ++j) L::Store(power + k + j * n, sum[j]);
  }
}

template <class L>
void Pack(const float* re, const float* im, float* packed) {
  const __m128 sign = _mm_set1_ps(-0.0f);
  const auto group = [&](int k) {
    const __m128 r = _mm_loadu_ps(re + k);
    const __m128 i = _mm_xor_ps(sign, _mm_loadu_ps(im + k));
    L::StorePair(packed + 2 * k - 1, _mm_unpacklo_ps(r, i), _mm_unpackhi_ps(r, i));
  };
  for (int k = 1; k < kLowGroupsEnd; k += 4) group(k);
  for (int k = kLowGroupsEnd; k < kHighGroupsBegin; ++k) {
    packed[2 * k - 1] = re[k];
    packed[2 * k] = -im[k];
  }
  for (int k = kHighGroupsBegin; k < kBins; k += 4) group(k);
  packed[0] = re[0];
  packed[2 * kBins - 1] = re[kBins];
}

// The gradient made in the packed groups straight away: x and e were stored long before, and
// the products go out in the groups the kit reads.
template <class L>
void PackedGradient(const float* x, const float* e, float* packed) {
  const __m128 sign = _mm_set1_ps(-0.0f);
  const auto group = [&](int k) {
    const __m128 xr = _mm_loadu_ps(x + k), xi = _mm_loadu_ps(x + kImag + k);
    const __m128 er = _mm_loadu_ps(e + k), ei = _mm_loadu_ps(e + kImag + k);
    const __m128 r = _mm_add_ps(_mm_mul_ps(xr, er), _mm_mul_ps(xi, ei));
    const __m128 i = _mm_xor_ps(sign, _mm_sub_ps(_mm_mul_ps(xr, ei), _mm_mul_ps(xi, er)));
    L::StorePair(packed + 2 * k - 1, _mm_unpacklo_ps(r, i), _mm_unpackhi_ps(r, i));
  };
  const auto bin = [&](int k, float& re, float& im) {
    re = x[k] * e[k] + x[kImag + k] * e[kImag + k];
    im = x[k] * e[kImag + k] - x[kImag + k] * e[k];
  };
  for (int k = 1; k < kLowGroupsEnd; k += 4) group(k);
  for (int k = kLowGroupsEnd; k < kHighGroupsBegin; ++k) {
    float re, im;
    bin(k, re, im);
    packed[2 * k - 1] = re;
    packed[2 * k] = -im;
  }
  for (int k = kHighGroupsBegin; k < kBins; k += 4) group(k);
  float re, im;
  bin(0, re, im);
  packed[0] = re;
  bin(kBins, re, im);
  packed[2 * kBins - 1] = re;
}

template <class L>
Kernels KernelsOf() {
  return {Filter<L>, HistoryPower<L>, PackedGradient<L>, Pack<L>};
}

}  // namespace

}  // namespace aec::bins
