// The complex factored transform as templates with internal linkage, so that each file that
// includes this builds its own copy for the instruction set it is compiled for.
#pragma once

#include <cstring>

#include "DftInternal.h"
#include "SmallDft.h"
namespace {

using dftsmall::Dft;

using dftsmall::Quad;
using dftsmall::QuadComplex;

constexpr int maxPrime = 149;

// DFT of an odd prime length p from its direct table (roots (cos, -sin)); y may alias x.
template <int Sign, typename C>
void primeDft(const C* x, C* y, int32_t p, const DftComplex* roots) {
  const int32_t h = (p - 1) / 2;
  C a[maxPrime / 2 + 1], b[maxPrime / 2 + 1], low[maxPrime / 2 + 1], high[maxPrime / 2 + 1];
  const C x0 = x[0];
  C y0 = x0;
  for (int32_t j = 1; j <= h; ++j) {
    a[j] = dftsmall::add(x[j], x[p - j]);
    b[j] = dftsmall::sub(x[j], x[p - j]);
    y0 = dftsmall::add(y0, a[j]);
  }
  for (int32_t k = 1; k <= h; ++k) {
    C A = x0, B{};
    int32_t q = 0;
    for (int32_t j = 1; j <= h; ++j) {
      q += k;
      if (q >= p) q -= p;
      const float c = roots[q].re, s = -roots[q].im;
      A.re += a[j].re * c;
      A.im += a[j].im * c;
      B.re += b[j].re * s;
      B.im += b[j].im * s;
    }
    const C iB{B.im * float(-Sign), B.re * float(Sign)};
    low[k] = dftsmall::add(A, iB);
    high[k] = dftsmall::sub(A, iB);
  }
  y[0] = y0;
  for (int32_t k = 1; k <= h; ++k) {
    y[k] = low[k];
    y[p - k] = high[k];
  }
}

// Forward passes multiply by the twiddle, inverse ones by its conjugate.
template <int Sign, typename C, typename W>
C twiddle(C x, W w) {
  return Sign < 0 ? dftsmall::mul(x, w) : dftsmall::mulConj(x, w);
}

// Twiddle omega^(k l), l >= 1, of a stage whose span is not a multiple of 4, in the
// table form the plan builder chose for it.
DftComplex twiddleAt(const RealDftStage& st, int32_t k, int32_t l, bool oddReal) {
  const int32_t r = st.radix, m = st.span;
  if (r > 13) return st.twiddles[int64_t(k) * r + l];
  if (m % 2 == 1 && oddReal) return st.twiddles[int64_t(k) * (r - 1) + (l - 1)];
  const int32_t start = m % 2;  // odd spans pair the columns from 1 on
  const int32_t pair = (k - start) / 2;
  const int32_t second = (k - start) % 2;
  return st.twiddles[int64_t(start) * (r - 1) + int64_t(pair) * 2 * (r - 1) + 2 * (l - 1) + second];
}

QuadComplex loadQuad(const DftComplex* v) { return dftsmall::loadInterleaved(v); }

void storeQuad(DftComplex* v, const QuadComplex& q) { dftsmall::storeInterleaved(v, q); }

// Real parts at entry, imaginary parts im floats on.
QuadComplex quadTwiddle(const float* entry, int32_t im = 4) {
  QuadComplex w;
  std::memcpy(&w.re, entry, sizeof(Quad));
  std::memcpy(&w.im, entry + im, sizeof(Quad));
  return w;
}

// Four columns at a time over quad-planar twiddles (span a multiple of 4).
template <int R, int Sign>
void passQuad(DftComplex* out, int32_t m, const DftComplex* table) {
  const float* tw = reinterpret_cast<const float*>(table);
  for (int32_t k = 0; k < m; k += 4) {
    QuadComplex x[R];
    x[0] = loadQuad(out + k);
    for (int l = 1; l < R; ++l) {
      const QuadComplex w = quadTwiddle(tw + dftPairTwiddleOffset(R - 1, k / 4, l - 1), 8);
      x[l] = twiddle<Sign>(loadQuad(out + int64_t(l) * m + k), w);
    }
    QuadComplex y[R];
    Dft<R, Sign>::run(x, 1, y);
    for (int q = 0; q < R; ++q) storeQuad(out + int64_t(q) * m + k, y[q]);
  }
}

#ifdef DFT_WIDE_PASSES
// Eight columns per step on 256-bit registers. The in-lane shuffles leave the columns in
// lane order 0 1 4 5 2 3 6 7; the twiddles are gathered in that order and the store undoes it.
typedef float Oct __attribute__((vector_size(32)));
struct OctComplex {
  Oct re;
  Oct im;
};

OctComplex loadOct(const DftComplex* v) {
  const __m256 lo = _mm256_loadu_ps(&v[0].re), hi = _mm256_loadu_ps(&v[4].re);
  return OctComplex{(Oct)_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)),
                    (Oct)_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))};
}

