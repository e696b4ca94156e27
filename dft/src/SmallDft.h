// Compile-time complex DFTs of small fixed lengths. Each instance unrolls into a fixed
// network of butterflies: odd primes by symmetric pairs, composite lengths by
// decimation in time over their factors (4 before 2, then odd primes), or by the prime-factor
// arrangement without twiddles where the first factor is coprime to the rest.
#pragma once

#include <xmmintrin.h>

#include <array>

#include "DftInternal.h"

namespace dftsmall {

constexpr long double pi = 3.141592653589793238462643383279502884L;

// Taylor series after reduction to [-pi/4, pi/4]; exact enough for float constants.
constexpr long double sinReduced(long double x) {
  long double term = x, sum = x;
  for (int n = 1; n < 14; ++n) {
    term *= -x * x / ((2 * n) * (2 * n + 1));
    sum += term;
  }
  return sum;
}
constexpr long double cosReduced(long double x) {
  long double term = 1, sum = 1;
  for (int n = 1; n < 14; ++n) {
    term *= -x * x / ((2 * n - 1) * (2 * n));
    sum += term;
  }
  return sum;
}
// cos and sin of 2 pi k / n, by octant symmetry.
constexpr long double cosTurn(long long k, long long n);
constexpr long double sinTurn(long long k, long long n) {
  k %= n;
  if (k < 0) k += n;
  // sin(2 pi k / n) with 8k compared against n to pick the octant.
  if (8 * k <= n) return sinReduced(2 * pi * k / n);
  if (4 * k <= n) return cosReduced(2 * pi * (n - 4 * k) / (4 * n));
  if (2 * k <= n) return sinTurn(n - 2 * k, 2 * n);  // sin(pi - t) = sin t
  return -sinTurn(n - k, n);
}
constexpr long double cosTurn(long long k, long long n) {
  k %= n;
  if (k < 0) k += n;
  if (8 * k <= n) return cosReduced(2 * pi * k / n);
  if (4 * k <= n) return sinReduced(2 * pi * (n - 4 * k) / (4 * n));
  if (2 * k <= n) return -cosTurn(n - 2 * k, 2 * n);
  return cosTurn(n - k, n);
}

template <int N>
constexpr int firstFactor() {
  if (N % 4 == 0 && N > 4) return 4;
  for (int p = 2; p < N; ++p) {
    if (N % p == 0) return p;
  }
  return N;
}

template <int N>
constexpr bool coprimeSplit() {
  constexpr int p = firstFactor<N>();
  if (p == N) return false;
  int a = p, b = N / p;
  while (b != 0) {
    const int t = a % b;
    a = b;
    b = t;
  }
  return a == 1;
}

// Index maps of an N = P x Q transform with coprime P and Q: input (r, c) is element
// (Q r + P c) mod N, and output (r, c) is the element congruent to r mod P and c mod Q.
template <int P, int Q>
struct PrimeFactorMaps {
  std::array<int, P * Q> input{};
  std::array<int, P * Q> output{};
};

template <int P, int Q>
constexpr PrimeFactorMaps<P, Q> primeFactorMaps() {
  constexpr int N = P * Q;
  PrimeFactorMaps<P, Q> m;
  for (int r = 0; r < P; ++r) {
    for (int c = 0; c < Q; ++c) {
      m.input[r * Q + c] = (Q * r + P * c) % N;
      for (int k = 0; k < N; ++k) {
        if (k % P == r && k % Q == c) m.output[r * Q + c] = k;
      }
    }
  }
  return m;
}

// exp(sign * 2 pi i k / N), k < N.
template <int N, int Sign>
constexpr std::array<DftComplex, N> roots() {
  std::array<DftComplex, N> r{};
  for (int k = 0; k < N; ++k) r[k] = DftComplex{float(cosTurn(k, N)), float(Sign * sinTurn(k, N))};
  return r;
}

// Complex arithmetic on any value with re/im members: DftComplex for one value, or
// QuadComplex for four values held as four real parts and four imaginary parts.
template <typename C>
inline C add(C a, C b) { return {a.re + b.re, a.im + b.im}; }
template <typename C>
inline C sub(C a, C b) { return {a.re - b.re, a.im - b.im}; }
template <typename C, typename W>
inline C mul(C a, W b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
template <typename C, typename W>
inline C mulConj(C a, W b) {
  return {a.re * b.re + a.im * b.im, a.im * b.re - a.re * b.im};
}

typedef float Quad __attribute__((vector_size(16)));
struct QuadComplex {
  Quad re;
  Quad im;
};

// Four interleaved values to and from four real parts and four imaginary parts.
inline QuadComplex loadInterleaved(const DftComplex* v) {
  const __m128 lo = _mm_loadu_ps(&v[0].re), hi = _mm_loadu_ps(&v[2].re);
  return QuadComplex{(Quad)_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)),
                     (Quad)_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))};
}

inline void storeInterleaved(DftComplex* v, const QuadComplex& q) {
  const __m128 re = (__m128)q.re, im = (__m128)q.im;
  _mm_storeu_ps(&v[0].re, _mm_unpacklo_ps(re, im));
  _mm_storeu_ps(&v[2].re, _mm_unpackhi_ps(re, im));
}

