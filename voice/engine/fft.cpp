#include "voice/engine/fft.h"

#include <emmintrin.h>

#include <bit>
#include <cstring>

#include "voice/engine/fft_tables.h"

namespace {

struct Cpx {
  float re, im;
};
inline Cpx operator+(Cpx a, Cpx b) {
  return {a.re + b.re, a.im + b.im};
}
inline Cpx operator-(Cpx a, Cpx b) {
  return {a.re - b.re, a.im - b.im};
}
inline Cpx Mul(Cpx a, float c, float s) {
  return {a.re * c - a.im * s, a.re * s + a.im * c};
}
inline Cpx MinusI(Cpx a) {
  return {a.im, -a.re};
}  // -i * a
inline Cpx Scale(Cpx a, float f) {
  return {a.re * f, a.im * f};
}

// (r + i im) times (c + i s), four lanes.
[[gnu::always_inline]] inline void Twiddle(__m128& r, __m128& im, __m128 c, __m128 s) {
  const __m128 nr = _mm_sub_ps(_mm_mul_ps(r, c), _mm_mul_ps(im, s));
  im = _mm_add_ps(_mm_mul_ps(r, s), _mm_mul_ps(im, c));
  r = nr;
}

// Radix-4 butterfly on the twiddled legs: Y0 = a+b+c+d, Y1 = a-ib-c+id, Y2 = a-b+c-d,
// Y3 = a+ib-c-id.
[[gnu::always_inline]] inline void Butterfly4(Cpx a, Cpx b, Cpx c, Cpx d, Cpx y[4]) {
  const Cpx s0 = a + c, d0 = a - c, s1 = b + d, d1 = MinusI(b - d);
  y[0] = s0 + s1;
  y[2] = s0 - s1;
  y[1] = d0 + d1;
  y[3] = d0 - d1;
}

// Four points n..n+3 of a sequence whose point n sits at in[2 S n], split into lanes.
template <uint32_t S>
[[gnu::always_inline]] inline void LoadPoints(const float* in, uint32_t n, __m128& r, __m128& i) {
  if constexpr (S == 1) {
    const __m128 lo = _mm_loadu_ps(in + 2 * n), hi = _mm_loadu_ps(in + 2 * n + 4);
    r = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    i = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
  } else {
    // One 64-bit load per complex point, then the same split as above.
    const float* p = in + 2 * S * n;
    const __m128 lo = _mm_loadh_pi(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))),
                                   reinterpret_cast<const __m64*>(p + 2 * S));
    const __m128 hi =
        _mm_loadh_pi(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 4 * S))),
                     reinterpret_cast<const __m64*>(p + 6 * S));
    r = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    i = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
  }
}

// Radix-4 butterfly on split lanes, results in bit-reversed quarter order Y0, Y2, Y1, Y3.
[[gnu::always_inline]] inline void Butterfly4Split(__m128 ar, __m128 ai, __m128 br, __m128 bi, __m128 cr,
                                                   __m128 ci, __m128 dr, __m128 di, float* r0, float* i0,
                                                   uint32_t q) {
  const __m128 s0r = _mm_add_ps(ar, cr), s0i = _mm_add_ps(ai, ci);
  const __m128 d0r = _mm_sub_ps(ar, cr), d0i = _mm_sub_ps(ai, ci);
  const __m128 s1r = _mm_add_ps(br, dr), s1i = _mm_add_ps(bi, di);
  const __m128 d1r = _mm_sub_ps(bi, di), d1i = _mm_sub_ps(dr, br);  // -i (b - d)
  _mm_store_ps(r0, _mm_add_ps(s0r, s1r));
  _mm_store_ps(i0, _mm_add_ps(s0i, s1i));
  _mm_store_ps(r0 + q, _mm_sub_ps(s0r, s1r));
  _mm_store_ps(i0 + q, _mm_sub_ps(s0i, s1i));
  _mm_store_ps(r0 + 2 * q, _mm_add_ps(d0r, d1r));
  _mm_store_ps(i0 + 2 * q, _mm_add_ps(d0i, d1i));
  _mm_store_ps(r0 + 3 * q, _mm_sub_ps(d0r, d1r));
  _mm_store_ps(i0 + 3 * q, _mm_sub_ps(d0i, d1i));
}