void storeOct(DftComplex* v, const OctComplex& q) {
  const __m256 re = (__m256)q.re, im = (__m256)q.im;
  _mm256_storeu_ps(&v[0].re, _mm256_unpacklo_ps(re, im));
  _mm256_storeu_ps(&v[4].re, _mm256_unpackhi_ps(re, im));
}

// Two neighbouring quad-planar entries (columns k .. k+3 and k+4 .. k+7) in the lane order above.
Oct octLanes(const float* first, const float* second) {
  const __m128 a = _mm_loadu_ps(first), b = _mm_loadu_ps(second);
  return (Oct)_mm256_set_m128(_mm_movehl_ps(b, a), _mm_movelh_ps(a, b));
}

template <int R, int Sign>
void passOct(DftComplex* out, int32_t m, const DftComplex* table) {
  const float* tw = reinterpret_cast<const float*>(table);
  for (int32_t k = 0; k < m; k += 8) {
    OctComplex x[R];
    x[0] = loadOct(out + k);
    for (int l = 1; l < R; ++l) {
      const float* e = tw + dftPairTwiddleOffset(R - 1, k / 4, l - 1);
      const OctComplex w{octLanes(e, e + 4), octLanes(e + 8, e + 12)};
      x[l] = twiddle<Sign>(loadOct(out + int64_t(l) * m + k), w);
    }
    OctComplex y[R];
    Dft<R, Sign>::run(x, 1, y);
    for (int q = 0; q < R; ++q) storeOct(out + int64_t(q) * m + k, y[q]);
  }
}
#endif

// One column of a pass; column 0 needs no twiddles.
template <int R, int Sign>
void scalarColumn(DftComplex* out, const RealDftStage& st, bool oddReal, int32_t k) {
  const int32_t m = st.span;
  DftComplex x[R];
  x[0] = out[k];
  for (int l = 1; l < R; ++l) {
    const DftComplex v = out[int64_t(l) * m + k];
    x[l] = k == 0 ? v : twiddle<Sign>(v, twiddleAt(st, k, l, oddReal));
  }
  DftComplex y[R];
  Dft<R, Sign>::run(x, 1, y);
  for (int q = 0; q < R; ++q) out[int64_t(q) * m + k] = y[q];
}

// Spans that are not multiples of four: column 0 alone, then four columns at a time, then
// the rest one by one. In the column-pair table (every span but the odd ones of the odd real
// plan) a step's twiddles are two pair entries per leg, loaded as they stand; the pairs start
// at column 1 for odd spans, so even spans take column 1 alone too.
// from 2: columns 0 and 1 of an even span are done already (firstColumnsOfTwoBlocks).
template <int R, int Sign>
void passScalar(DftComplex* out, const RealDftStage& st, bool oddReal, int32_t from) {
  const int32_t m = st.span;
  int32_t k = from;
  if (k == 0) scalarColumn<R, Sign>(out, st, oddReal, k++);
  if (!(oddReal && m % 2 == 1)) {
    const int32_t start = m % 2;
    if (start == 0 && k == 1) scalarColumn<R, Sign>(out, st, oddReal, k++);
#ifdef DFT_WIDE_PASSES
    // Eight columns a step in the lane order of loadOct (0 1 4 5 | 2 3 6 7): the four pair
    // entries of a leg load as [p | p+2] and [p+1 | p+3] and take the same shuffle.
    for (; k + 7 < m; k += 8) {
      const DftComplex* pair = st.twiddles + start * (R - 1) + int64_t((k - start) / 2) * 2 * (R - 1);
      OctComplex x[R];
      x[0] = loadOct(out + k);
      for (int l = 1; l < R; ++l) {
        const float* e = &pair[2 * (l - 1)].re;
        constexpr int step = 4 * (R - 1);  // floats between the same leg of neighbouring pairs
        const __m256 lo = _mm256_loadu2_m128(e + step, e),
                     hi = _mm256_loadu2_m128(e + 3 * step, e + 2 * step);
        const OctComplex w{(Oct)_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)),
                           (Oct)_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))};
        x[l] = twiddle<Sign>(loadOct(out + int64_t(l) * m + k), w);
      }
      OctComplex y[R];
      Dft<R, Sign>::run(x, 1, y);
      for (int q = 0; q < R; ++q) storeOct(out + int64_t(q) * m + k, y[q]);
    }
