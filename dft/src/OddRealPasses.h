// Passes of the odd real factored transform. Every level keeps the packed half spectrum of
// its odd length: the forward pass merges r half spectra of length m (one after another)
// into one of length r m, the inverse pass splits it back. A pass of radix 3 to 13 covers n
// groups of r m floats; the prime pass (odd primes above 13, from their direct table) one.
// in and out never overlap. Twiddles: per column j, omega^(j t) for t = 1 .. r - 1 (radix up
// to 13) or t = 0 .. r - 1 (prime pass). Internal linkage; include after FactoredComplex.h.
#pragma once

#include <utility>

#include "FactoredComplex.h"

namespace {

// Element j (0 <= j <= (n-1)/2) of a packed half spectrum of odd length n.
DftComplex halfAt(const float* h, int64_t j) {
  return j == 0 ? DftComplex{h[0], 0.0f} : DftComplex{h[2 * j - 1], h[2 * j]};
}

void halfPut(float* h, int64_t j, DftComplex v) {
  if (j == 0) {
    h[0] = v.re;
  } else {
    h[2 * j - 1] = v.re;
    h[2 * j] = v.im;
  }
}

DftComplex conj(DftComplex v) {
  return DftComplex{v.re, -v.im};
}

// Four consecutive values reversed and conjugated: elements L-k-3 .. L-k of a half spectrum
// as the mirrored elements k .. k+3, and back.
QuadComplex mirrored(const QuadComplex& v) {
  return QuadComplex{dftsmall::reversed(v.re), -dftsmall::reversed(v.im)};
}

#ifdef DFT_WIDE_PASSES
// Eight columns in the lane order of loadOct (0 1 4 5 | 2 3 6 7). Reversing the eight
// columns is a plain reversal of the lanes in that order.
OctComplex mirroredOct(const OctComplex& v) {
  const __m256i back = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  return OctComplex{(Oct)_mm256_permutevar8x32_ps((__m256)v.re, back),
                    -(Oct)_mm256_permutevar8x32_ps((__m256)v.im, back)};
}

// Lane of column i (0 .. 7) in that order.
constexpr int kOctLane[8] = {0, 1, 4, 5, 2, 3, 6, 7};

// Fixed radix R: omega^(k t) and omega^(k (t+1)) of the columns k = j .. j+7 (t odd) in that
// lane order, one 128-bit load per column and an in-lane 4 x 4 transpose.
template <int R>
void octTwiddlePair(const DftComplex* tw, int32_t j, int32_t t, OctComplex& w1, OctComplex& w2) {
  const float* p = reinterpret_cast<const float*>(tw + int64_t(j) * (R - 1) + t - 1);
  constexpr int col = 2 * (R - 1);  // floats from one column to the next
  const __m256 a = _mm256_loadu2_m128(p + 2 * col, p), b = _mm256_loadu2_m128(p + 3 * col, p + col);
  const __m256 c = _mm256_loadu2_m128(p + 6 * col, p + 4 * col),
               d = _mm256_loadu2_m128(p + 7 * col, p + 5 * col);
  const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpacklo_ps(c, d);
  const __m256 t2 = _mm256_unpackhi_ps(a, b), t3 = _mm256_unpackhi_ps(c, d);
  w1 = OctComplex{(Oct)_mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0)),
                  (Oct)_mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2))};
  w2 = OctComplex{(Oct)_mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0)),
                  (Oct)_mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2))};
}
#endif

// Elements j, j+1, ... (j >= 1) of a packed half spectrum as consecutive complex values.
DftComplex* halfColumns(float* h, int32_t j) {
  return reinterpret_cast<DftComplex*>(h + 2 * j - 1);
}
const DftComplex* halfColumns(const float* h, int32_t j) {
  return reinterpret_cast<const DftComplex*>(h + 2 * j - 1);
}

// The radix of a pass: fixed (R > 0) with its straight-line network, or a prime r from its
// direct table (R = 0). The table keeps legs entries per column, leg t at t - first.
template <int R>
struct OddRealRadix {
  int32_t r;
  const DftComplex* roots;
  const DftComplex* tw;