// Power-of-two transform. Each pass splits blocks whose modulus is z^B - e^(-2 pi i rho(m))
// into four, leg n of block m twiddled by e^(-i n theta_m) with theta_m = (pi / 2) rho(m):
// one twiddle triple per block, natural-order input, bit-reversed storage that the final pass
// puts back in order. The work array keeps real and imaginary parts apart so that the passes
// run on whole vectors. The first pass reads the input itself (point n at in[2 S n], so an
// outer stage hands its legs over without gathering them first): a radix-4 pass for even
// powers of four, a radix-8 pass (radix 2 then the blocks 0 and 1 of half the length) for the
// others; block 0 of every pass has no twiddle.
// Pow2Passes runs every pass but the final one into the caller's work arrays.
template <uint32_t N, bool Scaled, uint32_t S>
[[gnu::always_inline]] inline void Pow2Passes(const float* in, float* re, float* im,
                                              const fft_block_twiddle_table& t) {
  constexpr int kLog = std::countr_zero(N);
  constexpr float kScale = Scaled ? 1.0f / N : 1.0f;  // exact: a power of two
  uint32_t block = N;
  if constexpr (N < 16) {
    if constexpr (kLog % 2 == 1) {
      for (uint32_t n = 0; n < N / 2; ++n) {
        const float ar = in[2 * S * n] * kScale, ai = in[2 * S * n + 1] * kScale;
        const float br = in[2 * S * (n + N / 2)] * kScale, bi = in[2 * S * (n + N / 2) + 1] * kScale;
        re[n] = ar + br, im[n] = ai + bi;
        re[n + N / 2] = ar - br, im[n + N / 2] = ai - bi;
      }
      block = N / 2;
    } else {
      for (uint32_t n = 0; n < N; ++n) re[n] = in[2 * S * n] * kScale, im[n] = in[2 * S * n + 1] * kScale;
    }
  } else if constexpr (kLog % 2 == 0) {
    constexpr uint32_t q = N / 4;
    const __m128 scale = _mm_set1_ps(kScale);
    for (uint32_t j = 0; j < q; j += 4) {
      __m128 ar, ai, br, bi, cr, ci, dr, di;
      LoadPoints<S>(in, j, ar, ai);
      LoadPoints<S>(in, j + q, br, bi);
      LoadPoints<S>(in, j + 2 * q, cr, ci);
      LoadPoints<S>(in, j + 3 * q, dr, di);
      if constexpr (Scaled) {
        ar = _mm_mul_ps(ar, scale), ai = _mm_mul_ps(ai, scale), br = _mm_mul_ps(br, scale),
        bi = _mm_mul_ps(bi, scale);
        cr = _mm_mul_ps(cr, scale), ci = _mm_mul_ps(ci, scale), dr = _mm_mul_ps(dr, scale),
        di = _mm_mul_ps(di, scale);
      }
      Butterfly4Split(ar, ai, br, bi, cr, ci, dr, di, re + j, im + j, q);
    }
    block = q;
  } else {
    constexpr uint32_t e = N / 8;
    const __m128 scale = _mm_set1_ps(kScale);
    const __m128 c1 = _mm_set1_ps(t.cos1[1]), s1 = _mm_set1_ps(t.msin1[1]);
    const __m128 c2 = _mm_set1_ps(t.cos2[1]), s2 = _mm_set1_ps(t.msin2[1]);
    const __m128 c3 = _mm_set1_ps(t.cos3[1]), s3 = _mm_set1_ps(t.msin3[1]);
    for (uint32_t j = 0; j < e; j += 4) {
      __m128 xr[8], xi[8];
      for (uint32_t l = 0; l < 8; ++l) {
        LoadPoints<S>(in, j + l * e, xr[l], xi[l]);
        if constexpr (Scaled) xr[l] = _mm_mul_ps(xr[l], scale), xi[l] = _mm_mul_ps(xi[l], scale);
      }
      __m128 ur[4], ui[4], vr[4], vi[4];
      for (uint32_t l = 0; l < 4; ++l) {
        ur[l] = _mm_add_ps(xr[l], xr[l + 4]), ui[l] = _mm_add_ps(xi[l], xi[l + 4]);
        vr[l] = _mm_sub_ps(xr[l], xr[l + 4]), vi[l] = _mm_sub_ps(xi[l], xi[l + 4]);
      }
      Butterfly4Split(ur[0], ui[0], ur[1], ui[1], ur[2], ui[2], ur[3], ui[3], re + j, im + j, e);
      Twiddle(vr[1], vi[1], c1, s1);
      Twiddle(vr[2], vi[2], c2, s2);
      Twiddle(vr[3], vi[3], c3, s3);
      Butterfly4Split(vr[0], vi[0], vr[1], vi[1], vr[2], vi[2], vr[3], vi[3], re + N / 2 + j, im + N / 2 + j,
                      e);
    }
    block = e;
  }
  // Block passes down to blocks of 16.
  for (; block > 4; block /= 4) {
    const uint32_t q = block / 4;
    for (uint32_t m = 0; m < N / block; ++m) {
      float* r0 = re + m * block;
      float* i0 = im + m * block;
      const __m128 c1 = _mm_set1_ps(t.cos1[m]), s1 = _mm_set1_ps(t.msin1[m]);
      const __m128 c2 = _mm_set1_ps(t.cos2[m]), s2 = _mm_set1_ps(t.msin2[m]);
      const __m128 c3 = _mm_set1_ps(t.cos3[m]), s3 = _mm_set1_ps(t.msin3[m]);
      // q is a multiple of 4: blocks are at least 16 points.
      for (uint32_t j = 0; j < q; j += 4) {
        const __m128 ar = _mm_load_ps(r0 + j), ai = _mm_load_ps(i0 + j);
        __m128 br = _mm_load_ps(r0 + q + j), bi = _mm_load_ps(i0 + q + j);
        __m128 cr = _mm_load_ps(r0 + 2 * q + j), ci = _mm_load_ps(i0 + 2 * q + j);
        __m128 dr = _mm_load_ps(r0 + 3 * q + j), di = _mm_load_ps(i0 + 3 * q + j);
        if (m != 0) {
          Twiddle(br, bi, c1, s1);
          Twiddle(cr, ci, c2, s2);
          Twiddle(dr, di, c3, s3);
        }
        Butterfly4Split(ar, ai, br, bi, cr, ci, dr, di, r0 + j, i0 + j, q);
      }
    }
  }
}

