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
  // y = sum over the partitions of x[i] * w[i], w holding the partitions one after another, and
  // power = sum over the partitions of |x[i]|^2, in one pass over the history.
  void (*filter)(int partitions, const float* const* x, const float* w, float* y, float* power);
  // conj(x) * e, in the filter's sign convention, packed as pack() does.
  void (*packed_gradient)(const float* x, const float* e, float* packed);
  // The 65 bins re/im into the DFT kit's packed spectrum of 128 floats: [R0, R1, -I1, ...,
  // R63, -I63, R64].
  void (*pack)(const float* re, const float* im, float* packed);
  // The reverse of pack(), added to what re/im hold.
  void (*add_packed)(const float* packed, float* re, float* im);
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

// Four bins a vector: the narrow width, and what the wide one uses for a lone group of four.
struct Four {
  using V = __m128;
  using Narrow = Four;
  static constexpr int kLanes = 4;
  static V Load(const float* p) { return _mm_loadu_ps(p); }
  static void Store(float* p, V v) { _mm_storeu_ps(p, v); }
  static V Add(V a, V b) { return _mm_add_ps(a, b); }
  static V Sub(V a, V b) { return _mm_sub_ps(a, b); }
  static V Mul(V a, V b) { return _mm_mul_ps(a, b); }
  static V Zero() { return _mm_setzero_ps(); }
  static V Negate(V v) { return _mm_xor_ps(_mm_set1_ps(-0.0f), v); }
  static void StorePair(float* p, V low, V high) {
    _mm_storeu_ps(p, low);
    _mm_storeu_ps(p + 4, high);
  }
  // [r0, i0, r1, i1, ...] to and from the two vectors.
  static void StoreInterleaved(float* p, V r, V i) { StorePair(p, _mm_unpacklo_ps(r, i), _mm_unpackhi_ps(r, i)); }
  static void LoadDeinterleaved(const float* p, V& r, V& i) {
    const V a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
    r = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    i = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
  }
};

template <class L>
void Filter(int partitions, const float* const* x, const float* w, float* y, float* power) {
  using V = typename L::V;
  constexpr int n = L::kLanes;
  for (int k = 0; k < kBins; k += 4 * n) {
    V re[4], im[4], sum[4];
    for (int j = 0; j < 4; ++j) re[j] = im[j] = sum[j] = L::Zero();
    for (int i = 0; i < partitions; ++i) {
      const float* xs = x[i] + k;
      const float* ws = w + i * kSpectrum + k;
      for (int j = 0; j < 4; ++j) {
        const V xr = L::Load(xs + j * n), xi = L::Load(xs + kImag + j * n);
        const V wr = L::Load(ws + j * n), wi = L::Load(ws + kImag + j * n);
        re[j] = L::Add(re[j], L::Sub(L::Mul(xr, wr), L::Mul(xi, wi)));
        im[j] = L::Add(im[j], L::Add(L::Mul(xr, wi), L::Mul(xi, wr)));
        sum[j] = L::Add(sum[j], L::Add(L::Mul(xr, xr), L::Mul(xi, xi)));
      }
    }
    for (int j = 0; j < 4; ++j) {
      L::Store(y + k + j * n, re[j]);
      L::Store(y + kImag + k + j * n, im[j]);
      L::Store(power + k + j * n, sum[j]);
    }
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

// Calls wide(k) on kLanes bins from k and four(k) on groups of four bins, over the grouped
// bins in order.
template <class L, class Wide, class Four>
void OverGroups(Wide wide, Four four) {
  const auto run = [&](int k, int end) {
    for (; k + L::kLanes <= end; k += L::kLanes) wide(k);
    for (; k < end; k += 4) four(k);
  };
  run(1, kLowGroupsEnd);
  run(kHighGroupsBegin, kBins);
}

// The gradient made in the packed groups straight away: x and e were stored long before, and
// the products go out in the groups the kit reads.
template <class L>
void PackedGradient(const float* x, const float* e, float* packed) {
  const auto gradient = [&]<class W>(W, int k) {
    const auto xr = W::Load(x + k), xi = W::Load(x + kImag + k);
    const auto er = W::Load(e + k), ei = W::Load(e + kImag + k);
    const auto r = W::Add(W::Mul(xr, er), W::Mul(xi, ei));
    const auto i = W::Negate(W::Sub(W::Mul(xr, ei), W::Mul(xi, er)));
    W::StoreInterleaved(packed + 2 * k - 1, r, i);
  };
  OverGroups<L>([&](int k) { gradient(L{}, k); }, [&](int k) { gradient(typename L::Narrow{}, k); });
  const auto bin = [&](int k, float& re, float& im) {
    re = x[k] * e[k] + x[kImag + k] * e[kImag + k];
    im = x[k] * e[kImag + k] - x[kImag + k] * e[k];
  };
  for (int k = kLowGroupsEnd; k < kHighGroupsBegin; ++k) {
    float re, im;
    bin(k, re, im);
    packed[2 * k - 1] = re;
    packed[2 * k] = -im;
  }
  float re, im;
  bin(0, re, im);
  packed[0] = re;
  bin(kBins, re, im);
  packed[2 * kBins - 1] = re;
}

// Each group is read with the width the kit wrote it at, so the values pass from store to load.
template <class L>
void AddPacked(const float* packed, float* re, float* im) {
  const auto add = [&]<class W>(W, int k) {
    typename W::V r, i;
    W::LoadDeinterleaved(packed + 2 * k - 1, r, i);
    W::Store(re + k, W::Add(W::Load(re + k), r));
    W::Store(im + k, W::Add(W::Load(im + k), W::Negate(i)));
  };
  OverGroups<L>([&](int k) { add(L{}, k); }, [&](int k) { add(typename L::Narrow{}, k); });
  for (int k = kLowGroupsEnd; k < kHighGroupsBegin; ++k) {
    re[k] += packed[2 * k - 1];
    im[k] += -packed[2 * k];
  }
  re[0] += packed[0];
  im[0] += 0.0f;
  re[kBins] += packed[2 * kBins - 1];
  im[kBins] += 0.0f;
}

template <class L>
Kernels KernelsOf() {
  return {Filter<L>, PackedGradient<L>, Pack<L>, AddPacked<L>};
}

}  // namespace

}  // namespace aec::bins
