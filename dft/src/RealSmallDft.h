// Compile-time real-input DFTs of small fixed lengths: networks that work on the real samples
// and on the half spectrum only, with no imaginary parts of zero carried along. Odd primes by
// symmetric pairs; coprime factors by the prime-factor arrangement (rows of the second factor,
// then columns of the first); other composites by decimation in time over their smallest prime
// (radix 2 for powers of two). Twiddles of a quarter turn are swaps and signs, eighth turns a
// single sqrt(1/2) multiplication of the sum and difference.
//
// A half spectrum h[0..N/2] holds X(k) for k <= N/2; h[0].im and, for even N, h[N/2].im are
// neither written (forward) nor read (inverse). The inverse is the transpose of the forward
// network with the roots conjugated, and returns N times the input of the forward one.
//
// Scaled networks carry the factor in their first sums and differences (and in x(0)), so every
// output carries it exactly once without a pass over the output.
#pragma once

#include <type_traits>

#include "SmallDft.h"

namespace dftsmall {

// Every helper is inlined into the kernel, so that the whole network is one straight-line body.
#define DFT_NETWORK_INLINE inline __attribute__((always_inline))

// f(integral_constant<int, i>) for i = B .. E-1, every index a constant of the body.
template <int B, int E, typename F>
DFT_NETWORK_INLINE void unroll(F&& f) {
  if constexpr (B < E) {
    f(std::integral_constant<int, B>{});
    unroll<B + 1, E>(f);
  }
}

template <int N>
constexpr int smallestFactor() {
  for (int p = 2; p < N; ++p) {
    if (N % p == 0) return p;
  }
  return N;
}

template <bool Scaled>
DFT_NETWORK_INLINE float scaledBy(float v, float f) {
  if constexpr (Scaled) {
    return v * f;
  } else {
    return v;
  }
}

template <bool Scaled>
DFT_NETWORK_INLINE DftComplex scaledBy(DftComplex v, float f) {
  return {scaledBy<Scaled>(v.re, f), scaledBy<Scaled>(v.im, f)};
}

DFT_NETWORK_INLINE DftComplex conj(DftComplex v) {
  return {v.re, -v.im};
}

// a * exp(Sign * 2 pi i M / N).
template <int N, int Sign, int M>
DFT_NETWORK_INLINE DftComplex twiddled(DftComplex a) {
  constexpr int e = ((Sign * M) % N + N) % N;  // a * exp(2 pi i e / N)
  if constexpr (e == 0) {
    return a;
  } else if constexpr (4 * e == N) {
    return {-a.im, a.re};
  } else if constexpr (2 * e == N) {
    return {-a.re, -a.im};
  } else if constexpr (4 * e == 3 * N) {
    return {a.im, -a.re};
  } else if constexpr (8 * e == N) {
    constexpr float h = float(cosTurn(1, 8));
    return {h * (a.re - a.im), h * (a.re + a.im)};
  } else if constexpr (8 * e == 3 * N) {
    constexpr float h = float(cosTurn(1, 8));
    return {-h * (a.re + a.im), h * (a.re - a.im)};
  } else if constexpr (8 * e == 5 * N) {
    constexpr float h = float(cosTurn(1, 8));
    return {h * (a.im - a.re), -h * (a.re + a.im)};
  } else if constexpr (8 * e == 7 * N) {
    constexpr float h = float(cosTurn(1, 8));
    return {h * (a.re + a.im), h * (a.im - a.re)};
  } else {
    constexpr float c = float(cosTurn(e, N)), s = float(sinTurn(e, N));
    return {a.re * c - a.im * s, a.re * s + a.im * c};
  }
}

// Complex DFT of a column (lengths 2, 4 and odd primes), the factor in its first sums and
// differences when scaled.
template <int P, int Sign, bool Scaled>
DFT_NETWORK_INLINE void columnDft(const DftComplex* x, DftComplex* y, float f) {
  if constexpr (!Scaled) {
    Dft<P, Sign>::run(x, 1, y);
  } else if constexpr (P == 2) {
    const DftComplex a = x[0], b = x[1];
    y[0] = scaledBy<true>(add(a, b), f);
    y[1] = scaledBy<true>(sub(a, b), f);
  } else if constexpr (P == 4) {
    const DftComplex s0 = scaledBy<true>(add(x[0], x[2]), f), d0 = scaledBy<true>(sub(x[0], x[2]), f);
    const DftComplex s1 = scaledBy<true>(add(x[1], x[3]), f), d1 = scaledBy<true>(sub(x[1], x[3]), f);
    const DftComplex t{d1.im * float(-Sign), d1.re * float(Sign)};
    y[0] = add(s0, s1);
    y[2] = sub(s0, s1);
    y[1] = add(d0, t);
    y[3] = sub(d0, t);
  } else {
    static_assert(smallestFactor<P>() == P, "scaled columns are of length 2, 4 or an odd prime");
    constexpr int H = (P - 1) / 2;
    constexpr auto c = Dft<P, 1>::cosines();
    constexpr auto s = Dft<P, 1>::sines();
    const DftComplex x0 = scaledBy<true>(x[0], f);
    DftComplex a[H + 1], b[H + 1], y0 = x0;
    unroll<1, H + 1>([&](auto J) {
      constexpr int j = J;
      a[j] = scaledBy<true>(add(x[j], x[P - j]), f);
      b[j] = scaledBy<true>(sub(x[j], x[P - j]), f);
      y0 = add(y0, a[j]);
    });
    DftComplex low[H + 1], high[H + 1];
    unroll<1, H + 1>([&](auto K) {
      constexpr int k = K;
      DftComplex A = x0, B{b[1].re * s[k % P], b[1].im * s[k % P]};
      A.re += a[1].re * c[k % P];
      A.im += a[1].im * c[k % P];
      unroll<2, H + 1>([&](auto J) {
        constexpr int m = (int(J) * k) % P;
        A.re += a[J].re * c[m];
        A.im += a[J].im * c[m];
        B.re += b[J].re * s[m];
        B.im += b[J].im * s[m];
      });
      const DftComplex iB{B.im * float(-Sign), B.re * float(Sign)};
      low[k] = add(A, iB);
      high[k] = sub(A, iB);
    });
    y[0] = y0;
    unroll<1, H + 1>([&](auto K) {
      y[K] = low[K];
      y[P - K] = high[K];
    });
  }
}

template <int N, bool Scaled>
struct RealDft {
  // Forward: N samples at x[n * Stride] to the half spectrum h[0..N/2].
  template <int Stride = 1>
  static DFT_NETWORK_INLINE void forward(const float* x, DftComplex* h, float f) {
    if constexpr (N == 1) {
      h[0].re = scaledBy<Scaled>(x[0], f);
    } else if constexpr (N == 2) {
      const float a = x[0], b = x[Stride];
      h[0].re = scaledBy<Scaled>(a + b, f);
      h[1].re = scaledBy<Scaled>(a - b, f);
    } else if constexpr (smallestFactor<N>() == N) {
      forwardPrime<Stride>(x, h, f);
    } else if constexpr (coprimeSplit<N>()) {
      forwardPrimeFactor<Stride>(x, h, f);
    } else {
      forwardDecimated<Stride>(x, h, f);
    }
  }

