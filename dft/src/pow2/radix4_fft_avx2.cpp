// Bodies of the radix-4 kernels for processors with AVX2 and FMA. From span 8 on the
// passes carry eight butterflies per 256-bit vector in oct-planar groups (eight real parts,
// then eight imaginary parts), which the first passes write: on natural-order input a
// radix-8 (odd orders) or radix-16 (even orders) pass gathering through the bit reversal.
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
#include "WideExit.h"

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

// Interleaved complex helpers: four complex values per vector, one per lane pair.
inline W swapParts(W v) { return _mm256_permute_ps(v, 0xB1); }
inline W imagSign() { return _mm256_castsi256_ps(_mm256_setr_epi32(0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN)); }
inline W realSign() { return _mm256_castsi256_ps(_mm256_setr_epi32(INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0)); }
// v * -i in the forward direction, v * +i in the inverse one.
template <bool Inv>
inline W rotateQuarter(W v) { return _mm256_xor_ps(swapParts(v), Inv ? realSign() : imagSign()); }

// 4-point DFT (natural order) of x0..x3 on interleaved vectors.
template <bool Inv>
inline void dft4(W x0, W x1, W x2, W x3, W* y) {
  const W t0 = x0 + x2, t1 = x0 - x2, t2 = x1 + x3, t3 = rotateQuarter<Inv>(x1 - x3);
  y[0] = t0 + t2;
  y[2] = t0 - t2;
  y[1] = t1 + t3;
  y[3] = t1 - t3;
}

// 8-point DFT (natural order) of x[0..7]; lanes are independent transforms.
template <bool Inv>
inline void dft8(const W* x, W* y) {
  W a[4], b[4];
  dft4<Inv>(x[0], x[2], x[4], x[6], a);
  dft4<Inv>(x[1], x[3], x[5], x[7], b);
  const W c = _mm256_set1_ps(0.70710683f);
  const W w1 = c * (b[1] + rotateQuarter<Inv>(b[1]));
  const W w2 = rotateQuarter<Inv>(b[2]);
  const W w3 = c * (rotateQuarter<Inv>(b[3]) - b[3]);
  y[0] = a[0] + b[0];
  y[4] = a[0] - b[0];
  y[1] = a[1] + w1;
  y[5] = a[1] - w1;
  y[2] = a[2] + w2;
  y[6] = a[2] - w2;
  y[3] = a[3] + w3;
  y[7] = a[3] - w3;
}