#endif
    for (; k + 3 < m; k += 4) {
      const DftComplex* pair = st.twiddles + start * (R - 1) + int64_t((k - start) / 2) * 2 * (R - 1);
      QuadComplex x[R];
      x[0] = loadQuad(out + k);
      for (int l = 1; l < R; ++l) {
        const __m128 lo = _mm_loadu_ps(&pair[2 * (l - 1)].re),
                     hi = _mm_loadu_ps(&pair[2 * (R - 1) + 2 * (l - 1)].re);
        const QuadComplex w{(Quad)_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)),
                            (Quad)_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))};
        x[l] = twiddle<Sign>(loadQuad(out + int64_t(l) * m + k), w);
      }
      QuadComplex y[R];
      Dft<R, Sign>::run(x, 1, y);
      for (int q = 0; q < R; ++q) storeQuad(out + int64_t(q) * m + k, y[q]);
    }
  }
  for (; k + 3 < m; k += 4) {
    QuadComplex x[R];
    x[0] = loadQuad(out + k);
    for (int l = 1; l < R; ++l) {
      DftComplex t[4];
      for (int i = 0; i < 4; ++i) t[i] = twiddleAt(st, k + i, l, oddReal);
      const QuadComplex w = loadQuad(t);
      x[l] = twiddle<Sign>(loadQuad(out + int64_t(l) * m + k), w);
    }
    QuadComplex y[R];
    Dft<R, Sign>::run(x, 1, y);
    for (int q = 0; q < R; ++q) storeQuad(out + int64_t(q) * m + k, y[q]);
  }
  for (; k < m; ++k) scalarColumn<R, Sign>(out, st, oddReal, k);
}

// Columns 0 and 1 of two neighbouring blocks of an even span in the pair table, as the four
// lanes of one step (block b column 0, column 1, block b+1 column 0, column 1); column 0
// keeps its values untwiddled, as scalarColumn does.
template <int R, int Sign>
void firstColumnsOfTwoBlocks(DftComplex* out, const RealDftStage& st) {
  const int32_t m = st.span;
  const int64_t block = int64_t(R) * m;
  const __m128 columnOne = _mm_castsi128_ps(_mm_setr_epi32(0, -1, 0, -1));
  QuadComplex x[R];
  for (int l = 0; l < R; ++l) {
    const __m128 lo = _mm_loadu_ps(&out[int64_t(l) * m].re),
                 hi = _mm_loadu_ps(&out[block + int64_t(l) * m].re);
    x[l] = QuadComplex{(Quad)_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)),
                       (Quad)_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))};
    if (l == 0) continue;
    const __m128 e = _mm_loadu_ps(&st.twiddles[2 * (l - 1)].re);
    const QuadComplex w{(Quad)_mm_shuffle_ps(e, e, _MM_SHUFFLE(2, 0, 2, 0)),
                        (Quad)_mm_shuffle_ps(e, e, _MM_SHUFFLE(3, 1, 3, 1))};
    const QuadComplex t = twiddle<Sign>(x[l], w);
    auto pick = [&](Quad v, Quad tv) {
      return (Quad)_mm_or_ps(_mm_and_ps(columnOne, (__m128)tv), _mm_andnot_ps(columnOne, (__m128)v));
    };
    x[l] = QuadComplex{pick(x[l].re, t.re), pick(x[l].im, t.im)};
  }
  QuadComplex y[R];
  Dft<R, Sign>::run(x, 1, y);
  for (int q = 0; q < R; ++q) {
    const __m128 re = (__m128)y[q].re, im = (__m128)y[q].im;
    _mm_storeu_ps(&out[int64_t(q) * m].re, _mm_unpacklo_ps(re, im));
    _mm_storeu_ps(&out[block + int64_t(q) * m].re, _mm_unpackhi_ps(re, im));
  }
}