  // Inverse: the half spectrum h[0..N/2] to N samples at x[n * Stride].
  template <int Stride = 1>
  static DFT_NETWORK_INLINE void inverse(const DftComplex* h, float* x, float f) {
    if constexpr (N == 1) {
      x[0] = scaledBy<Scaled>(h[0].re, f);
    } else if constexpr (N == 2) {
      const float a = h[0].re, b = h[1].re;
      x[0] = scaledBy<Scaled>(a + b, f);
      x[Stride] = scaledBy<Scaled>(a - b, f);
    } else if constexpr (smallestFactor<N>() == N) {
      inversePrime<Stride>(h, x, f);
    } else if constexpr (coprimeSplit<N>()) {
      inversePrimeFactor<Stride>(h, x, f);
    } else {
      inverseDecimated<Stride>(h, x, f);
    }
  }

 private:
  // X(k) for any k from the half spectrum.
  template <int K>
  static DFT_NETWORK_INLINE DftComplex spectrumAt(const DftComplex* h) {
    if constexpr (2 * K <= N) {
      return h[K];
    } else {
      return conj(h[N - K]);
    }
  }

  // Rk = x0 + sum a(j) cos(2 pi jk/N), Ik = -sum b(j) sin(2 pi jk/N).
  template <int Stride>
  static DFT_NETWORK_INLINE void forwardPrime(const float* x, DftComplex* h, float f) {
    constexpr int H = (N - 1) / 2;
    constexpr auto c = Dft<N, 1>::cosines();
    constexpr auto s = Dft<N, 1>::sines();
    const float x0 = scaledBy<Scaled>(x[0], f);
    float a[H + 1], b[H + 1], sum = x0;
    unroll<1, H + 1>([&](auto J) {
      const float p = x[J * Stride], q = x[(N - J) * Stride];
      a[J] = scaledBy<Scaled>(p + q, f);
      b[J] = scaledBy<Scaled>(p - q, f);
      sum += a[J];
    });
    h[0].re = sum;
    unroll<1, H + 1>([&](auto K) {
      constexpr int k = K;
      float re = x0 + a[1] * c[k % N], im = b[1] * -s[k % N];
      unroll<2, H + 1>([&](auto J) {
        constexpr int m = (int(J) * k) % N;
        re += a[J] * c[m];
        im += b[J] * -s[m];
      });
      h[k] = DftComplex{re, im};
    });
  }