  int32_t radix() const { return R > 0 ? R : r; }
  DftComplex twiddleOf(int32_t j, int32_t t) const {
    return R > 0 ? tw[int64_t(j) * (R - 1) + t - 1] : tw[int64_t(j) * r + t];
  }
  // omega^(k t) for the four columns k = j .. j+3.
  QuadComplex columnTwiddles(int32_t j, int32_t t) const {
    QuadComplex w;
    for (int i = 0; i < 4; ++i) {
      const DftComplex v = twiddleOf(j + i, t);
      w.re[i] = v.re;
      w.im[i] = v.im;
    }
    return w;
  }
  // Fixed radix: omega^(k t) and omega^(k (t+1)) for the four columns k = j .. j+3 (t odd),
  // one vector load per column (the pair sits side by side) and a 4 x 4 transpose.
  void columnTwiddlePair(int32_t j, int32_t t, QuadComplex& w1, QuadComplex& w2) const {
    const float* p = reinterpret_cast<const float*>(tw + int64_t(j) * (R - 1) + t - 1);
    __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 2 * (R - 1)), c = _mm_loadu_ps(p + 4 * (R - 1)),
           d = _mm_loadu_ps(p + 6 * (R - 1));
    _MM_TRANSPOSE4_PS(a, b, c, d);
    w1 = QuadComplex{(dftsmall::Quad)a, (dftsmall::Quad)b};
    w2 = QuadComplex{(dftsmall::Quad)c, (dftsmall::Quad)d};
  }
  template <int Sign, typename C>
  void dft(C* x) const {
    if constexpr (R > 0) {
      Dft<R, Sign>::run(x, 1, x);
    } else {
      primeDft<Sign>(x, x, r, roots);
    }
  }
};

// Spans up to 7 (at most three columns besides column 0) for a fixed radix: column 0 and the
// others side by side as the lanes of one quad step, instead of one value at a time. Lane 0
// (column 0) is real and has no twiddle; the same sums as the general loops below.
// Span 7: h[0 .. 6] with two overlapping vector loads, real parts h0 h1 h3 h5, imaginary
// parts 0 h2 h4 h6.
inline QuadComplex sevenColumns(const float* h) {
  const __m128 lo = _mm_loadu_ps(h), hi = _mm_loadu_ps(h + 3);
  const __m128 re = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 1, 0));
  const __m128 im = _mm_move_ss(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 2, 0)), _mm_setzero_ps());
  return QuadComplex{(dftsmall::Quad)re, (dftsmall::Quad)im};
}

// Spans 3 and 5: columns 0 .. (M-1)/2 of h in the lanes, built in registers (element
// writes to a vector on the stack stall the later vector load); unused lanes are zero.
template <int M>
QuadComplex smallColumns(const float* h) {
  if constexpr (M == 3)
    return QuadComplex{(dftsmall::Quad)_mm_setr_ps(h[0], h[1], 0.0f, 0.0f),
                       (dftsmall::Quad)_mm_setr_ps(0.0f, h[2], 0.0f, 0.0f)};
  return QuadComplex{(dftsmall::Quad)_mm_setr_ps(h[0], h[1], h[3], 0.0f),
                     (dftsmall::Quad)_mm_setr_ps(0.0f, h[2], h[4], 0.0f)};
}

// omega^(j t) of the columns j = 0 .. (M-1)/2 (column 0: exactly 1), unused lanes zero.
template <int R, int M>
QuadComplex smallTwiddles(const OddRealRadix<R>& rad, int32_t t) {
  const DftComplex w1 = rad.twiddleOf(1, t);
  if constexpr (M == 3)
    return QuadComplex{(dftsmall::Quad)_mm_setr_ps(1.0f, w1.re, 0.0f, 0.0f),
                       (dftsmall::Quad)_mm_setr_ps(0.0f, w1.im, 0.0f, 0.0f)};
  const DftComplex w2 = rad.twiddleOf(2, t);
  if constexpr (M == 5)
    return QuadComplex{(dftsmall::Quad)_mm_setr_ps(1.0f, w1.re, w2.re, 0.0f),
                       (dftsmall::Quad)_mm_setr_ps(0.0f, w1.im, w2.im, 0.0f)};
  const DftComplex w3 = rad.twiddleOf(3, t);
  return QuadComplex{(dftsmall::Quad)_mm_setr_ps(1.0f, w1.re, w2.re, w3.re),
                     (dftsmall::Quad)_mm_setr_ps(0.0f, w1.im, w2.im, w3.im)};
}