// Transposes eight interleaved vectors (rows) so that row c of the result holds element c
// of every input: for four lanes that is each lane's eight real parts, then imaginary parts.
inline void transpose8(W* r) {
  const W t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const W t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const W t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const W t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const W u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const W u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const W u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const W u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Writes the 8-point results of four lanes as the oct-planar blocks of the given runs.
inline void storeRuns8(float* v, W* y, const int64_t* runs) {
  transpose8(y);
  for (int lane = 0; lane < 4; ++lane) {
    stw(v + 16 * runs[lane], y[2 * lane]);
    stw(v + 16 * runs[lane] + 8, y[2 * lane + 1]);
  }
}

// v * w for the constant w = c + i s, on interleaved vectors.
inline W rotate(W v, float c, float s) {
  return _mm256_fmaddsub_ps(v, _mm256_set1_ps(c), swapParts(v) * _mm256_set1_ps(s));
}

// 16-point DFT (natural order) of x[0..15] as 4 x 4; lanes are independent transforms.
template <bool Inv>
inline void dft16(const W* x, W* y) {
  constexpr float c1 = 0.92387953f, s1 = 0.38268343f, c2 = 0.70710678f;
  constexpr float sg = Inv ? 1.0f : -1.0f;
  W a[4][4];
  for (int n2 = 0; n2 < 4; ++n2) dft4<Inv>(x[n2], x[n2 + 4], x[n2 + 8], x[n2 + 12], a[n2]);
  // a[n2][k1] times the root of n2 * k1 sixteenths.
  a[1][1] = rotate(a[1][1], c1, sg * s1);
  a[1][2] = rotate(a[1][2], c2, sg * c2);
  a[1][3] = rotate(a[1][3], s1, sg * c1);
  a[2][1] = rotate(a[2][1], c2, sg * c2);
  a[2][2] = rotateQuarter<Inv>(a[2][2]);
  a[2][3] = rotate(a[2][3], -c2, sg * c2);
  a[3][1] = rotate(a[3][1], s1, sg * c1);
  a[3][2] = rotate(a[3][2], -c2, sg * c2);
  a[3][3] = rotate(a[3][3], -c1, -sg * s1);
  for (int k1 = 0; k1 < 4; ++k1) {
    W z[4];
    dft4<Inv>(a[0][k1], a[1][k1], a[2][k1], a[3][k1], z);
    for (int k2 = 0; k2 < 4; ++k2) y[k1 + 4 * k2] = z[k2];
  }
}

// Table-driven first pass, radix R = 8 (odd orders) or 16 (even orders: the first two
// radix-4 stages at once). Four consecutive values at r = rev(a) are the inputs of the
// blocks of R positions a, a + 2B, a + B and a + 3B (B = C/4R); a block is R/8 runs.
template <bool Inv, int R>
void firstPassW(const float* src, float* v, int64_t C, const int32_t* bitReversal) {
  const int64_t stride = 2 * C / R, blocks = C / (4 * R);  // stride in floats
  for (int64_t a = 0; a < blocks; ++a) {
    const float* base = src + bitReversal[(R / 4) * a];
    W x[R], y[R];
    for (int n = 0; n < R; ++n) x[n] = ldw(base + n * stride);
    if constexpr (R == 8) {
      dft8<Inv>(x, y);
    } else {
      dft16<Inv>(x, y);
    }
    const int64_t block[4] = {a, a + 2 * blocks, a + blocks, a + 3 * blocks};
    for (int h = 0; h < R / 8; ++h) {
      const int64_t runs[4] = {R / 8 * block[0] + h, R / 8 * block[1] + h, R / 8 * block[2] + h,
                               R / 8 * block[3] + h};
      storeRuns8(v, y + 8 * h, runs);
    }
  }
}

// Four runs of four consecutive values (one vector each) as four vectors of one position
// of every run.
inline void transposeRuns(const W* run, W* pos) {
  const __m256d a = _mm256_castps_pd(run[0]), b = _mm256_castps_pd(run[1]);
  const __m256d c = _mm256_castps_pd(run[2]), d = _mm256_castps_pd(run[3]);
  const __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
  const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
  pos[0] = _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x20));
  pos[1] = _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x20));
  pos[2] = _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x31));
  pos[3] = _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x31));
}

// First pass on bit-reversed input, radix 8: four runs of eight values per step.
template <bool Inv>
void firstPassRuns8W(const float* data, float* v, int64_t C) {
  for (int64_t g = 0; g < C / 8; g += 4) {
    const float* p = data + 16 * g;
    const W lowHalves[4] = {ldw(p), ldw(p + 16), ldw(p + 32), ldw(p + 48)};
    const W highHalves[4] = {ldw(p + 8), ldw(p + 24), ldw(p + 40), ldw(p + 56)};
    W pos[8], y[8];
    transposeRuns(lowHalves, pos);
    transposeRuns(highHalves, pos + 4);
    // Position j of a run holds input rev(j) over three bits.
    const W x[8] = {pos[0], pos[4], pos[2], pos[6], pos[1], pos[5], pos[3], pos[7]};
    dft8<Inv>(x, y);
    const int64_t runs[4] = {g, g + 1, g + 2, g + 3};
    storeRuns8(v, y, runs);
  }
}