  // x(n) = A(n) - B(n), x(N-n) = A(n) + B(n), A(n) = R0 + sum 2 Rk cos, B(n) = sum 2 Ik sin: the
  // pair terms doubled in the constants.
  template <int Stride>
  static DFT_NETWORK_INLINE void inversePrime(const DftComplex* h, float* x, float f) {
    constexpr int H = (N - 1) / 2;
    constexpr auto c = Dft<N, 1>::cosines();
    constexpr auto s = Dft<N, 1>::sines();
    const float r0 = scaledBy<Scaled>(h[0].re, f);
    float re[H + 1], im[H + 1], pairs = 0.0f;
    unroll<1, H + 1>([&](auto K) {
      re[K] = scaledBy<Scaled>(h[K].re, f);
      im[K] = scaledBy<Scaled>(h[K].im, f);
      if constexpr (K == 1) {
        pairs = re[1];
      } else {
        pairs += re[K];
      }
    });
    float low[H + 1], high[H + 1];
    unroll<1, H + 1>([&](auto n) {
      float A = r0, B = im[1] * (2.0f * s[n % N]);
      A += re[1] * (2.0f * c[n % N]);
      unroll<2, H + 1>([&](auto K) {
        constexpr int m = (int(K) * int(n)) % N;
        A += re[K] * (2.0f * c[m]);
        B += im[K] * (2.0f * s[m]);
      });
      low[n] = A - B;
      high[n] = A + B;
    });
    x[0] = r0 + 2.0f * pairs;
    unroll<1, H + 1>([&](auto n) {
      x[n * Stride] = low[n];
      x[(N - n) * Stride] = high[n];
    });
  }

  // N = P x Q, P and Q coprime: real rows of Q, then a real column of P for the rows' first bins
  // and complex columns of P for the others; the index maps replace the twiddles.
  static constexpr int pfaP = firstFactor<N>();
  static constexpr int pfaQ = N / pfaP;
  // Sample of row r, position c; output of row bin c, column bin r.
  static constexpr int inputAt(int r, int c) { return (pfaQ * r + pfaP * c) % N; }
  static constexpr int outputAt(int r, int c) {
    for (int k = 0; k < N; ++k) {
      if (k % pfaP == r && k % pfaQ == c) return k;
    }
    return 0;
  }

  // (row bin c, column bin r) of output k.
  template <int K>
  static DFT_NETWORK_INLINE DftComplex pfaOutput(const DftComplex* column0,
                                                 const DftComplex (*columns)[pfaP]) {
    constexpr int P = pfaP, Q = pfaQ, r = K % P, c = K % Q;
    if constexpr (c == 0) {
      if constexpr (2 * r <= P) {
        return column0[r];
      } else {
        return conj(column0[P - r]);
      }
    } else if constexpr (2 * c < Q) {
      return columns[c][r];
    } else {
      return conj(columns[Q - c][(P - r) % P]);
    }
  }

  template <int Stride>
  static DFT_NETWORK_INLINE void forwardPrimeFactor(const float* x, DftComplex* h, float f) {
    constexpr int P = pfaP, Q = pfaQ;
    static_assert(Q % 2 == 1, "the rows of the prime-factor split are of odd length");
    DftComplex rows[P][Q / 2 + 1];
    unroll<0, P>([&](auto R) {
      float row[Q];
      unroll<0, Q>([&](auto C) { row[C] = x[inputAt(R, C) * Stride]; });
      RealDft<Q, Scaled>::forward(row, rows[R], f);
    });
    float first[P];
    unroll<0, P>([&](auto R) { first[R] = rows[R][0].re; });
    DftComplex column0[P / 2 + 1];
    RealDft<P, false>::forward(first, column0, f);
    DftComplex columns[Q / 2 + 1][P];
    unroll<1, Q / 2 + 1>([&](auto C) {
      DftComplex in[P];
      unroll<0, P>([&](auto R) { in[R] = rows[R][C]; });
      Dft<P, -1>::run(in, 1, columns[C]);
    });
    unroll<0, N / 2 + 1>([&](auto K) {
      const DftComplex v = pfaOutput<K>(column0, columns);
      if constexpr (K == 0 || 2 * K == N) {
        h[K].re = v.re;
      } else {
        h[K] = v;
      }
    });
  }