// Final pass on blocks 4i .. 4i+3 of the work arrays (one per lane after a 4 x 4 transpose):
// yr[k], yi[k] hold Yk of the four blocks.
[[gnu::always_inline]] inline void FinalQuad(const float* re, const float* im,
                                             const fft_block_twiddle_table& t, uint32_t i, __m128 yr[4],
                                             __m128 yi[4]) {
  __m128 ar = _mm_load_ps(re + 16 * i), br = _mm_load_ps(re + 16 * i + 4);
  __m128 cr = _mm_load_ps(re + 16 * i + 8), dr = _mm_load_ps(re + 16 * i + 12);
  __m128 ai = _mm_load_ps(im + 16 * i), bi = _mm_load_ps(im + 16 * i + 4);
  __m128 ci = _mm_load_ps(im + 16 * i + 8), di = _mm_load_ps(im + 16 * i + 12);
  _MM_TRANSPOSE4_PS(ar, br, cr, dr);
  _MM_TRANSPOSE4_PS(ai, bi, ci, di);
  Twiddle(br, bi, _mm_load_ps(t.cos1 + 4 * i), _mm_load_ps(t.msin1 + 4 * i));
  Twiddle(cr, ci, _mm_load_ps(t.cos2 + 4 * i), _mm_load_ps(t.msin2 + 4 * i));
  Twiddle(dr, di, _mm_load_ps(t.cos3 + 4 * i), _mm_load_ps(t.msin3 + 4 * i));
  const __m128 s0r = _mm_add_ps(ar, cr), s0i = _mm_add_ps(ai, ci);
  const __m128 d0r = _mm_sub_ps(ar, cr), d0i = _mm_sub_ps(ai, ci);
  const __m128 s1r = _mm_add_ps(br, dr), s1i = _mm_add_ps(bi, di);
  const __m128 d1r = _mm_sub_ps(bi, di), d1i = _mm_sub_ps(dr, br);  // -i (b - d)
  yr[0] = _mm_add_ps(s0r, s1r), yr[1] = _mm_add_ps(d0r, d1r), yr[2] = _mm_sub_ps(s0r, s1r),
  yr[3] = _mm_sub_ps(d0r, d1r);
  yi[0] = _mm_add_ps(s0i, s1i), yi[1] = _mm_add_ps(d0i, d1i), yi[2] = _mm_sub_ps(s0i, s1i),
  yi[3] = _mm_sub_ps(d0i, d1i);
}