template <int R, int M>
void oddRealMergeSmall(const OddRealRadix<R>& rad, const float* sub, float* out) {
  constexpr int32_t m = M, halfM = (M - 1) / 2;
  constexpr int64_t L = int64_t(R) * m, halfL = (L - 1) / 2;
  QuadComplex v[R];
  if constexpr (M == 7) {
    // Columns 0 .. 3 are all in the twiddle table (column 0 holds exactly 1).
    v[0] = sevenColumns(sub);
    for (int32_t t = 1; t < R; t += 2) {
      QuadComplex w1, w2;
      rad.columnTwiddlePair(0, t, w1, w2);
      v[t] = dftsmall::mul(sevenColumns(sub + int64_t(t) * m), w1);
      v[t + 1] = dftsmall::mul(sevenColumns(sub + int64_t(t + 1) * m), w2);
    }
  } else {
    v[0] = smallColumns<M>(sub);
    for (int32_t t = 1; t < R; ++t)
      v[t] = dftsmall::mul(smallColumns<M>(sub + int64_t(t) * m), smallTwiddles<R, M>(rad, t));
  }
  rad.template dft<-1>(v);
  out[0] = v[0].re[0];
  for (int32_t q = 1; q <= (R - 1) / 2; ++q) halfPut(out, int64_t(q) * m, DftComplex{v[q].re[0], v[q].im[0]});
  for (int32_t j = 1; j <= halfM; ++j) {
    for (int32_t q = 0; q < R; ++q) {
      const int64_t k = j + int64_t(q) * m;
      const DftComplex y{v[q].re[j], v[q].im[j]};
      if (k <= halfL) {
        halfPut(out, k, y);
      } else {
        halfPut(out, L - k, conj(y));
      }
    }
  }
}

// Out of line: inlined, the short spans made the code of the other spans slower.
template <int R, int M>
[[gnu::noinline]] void mergeSmall(const OddRealRadix<R>& rad, const float* sub, float* out) {
  oddRealMergeSmall<R, M>(rad, sub, out);
}

