// Leaf kernels of factored transforms whose length is a multiple of 4: they read the input
// through the plan's block offsets and write whole quad-planar groups (per group of four
// values, four real parts then four imaginary parts), one leaf after another. Internal
// linkage: each file that includes this builds its own copy for its instruction set.
#pragma once

#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "DftInternal.h"
#include "SmallDft.h"

namespace {

using dftsmall::QuadComplex;

inline QuadComplex loadPlanar(const float* p) {
  QuadComplex q;
  std::memcpy(&q.re, p, sizeof(q.re));
  std::memcpy(&q.im, p + 4, sizeof(q.im));
  return q;
}

inline void storePlanar(float* p, const QuadComplex& q) {
  std::memcpy(p, &q.re, sizeof(q.re));
  std::memcpy(p + 4, &q.im, sizeof(q.im));
}

// One value from each of four addresses, as four real parts and four imaginary parts.
inline QuadComplex gatherQuad(const DftComplex* a, const DftComplex* b, const DftComplex* c,
                              const DftComplex* d) {
  const __m128 lo = _mm_loadh_pi(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(a))),
                                 reinterpret_cast<const __m64*>(b));
  const __m128 hi = _mm_loadh_pi(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(c))),
                                 reinterpret_cast<const __m64*>(d));
  return QuadComplex{(dftsmall::Quad)_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)),
                     (dftsmall::Quad)_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))};
}

// Walks the leaves in output order: leaf j of block g starts at src[offsets[g] + j P].
struct LeafCursor {
  const DftComplex* src;
  const int32_t* offsets;
  int32_t P;
  int32_t l;
  int32_t g = 0;
  int32_t j = 0;
  const DftComplex* next() {
    const DftComplex* base = src + offsets[g] + int64_t(j) * P;
    if (++j == l) {
      j = 0;
      ++g;
    }
    return base;
  }
};

// v^(s k), v = exp(Sign 2 pi i / N), for k = 0 to 3: four real parts, then four imaginary.
template <int N, int Sign>
constexpr std::array<float, 8> leafRowTwiddle(int s) {
  constexpr auto v = dftsmall::roots<N, Sign>();
  std::array<float, 8> w{};
  for (int k = 0; k < 4; ++k) {
    w[k] = v[s * k].re;
    w[4 + k] = v[s * k].im;
  }
  return w;
}

// Leaf transforms of length N (4, 8 or 16), four at a time with one leaf per lane: leaf j of
// block g reads src[offsets[g] + (j + l t) P], t < N, and fills N / 4 quad-planar groups at
// dst + (g l + j) N. A 4 x 4 transpose per group turns lanes of leaves into lanes of outputs.
template <int N, int Sign>
void cfftLeafPlanar(const DftComplex* src, int32_t P, DftComplex* dst, int32_t l, int32_t count,
                    const int32_t* offsets) {
  static_assert(N % 4 == 0);
  const int64_t total = int64_t(l) * count;
  const int64_t step = int64_t(l) * P;
  LeafCursor cursor{src, offsets, P, l};
  auto nextLeaf = [&] { return cursor.next(); };
  float* out = reinterpret_cast<float*>(dst);
  for (int64_t i = 0; i < total; i += 4) {
    const int64_t valid = std::min<int64_t>(4, total - i);
    const DftComplex* b[4];
    b[0] = nextLeaf();
    for (int k = 1; k < 4; ++k) b[k] = k < valid ? nextLeaf() : b[0];
    QuadComplex x[N];
    for (int t = 0; t < N; ++t) {
      x[t] = gatherQuad(b[0] + t * step, b[1] + t * step, b[2] + t * step, b[3] + t * step);
    }
    QuadComplex y[N];
    dftsmall::Dft<N, Sign>::run(x, 1, y);
    float* o = out + i * 2 * N;
    for (int q = 0; q < N / 4; ++q) {
      __m128 r0 = (__m128)y[4 * q].re, r1 = (__m128)y[4 * q + 1].re;
      __m128 r2 = (__m128)y[4 * q + 2].re, r3 = (__m128)y[4 * q + 3].re;
      __m128 i0 = (__m128)y[4 * q].im, i1 = (__m128)y[4 * q + 1].im;
      __m128 i2 = (__m128)y[4 * q + 2].im, i3 = (__m128)y[4 * q + 3].im;
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _MM_TRANSPOSE4_PS(i0, i1, i2, i3);
      const __m128 re[4] = {r0, r1, r2, r3}, im[4] = {i0, i1, i2, i3};
      for (int k = 0; k < valid; ++k) {
        _mm_storeu_ps(o + k * 2 * N + 8 * q, re[k]);
        _mm_storeu_ps(o + k * 2 * N + 8 * q + 4, im[k]);
      }
    }
  }
}