// Writes the four lanes of (r, i) as complex points at p, p + 2 step, p + step, p + 3 step:
// the order of blocks 4i .. 4i+3 in the output.
[[gnu::always_inline]] inline void StoreLanes(float* p, uint32_t step, __m128 r, __m128 i) {
  const __m128 lo = _mm_unpacklo_ps(r, i), hi = _mm_unpackhi_ps(r, i);
  _mm_storel_pi(reinterpret_cast<__m64*>(p), lo);
  _mm_storeh_pi(reinterpret_cast<__m64*>(p + 2 * (2 * step)), lo);
  _mm_storel_pi(reinterpret_cast<__m64*>(p + 2 * step), hi);
  _mm_storeh_pi(reinterpret_cast<__m64*>(p + 2 * (3 * step)), hi);
}

template <uint32_t N, bool Scaled, uint32_t S = 1>
void Pow2(float* out, const float* in, uint32_t) {
  alignas(16) float re[N], im[N];
  const fft_block_twiddle_table& t = fft_block_twiddles();
  Pow2Passes<N, Scaled, S>(in, re, im, t);
  // Final pass: blocks of four points; Yk of block m goes to X[k N/4 + bitrev(m)].
  Cpx* X = reinterpret_cast<Cpx*>(out);
  auto final_block = [&](uint32_t m, uint32_t at) {
    const float* r = re + 4 * m;
    const float* i = im + 4 * m;
    Cpx legs[4] = {{r[0], i[0]}, {r[1], i[1]}, {r[2], i[2]}, {r[3], i[3]}};
    legs[1] = Mul(legs[1], t.cos1[m], t.msin1[m]);
    legs[2] = Mul(legs[2], t.cos2[m], t.msin2[m]);
    legs[3] = Mul(legs[3], t.cos3[m], t.msin3[m]);
    Cpx y[4];
    Butterfly4(legs[0], legs[1], legs[2], legs[3], y);
    for (uint32_t k = 0; k < 4; ++k) X[k * (N / 4) + at] = y[k];
  };
  if constexpr (N == 4) {
    final_block(0, 0);
  } else if constexpr (N == 8) {
    final_block(0, 0);
    final_block(1, 1);
  } else {
    // Four blocks at a time, one per lane after a 4 x 4 transpose: block 4i + r lands at
    // bitrev2(r) N/16 + bitrev(i).
    const uint16_t* rev = fft_bitrev_table(N);
    for (uint32_t i = 0; i < N / 16; ++i) {
      __m128 yr[4], yi[4];
      FinalQuad(re, im, t, i, yr, yi);
      const uint32_t at = rev[i] / 2;
      for (uint32_t k = 0; k < 4; ++k) StoreLanes(out + 2 * (k * (N / 4) + at), N / 16, yr[k], yi[k]);
    }
  }
}

// The same transform (N >= 16) left in the work arrays in split layout (fft_split_stage): the
// final pass stores Yk of blocks 4i .. 4i+3 as vector 4i + k, in place.
template <uint32_t N, bool Scaled, uint32_t S>
[[gnu::always_inline]] inline void Pow2Split(float* re, float* im, const float* in) {
  static_assert(N >= 16);
  const fft_block_twiddle_table& t = fft_block_twiddles();
  Pow2Passes<N, Scaled, S>(in, re, im, t);
  for (uint32_t i = 0; i < N / 16; ++i) {
    __m128 yr[4], yi[4];
    FinalQuad(re, im, t, i, yr, yi);
    for (uint32_t k = 0; k < 4; ++k)
      _mm_store_ps(re + 16 * i + 4 * k, yr[k]), _mm_store_ps(im + 16 * i + 4 * k, yi[k]);
  }
}

template <bool Scaled>
void Fft2(float* out, const float* in, uint32_t) {
  const float f = Scaled ? 0.5f : 1.0f;
  const Cpx a = Scale({in[0], in[1]}, f), b = Scale({in[2], in[3]}, f);
  const Cpx s = a + b, d = a - b;
  out[0] = s.re, out[1] = s.im, out[2] = d.re, out[3] = d.im;
}