// First pass on bit-reversed input, radix 16: per step one run of sixteen values, as four
// runs of four (a 4-point DFT each, the runs in the lanes) and the twiddled radix-4 step of
// span 4 across them (the span-4 twiddle section), written once as two oct-planar blocks.
// In the blocks inputs 0 and 1 of the span-4 butterflies lie in the halves of the first
// block, 2 and 3 in the second.
template <bool Inv>
void firstPassRuns16W(const float* data, float* v, int64_t C, const float* tw) {
  const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
  const W firstRe = _mm256_set_m128(_mm_load_ps(tw + 8), one), firstIm = _mm256_set_m128(_mm_load_ps(tw + 12), zero);
  const W secondRe = _mm256_set_m128(_mm_load_ps(tw + 16), _mm_load_ps(tw));
  const W secondIm = _mm256_set_m128(_mm_load_ps(tw + 20), _mm_load_ps(tw + 4));
  const W highSign = _mm256_castsi256_ps(_mm256_setr_epi32(0, 0, 0, 0, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN));
  for (int64_t b = 0; b < C / 16; ++b) {
    const float* in = data + 32 * b;
    const W runs[4] = {ldw(in), ldw(in + 8), ldw(in + 16), ldw(in + 24)};
    W pos[4], y[4];
    transposeRuns(runs, pos);
    dft4<Inv>(pos[0], pos[2], pos[1], pos[3], y);
    // Lanes 0 and 2 of the runs come from the unpacklo halves, lanes 1 and 3 from unpackhi.
    const W lo01 = _mm256_unpacklo_ps(y[0], y[1]), hi01 = _mm256_unpackhi_ps(y[0], y[1]);
    const W lo23 = _mm256_unpacklo_ps(y[2], y[3]), hi23 = _mm256_unpackhi_ps(y[2], y[3]);
    const W re02 = _mm256_shuffle_ps(lo01, lo23, 0x44), im02 = _mm256_shuffle_ps(lo01, lo23, 0xEE);
    const W re13 = _mm256_shuffle_ps(hi01, hi23, 0x44), im13 = _mm256_shuffle_ps(hi01, hi23, 0xEE);
    // [run 0 | run 1] and [run 2 | run 3], as the span-4 step takes them.
    W ar = _mm256_permute2f128_ps(re02, re13, 0x20), ai = _mm256_permute2f128_ps(im02, im13, 0x20);
    W br = _mm256_permute2f128_ps(re02, re13, 0x31), bi = _mm256_permute2f128_ps(im02, im13, 0x31);
    float* p = v + 32 * b;
    cmulw<Inv>(ar, ai, firstRe, firstIm);
    cmulw<Inv>(br, bi, secondRe, secondIm);
    // [a0 + a1 | a0 - a1] and [a2 + a3 | a2 - a3]
    const W t01r = _mm256_xor_ps(ar, highSign) + _mm256_permute2f128_ps(ar, ar, 1);
    const W t01i = _mm256_xor_ps(ai, highSign) + _mm256_permute2f128_ps(ai, ai, 1);
    const W t23r = _mm256_xor_ps(br, highSign) + _mm256_permute2f128_ps(br, br, 1);
    const W t23i = _mm256_xor_ps(bi, highSign) + _mm256_permute2f128_ps(bi, bi, 1);
    // [t2 | -i t3] forward, [t2 | +i t3] inverse
    const W ur = _mm256_blend_ps(t23r, Inv ? -t23i : t23i, 0xF0);
    const W ui = _mm256_blend_ps(t23i, Inv ? t23r : -t23r, 0xF0);
    stw(p, t01r + ur);
    stw(p + 8, t01i + ui);
    stw(p + 16, t01r - ur);
    stw(p + 24, t01i - ui);
  }
}

bool evenOrder(int64_t C) { return (__builtin_ctzll(static_cast<uint64_t>(C)) & 1) == 0; }

template <bool Inv>
void tableDrivenW(const float* src, float* dst, int32_t C, const float* tw, const int32_t* bitReversal,
                  float* work) {
  float* v = (src != dst && dftAligned16(dst)) ? dst : work;
  if (evenOrder(C)) {
    // Radix 16 from the shortest even order on, not only from 16384 points: a radix-4 start
    // and its span-4 pass measured slower here at every length. The span-4 twiddles (the first
    // 24 floats) are constants of the 16-point kernel.
    firstPassW<Inv, 16>(src, v, C, bitReversal);
    runW<Inv>(v, dst, C, 16, tw + 24, true);
  } else {
    firstPassW<Inv, 8>(src, v, C, bitReversal);
    runW<Inv>(v, dst, C, 8, tw, true);
  }
}

template <bool Inv>
void bitReversedW(float* data, int32_t C, const float* tw, float* work, int32_t final) {
  float* v = dftAligned16(data) ? data : work;
  if (evenOrder(C)) {
    firstPassRuns16W<Inv>(data, v, C, tw);
    runW<Inv>(v, data, C, 16, tw + 24, final == 1);
  } else {
    firstPassRuns8W<Inv>(data, v, C);
    runW<Inv>(v, data, C, 8, tw, final == 1);
  }
}

}  // namespace