// 8-point leaves two at a time as a 2 x 4 split: y(k + 4q) = U_0[k] + (-1)^q v^k U_1[k],
// U_s the 4-point transform of x(s + 2m). The gathered rows hold (s, leaf) in the lanes; one
// transpose puts k there, so both leaves' groups come out whole.
template <int Sign>
void cfftLeaf8Planar(const DftComplex* src, int32_t P, DftComplex* dst, int32_t l, int32_t count,
                     const int32_t* offsets) {
  static constexpr auto w = leafRowTwiddle<8, Sign>(1);
  const QuadComplex rowTwiddle = loadPlanar(w.data());
  const int64_t total = int64_t(l) * count;
  const int64_t step = int64_t(l) * P;
  LeafCursor cursor{src, offsets, P, l};
  auto nextLeaf = [&] { return cursor.next(); };
  float* out = reinterpret_cast<float*>(dst);
  for (int64_t i = 0; i < total; i += 2, out += 32) {
    const DftComplex* a = nextLeaf();
    const bool pair = i + 1 < total;
    const DftComplex* b = pair ? nextLeaf() : a;
    QuadComplex rows[4];
    for (int m = 0; m < 4; ++m) {
      const int64_t at = 2 * m * step;
      rows[m] = gatherQuad(a + at, a + at + step, b + at, b + at + step);
    }
    QuadComplex u[4];
    dftsmall::Dft<4, Sign>::run(rows, 1, u);
    __m128 r0 = (__m128)u[0].re, r1 = (__m128)u[1].re, r2 = (__m128)u[2].re, r3 = (__m128)u[3].re;
    __m128 i0 = (__m128)u[0].im, i1 = (__m128)u[1].im, i2 = (__m128)u[2].im, i3 = (__m128)u[3].im;
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _MM_TRANSPOSE4_PS(i0, i1, i2, i3);
    const QuadComplex a0{(dftsmall::Quad)r0, (dftsmall::Quad)i0};
    const QuadComplex a1 = dftsmall::mul(QuadComplex{(dftsmall::Quad)r1, (dftsmall::Quad)i1}, rowTwiddle);
    storePlanar(out, dftsmall::add(a0, a1));
    storePlanar(out + 8, dftsmall::sub(a0, a1));
    if (!pair) break;
    const QuadComplex b0{(dftsmall::Quad)r2, (dftsmall::Quad)i2};
    const QuadComplex b1 = dftsmall::mul(QuadComplex{(dftsmall::Quad)r3, (dftsmall::Quad)i3}, rowTwiddle);
    storePlanar(out + 16, dftsmall::add(b0, b1));
    storePlanar(out + 24, dftsmall::sub(b0, b1));
  }
}

