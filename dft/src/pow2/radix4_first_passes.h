// First passes of the radix-4 FFT on 128-bit vectors: they read the input (through the
// bit-reversal table, or already bit-reversed) and write quad-planar or oct-planar groups.
// Internal linkage: each kernel family compiles its own copy for its instruction set.
#pragma once

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstdint>

#include "radix4_passes.h"

namespace pow2simd {
namespace {

inline V loadTwoComplex(const float* a, const float* b) {
  return _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(a)),
                      reinterpret_cast<const __m64*>(b));
}

// Four complex values at float offsets off[0..3] as a real and an imaginary vector.
inline void gatherFour(const float* base, const int32_t* off, V& re, V& im) {
  const V lo = loadTwoComplex(base + off[0], base + off[1]);
  const V hi = loadTwoComplex(base + off[2], base + off[3]);
  re = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
  im = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
}

// Address of group q (positions 4q .. 4q+3) in the quad-planar layout, or in the
// oct-planar layout of the wide passes (eight real parts, then eight imaginary parts).
template <bool Oct>
inline float* groupAt(float* v, int64_t q) {
  return Oct ? v + 16 * (q >> 1) + 4 * (q & 1) : v + 8 * q;
}
template <bool Oct>
constexpr int64_t kImagOffset = Oct ? 8 : 4;

// Stores four vectors whose lanes are the groups first, first + step, ... as those groups.
template <bool Oct>
inline void storeGroupsTransposed(float* v, int64_t first, int64_t step, V r0, V r1, V r2, V r3, V i0, V i1,
                                  V i2, V i3) {
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  _MM_TRANSPOSE4_PS(i0, i1, i2, i3);
  const V re[4] = {r0, r1, r2, r3}, im[4] = {i0, i1, i2, i3};
  for (int l = 0; l < 4; ++l) {
    float* g = groupAt<Oct>(v, first + l * step);
    st(g, re[l]);
    st(g + kImagOffset<Oct>, im[l]);
  }
}

// x * W8^l with the fixed constant of the radix-8 steps.
template <bool Inv>
inline void mulW8(int l, V& r, V& i) {
  const V c = _mm_set1_ps(0.70710683f);
  V nr, ni;
  if (l == 1) {
    nr = Inv ? c * (r - i) : c * (r + i);
    ni = Inv ? c * (r + i) : c * (i - r);
  } else if (l == 2) {
    nr = Inv ? -i : i;
    ni = Inv ? r : -r;
  } else {
    nr = Inv ? -(c * (r + i)) : c * (i - r);
    ni = Inv ? c * (r - i) : -(c * (r + i));
  }
  r = nr;
  i = ni;
}

template <bool Inv>
inline void radix8Combine(V* ar, V* ai, V* br, V* bi, V* xr, V* xi) {
  for (int l = 0; l < 4; ++l) {
    V r = br[l], i = bi[l];
    if (l > 0) mulW8<Inv>(l, r, i);
    xr[l] = ar[l] + r;
    xi[l] = ai[l] + i;
    xr[l + 4] = ar[l] - r;
    xi[l + 4] = ai[l] - i;
  }
}

// First pass, radix 4: group g gets the 4-point DFT of x[r + n*C/4], r = rev(g).
template <bool Inv, bool Oct>
void firstPassRadix4(const float* src, float* v, int64_t C, const int32_t* bitReversal) {
  const int64_t quarter = C / 2;  // floats
  for (int64_t g = 0; g < C / 4; g += 4) {
    const int32_t* off = bitReversal + g;
    V r[4], i[4];
    for (int n = 0; n < 4; ++n) gatherFour(src + n * quarter, off, r[n], i[n]);
    butterfly<Inv>(r[0], i[0], r[2], i[2], r[1], i[1], r[3], i[3]);
    // r[2] holds output 1 and r[1] output 2 (outputs follow the argument slots).
    storeGroupsTransposed<Oct>(v, g, 1, r[0], r[2], r[1], r[3], i[0], i[2], i[1], i[3]);
  }
}