// Merges the r half spectra of length m at sub into the half spectrum of length r m: for
// column j the r-point DFT of omega^(s j) H_s[j] gives X[j + q m]; outputs past the middle
// are stored as the conjugate of their mirror.
template <int R>
void oddRealMerge(const OddRealRadix<R>& rad, const float* sub, float* out, int32_t m) {
  if constexpr (R > 0) {
    if (m == 7) return mergeSmall<R, 7>(rad, sub, out);
    if (m == 5) return mergeSmall<R, 5>(rad, sub, out);
    if (m == 3) return mergeSmall<R, 3>(rad, sub, out);
  }
  const int32_t r = rad.radix();
  const int64_t L = int64_t(r) * m, halfL = (L - 1) / 2;
  DftComplex x[R > 0 ? R : maxPrime];
  for (int32_t t = 0; t < r; ++t) x[t] = DftComplex{sub[int64_t(t) * m], 0.0f};
  rad.template dft<-1>(x);
  out[0] = x[0].re;
  for (int32_t q = 1; q <= (r - 1) / 2; ++q) halfPut(out, int64_t(q) * m, x[q]);
  const int32_t halfM = (m - 1) / 2;
  int32_t j = 1;
#ifdef DFT_WIDE_PASSES
  if constexpr (R > 0) {
    for (; j + 7 <= halfM; j += 8) {
      OctComplex y[R];
      y[0] = loadOct(halfColumns(sub, j));
      for (int32_t t = 1; t < R; t += 2) {
        OctComplex w1, w2;
        octTwiddlePair<R>(rad.tw, j, t, w1, w2);
        y[t] = dftsmall::mul(loadOct(halfColumns(sub + int64_t(t) * m, j)), w1);
        y[t + 1] = dftsmall::mul(loadOct(halfColumns(sub + int64_t(t + 1) * m, j)), w2);
      }
      rad.template dft<-1>(y);
      for (int32_t q = 0; q < R; ++q) {
        const int64_t k = j + int64_t(q) * m;
        if (k + 7 <= halfL) {
          storeOct(halfColumns(out, k), y[q]);
        } else if (k > halfL) {
          storeOct(halfColumns(out, L - k - 7), mirroredOct(y[q]));
        } else {
          for (int i = 0; i < 8; ++i) {
            const DftComplex e{y[q].re[kOctLane[i]], y[q].im[kOctLane[i]]};
            if (k + i <= halfL) {
              halfPut(out, k + i, e);
            } else {
              halfPut(out, L - k - i, conj(e));
            }
          }
        }
      }
    }
  }
#endif
  QuadComplex v[R > 0 ? R : maxPrime];
  for (; j + 3 <= halfM; j += 4) {
    // Columns j .. j+3 sit side by side in every packed sub-spectrum.
    v[0] = loadQuad(halfColumns(sub, j));
    if constexpr (R > 0) {
      for (int32_t t = 1; t < R; t += 2) {
        QuadComplex w1, w2;
        rad.columnTwiddlePair(j, t, w1, w2);
        v[t] = dftsmall::mul(loadQuad(halfColumns(sub + int64_t(t) * m, j)), w1);
        v[t + 1] = dftsmall::mul(loadQuad(halfColumns(sub + int64_t(t + 1) * m, j)), w2);
      }
    } else {
      for (int32_t t = 1; t < r; ++t)
        v[t] = dftsmall::mul(loadQuad(halfColumns(sub + int64_t(t) * m, j)), rad.columnTwiddles(j, t));
    }
    rad.template dft<-1>(v);
    for (int32_t q = 0; q < r; ++q) {
      const int64_t k = j + int64_t(q) * m;
      if (k + 3 <= halfL) {
        storeQuad(halfColumns(out, k), v[q]);
      } else if (k > halfL) {
        storeQuad(halfColumns(out, L - k - 3), mirrored(v[q]));
      } else {
        for (int i = 0; i < 4; ++i) {
          const DftComplex y{v[q].re[i], v[q].im[i]};
          if (k + i <= halfL) {
            halfPut(out, k + i, y);
          } else {
            halfPut(out, L - k - i, conj(y));
          }
        }
      }
    }
  }
  for (; j <= halfM; ++j) {
    x[0] = halfAt(sub, j);
    for (int32_t t = 1; t < r; ++t)
      x[t] = dftsmall::mul(halfAt(sub + int64_t(t) * m, j), rad.twiddleOf(j, t));
    rad.template dft<-1>(x);
    for (int32_t q = 0; q < r; ++q) {
      const int64_t k = j + int64_t(q) * m;
      if (k <= halfL) {
        halfPut(out, k, x[q]);
      } else {
        halfPut(out, L - k, conj(x[q]));
      }
    }
  }
}

// Element K of the half spectrum of odd length L at h (past the middle: the conjugate of its
// mirror), K known at compile time.
template <int64_t L, int64_t K>
float spectrumRe(const float* h) {
  constexpr int64_t k = K <= (L - 1) / 2 ? K : L - K;
  if constexpr (k == 0) return h[0];
  return h[2 * k - 1];
}
template <int64_t L, int64_t K>
float spectrumIm(const float* h) {
  if constexpr (K == 0) return 0.0f;
  if constexpr (K <= (L - 1) / 2) return h[2 * K];
  return -h[2 * (L - K)];
}

// Columns 0 .. (M-1)/2 of leg q of a split over span M in the lanes (unused lanes zero).
template <int R, int M, int Q>
QuadComplex splitColumns(const float* in) {
  constexpr int64_t L = int64_t(R) * M, k = int64_t(Q) * M;
  constexpr int halfM = (M - 1) / 2;
  auto re = [&]<int J>() {
    if constexpr (J <= halfM)
      return spectrumRe<L, k + J>(in);
    else
      return 0.0f;
  };
  auto im = [&]<int J>() {
    if constexpr (J <= halfM)
      return spectrumIm<L, k + J>(in);
    else
      return 0.0f;
  };
  return QuadComplex{(dftsmall::Quad)_mm_setr_ps(re.template operator()<0>(), re.template operator()<1>(),
                                                 re.template operator()<2>(), re.template operator()<3>()),
                     (dftsmall::Quad)_mm_setr_ps(im.template operator()<0>(), im.template operator()<1>(),
                                                 im.template operator()<2>(), im.template operator()<3>())};
}

