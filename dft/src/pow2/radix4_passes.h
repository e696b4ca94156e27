// Vector butterflies and radix-4 passes shared by the row and column transforms.
#pragma once

#include <xmmintrin.h>

#include <cstdint>

namespace pow2simd {
// Internal linkage: each kernel family compiles its own copy for its instruction set.
namespace {

using V = __m128;

inline V ld(const float* p) { return _mm_loadu_ps(p); }
inline void st(float* p, V v) { _mm_storeu_ps(p, v); }

// x *= w, or x *= conj(w) in the inverse direction.
template <bool Inv>
inline void cmul(V& xr, V& xi, V wr, V wi) {
  V r, i;
  if constexpr (Inv) {
    r = xr * wr + xi * wi;
    i = xi * wr - xr * wi;
  } else {
    r = xr * wr - xi * wi;
    i = xr * wi + xi * wr;
  }
  xr = r;
  xi = i;
}

// Radix-4 DIT butterfly on twiddled inputs. The slots hold the sub-transforms of the
// residues 0, 2, 1, 3 and receive the outputs 0, 1, 2, 3.
template <bool Inv>
inline void butterfly(V& r0, V& i0, V& r1, V& i1, V& r2, V& i2, V& r3, V& i3) {
  const V t0r = r0 + r1, t0i = i0 + i1, t1r = r0 - r1, t1i = i0 - i1;
  const V t2r = r2 + r3, t2i = i2 + i3, t3r = r2 - r3, t3i = i2 - i3;
  r0 = t0r + t2r;
  i0 = t0i + t2i;
  r2 = t0r - t2r;
  i2 = t0i - t2i;
  if constexpr (Inv) {
    r1 = t1r - t3i;
    i1 = t1i + t3r;
    r3 = t1r + t3i;
    i3 = t1i - t3r;
  } else {
    r1 = t1r + t3i;
    i1 = t1i - t3r;
    r3 = t1r - t3i;
    i3 = t1i + t3r;
  }
}

// Loads four quad-planar groups span positions apart and applies the twiddle group w
// (W^k, W^2k, W^3k, each four real parts then four imaginary parts).
template <bool Inv>
inline void twiddledButterfly(const float* in, int64_t spanFloats, const float* w, V* r, V* i) {
  for (int n = 0; n < 4; ++n) {
    r[n] = ld(in + n * spanFloats);
    i[n] = ld(in + n * spanFloats + 4);
  }
  cmul<Inv>(r[1], i[1], _mm_load_ps(w + 8), _mm_load_ps(w + 12));
  cmul<Inv>(r[2], i[2], _mm_load_ps(w), _mm_load_ps(w + 4));
  cmul<Inv>(r[3], i[3], _mm_load_ps(w + 16), _mm_load_ps(w + 20));
  butterfly<Inv>(r[0], i[0], r[1], i[1], r[2], i[2], r[3], i[3]);
}

// One radix-4 pass of span s (positions) over blocks blocks of 4s values, quad-planar in
// and out; every block reads the same twiddle section. in == out allowed.
template <bool Inv>
void radix4Pass(const float* in, float* out, int64_t s, int64_t blocks, const float* tw) {
  for (int64_t b = 0; b < blocks; ++b) {
    const float* ib = in + 8 * s * b;
    float* ob = out + 8 * s * b;
    for (int64_t k = 0; k < s; k += 4) {
      V r[4], i[4];
      twiddledButterfly<Inv>(ib + 2 * k, 2 * s, tw + 6 * k, r, i);
      for (int n = 0; n < 4; ++n) {
        st(ob + 2 * k + n * 2 * s, r[n]);
        st(ob + 2 * k + n * 2 * s + 4, i[n]);
      }
    }
  }
}

// The last pass (one block of span s = C/4) writing interleaved values.
template <bool Inv>
void radix4LastInterleaved(const float* in, float* out, int64_t s, const float* tw) {
  for (int64_t k = 0; k < s; k += 4) {
    V r[4], i[4];
    twiddledButterfly<Inv>(in + 2 * k, 2 * s, tw + 6 * k, r, i);
    for (int n = 0; n < 4; ++n) {
      st(out + 2 * k + n * 2 * s, _mm_unpacklo_ps(r[n], i[n]));
      st(out + 2 * k + n * 2 * s + 4, _mm_unpackhi_ps(r[n], i[n]));
    }
  }
}

}  // namespace
}  // namespace pow2simd