// 16-point leaves one at a time as a 4 x 4 split, lanes holding four outputs of a row:
// y(k + 4q) = sum_s w4^(s q) v^(s k) U_s[k], U_s the 4-point transform of x(s + 4m).
// The gathered rows give U_s[k] with s in the lanes; one transpose puts k there.
template <int Sign>
void cfftLeaf16Planar(const DftComplex* src, int32_t P, DftComplex* dst, int32_t l,
                      int32_t count, const int32_t* offsets) {
  static constexpr std::array<float, 8> w[4] = {{}, leafRowTwiddle<16, Sign>(1),
                                                 leafRowTwiddle<16, Sign>(2),
                                                 leafRowTwiddle<16, Sign>(3)};
  QuadComplex rowTwiddle[4];
  for (int s = 1; s < 4; ++s) rowTwiddle[s] = loadPlanar(w[s].data());
  const int64_t step = int64_t(l) * P;
  float* out = reinterpret_cast<float*>(dst);
  for (int32_t g = 0; g < count; ++g) {
    for (int32_t j = 0; j < l; ++j, out += 32) {
      const DftComplex* b = src + offsets[g] + int64_t(j) * P;
      QuadComplex rows[4];
      for (int m = 0; m < 4; ++m) {
        const DftComplex* r = b + 4 * m * step;
        rows[m] = gatherQuad(r, r + step, r + 2 * step, r + 3 * step);
      }
      QuadComplex u[4];
      dftsmall::Dft<4, Sign>::run(rows, 1, u);
      __m128 r0 = (__m128)u[0].re, r1 = (__m128)u[1].re, r2 = (__m128)u[2].re, r3 = (__m128)u[3].re;
      __m128 i0 = (__m128)u[0].im, i1 = (__m128)u[1].im, i2 = (__m128)u[2].im, i3 = (__m128)u[3].im;
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _MM_TRANSPOSE4_PS(i0, i1, i2, i3);
      QuadComplex t[4] = {{(dftsmall::Quad)r0, (dftsmall::Quad)i0},
                          {(dftsmall::Quad)r1, (dftsmall::Quad)i1},
                          {(dftsmall::Quad)r2, (dftsmall::Quad)i2},
                          {(dftsmall::Quad)r3, (dftsmall::Quad)i3}};
      for (int s = 1; s < 4; ++s) t[s] = dftsmall::mul(t[s], rowTwiddle[s]);
      QuadComplex y[4];
      dftsmall::Dft<4, Sign>::run(t, 1, y);
      for (int q = 0; q < 4; ++q) storePlanar(out + 8 * q, y[q]);
    }
  }
}

#ifdef DFT_WIDE_PASSES
// The leaf kernels on 256-bit registers: each 128-bit half runs the four-lane scheme above on
// its own leaves (in-lane shuffles only), so a step covers twice the leaves.
typedef float Oct __attribute__((vector_size(32)));
struct OctComplex8 {
  Oct re;
  Oct im;
};

inline __m128 pairAt(const DftComplex* a, const DftComplex* b) {
  return _mm_loadh_pi(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(a))),
                      reinterpret_cast<const __m64*>(b));
}

// Lanes 0-3 from p0 .. p3, lanes 4-7 from p4 .. p7.
inline OctComplex8 gatherOct(const DftComplex* p0, const DftComplex* p1, const DftComplex* p2,
                             const DftComplex* p3, const DftComplex* p4, const DftComplex* p5,
                             const DftComplex* p6, const DftComplex* p7) {
  const __m256 lo = _mm256_set_m128(pairAt(p4, p5), pairAt(p0, p1));
  const __m256 hi = _mm256_set_m128(pairAt(p6, p7), pairAt(p2, p3));
  return OctComplex8{(Oct)_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)),
                     (Oct)_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))};
}