inline Quad reversed(Quad q) {
  const __m128 v = (__m128)q;
  return (Quad)_mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}

// Lane i of q to *out[i].
inline void storeLanes(DftComplex* const out[4], const QuadComplex& q) {
  const __m128 re = (__m128)q.re, im = (__m128)q.im;
  const __m128 lo = _mm_unpacklo_ps(re, im), hi = _mm_unpackhi_ps(re, im);
  _mm_storel_pi(reinterpret_cast<__m64*>(out[0]), lo);
  _mm_storeh_pi(reinterpret_cast<__m64*>(out[1]), lo);
  _mm_storel_pi(reinterpret_cast<__m64*>(out[2]), hi);
  _mm_storeh_pi(reinterpret_cast<__m64*>(out[3]), hi);
}

// Sign -1: forward exp(-2 pi i jk/N); +1: inverse. x is read with a stride; y is dense.
// y may alias x only when stride is 1 (every input is read before any output is written).
template <int N, int Sign>
struct Dft {
  template <typename C>
  static inline void run(const C* x, int stride, C* y) {
    if constexpr (N == 1) {
      y[0] = x[0];
    } else if constexpr (N == 2) {
      const C a = x[0], b = x[stride];
      y[0] = add(a, b);
      y[1] = sub(a, b);
    } else if constexpr (N == 4) {
      const C a = x[0], b = x[stride], c = x[2 * stride], d = x[3 * stride];
      const C s0 = add(a, c), d0 = sub(a, c), s1 = add(b, d), d1 = sub(b, d);
      // Sign * i * d1
      const C t{d1.im * float(-Sign), d1.re * float(Sign)};
      y[0] = add(s0, s1);
      y[2] = sub(s0, s1);
      y[1] = add(d0, t);
      y[3] = sub(d0, t);
    } else if constexpr (firstFactor<N>() == N) {
      runPrime(x, stride, y);
    } else if constexpr (coprimeSplit<N>()) {
      // Coprime factors: the index maps of the prime-factor arrangement take the place of the
      // twiddle multiplications, so only the factors' own constants are used.
      constexpr int P = firstFactor<N>();
      constexpr int Q = N / P;
      constexpr auto maps = primeFactorMaps<P, Q>();
      C part[N];
      for (int r = 0; r < P; ++r) {
        C row[Q];
        for (int c = 0; c < Q; ++c) row[c] = x[maps.input[r * Q + c] * stride];
        Dft<Q, Sign>::run(row, 1, part + r * Q);
      }
      for (int c = 0; c < Q; ++c) {
        C column[P], u[P];
        for (int r = 0; r < P; ++r) column[r] = part[r * Q + c];
        Dft<P, Sign>::run(column, 1, u);
        for (int r = 0; r < P; ++r) y[maps.output[r * Q + c]] = u[r];
      }
    } else {
      constexpr int P = firstFactor<N>();
      constexpr int Q = N / P;
      constexpr auto w = roots<N, Sign>();
      C part[N];
      for (int s = 0; s < P; ++s) Dft<Q, Sign>::run(x + s * stride, stride * P, part + s * Q);
      for (int k = 0; k < Q; ++k) {
        C t[P];
        t[0] = part[k];
        for (int s = 1; s < P; ++s) t[s] = (s * k == 0) ? part[s * Q + k] : mul(part[s * Q + k], w[s * k]);
        C u[P];
        Dft<P, Sign>::run(t, 1, u);
        for (int q = 0; q < P; ++q) y[q * Q + k] = u[q];
      }
    }
  }

  // Odd prime: symmetric pairs a_j = x_j + x_(N-j), b_j = x_j - x_(N-j).
  template <typename C>
  static inline void runPrime(const C* x, int stride, C* y) {
    constexpr int H = (N - 1) / 2;
    constexpr auto c = cosines();
    constexpr auto s = sines();
    const C x0 = x[0];
    C a[H + 1], b[H + 1];
    C y0 = x0;
    for (int j = 1; j <= H; ++j) {
      const C p = x[j * stride], q = x[(N - j) * stride];
      a[j] = add(p, q);
      b[j] = sub(p, q);
      y0 = add(y0, a[j]);
    }
    C outLow[H + 1], outHigh[H + 1];
    for (int k = 1; k <= H; ++k) {
      C A = x0, B{};
      for (int j = 1; j <= H; ++j) {
        const int m = (j * k) % N;
        A.re += a[j].re * c[m];
        A.im += a[j].im * c[m];
        B.re += b[j].re * s[m];
        B.im += b[j].im * s[m];
      }
      // Sign * i * B
      const C iB{B.im * float(-Sign), B.re * float(Sign)};
      outLow[k] = add(A, iB);
      outHigh[k] = sub(A, iB);
    }
    y[0] = y0;
    for (int k = 1; k <= H; ++k) {
      y[k] = outLow[k];
      y[N - k] = outHigh[k];
    }
  }

  static constexpr std::array<float, N> cosines() {
    std::array<float, N> r{};
    for (int k = 0; k < N; ++k) r[k] = float(cosTurn(k, N));
    return r;
  }
  static constexpr std::array<float, N> sines() {
    std::array<float, N> r{};
    for (int k = 0; k < N; ++k) r[k] = float(sinTurn(k, N));
    return r;
  }
};

}  // namespace dftsmall
