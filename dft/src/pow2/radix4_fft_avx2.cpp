// Bodies of the radix-4 kernels for processors with AVX2 and FMA. From span 8 on the
// passes carry eight butterflies per 256-bit vector in oct-planar groups (eight real parts,
// then eight imaginary parts); the first passes are the 128-bit ones writing that layout.
// Only reached at processor level 6, which guarantees AVX2 and FMA.
#include <immintrin.h>

#include "pow2_kernels.h"

// Everything below, the shared first passes included, is built for AVX2 with FMA. The
// shared pass headers have internal linkage, so these copies never replace the 128-bit ones.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

#include "radix4_first_passes.h"

namespace {

using namespace pow2simd;
using W = __m256;

inline W ldw(const float* p) { return _mm256_loadu_ps(p); }
inline void stw(float* p, W v) { _mm256_storeu_ps(p, v); }
// Twiddles of eight consecutive k: two groups of the 4-lane table, 24 floats apart.
inline W twiddle8(const float* t) { return _mm256_loadu2_m128(t + 24, t); }

template <bool Inv>
inline void cmulw(W& xr, W& xi, W wr, W wi) {
  W r, i;
  if constexpr (Inv) {
    r = _mm256_fmadd_ps(xr, wr, _mm256_mul_ps(xi, wi));
    i = _mm256_fmsub_ps(xi, wr, _mm256_mul_ps(xr, wi));
  } else {
    r = _mm256_fmsub_ps(xr, wr, _mm256_mul_ps(xi, wi));
    i = _mm256_fmadd_ps(xr, wi, _mm256_mul_ps(xi, wr));
  }
  xr = r;
  xi = i;
}

template <bool Inv>
inline void butterflyw(W* r, W* i) {
  const W t0r = r[0] + r[1], t0i = i[0] + i[1], t1r = r[0] - r[1], t1i = i[0] - i[1];
  const W t2r = r[2] + r[3], t2i = i[2] + i[3], t3r = r[2] - r[3], t3i = i[2] - i[3];
  r[0] = t0r + t2r;
  i[0] = t0i + t2i;
  r[2] = t0r - t2r;
  i[2] = t0i - t2i;
  if constexpr (Inv) {
    r[1] = t1r - t3i;
    i[1] = t1i + t3r;
    r[3] = t1r + t3i;
    i[3] = t1i - t3r;
  } else {
    r[1] = t1r + t3i;
    i[1] = t1i - t3r;
    r[3] = t1r - t3i;
    i[3] = t1i + t3r;
  }
}

template <bool Inv>
inline void twiddledButterflyW(const float* in, int64_t spanFloats, const float* w, W* r, W* i) {
  for (int n = 0; n < 4; ++n) {
    r[n] = ldw(in + n * spanFloats);
    i[n] = ldw(in + n * spanFloats + 8);
  }
  cmulw<Inv>(r[1], i[1], twiddle8(w + 8), twiddle8(w + 12));
  cmulw<Inv>(r[2], i[2], twiddle8(w), twiddle8(w + 4));
  cmulw<Inv>(r[3], i[3], twiddle8(w + 16), twiddle8(w + 20));
  butterflyw<Inv>(r, i);
}

template <bool Inv>
void passW(float* v, int64_t s, int64_t blocks, const float* tw) {
  for (int64_t b = 0; b < blocks; ++b) {
    float* base = v + 8 * s * b;
    for (int64_t k = 0; k < s; k += 8) {
      W r[4], i[4];
      twiddledButterflyW<Inv>(base + 2 * k, 2 * s, tw + 6 * k, r, i);
      for (int n = 0; n < 4; ++n) {
        stw(base + 2 * k + 2 * n * s, r[n]);
        stw(base + 2 * k + 2 * n * s + 8, i[n]);
      }
    }
  }
}

// Last pass (span C/4): interleaved values, or quad-planar groups for the large paths.
template <bool Inv>
void lastW(const float* in, float* out, int64_t s, const float* tw, bool interleaved) {
  for (int64_t k = 0; k < s; k += 8) {
    W r[4], i[4];
    twiddledButterflyW<Inv>(in + 2 * k, 2 * s, tw + 6 * k, r, i);
    for (int n = 0; n < 4; ++n) {
      float* p = out + 2 * k + 2 * n * s;
      if (interleaved) {
        const W lo = _mm256_unpacklo_ps(r[n], i[n]), hi = _mm256_unpackhi_ps(r[n], i[n]);
        stw(p, _mm256_permute2f128_ps(lo, hi, 0x20));
        stw(p + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
      } else {
        _mm_storeu_ps(p, _mm256_castps256_ps128(r[n]));
        _mm_storeu_ps(p + 4, _mm256_castps256_ps128(i[n]));
        _mm_storeu_ps(p + 8, _mm256_extractf128_ps(r[n], 1));
        _mm_storeu_ps(p + 12, _mm256_extractf128_ps(i[n], 1));
      }
    }
  }
}

template <bool Inv>
void runW(float* v, float* out, int64_t C, int64_t span, const float* tw, bool interleaved) {
  int64_t count = C / (4 * span);
  while (count != 1) {
    passW<Inv>(v, span, count, tw);
    tw += 6 * span;
    span *= 4;
    count /= 4;
  }
  lastW<Inv>(v, out, span, tw, interleaved);
}

bool aligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }
bool evenOrder(int64_t C) { return (__builtin_ctzll(static_cast<uint64_t>(C)) & 1) == 0; }

template <bool Inv>
void tableDrivenW(const float* src, float* dst, int32_t C, const float* tw, const int32_t* bitReversal,
                  float* work) {
  float* v = (src != dst && aligned16(dst)) ? dst : work;
  if (evenOrder(C)) {
    firstPassRadix4<Inv, true>(src, v, C, bitReversal);
    span4PassOct<Inv>(v, C, tw);
    runW<Inv>(v, dst, C, 16, tw + 24, true);
  } else {
    firstPassRadix8<Inv, true>(src, v, C, bitReversal);
    runW<Inv>(v, dst, C, 8, tw, true);
  }
}

template <bool Inv>
void bitReversedW(float* data, int32_t C, const float* tw, float* work, int32_t final) {
  float* v = aligned16(data) ? data : work;
  if (evenOrder(C)) {
    firstPassRuns4<Inv, true>(data, v, C);
    span4PassOct<Inv>(v, C, tw);
    runW<Inv>(v, data, C, 16, tw + 24, final == 1);
  } else {
    firstPassRuns8<Inv, true>(data, v, C);
    runW<Inv>(v, data, C, 8, tw, final == 1);
  }
}

}  // namespace

void cfftPow2Fwd_avx2(const float* src, float* dst, int32_t C, const float* tw, const int32_t* bitReversal,
                      float* work) {
  tableDrivenW<false>(src, dst, C, tw, bitReversal, work);
}
void cfftPow2Inv_avx2(const float* src, float* dst, int32_t C, const float* tw, const int32_t* bitReversal,
                      float* work) {
  tableDrivenW<true>(src, dst, C, tw, bitReversal, work);
}
void cfftPow2FwdBitReversed_avx2(float* data, int32_t C, const float* tw, float* work, int32_t final) {
  bitReversedW<false>(data, C, tw, work, final);
}
void cfftPow2InvBitReversed_avx2(float* data, int32_t C, const float* tw, float* work, int32_t final) {
  bitReversedW<true>(data, C, tw, work, final);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
