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

struct Avx {
  using V = __m256;
  static constexpr int kLanes = 8;
  static V Load(const float* p) { return _mm256_loadu_ps(p); }
  static void Store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V Add(V a, V b) { return _mm256_add_ps(a, b); }
  static V Sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V Mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V Zero() { return _mm256_setzero_ps(); }
  static void StorePair(float* p, __m128 low, __m128 high) {
    _mm256_storeu_ps(p, _mm256_set_m128(high, low));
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