template <uint32_t N, bool Scaled, uint32_t S = 1>
constexpr fft_transform_fn Routine();

constexpr uint32_t OuterRadix(uint32_t n) {
  for (const fft_outer_stage& o : kFftOuterStages)
    if (o.n == n) return o.radix;
  return 0;
}

// The power of two at the bottom of N's outer stages.
constexpr uint32_t Innermost(uint32_t n) {
  while (OuterRadix(n) != 0) n /= OuterRadix(n);
  return n;
}

// Radix-R butterfly of the outer stage on the twiddled legs: z_q = sum_j y_j e^(-2 pi i jq / R).
template <uint32_t R>
[[gnu::always_inline]] inline void OuterButterfly(const __m128 yr[R], const __m128 yi[R], __m128 zr[R],
                                                  __m128 zi[R]) {
  if constexpr (R == 3) {
    const __m128 half = _mm_set1_ps(0.5f), sin60 = _mm_set1_ps(0.8660254f);
    const __m128 sr = _mm_add_ps(yr[1], yr[2]), si = _mm_add_ps(yi[1], yi[2]);
    const __m128 dr = _mm_sub_ps(yr[1], yr[2]), di = _mm_sub_ps(yi[1], yi[2]);
    const __m128 mr = _mm_sub_ps(yr[0], _mm_mul_ps(half, sr)), mi = _mm_sub_ps(yi[0], _mm_mul_ps(half, si));
    const __m128 rr = _mm_mul_ps(sin60, di), ri = _mm_sub_ps(_mm_setzero_ps(), _mm_mul_ps(sin60, dr));
    zr[0] = _mm_add_ps(yr[0], sr), zi[0] = _mm_add_ps(yi[0], si);
    zr[1] = _mm_add_ps(mr, rr), zi[1] = _mm_add_ps(mi, ri);
    zr[2] = _mm_sub_ps(mr, rr), zi[2] = _mm_sub_ps(mi, ri);
  } else {
    const __m128 c1 = _mm_set1_ps(0.309017f), c2 = _mm_set1_ps(-0.809017f);
    const __m128 n1 = _mm_set1_ps(0.95105654f), n2 = _mm_set1_ps(0.58778524f);
    const __m128 s1r = _mm_add_ps(yr[1], yr[4]), s1i = _mm_add_ps(yi[1], yi[4]);
    const __m128 d1r = _mm_sub_ps(yr[1], yr[4]), d1i = _mm_sub_ps(yi[1], yi[4]);
    const __m128 s2r = _mm_add_ps(yr[2], yr[3]), s2i = _mm_add_ps(yi[2], yi[3]);
    const __m128 d2r = _mm_sub_ps(yr[2], yr[3]), d2i = _mm_sub_ps(yi[2], yi[3]);
    const __m128 a1r = _mm_add_ps(yr[0], _mm_add_ps(_mm_mul_ps(c1, s1r), _mm_mul_ps(c2, s2r)));
    const __m128 a1i = _mm_add_ps(yi[0], _mm_add_ps(_mm_mul_ps(c1, s1i), _mm_mul_ps(c2, s2i)));
    const __m128 a2r = _mm_add_ps(yr[0], _mm_add_ps(_mm_mul_ps(c2, s1r), _mm_mul_ps(c1, s2r)));
    const __m128 a2i = _mm_add_ps(yi[0], _mm_add_ps(_mm_mul_ps(c2, s1i), _mm_mul_ps(c1, s2i)));
    // -i (sin72 d1 + sin144 d2) and -i (sin144 d1 - sin72 d2).
    const __m128 b1r = _mm_add_ps(_mm_mul_ps(n1, d1i), _mm_mul_ps(n2, d2i));
    const __m128 b1i = _mm_sub_ps(_mm_setzero_ps(), _mm_add_ps(_mm_mul_ps(n1, d1r), _mm_mul_ps(n2, d2r)));
    const __m128 b2r = _mm_sub_ps(_mm_mul_ps(n2, d1i), _mm_mul_ps(n1, d2i));
    const __m128 b2i = _mm_sub_ps(_mm_mul_ps(n1, d2r), _mm_mul_ps(n2, d1r));
    zr[0] = _mm_add_ps(yr[0], _mm_add_ps(s1r, s2r)), zi[0] = _mm_add_ps(yi[0], _mm_add_ps(s1i, s2i));
    zr[1] = _mm_add_ps(a1r, b1r), zi[1] = _mm_add_ps(a1i, b1i);
    zr[4] = _mm_sub_ps(a1r, b1r), zi[4] = _mm_sub_ps(a1i, b1i);
    zr[2] = _mm_add_ps(a2r, b2r), zi[2] = _mm_add_ps(a2i, b2i);
    zr[3] = _mm_sub_ps(a2r, b2r), zi[3] = _mm_sub_ps(a2i, b2i);
  }
}