void cfftPow2Fwd_avx2(const float* src, float* dst, int32_t C, const float* tw, const int32_t* bitReversal,
                      float* work) {
  const WideExit wideExit;
  tableDrivenW<false>(src, dst, C, tw, bitReversal, work);
}
void cfftPow2Inv_avx2(const float* src, float* dst, int32_t C, const float* tw, const int32_t* bitReversal,
                      float* work) {
  const WideExit wideExit;
  tableDrivenW<true>(src, dst, C, tw, bitReversal, work);
}
void cfftPow2FwdBitReversed_avx2(float* data, int32_t C, const float* tw, float* work, int32_t final) {
  const WideExit wideExit;
  bitReversedW<false>(data, C, tw, work, final);
}
void cfftPow2InvBitReversed_avx2(float* data, int32_t C, const float* tw, float* work, int32_t final) {
  const WideExit wideExit;
  bitReversedW<true>(data, C, tw, work, final);
}


namespace {

// Sign bits of the imaginary parts (a function, so nothing runs before the level is known).
inline W oddSign() { return _mm256_castsi256_ps(_mm256_setr_epi32(0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN)); }

inline W reverseComplex(W v) { return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), 0x1B)); }

}  // namespace

// Vector part of the real split on interleaved values, four k (and their mirrors) per step:
// Z[k] at z[2k], the result for k at out1[2k - 2]; returns the first k left to the caller.
int64_t dftPow2SplitBody_avx2(const float* z, float* out1, int64_t L, const float* table, float factor,
                              bool scaled) {
  const WideExit wideExit;
  const W f = _mm256_set1_ps(factor), oddSignBits = oddSign();
  const __m256i low = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3), high = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
  int64_t k = 1;
  for (; 2 * k + 6 <= L; k += 4) {
    const float* t = table + 2 * (k - 1);
    const W a = ldw(z + 2 * k);
    const W yc = _mm256_xor_ps(reverseComplex(ldw(z + 2 * (L - k - 3))), oddSignBits);  // conj(Z[L-k])
    const W d = a - yc;
    // d * ti + (tr, -tr) * swapped d, the table's four re and four im parts each doubled
    const W t8 = ldw(t);
    const W q = _mm256_fmsubadd_ps(d, _mm256_permutevar8x32_ps(t8, high),
                                   _mm256_permute_ps(d, 0xB1) * _mm256_permutevar8x32_ps(t8, low));
    W x = yc + q, m = _mm256_xor_ps(a - q, oddSignBits);
    if (scaled) {
      x *= f;
      m *= f;
    }
    stw(out1 + 2 * k - 2, x);
    stw(out1 + 2 * (L - k - 3) - 2, reverseComplex(m));
  }
  return k;
}

// Vector part of the inverse merge, the same way round: S[k] at s1[2k - 2], the result for
// k at dst[2k].
int64_t dftPow2FoldBody_avx2(const float* s1, float* dst, int64_t L, const float* table, float factor,
                             bool scaled) {
  const WideExit wideExit;
  const W f = _mm256_set1_ps(factor), oddSignBits = oddSign();
  const __m256i low = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3), high = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
  int64_t k = 1;
  for (; 2 * k + 6 <= L; k += 4) {
    const float* t = table + 2 * (k - 1);
    const W s = ldw(s1 + 2 * k - 2);
    const W yc = _mm256_xor_ps(reverseComplex(ldw(s1 + 2 * (L - k - 3) - 2)), oddSignBits);
    const W e = s + yc, d = s - yc;
    // d * ui + (-ur, ur) * swapped d
    const W t8 = ldw(t);
    const W m = _mm256_fmaddsub_ps(d, _mm256_permutevar8x32_ps(t8, high),
                                   _mm256_permute_ps(d, 0xB1) * _mm256_permutevar8x32_ps(t8, low));
    W low = e + m, high = _mm256_xor_ps(e - m, oddSignBits);
    if (scaled) {
      low *= f;
      high *= f;
    }
    stw(dst + 2 * k, low);
    stw(dst + 2 * (L - k - 3), reverseComplex(high));
  }
  return k;
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
