#include "OddRealLeaves.h"

#include "ShortKernels.h"
#include "SmallDft.h"

namespace {

constexpr int32_t maxLeafPrime = 149;

using Quad = dftsmall::Quad;

// Four leaves at once, one per lane, by the symmetric pairs of the short kernels of the odd
// primes (the same sums in the same order, so the same values as those kernels).
template <int P>
void pairsFwd(const Quad* x, Quad* y) {
  constexpr int H = (P - 1) / 2;
  constexpr auto c = dftsmall::Dft<P, -1>::cosines();
  constexpr auto s = dftsmall::Dft<P, -1>::sines();
  Quad a[H + 1], b[H + 1], r0 = x[0];
  for (int j = 1; j <= H; ++j) {
    a[j] = x[j] + x[P - j];
    b[j] = x[j] - x[P - j];
    r0 += a[j];
  }
  y[0] = r0;
  for (int k = 1; k <= H; ++k) {
    Quad A = x[0], B = {};
    for (int j = 1; j <= H; ++j) {
      const int m = (j * k) % P;
      A += a[j] * c[m];
      B += b[j] * s[m];
    }
    y[2 * k - 1] = A;
    y[2 * k] = -B;
  }
}

template <int P>
void pairsInv(const Quad* x, Quad* y) {
  constexpr int H = (P - 1) / 2;
  constexpr auto c = dftsmall::Dft<P, 1>::cosines();
  constexpr auto s = dftsmall::Dft<P, 1>::sines();
  Quad re[H + 1], im[H + 1], x0 = x[0];
  for (int k = 1; k <= H; ++k) {
    re[k] = x[2 * k - 1] * 2.0f;
    im[k] = x[2 * k] * 2.0f;
    x0 += re[k];
  }
  y[0] = x0;
  for (int n = 1; n <= H; ++n) {
    Quad A = x[0], B = {};
    for (int k = 1; k <= H; ++k) {
      const int m = (n * k) % P;
      A += re[k] * c[m];
      B += im[k] * s[m];
    }
    y[n] = A - B;
    y[P - n] = A + B;
  }
}

// Lane i of the four values at p, p + step, p + 2 step, p + 3 step.
inline Quad gather4(const float* p, int64_t step) {
  return Quad{p[0], p[step], p[2 * step], p[3 * step]};
}

template <int P>
void leafFwd(const float* in, int32_t s, float* out, int32_t h, int32_t nblocks, const int32_t* offsets,
             RealShortKernel kernel) {
  const int64_t qStep = int64_t(s) * h;
  for (int32_t b = 0; b < nblocks; ++b) {
    int32_t t = 0;
    for (; t + 4 <= h; t += 4) {
      const float* at = in + offsets[b] + int64_t(t) * s;
      Quad x[P], y[P];
      for (int q = 0; q < P; ++q) x[q] = gather4(at + q * qStep, s);
      pairsFwd<P>(x, y);
      float* o = out + (int64_t(b) * h + t) * P;
      for (int i = 0; i < 4; ++i)
        for (int k = 0; k < P; ++k) o[i * P + k] = y[k][i];
    }
    for (; t < h; ++t) {
      const float* at = in + offsets[b] + int64_t(t) * s;
      float x[P];
      for (int q = 0; q < P; ++q) x[q] = at[q * qStep];
      kernel(x, out + (int64_t(b) * h + t) * P);
    }
  }
}

template <int P>
void leafInv(const float* in, int32_t s, float* out, int32_t h, int32_t nblocks, const int32_t* offsets,
             RealShortKernel kernel) {
  const int64_t qStep = int64_t(s) * h;
  for (int32_t b = 0; b < nblocks; ++b) {
    int32_t t = 0;
    for (; t + 4 <= h; t += 4) {
      const float* from = in + (int64_t(b) * h + t) * P;
      Quad x[P], y[P];
      for (int k = 0; k < P; ++k) x[k] = Quad{from[k], from[P + k], from[2 * P + k], from[3 * P + k]};
      pairsInv<P>(x, y);
      float* at = out + offsets[b] + int64_t(t) * s;
      for (int q = 0; q < P; ++q)
        for (int i = 0; i < 4; ++i) at[q * qStep + i * s] = y[q][i];
    }
    for (; t < h; ++t) {
      float x[P];
      kernel(in + (int64_t(b) * h + t) * P, x);
      float* at = out + offsets[b] + int64_t(t) * s;
      for (int q = 0; q < P; ++q) at[q * qStep] = x[q];
    }
  }
}

}  // namespace

#define DFT_ODD_REAL_LEAF(P)                                                                \
  void rfftLeaf##P##Fwd(const float* in, int32_t s, float* out, int32_t h, int32_t nblocks, \
                        const int32_t* offsets) {                                           \
    leafFwd<P>(in, s, out, h, nblocks, offsets, rdftShortFwd##P);                           \
  }                                                                                         \
  void rfftLeaf##P##Inv(const float* in, int32_t s, float* out, int32_t h, int32_t nblocks, \
                        const int32_t* offsets) {                                           \
    leafInv<P>(in, s, out, h, nblocks, offsets, rdftShortInv##P);                           \
  }
DFT_ODD_REAL_LEAF(3)
DFT_ODD_REAL_LEAF(5)
DFT_ODD_REAL_LEAF(7)
DFT_ODD_REAL_LEAF(11)
DFT_ODD_REAL_LEAF(13)
#undef DFT_ODD_REAL_LEAF

void rfftLeafPrimeFwd(const float* in, int32_t s, float* out, int32_t p, int32_t h, const DftComplex* roots,
                      float* scratch) {
  float x[maxLeafPrime];
  const int64_t qStep = int64_t(s) * h;
  for (int32_t t = 0; t < h; ++t) {
    const float* at = in + int64_t(t) * s;
    for (int32_t q = 0; q < p; ++q) x[q] = at[q * qStep];
    rdftDirectOddFwd(x, out + int64_t(t) * p, p, roots, scratch);
  }
}

void rfftLeafPrimeInv(const float* in, int32_t s, float* out, int32_t p, int32_t h, const DftComplex* roots,
                      float* scratch) {
  float x[maxLeafPrime];
  const int64_t qStep = int64_t(s) * h;
  for (int32_t t = 0; t < h; ++t) {
    rdftDirectOddInv(in + int64_t(t) * p, x, p, roots, scratch);
    float* at = out + int64_t(t) * s;
    for (int32_t q = 0; q < p; ++q) at[q * qStep] = x[q];
  }
}