// The scaled routines' leg factor: the float nearest 1/R.
constexpr float LegScale(uint32_t r) {
  return r == 3 ? 1.0f / 3.0f : 0.2f;
}

// Outer radix-R stage over R transforms of M = N / R points of the samples x[R m + j]; the
// inner transforms read their legs straight from the input (stride R S).
template <uint32_t N, uint32_t R, bool Scaled, uint32_t S = 1>
void Composite(float* out, const float* in, uint32_t) {
  constexpr uint32_t M = N / R;

  alignas(32) Cpx buffers[R * M];
  const fft_transform_fn inner = Routine<M, Scaled, R * S>();
  for (uint32_t j = 0; j < R; ++j) inner(reinterpret_cast<float*>(buffers + j * M), in + 2 * S * j, M);

  // Outer stage, four values of k at a time on split real and imaginary lanes.
  static_assert(M % 4 == 0);
  const float* tw = fft_stage_twiddles(N);
  const __m128 leg_scale = _mm_set1_ps(LegScale(R));
  auto load = [](const float* p, __m128& r, __m128& i) {  // four complex values
    const __m128 lo = _mm_loadu_ps(p), hi = _mm_loadu_ps(p + 4);
    r = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    i = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
  };
  auto store = [](float* p, __m128 r, __m128 i) {
    _mm_storeu_ps(p, _mm_unpacklo_ps(r, i));
    _mm_storeu_ps(p + 4, _mm_unpackhi_ps(r, i));
  };
  const float* b = reinterpret_cast<const float*>(buffers);
  for (uint32_t k = 0; k < M; k += 4) {
    __m128 yr[R], yi[R];
    for (uint32_t j = 0; j < R; ++j) {
      load(b + 2 * (j * M + k), yr[j], yi[j]);
      if (j > 0) {
        __m128 c, s;
        load(tw + 2 * ((j - 1) * M + k), c, s);
        Twiddle(yr[j], yi[j], c, _mm_sub_ps(_mm_setzero_ps(), s));  // the conjugate
      }
      if constexpr (Scaled) yr[j] = _mm_mul_ps(yr[j], leg_scale), yi[j] = _mm_mul_ps(yi[j], leg_scale);
    }
    __m128 zr[R], zi[R];
    OuterButterfly<R>(yr, yi, zr, zi);
    for (uint32_t q = 0; q < R; ++q) store(out + 2 * (k + q * M), zr[q], zi[q]);
  }
}

// One vector v of the outer stage in split layout: the legs at re + j M, their conjugate
// twiddles from fft_split_stage, the 1/R scale, then the butterfly.
template <uint32_t M, uint32_t R, bool Scaled>
[[gnu::always_inline]] inline void SplitStage(const float* re, const float* im, const float* tw, uint32_t v,
                                              __m128 zr[R], __m128 zi[R]) {
  const __m128 leg_scale = _mm_set1_ps(LegScale(R));
  __m128 yr[R], yi[R];
  for (uint32_t j = 0; j < R; ++j) {
    yr[j] = _mm_load_ps(re + j * M + 4 * v), yi[j] = _mm_load_ps(im + j * M + 4 * v);
    if (j > 0) {
      const float* w = tw + 8 * ((R - 1) * v + j - 1);
      Twiddle(yr[j], yi[j], _mm_loadu_ps(w), _mm_loadu_ps(w + 4));
    }
    if constexpr (Scaled) yr[j] = _mm_mul_ps(yr[j], leg_scale), yi[j] = _mm_mul_ps(yi[j], leg_scale);
  }
  OuterButterfly<R>(yr, yi, zr, zi);
}

template <uint32_t N, bool Scaled, uint32_t S>
void SplitRoutine(float* re, float* im, const float* in);