// First pass, radix 8: groups 2g, 2g + 1 get the 8-point DFT of x[r + n*C/8].
template <bool Inv, bool Oct>
void firstPassRadix8(const float* src, float* v, int64_t C, const int32_t* bitReversal) {
  const int64_t eighth = C / 4;  // floats
  for (int64_t g = 0; g < C / 8; g += 4) {
    const int32_t off[4] = {bitReversal[2 * g], bitReversal[2 * g + 2], bitReversal[2 * g + 4],
                            bitReversal[2 * g + 6]};
    V r[8], i[8];
    for (int n = 0; n < 8; ++n) gatherFour(src + n * eighth, off, r[n], i[n]);
    butterfly<Inv>(r[0], i[0], r[4], i[4], r[2], i[2], r[6], i[6]);
    butterfly<Inv>(r[1], i[1], r[5], i[5], r[3], i[3], r[7], i[7]);
    V ar[4] = {r[0], r[4], r[2], r[6]}, ai[4] = {i[0], i[4], i[2], i[6]};
    V br[4] = {r[1], r[5], r[3], r[7]}, bi[4] = {i[1], i[5], i[3], i[7]};
    V xr[8], xi[8];
    radix8Combine<Inv>(ar, ai, br, bi, xr, xi);
    storeGroupsTransposed<Oct>(v, 2 * g, 2, xr[0], xr[1], xr[2], xr[3], xi[0], xi[1], xi[2], xi[3]);
    storeGroupsTransposed<Oct>(v, 2 * g + 1, 2, xr[4], xr[5], xr[6], xr[7], xi[4], xi[5], xi[6], xi[7]);
  }
}

// First pass, radix 16 (even orders from 16384 points): positions 16g .. 16g + 15 get the
// 16-point DFT of x[r + n*C/16], r = rev(g). Each step serves the four blocks r, r + 1, r + C/32
// and r + C/32 + 1 (r even): every 16-byte load then carries two adjacent inputs, so the
// strided reads are no more than the radix-4 pass makes, and a pass over memory is saved. The
// sixteen points are four radix-4 butterflies over the residues mod 4, the twiddles of the
// span-4 section, and four more butterflies across them.
template <bool Inv>
void firstPassRadix16(const float* src, float* v, int64_t C, const int32_t* bitReversal, const float* tw) {
  const int64_t sixteenth = C / 8, half = C / 32;  // floats, blocks
  // W^(s k) of the span-4 section (W^k, W^2k, W^3k, four real then four imaginary parts each),
  // spread over all four lanes once.
  alignas(16) float spread[3][4][2][4];
  for (int s = 1; s < 4; ++s) {
    for (int k = 1; k < 4; ++k) {
      for (int lane = 0; lane < 4; ++lane) {
        spread[s - 1][k][0][lane] = tw[8 * (s - 1) + k];
        spread[s - 1][k][1][lane] = tw[8 * (s - 1) + 4 + k];
      }
    }
  }
  for (int64_t g = 0; g < half; g += 2) {
    // rev(g) over log2(C/16) bits is the table's entry 4g halved; g even makes it even.
    const float* a = src + bitReversal[4 * g];
    const float* b = a + C / 16;  // block r + C/32
    V ur[4][4], ui[4][4];
    for (int s = 0; s < 4; ++s) {
      V r[4], i[4];
      for (int m = 0; m < 4; ++m) {
        // Lanes: blocks r, r + 1, r + C/32, r + C/32 + 1.
        const V pa = ld(a + (s + 4 * m) * sixteenth), pb = ld(b + (s + 4 * m) * sixteenth);
        r[m] = _mm_shuffle_ps(pa, pb, _MM_SHUFFLE(2, 0, 2, 0));
        i[m] = _mm_shuffle_ps(pa, pb, _MM_SHUFFLE(3, 1, 3, 1));
      }
      // u[s][k]: the 4-point DFT of x[s + 4m]; the slots take m in the order 0, 2, 1, 3.
      butterfly<Inv>(r[0], i[0], r[2], i[2], r[1], i[1], r[3], i[3]);
      ur[s][0] = r[0], ui[s][0] = i[0], ur[s][1] = r[2], ui[s][1] = i[2];
      ur[s][2] = r[1], ui[s][2] = i[1], ur[s][3] = r[3], ui[s][3] = i[3];
      if (s > 0) {
        for (int k = 1; k < 4; ++k) {
          cmul<Inv>(ur[s][k], ui[s][k], _mm_load_ps(spread[s - 1][k][0]), _mm_load_ps(spread[s - 1][k][1]));
        }
      }
    }
    V yr[16], yi[16];
    for (int k = 0; k < 4; ++k) {
      V b0r = ur[0][k], b0i = ui[0][k], b1r = ur[2][k], b1i = ui[2][k];
      V b2r = ur[1][k], b2i = ui[1][k], b3r = ur[3][k], b3i = ui[3][k];
      butterfly<Inv>(b0r, b0i, b1r, b1i, b2r, b2i, b3r, b3i);
      yr[k] = b0r, yi[k] = b0i, yr[k + 4] = b1r, yi[k + 4] = b1i;
      yr[k + 8] = b2r, yi[k + 8] = b2i, yr[k + 12] = b3r, yi[k + 12] = b3i;
    }
    // Blocks r and r + C/32 are positions 16g and 16g + 16, blocks r + 1 and r + C/32 + 1 the
    // same half a vector further on.
    const int64_t groupOf[4] = {4 * g, 4 * g + C / 8, 4 * g + 4, 4 * g + 4 + C / 8};
    for (int q = 0; q < 4; ++q) {
      V r0 = yr[4 * q], r1 = yr[4 * q + 1], r2 = yr[4 * q + 2], r3 = yr[4 * q + 3];
      V i0 = yi[4 * q], i1 = yi[4 * q + 1], i2 = yi[4 * q + 2], i3 = yi[4 * q + 3];
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _MM_TRANSPOSE4_PS(i0, i1, i2, i3);
      const V re[4] = {r0, r1, r2, r3}, im[4] = {i0, i1, i2, i3};
      for (int lane = 0; lane < 4; ++lane) {
        float* out = v + 8 * (groupOf[lane] + q);
        st(out, re[lane]);
        st(out + 4, im[lane]);
      }
    }
  }
}