// Lane 0 (real) to h[0], lanes 1 .. (M-1)/2 to the packed places after it.
template <int M>
void storeSmallHalf(float* h, float h0, const QuadComplex& y) {
  const __m128 re = (__m128)y.re, im = (__m128)y.im;
  const __m128 a = _mm_unpacklo_ps(re, im), b = _mm_unpackhi_ps(re, im);
  h[0] = h0;
  if constexpr (M == 3) {
    _mm_storeh_pi(reinterpret_cast<__m64*>(h + 1), a);
  } else {
    _mm_storeu_ps(h + 1, _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 3, 2)));
    if constexpr (M == 7) _mm_storeh_pi(reinterpret_cast<__m64*>(h + 5), b);
  }
}

// Spans 3, 5 and 7: the columns side by side as the lanes of one quad step (the same sums
// as the general loops below).
template <int R, int M>
[[gnu::noinline]] void splitSmall(const OddRealRadix<R>& rad, const float* in, float* sub) {
  QuadComplex v[R];
  [&]<int... Q>(std::integer_sequence<int, Q...>) {
    ((v[Q] = splitColumns<R, M, Q>(in)), ...);
  }
  (std::make_integer_sequence<int, R>{});
  rad.template dft<1>(v);
  storeSmallHalf<M>(sub, v[0].re[0], v[0]);
  for (int32_t t = 1; t < R; ++t) {
    storeSmallHalf<M>(sub + int64_t(t) * M, v[t].re[0], dftsmall::mulConj(v[t], smallTwiddles<R, M>(rad, t)));
  }
}

// The transpose: splits the half spectrum of length r m at in into r half spectra of
// length m at sub.
template <int R>
void oddRealSplit(const OddRealRadix<R>& rad, const float* in, float* sub, int32_t m) {
  if constexpr (R > 0) {
    if (m == 7) return splitSmall<R, 7>(rad, in, sub);
    if (m == 5) return splitSmall<R, 5>(rad, in, sub);
    if (m == 3) return splitSmall<R, 3>(rad, in, sub);
  }
  const int32_t r = rad.radix();
  const int64_t L = int64_t(r) * m, halfL = (L - 1) / 2;
  auto spectrum = [&](int64_t k) { return k <= halfL ? halfAt(in, k) : conj(halfAt(in, L - k)); };
  DftComplex x[R > 0 ? R : maxPrime];
  for (int32_t q = 0; q < r; ++q) x[q] = spectrum(int64_t(q) * m);
  rad.template dft<1>(x);
  for (int32_t t = 0; t < r; ++t) sub[int64_t(t) * m] = x[t].re;
  const int32_t halfM = (m - 1) / 2;
  int32_t j = 1;
#ifdef DFT_WIDE_PASSES
  if constexpr (R > 0) {
    for (; j + 7 <= halfM; j += 8) {
      OctComplex y[R];
      for (int32_t q = 0; q < R; ++q) {
        const int64_t k = j + int64_t(q) * m;
        if (k + 7 <= halfL) {
          y[q] = loadOct(halfColumns(in, k));
        } else if (k > halfL) {
          y[q] = mirroredOct(loadOct(halfColumns(in, L - k - 7)));
        } else {
          for (int i = 0; i < 8; ++i) {
            const DftComplex e = spectrum(k + i);
            y[q].re[kOctLane[i]] = e.re;
            y[q].im[kOctLane[i]] = e.im;
          }
        }
      }
      rad.template dft<1>(y);
      storeOct(halfColumns(sub, j), y[0]);
      for (int32_t t = 1; t < R; t += 2) {
        OctComplex w1, w2;
        octTwiddlePair<R>(rad.tw, j, t, w1, w2);
        storeOct(halfColumns(sub + int64_t(t) * m, j), dftsmall::mulConj(y[t], w1));
        storeOct(halfColumns(sub + int64_t(t + 1) * m, j), dftsmall::mulConj(y[t + 1], w2));
      }
    }
  }
#endif
  QuadComplex v[R > 0 ? R : maxPrime];
  for (; j + 3 <= halfM; j += 4) {
    for (int32_t q = 0; q < r; ++q) {
      const int64_t k = j + int64_t(q) * m;
      if (k + 3 <= halfL) {
        v[q] = loadQuad(halfColumns(in, k));
      } else if (k > halfL) {
        v[q] = mirrored(loadQuad(halfColumns(in, L - k - 3)));
      } else {
        for (int i = 0; i < 4; ++i) {
          const DftComplex y = spectrum(k + i);
          v[q].re[i] = y.re;
          v[q].im[i] = y.im;
        }
      }
    }
    rad.template dft<1>(v);
    storeQuad(halfColumns(sub, j), v[0]);
    if constexpr (R > 0) {
      for (int32_t t = 1; t < R; t += 2) {
        QuadComplex w1, w2;
        rad.columnTwiddlePair(j, t, w1, w2);
        storeQuad(halfColumns(sub + int64_t(t) * m, j), dftsmall::mulConj(v[t], w1));
        storeQuad(halfColumns(sub + int64_t(t + 1) * m, j), dftsmall::mulConj(v[t + 1], w2));
      }
    } else {
      for (int32_t t = 1; t < r; ++t) {
        storeQuad(halfColumns(sub + int64_t(t) * m, j), dftsmall::mulConj(v[t], rad.columnTwiddles(j, t)));
      }
    }
  }
  for (; j <= halfM; ++j) {
    for (int32_t q = 0; q < r; ++q) x[q] = spectrum(j + int64_t(q) * m);
    rad.template dft<1>(x);
    halfPut(sub, j, x[0]);
    for (int32_t t = 1; t < r; ++t)
      halfPut(sub + int64_t(t) * m, j, dftsmall::mulConj(x[t], rad.twiddleOf(j, t)));
  }
}