// 4 x 4 transpose inside each 128-bit half.
inline void transposeHalves(Oct& a, Oct& b, Oct& c, Oct& d) {
  const __m256 t0 = _mm256_unpacklo_ps((__m256)a, (__m256)b), t1 = _mm256_unpacklo_ps((__m256)c, (__m256)d);
  const __m256 t2 = _mm256_unpackhi_ps((__m256)a, (__m256)b), t3 = _mm256_unpackhi_ps((__m256)c, (__m256)d);
  a = (Oct)_mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
  b = (Oct)_mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
  c = (Oct)_mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
  d = (Oct)_mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// One quad-planar group from each half: the low one to lowAt, the high one to highAt.
inline void storeHalves(float* lowAt, float* highAt, const OctComplex8& v) {
  _mm256_storeu_ps(lowAt, _mm256_permute2f128_ps((__m256)v.re, (__m256)v.im, 0x20));
  _mm256_storeu_ps(highAt, _mm256_permute2f128_ps((__m256)v.re, (__m256)v.im, 0x31));
}

// The same row twiddles in both halves.
inline OctComplex8 octRowTwiddle(const std::array<float, 8>& w) {
  const __m128 re = _mm_loadu_ps(w.data()), im = _mm_loadu_ps(w.data() + 4);
  return OctComplex8{(Oct)_mm256_set_m128(re, re), (Oct)_mm256_set_m128(im, im)};
}

// Four 8-point leaves per step: leaves 0, 1 in the low half, 2, 3 in the high half.
template <int Sign>
void cfftLeaf8Wide(const DftComplex* src, int32_t P, DftComplex* dst, int32_t l, int32_t count,
                   const int32_t* offsets) {
  static constexpr auto w = leafRowTwiddle<8, Sign>(1);
  const OctComplex8 rowTwiddle = octRowTwiddle(w);
  const int64_t total = int64_t(l) * count;
  const int64_t step = int64_t(l) * P;
  LeafCursor cursor{src, offsets, P, l};
  auto nextLeaf = [&] { return cursor.next(); };
  float* out = reinterpret_cast<float*>(dst);
  alignas(32) float tail[64];
  for (int64_t i = 0; i < total; i += 4, out += 64) {
    const int64_t valid = std::min<int64_t>(4, total - i);
    const DftComplex* b[4];
    b[0] = nextLeaf();
    for (int k = 1; k < 4; ++k) b[k] = k < valid ? nextLeaf() : b[0];
    OctComplex8 rows[4];
    for (int m = 0; m < 4; ++m) {
      const int64_t at = 2 * m * step;
      rows[m] = gatherOct(b[0] + at, b[0] + at + step, b[1] + at, b[1] + at + step, b[2] + at,
                          b[2] + at + step, b[3] + at, b[3] + at + step);
    }
    OctComplex8 u[4];
    dftsmall::Dft<4, Sign>::run(rows, 1, u);
    transposeHalves(u[0].re, u[1].re, u[2].re, u[3].re);
    transposeHalves(u[0].im, u[1].im, u[2].im, u[3].im);
    float* o = valid == 4 ? out : tail;
    for (int leaf = 0; leaf < 2; ++leaf) {
      const OctComplex8 e = u[2 * leaf];
      const OctComplex8 f = dftsmall::mul(u[2 * leaf + 1], rowTwiddle);
      storeHalves(o + 16 * leaf, o + 32 + 16 * leaf, dftsmall::add(e, f));
      storeHalves(o + 16 * leaf + 8, o + 40 + 16 * leaf, dftsmall::sub(e, f));
    }
    if (valid < 4) std::memcpy(out, tail, sizeof(float) * 16 * size_t(valid));
  }
}

// 32-point blocks: the four 8-point leaves of a block (one wide step above) and the radix-4
// pass of span 8 that joins them, while the leaves are still in registers.
template <int Sign>
void cfftLeaf8Pass4Wide(const DftComplex* src, int32_t P, DftComplex* dst, int32_t count,
                        const int32_t* offsets, const DftComplex* twiddles) {
  static constexpr auto w = leafRowTwiddle<8, Sign>(1);
  const OctComplex8 rowTwiddle = octRowTwiddle(w);
  const auto* tw = reinterpret_cast<const float*>(twiddles);
  OctComplex8 legTwiddle[4];
  for (int n = 1; n < 4; ++n) {
    const float* e = tw + (n - 1) * 16;
    legTwiddle[n] = OctComplex8{(Oct)_mm256_loadu_ps(e), (Oct)_mm256_loadu_ps(e + 8)};
  }
  const int64_t step = int64_t(4) * P;
  float* out = reinterpret_cast<float*>(dst);
  for (int32_t g = 0; g < count; ++g, out += 64) {
    const DftComplex* a = src + offsets[g];
    OctComplex8 rows[4];
    for (int m = 0; m < 4; ++m) {
      const DftComplex* r = a + 2 * m * step;
      rows[m] = gatherOct(r, r + step, r + P, r + P + step, r + 2 * P, r + 2 * P + step,
                          r + 3 * P, r + 3 * P + step);
    }
    OctComplex8 u[4];
    dftsmall::Dft<4, Sign>::run(rows, 1, u);
    transposeHalves(u[0].re, u[1].re, u[2].re, u[3].re);
    transposeHalves(u[0].im, u[1].im, u[2].im, u[3].im);
    // Leaf outputs: halves (leaf 0 | leaf 2) and (leaf 1 | leaf 3), group 0 and group 1.
    OctComplex8 first[2], second[2];
    for (int leaf = 0; leaf < 2; ++leaf) {
      const OctComplex8 e = u[2 * leaf];
      const OctComplex8 f = dftsmall::mul(u[2 * leaf + 1], rowTwiddle);
      first[leaf] = dftsmall::add(e, f);
      second[leaf] = dftsmall::sub(e, f);
    }
    // Each leaf's eight columns in one register: x[n] for leaf n.
    auto low = [](const OctComplex8& p, const OctComplex8& q) {
      return OctComplex8{(Oct)_mm256_permute2f128_ps((__m256)p.re, (__m256)q.re, 0x20),
                         (Oct)_mm256_permute2f128_ps((__m256)p.im, (__m256)q.im, 0x20)};
    };
    auto high = [](const OctComplex8& p, const OctComplex8& q) {
      return OctComplex8{(Oct)_mm256_permute2f128_ps((__m256)p.re, (__m256)q.re, 0x31),
                         (Oct)_mm256_permute2f128_ps((__m256)p.im, (__m256)q.im, 0x31)};
    };
    OctComplex8 x[4] = {low(first[0], second[0]), low(first[1], second[1]),
                        high(first[0], second[0]), high(first[1], second[1])};
    for (int n = 1; n < 4; ++n) x[n] = twiddle<Sign>(x[n], legTwiddle[n]);
    OctComplex8 y[4];
    dftsmall::Dft<4, Sign>::run(x, 1, y);
    for (int q = 0; q < 4; ++q) {
      _mm256_storeu2_m128(out + 16 * q + 8, out + 16 * q, (__m256)y[q].re);
      _mm256_storeu2_m128(out + 16 * q + 12, out + 16 * q + 4, (__m256)y[q].im);
    }
  }
}

// Two 16-point leaves per step, one per half.
template <int Sign>
void cfftLeaf16Wide(const DftComplex* src, int32_t P, DftComplex* dst, int32_t l,
                    int32_t count, const int32_t* offsets) {
  static constexpr std::array<float, 8> w[4] = {{}, leafRowTwiddle<16, Sign>(1),
                                                 leafRowTwiddle<16, Sign>(2),
                                                 leafRowTwiddle<16, Sign>(3)};
  OctComplex8 rowTwiddle[4];
  for (int s = 1; s < 4; ++s) rowTwiddle[s] = octRowTwiddle(w[s]);
  const int64_t total = int64_t(l) * count;
  const int64_t step = int64_t(l) * P;
  LeafCursor cursor{src, offsets, P, l};
  auto nextLeaf = [&] { return cursor.next(); };
  float* out = reinterpret_cast<float*>(dst);
  for (int64_t i = 0; i < total; i += 2, out += 64) {
    const DftComplex* a = nextLeaf();
    if (i + 1 == total) {
      // A last leaf alone takes the four-lane kernel (as block 0 of one leaf).
      const int32_t origin = 0;
      cfftLeaf16Planar<Sign>(a, int32_t(step), reinterpret_cast<DftComplex*>(out), 1, 1, &origin);
      break;
    }
    const DftComplex* b = nextLeaf();
    OctComplex8 rows[4];
    for (int m = 0; m < 4; ++m) {
      const DftComplex* r = a + 4 * m * step;
      const DftComplex* s = b + 4 * m * step;
      rows[m] = gatherOct(r, r + step, r + 2 * step, r + 3 * step, s, s + step, s + 2 * step,
                          s + 3 * step);
    }
    OctComplex8 t[4];
    dftsmall::Dft<4, Sign>::run(rows, 1, t);
    transposeHalves(t[0].re, t[1].re, t[2].re, t[3].re);
    transposeHalves(t[0].im, t[1].im, t[2].im, t[3].im);
    for (int s = 1; s < 4; ++s) t[s] = dftsmall::mul(t[s], rowTwiddle[s]);
    OctComplex8 y[4];
    dftsmall::Dft<4, Sign>::run(t, 1, y);
    for (int q = 0; q < 4; ++q) storeHalves(out + 8 * q, out + 32 + 8 * q, y[q]);
  }
}

// 16-point transforms with one transform per lane, row(t) giving input t of every lane, as
// a 4 x 4 split: U_r[k] the 4-point transform of x(r + 4m), y(k + 4q) = sum_r w4^(r q) w^(r k) U_r[k].
template <int Sign, typename C, typename Row>
inline void leaf16ByLanes(Row row, C (&y)[16]) {
  static constexpr auto w = dftsmall::roots<16, Sign>();
  C u[16];
  for (int r = 0; r < 4; ++r) {
    const C x[4] = {row(r), row(r + 4), row(r + 8), row(r + 12)};
    dftsmall::Dft<4, Sign>::run(x, 1, u + 4 * r);
  }
  for (int k = 0; k < 4; ++k) {
    C t[4];
    t[0] = u[k];
    for (int r = 1; r < 4; ++r) t[r] = k == 0 ? u[4 * r] : dftsmall::mul(u[4 * r + k], w[r * k]);
    C v[4];
    dftsmall::Dft<4, Sign>::run(t, 1, v);
    for (int q = 0; q < 4; ++q) y[k + 4 * q] = v[q];
  }
}

// N-point transforms (8 or 16) with one transform per lane, row(t) giving input t of every lane.
template <int N, int Sign, typename C, typename Row>
inline void leafByLanes(Row row, C (&y)[N]) {
  if constexpr (N == 16) {
    leaf16ByLanes<Sign>(row, y);
  } else {
    C x[N];
    for (int t = 0; t < N; ++t) x[t] = row(t);
    dftsmall::Dft<N, Sign>::run(x, 1, y);
  }
}

// The N-point leaves (8 or 16) of a whole transform of length N s (s >= 8), one leaf per
// lane: leaf b reads src[b + t s], t < N, so row t of neighbouring leaves is consecutive
// values and loads whole, with no gathering. Leaf b's outputs go to slot slots[b]. Eight
// leaves per step, then four when at most four remain; a last step of eight that would run
// past s starts at s - 8 and repeats a few leaves.
template <int N, int Sign>
void cfftLeafRows(const DftComplex* src, int32_t s, DftComplex* dst, const int32_t* slots) {
  float* out = reinterpret_cast<float*>(dst);
  auto slot = [&](int32_t leaf) { return out + 2 * N * int64_t(slots[leaf]); };
  int32_t start = 0;
  for (; s - start > 4; start += 8) {
    const int32_t b = std::min(start, s - 8);
    auto row = [&](int t) {
      const float* p = &src[b + int64_t(t) * s].re;
      const __m256 lo = _mm256_loadu_ps(p), hi = _mm256_loadu_ps(p + 8);
      return OctComplex8{(Oct)_mm256_shuffle_ps(lo, hi, 0x88), (Oct)_mm256_shuffle_ps(lo, hi, 0xDD)};
    };
    OctComplex8 y[N];
    leafByLanes<N, Sign>(row, y);
    // The lanes after the deinterleaving shuffles: leaves 0, 1, 4, 5 | 2, 3, 6, 7.
    static constexpr int lowLeaf[4] = {0, 1, 4, 5}, highLeaf[4] = {2, 3, 6, 7};
    for (int g = 0; g < N / 4; ++g) {
      OctComplex8* o = y + 4 * g;
      transposeHalves(o[0].re, o[1].re, o[2].re, o[3].re);
      transposeHalves(o[0].im, o[1].im, o[2].im, o[3].im);
      for (int i = 0; i < 4; ++i) storeHalves(slot(b + lowLeaf[i]) + 8 * g, slot(b + highLeaf[i]) + 8 * g, o[i]);
    }
  }
  if (start < s) {
    const int32_t b = s - 4;
    auto row = [&](int t) { return dftsmall::loadInterleaved(src + b + int64_t(t) * s); };
    QuadComplex y[N];
    leafByLanes<N, Sign>(row, y);
    for (int g = 0; g < N / 4; ++g) {
      __m128 re[4], im[4];
      for (int i = 0; i < 4; ++i) {
        re[i] = (__m128)y[4 * g + i].re;
        im[i] = (__m128)y[4 * g + i].im;
      }
      _MM_TRANSPOSE4_PS(re[0], re[1], re[2], re[3]);
      _MM_TRANSPOSE4_PS(im[0], im[1], im[2], im[3]);
      for (int i = 0; i < 4; ++i) storePlanar(slot(b + i) + 8 * g, QuadComplex{(dftsmall::Quad)re[i], (dftsmall::Quad)im[i]});
    }
  }
}
#endif

// The leaf bodies of this instruction set.
template <int N, int Sign>
void leafBody(const DftComplex* src, int32_t P, DftComplex* dst, int32_t l, int32_t count,
              const int32_t* offsets) {
#ifdef DFT_WIDE_PASSES
  if constexpr (N == 8) return cfftLeaf8Wide<Sign>(src, P, dst, l, count, offsets);
  if constexpr (N == 16) return cfftLeaf16Wide<Sign>(src, P, dst, l, count, offsets);
#endif
  if constexpr (N == 8) return cfftLeaf8Planar<Sign>(src, P, dst, l, count, offsets);
  if constexpr (N == 16) return cfftLeaf16Planar<Sign>(src, P, dst, l, count, offsets);
  cfftLeafPlanar<N, Sign>(src, P, dst, l, count, offsets);
}

void cfftLeaf4Fwd(const DftComplex* src, int32_t P, DftComplex* dst, int32_t l, int32_t count,
                  const int32_t* offsets) {
  leafBody<4, -1>(src, P, dst, l, count, offsets);
}
void cfftLeaf4Inv(const DftComplex* src, int32_t P, DftComplex* dst, int32_t l, int32_t count,
                  const int32_t* offsets) {
  leafBody<4, 1>(src, P, dst, l, count, offsets);
}
void cfftLeaf8Fwd(const DftComplex* src, int32_t P, DftComplex* dst, int32_t l, int32_t count,
                  const int32_t* offsets) {
  leafBody<8, -1>(src, P, dst, l, count, offsets);
}
void cfftLeaf8Inv(const DftComplex* src, int32_t P, DftComplex* dst, int32_t l, int32_t count,
                  const int32_t* offsets) {
  leafBody<8, 1>(src, P, dst, l, count, offsets);
}
void cfftLeaf16Fwd(const DftComplex* src, int32_t P, DftComplex* dst, int32_t l, int32_t count,
                   const int32_t* offsets) {
  leafBody<16, -1>(src, P, dst, l, count, offsets);
}
void cfftLeaf16Inv(const DftComplex* src, int32_t P, DftComplex* dst, int32_t l, int32_t count,
                   const int32_t* offsets) {
  leafBody<16, 1>(src, P, dst, l, count, offsets);
}

}  // namespace