  template <int Stride>
  static DFT_NETWORK_INLINE void inversePrimeFactor(const DftComplex* h, float* x, float f) {
    constexpr int P = pfaP, Q = pfaQ;
    // The half of column 0, then the complex columns, each read from the half spectrum.
    DftComplex half0[P / 2 + 1];
    unroll<0, P / 2 + 1>([&](auto R) { half0[R] = spectrumAt<outputAt(R, 0)>(h); });
    float first[P];
    RealDft<P, Scaled>::inverse(half0, first, f);
    DftComplex rows[P][Q / 2 + 1];
    unroll<0, P>([&](auto R) { rows[R][0].re = first[R]; });
    unroll<1, Q / 2 + 1>([&](auto C) {
      DftComplex in[P], out[P];
      unroll<0, P>([&](auto R) { in[R] = spectrumAt<outputAt(R, C)>(h); });
      columnDft<P, 1, Scaled>(in, out, f);
      unroll<0, P>([&](auto R) { rows[R][C] = out[R]; });
    });
    unroll<0, P>([&](auto R) {
      float row[Q];
      RealDft<Q, false>::inverse(rows[R], row, f);
      unroll<0, Q>([&](auto C) { x[inputAt(R, C) * Stride] = row[C]; });
    });
  }

  // N = P x Q by decimation in time over the smallest prime P: real transforms of the P
  // interleaved subsequences, then per bin q of theirs a twiddled column of P.
  static constexpr int ditP = smallestFactor<N>();
  static constexpr int ditQ = N / ditP;

  template <int Stride>
  static DFT_NETWORK_INLINE void forwardDecimated(const float* x, DftComplex* h, float f) {
    constexpr int P = ditP, Q = ditQ;
    static_assert(Q % 2 == 1 || P == 2, "an even subsequence length only under radix 2");
    DftComplex sub[P][Q / 2 + 1];
    unroll<0, P>(
        [&](auto S) { RealDft<Q, Scaled>::template forward<Stride * P>(x + S * Stride, sub[S], f); });
    // Bin 0 of every subsequence: a real column.
    float first[P];
    unroll<0, P>([&](auto S) { first[S] = sub[S][0].re; });
    DftComplex column0[P / 2 + 1];
    RealDft<P, false>::forward(first, column0, f);
    unroll<0, P / 2 + 1>([&](auto T) {
      if constexpr (T == 0 || 2 * T == P) {
        h[T * Q].re = column0[T].re;
      } else {
        h[T * Q] = column0[T];
      }
    });
    unroll<1, (Q + 1) / 2>([&](auto Bin) {
      constexpr int q = Bin;
      DftComplex in[P], out[P];
      unroll<0, P>([&](auto S) { in[S] = twiddled<N, -1, S * q>(sub[S][q]); });
      Dft<P, -1>::run(in, 1, out);
      unroll<0, P>([&](auto T) {
        constexpr int k = q + T * Q;
        if constexpr (2 * k <= N) {
          h[k] = out[T];
        } else {
          h[N - k] = conj(out[T]);
        }
      });
    });
    if constexpr (Q % 2 == 0) {
      // Bin Q/2 of both halves is real: X(N/4) = Y0(Q/2) - i Y1(Q/2).
      h[Q / 2] = DftComplex{sub[0][Q / 2].re, -sub[1][Q / 2].re};
    }
  }

  template <int Stride>
  static DFT_NETWORK_INLINE void inverseDecimated(const DftComplex* h, float* x, float f) {
    constexpr int P = ditP, Q = ditQ;
    DftComplex sub[P][Q / 2 + 1];
    DftComplex half0[P / 2 + 1];
    unroll<0, P / 2 + 1>([&](auto T) { half0[T] = h[T * Q]; });
    float first[P];
    RealDft<P, Scaled>::inverse(half0, first, f);
    unroll<0, P>([&](auto S) { sub[S][0].re = first[S]; });
    unroll<1, (Q + 1) / 2>([&](auto Bin) {
      constexpr int q = Bin;
      DftComplex in[P], out[P];
      unroll<0, P>([&](auto T) { in[T] = spectrumAt<q + T * Q>(h); });
      columnDft<P, 1, Scaled>(in, out, f);
      unroll<0, P>([&](auto S) { sub[S][q] = twiddled<N, 1, S * q>(out[S]); });
    });
    if constexpr (Q % 2 == 0) {
      // The pair X(N/4), X(3N/4) = conj X(N/4): twice its real part, and twice its imaginary part
      // turned by the conjugate quarter twiddle.
      const DftComplex v = h[Q / 2];
      sub[0][Q / 2].re = v.re * scaledBy<Scaled>(2.0f, f);
      sub[1][Q / 2].re = v.im * scaledBy<Scaled>(-2.0f, f);
    }
    unroll<0, P>([&](auto S) { RealDft<Q, false>::template inverse<Stride * P>(sub[S], x + S * Stride, f); });
  }
};

}  // namespace dftsmall

#undef DFT_NETWORK_INLINE