// n groups of R m floats.
template <int R, bool Fwd>
void oddRealPassGroups(const float* in, float* out, int32_t m, int32_t n, const float* twiddles) {
  const OddRealRadix<R> rad{R, nullptr, reinterpret_cast<const DftComplex*>(twiddles)};
  const int64_t group = int64_t(R) * m;
  for (int32_t g = 0; g < n; ++g) {
    if constexpr (Fwd) {
      oddRealMerge(rad, in + g * group, out + g * group, m);
    } else {
      oddRealSplit(rad, in + g * group, out + g * group, m);
    }
  }
}

#define DFT_ODD_REAL_PASS(P)                                                                        \
  void rfftPass##P##Fwd(const float* in, float* out, int32_t m, int32_t n, const float* twiddles) { \
    oddRealPassGroups<P, true>(in, out, m, n, twiddles);                                            \
  }                                                                                                 \
  void rfftPass##P##Inv(const float* in, float* out, int32_t m, int32_t n, const float* twiddles) { \
    oddRealPassGroups<P, false>(in, out, m, n, twiddles);                                           \
  }
DFT_ODD_REAL_PASS(3)
DFT_ODD_REAL_PASS(5)
DFT_ODD_REAL_PASS(7)
DFT_ODD_REAL_PASS(11)
DFT_ODD_REAL_PASS(13)
#undef DFT_ODD_REAL_PASS

// One group of an odd prime radix p above 13.
void rfftPassPrimeFwd(const float* in, float* out, int32_t p, int32_t m, const DftComplex* roots,
                      const float* twiddles) {
  oddRealMerge(OddRealRadix<0>{p, roots, reinterpret_cast<const DftComplex*>(twiddles)}, in, out, m);
}
void rfftPassPrimeInv(const float* in, float* out, int32_t p, int32_t m, const DftComplex* roots,
                      const float* twiddles) {
  oddRealSplit(OddRealRadix<0>{p, roots, reinterpret_cast<const DftComplex*>(twiddles)}, in, out, m);
}

}  // namespace