// A composite left in split layout for an outer stage above it; the stage runs in place, since
// vector v of every output quarter q takes exactly vector v of every leg.
template <uint32_t N, uint32_t R, bool Scaled, uint32_t S>
void CompositeSplit(float* re, float* im, const float* in) {
  constexpr uint32_t M = N / R;
  for (uint32_t j = 0; j < R; ++j) SplitRoutine<M, Scaled, R * S>(re + j * M, im + j * M, in + 2 * S * j);
  const float* tw = fft_split_stage_tables(N).twiddles;
  for (uint32_t v = 0; v < M / 4; ++v) {
    __m128 zr[R], zi[R];
    SplitStage<M, R, Scaled>(re, im, tw, v, zr, zi);
    for (uint32_t q = 0; q < R; ++q)
      _mm_store_ps(re + q * M + 4 * v, zr[q]), _mm_store_ps(im + q * M + 4 * v, zi[q]);
  }
}

template <uint32_t N, bool Scaled, uint32_t S>
[[gnu::always_inline]] inline void SplitRoutine(float* re, float* im, const float* in) {
  if constexpr (std::has_single_bit(N)) {
    Pow2Split<N, Scaled, S>(re, im, in);
  } else {
    CompositeSplit<N, OuterRadix(N), Scaled, S>(re, im, in);
  }
}

// Composite whose inner transforms (16 points or more at the bottom) stay in split layout: the
// legs are never re-interleaved, and only the outer stage writes complex pairs, each vector's
// lanes straight to their places in the output.
template <uint32_t N, uint32_t R, bool Scaled>
void CompositeFromSplit(float* out, const float* in, uint32_t) {
  constexpr uint32_t M = N / R;
  alignas(16) float re[N], im[N];
  for (uint32_t j = 0; j < R; ++j) SplitRoutine<M, Scaled, R>(re + j * M, im + j * M, in + 2 * j);
  const fft_split_stage& st = fft_split_stage_tables(N);
  for (uint32_t v = 0; v < M / 4; ++v) {
    __m128 zr[R], zi[R];
    SplitStage<M, R, Scaled>(re, im, st.twiddles, v, zr, zi);
    for (uint32_t q = 0; q < R; ++q) StoreLanes(out + 2 * (st.base[v] + q * M), st.lane_step, zr[q], zi[q]);
  }
}

template <uint32_t N, bool Scaled, uint32_t S>
constexpr fft_transform_fn Routine() {
  if constexpr (N == 2) {
    static_assert(S == 1);
    return &Fft2<Scaled>;
  } else if constexpr (std::has_single_bit(N)) {
    return &Pow2<N, Scaled, S>;
  } else {
    static_assert(OuterRadix(N) != 0);
    if constexpr (S == 1 && Innermost(N) >= 16) {
      return &CompositeFromSplit<N, OuterRadix(N), Scaled>;
    } else {
      return &Composite<N, OuterRadix(N), Scaled, S>;
    }
  }
}

template <uint32_t N>
constexpr fft_pair kPair{Routine<N, false>(), Routine<N, true>()};

}  // namespace

const fft_pair* fft_select_a(uint32_t n) {
  switch (n) {
#define FFT_LENGTH(N) \
  case N:             \
    return &kPair<N>;
    FFT_LENGTH(2)
    FFT_LENGTH(4) FFT_LENGTH(8) FFT_LENGTH(16) FFT_LENGTH(20) FFT_LENGTH(32) FFT_LENGTH(40) FFT_LENGTH(48)
        FFT_LENGTH(60) FFT_LENGTH(64) FFT_LENGTH(80) FFT_LENGTH(96) FFT_LENGTH(120) FFT_LENGTH(128)
            FFT_LENGTH(160) FFT_LENGTH(192) FFT_LENGTH(240) FFT_LENGTH(256) FFT_LENGTH(320) FFT_LENGTH(384)
                FFT_LENGTH(480) FFT_LENGTH(512) FFT_LENGTH(640) FFT_LENGTH(768) FFT_LENGTH(960)
                    FFT_LENGTH(1024)
#undef FFT_LENGTH
                        default : return nullptr;
  }
}

fft_transform_fn fft_select_b(uint32_t n) {
  const fft_pair* pair = fft_select_a(n);
  return pair ? pair->unscaled : nullptr;
}

fft_transform_fn fft_select_c(uint32_t n) {
  const fft_pair* pair = fft_select_a(n);
  return pair ? pair->scaled : nullptr;
}
