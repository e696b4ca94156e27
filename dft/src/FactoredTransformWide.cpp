// The complex factored transform and the real split built for AVX2 with FMA, contracted multiply-adds allowed
// here only. Only reached at processor level 6, which guarantees both.
#include <immintrin.h>

#include <array>
#include <cstring>

#include "DftInternal.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#pragma clang fp contract(fast)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#pragma GCC optimize("fp-contract=fast")
#endif

// The small networks are inline functions with external linkage; wrapping them keeps
// these copies from ever standing in for the 128-bit ones.
namespace {
#include "SmallDft.h"
}  // namespace

#define DFT_WIDE_PASSES
#include "FactoredComplex.h"
#include "OddRealTransform.h"
#include "WideExit.h"

void cfftFactoredFwd_avx2(const RealDftSpec* spec, const DftComplex* src, DftComplex* dst,
                          void* work) {
  const WideExit wideExit;
  complexFactored<-1>(spec, src, dst, work);
}

void cfftFactoredInv_avx2(const RealDftSpec* spec, const DftComplex* src, DftComplex* dst,
                          void* work) {
  const WideExit wideExit;
  complexFactored<1>(spec, src, dst, work);
}

void rdftFactoredOddFwd_avx2(const RealDftSpec* spec, const float* src, float* dst, void* work) {
  const WideExit wideExit;
  rdftFactoredOddFwdLevel(spec, src, 0, 0, dst, static_cast<float*>(work));
}

void rdftFactoredOddInv_avx2(const RealDftSpec* spec, const float* src, float* dst, void* work) {
  const WideExit wideExit;
  float* w = static_cast<float*>(work);
  rdftFactoredOddInvLevel(spec, src, w + spec->length, 0, dst, 0, w);
}

namespace {

// Four complex values in reverse order.
inline __m256 reverse(__m256 v) {
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), 0x1B));
}

}  // namespace

// Vector part of the real split over an interleaved table, four k (and their mirrors) per
// step from k = from; returns the first k left to the caller.
int32_t rdftSplitForwardBody_avx2(const float* z, float* out, int32_t shift, int32_t L,
                                  const DftComplex* splitTable, int32_t from) {
  const WideExit wideExit;
  const __m256 oddSign =
      _mm256_castsi256_ps(_mm256_setr_epi32(0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN));
  const float* terms = dftWideSplitTerms(splitTable, L);
  const float* termsIm = terms + 2 * ((L + 1) / 2);
  int32_t k = from;
  for (; 2 * k + 6 < L; k += 4) {
    const __m256 tr = _mm256_loadu_ps(terms + 2 * (k - 1)), ti = _mm256_loadu_ps(termsIm + 2 * (k - 1));
    const __m256 a = _mm256_loadu_ps(z + 2 * k);
    const int32_t mirror = 2 * (L - k - 3);
    const __m256 yc = _mm256_xor_ps(reverse(_mm256_loadu_ps(z + mirror)), oddSign);  // conj(Z[L-k])
    const __m256 d = _mm256_sub_ps(a, yc);
    // Q = (ti - i tr) D
    const __m256 q = _mm256_fmadd_ps(d, ti, _mm256_mul_ps(_mm256_permute_ps(d, 0xB1), tr));
    _mm256_storeu_ps(out + 2 * k + shift, _mm256_add_ps(yc, q));
    _mm256_storeu_ps(out + mirror + shift, reverse(_mm256_xor_ps(_mm256_sub_ps(a, q), oddSign)));
  }
  return k;
}

// Vector part of the inverse merge, four k (and their mirrors) per step from k = from. With
// D = S[k] - conj(S[L-k]) and w = 1 + (Im W + i Re W), out[k] = 2 conj(S[L-k]) + w D and
// out[L-k] = conj(2 S[k] - w D): the table terms load without shuffles or sign flips, and the
// conjugates come from alternating signs in the arithmetic itself.
int32_t rdftMergeInverseBody_avx2(const DftComplex* upper, DftComplex* out, int32_t L,
                                  const DftComplex* mergeTable, int32_t from) {
  const WideExit wideExit;
  const __m256 twoConj = _mm256_setr_ps(2.0f, -2.0f, 2.0f, -2.0f, 2.0f, -2.0f, 2.0f, -2.0f);
  const float* terms = dftWideMergeTerms(mergeTable, L);
  const float* termsIm = terms + 2 * ((L + 1) / 2);
  int32_t k = from;
  for (; 2 * k + 6 < L; k += 4) {
    const __m256 wr = _mm256_loadu_ps(terms + 2 * (k - 1)), wi = _mm256_loadu_ps(termsIm + 2 * (k - 1));
    const __m256 a = _mm256_loadu_ps(&upper[k - 1].re);
    const __m256 b = reverse(_mm256_loadu_ps(&upper[L - k - 4].re));  // S[L-k]
    const __m256 d = _mm256_addsub_ps(a, b);
    const __m256 m = _mm256_fmadd_ps(d, wi, _mm256_mul_ps(_mm256_permute_ps(d, 0xB1), wr));
    _mm256_storeu_ps(&out[k].re, _mm256_fmadd_ps(b, twoConj, m));
    _mm256_storeu_ps(&out[L - k - 3].re, reverse(_mm256_fmaddsub_ps(a, twoConj, m)));
  }
  return k;
}

void realDftInverseRadix7Pass_avx2(const float* src, float* dst, int32_t a, int32_t count, const float* twiddles) {
  const WideExit wideExit;
  inverseRadix7PassBody(src, dst, a, count, twiddles);
}

void realDftInverseRadix11PassSplitUnaligned_avx2(const float* src, float* dst, int32_t a, int32_t count,
                                                  const float* twiddles) {
  const WideExit wideExit;
  inverseRadix11QuadUnalignedBody(src, dst, a, count, twiddles);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