#ifdef DFT_WIDE_PASSES
// The same for four neighbouring blocks, lanes (b, b+1 | b+2, b+3) with two columns each.
template <int R, int Sign>
void firstColumnsOfFourBlocks(DftComplex* out, const RealDftStage& st) {
  const int32_t m = st.span;
  const int64_t block = 2 * int64_t(R) * m;  // floats
  const __m256 columnOne = _mm256_castsi256_ps(_mm256_setr_epi32(0, -1, 0, -1, 0, -1, 0, -1));
  OctComplex x[R];
  for (int l = 0; l < R; ++l) {
    const float* p = &out[int64_t(l) * m].re;
    const __m256 lo = _mm256_loadu2_m128(p + 2 * block, p), hi = _mm256_loadu2_m128(p + 3 * block, p + block);
    x[l] = OctComplex{(Oct)_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)),
                      (Oct)_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))};
    if (l == 0) continue;
    const __m128 e = _mm_loadu_ps(&st.twiddles[2 * (l - 1)].re);
    const __m128 wr = _mm_shuffle_ps(e, e, _MM_SHUFFLE(2, 0, 2, 0)),
                 wi = _mm_shuffle_ps(e, e, _MM_SHUFFLE(3, 1, 3, 1));
    const OctComplex w{(Oct)_mm256_set_m128(wr, wr), (Oct)_mm256_set_m128(wi, wi)};
    const OctComplex t = twiddle<Sign>(x[l], w);
    x[l] = OctComplex{(Oct)_mm256_blendv_ps((__m256)x[l].re, (__m256)t.re, columnOne),
                      (Oct)_mm256_blendv_ps((__m256)x[l].im, (__m256)t.im, columnOne)};
  }
  OctComplex y[R];
  Dft<R, Sign>::run(x, 1, y);
  for (int q = 0; q < R; ++q) {
    const __m256 re = (__m256)y[q].re, im = (__m256)y[q].im;
    float* p = &out[int64_t(q) * m].re;
    _mm256_storeu2_m128(p + 2 * block, p, _mm256_unpacklo_ps(re, im));
    _mm256_storeu2_m128(p + 3 * block, p + block, _mm256_unpackhi_ps(re, im));
  }
}
#endif

template <int R, int Sign>
void passFixed(DftComplex* out, const RealDftStage& st, bool oddReal, int32_t from) {
#ifdef DFT_WIDE_PASSES
  if (st.span % 8 == 0) {
    passOct<R, Sign>(out, st.span, st.twiddles);
    return;
  }
#endif
  if (st.span % 4 == 0) {
    passQuad<R, Sign>(out, st.span, st.twiddles);
  } else {
    passScalar<R, Sign>(out, st, oddReal, from);
  }
}

// Radix 3, 4 or 5 over one interleaved block (the other radices have passes of their own).
template <int Sign>
void pass(DftComplex* out, const RealDftStage& st, bool oddReal, int32_t from = 0) {
  switch (st.radix) {
    case 3:
      passFixed<3, Sign>(out, st, oddReal, from);
      break;
    case 4:
      passFixed<4, Sign>(out, st, oddReal, from);
      break;
    case 5:
      passFixed<5, Sign>(out, st, oddReal, from);
      break;
  }
}

// Columns 0 and 1 of blocks b and b+1 for radix 3, 4 or 5 (even spans, not multiples of 4).
template <int Sign>
void firstColumns(DftComplex* out, const RealDftStage& st) {
  switch (st.radix) {
    case 3:
      firstColumnsOfTwoBlocks<3, Sign>(out, st);
      break;
    case 4:
      firstColumnsOfTwoBlocks<4, Sign>(out, st);
      break;
    case 5:
      firstColumnsOfTwoBlocks<5, Sign>(out, st);
      break;
  }
}

#ifdef DFT_WIDE_PASSES
template <int Sign>
void firstColumnsFour(DftComplex* out, const RealDftStage& st) {
  switch (st.radix) {
    case 3:
      firstColumnsOfFourBlocks<3, Sign>(out, st);
      break;
    case 4:
      firstColumnsOfFourBlocks<4, Sign>(out, st);
      break;
    case 5:
      firstColumnsOfFourBlocks<5, Sign>(out, st);
      break;
  }
}
#endif

}  // namespace

#include "FactoredPlanar.h"
