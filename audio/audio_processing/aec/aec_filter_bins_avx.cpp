// The filter's bin loops eight bins a vector. Built for AVX (no FMA: the products are rounded
// before the sums, as at the other widths); only called where the processor has it. Nothing
// here but raw floats and intrinsics, so no shared inline function is built for AVX.
#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx")
#endif

#include "audio/audio_processing/aec/aec_filter_bins.h"

namespace aec::bins {

namespace {

// A lone group of four still goes out in one store of eight floats, as the kit reads it.
struct FourInOneStore : Four {
  static void StoreInterleaved(float* p, V r, V i) {
    _mm256_storeu_ps(p, _mm256_set_m128(_mm_unpackhi_ps(r, i), _mm_unpacklo_ps(r, i)));
  }
};

struct Avx {
  using V = __m256;
  using Narrow = FourInOneStore;
  static constexpr int kLanes = 8;
  static V Load(const float* p) { return _mm256_loadu_ps(p); }
  static void Store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V Add(V a, V b) { return _mm256_add_ps(a, b); }
  static V Sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V Mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V Zero() { return _mm256_setzero_ps(); }
  static V Negate(V v) { return _mm256_xor_ps(_mm256_set1_ps(-0.0f), v); }
  static void StorePair(float* p, __m128 low, __m128 high) {
    _mm256_storeu_ps(p, _mm256_set_m128(high, low));
  }
  // Two groups of four bins, each in one store or load of eight floats.
  static void StoreInterleaved(float* p, V r, V i) {
    const V low = _mm256_unpacklo_ps(r, i), high = _mm256_unpackhi_ps(r, i);
    _mm256_storeu_ps(p, _mm256_permute2f128_ps(low, high, 0x20));
    _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(low, high, 0x31));
  }
  static void LoadDeinterleaved(const float* p, V& r, V& i) {
    const V first = _mm256_loadu_ps(p), second = _mm256_loadu_ps(p + 8);
    const V a = _mm256_permute2f128_ps(first, second, 0x20), b = _mm256_permute2f128_ps(first, second, 0x31);
    r = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    i = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
  }
};

}  // namespace

Kernels WideKernels() {
  return KernelsOf<Avx>();
}

}  // namespace aec::bins

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