// First pass on bit-reversed input, radix 16: each run of sixteen values gets its 4-point
// DFTs of runs of four and, turned so the lanes are their outputs, the twiddled radix-4 step
// of span 4 across them (the span-4 twiddle section), in one pass over memory.
template <bool Inv>
void firstPassRuns16(const float* data, float* v, int64_t C, const float* tw) {
  for (int64_t g = 0; g < C / 4; g += 4) {
    const float* p = data + 8 * g;
    V r0 = ld(p), i0 = ld(p + 8), r1 = ld(p + 16), i1 = ld(p + 24);
    V r2 = ld(p + 4), i2 = ld(p + 12), r3 = ld(p + 20), i3 = ld(p + 28);
    _MM_TRANSPOSE4_PS(r0, i0, r1, i1);  // lanes are runs: e0.re, e0.im, e1.re, e1.im
    _MM_TRANSPOSE4_PS(r2, i2, r3, i3);
    butterfly<Inv>(r0, i0, r1, i1, r2, i2, r3, i3);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);  // lanes are outputs, one vector per run
    _MM_TRANSPOSE4_PS(i0, i1, i2, i3);
    cmul<Inv>(r1, i1, _mm_load_ps(tw + 8), _mm_load_ps(tw + 12));
    cmul<Inv>(r2, i2, _mm_load_ps(tw), _mm_load_ps(tw + 4));
    cmul<Inv>(r3, i3, _mm_load_ps(tw + 16), _mm_load_ps(tw + 20));
    butterfly<Inv>(r0, i0, r1, i1, r2, i2, r3, i3);
    float* out = v + 8 * g;
    st(out, r0), st(out + 4, i0), st(out + 8, r1), st(out + 12, i1);
    st(out + 16, r2), st(out + 20, i2), st(out + 24, r3), st(out + 28, i3);
  }
}

// First pass on bit-reversed input: 8-point DFTs of runs of eight values.
template <bool Inv, bool Oct>
void firstPassRuns8(const float* data, float* v, int64_t C) {
  for (int64_t g = 0; g < C / 8; g += 4) {
    const float* p = data + 16 * g;
    V e[16];
    for (int h = 0; h < 4; ++h) {
      V a = ld(p + 4 * h), b = ld(p + 16 + 4 * h), c = ld(p + 32 + 4 * h), d = ld(p + 48 + 4 * h);
      _MM_TRANSPOSE4_PS(a, b, c, d);
      e[4 * h] = a;      // element 2h, real
      e[4 * h + 1] = b;  // element 2h, imaginary
      e[4 * h + 2] = c;  // element 2h + 1, real
      e[4 * h + 3] = d;
    }
    V ar[4] = {e[0], e[2], e[4], e[6]}, ai[4] = {e[1], e[3], e[5], e[7]};
    V br[4] = {e[8], e[10], e[12], e[14]}, bi[4] = {e[9], e[11], e[13], e[15]};
    butterfly<Inv>(ar[0], ai[0], ar[1], ai[1], ar[2], ai[2], ar[3], ai[3]);
    butterfly<Inv>(br[0], bi[0], br[1], bi[1], br[2], bi[2], br[3], bi[3]);
    V xr[8], xi[8];
    radix8Combine<Inv>(ar, ai, br, bi, xr, xi);
    storeGroupsTransposed<Oct>(v, 2 * g, 2, xr[0], xr[1], xr[2], xr[3], xi[0], xi[1], xi[2], xi[3]);
    storeGroupsTransposed<Oct>(v, 2 * g + 1, 2, xr[4], xr[5], xr[6], xr[7], xi[4], xi[5], xi[6], xi[7]);
  }
}

}  // namespace
}  // namespace pow2simd
