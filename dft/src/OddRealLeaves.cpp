/*
 * Computes the shortest real DFTs of an odd-length transform: strided samples on one side, packed
 * half spectra of consecutive floats on the other. For lengths 3 to 13, leafFwd gathers four
 * transforms into the lanes of Quad values, runs pairsFwd and transposes the result out; leafInv
 * goes the opposite way through pairsInv. Transforms left over use the scalar kernel handed in by
 * the macro. Longer primes run one transform at a time through a stack buffer and the direct
 * kernels.
 */
#include "OddRealLeaves.h"

#include "ShortKernels.h"
#include "SmallDft.h"

namespace {

// Size of the stack buffers in the prime leaves, so their p must not exceed it.
constexpr int32_t maxLeafPrime = 149;

using Quad = dftsmall::Quad;

// Four leaves at once, one per lane, by the symmetric pairs of the short kernels of the odd
// primes (the same sums in the same order, so the same values as those kernels).
template <int P>
void pairsFwd(const Quad* x, Quad* y) {
  // Samples j and P - j share a cosine and have opposite sines, so sums and differences of H pairs
  // replace P - 1 separate products per output.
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
      // P is prime and j, k < P, so m is never 0 but can pass H: for P = 5, j = k = 2 gives m = 4.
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
    // The half spectrum leaves out the conjugate bins P - k; doubling bin k accounts for both.
    // There is no division by P here.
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
    // Going from n to P - n flips only the sine part, so one pair of sums yields two samples.
    y[n] = A - B;
    y[P - n] = A + B;
  }
}

// Leaf i of the call (block i / h, transform i % h) starts at in + first(i); the leaves are
// taken four at a time across block ends, so only the last (nblocks h) % 4 go one by one.
struct LeafStarts {
  int32_t s, h;
  const int32_t* offsets;
  // With h = 3, leaf 4 is transform 1 of block 1 and starts at offsets[1] + s.
  int64_t operator()(int32_t i) const { return offsets[i / h] + int64_t(i % h) * s; }
};

template <int P>
void leafFwd(const float* in, int32_t s, float* out, int32_t h, int32_t nblocks, const int32_t* offsets,
             RealShortKernel kernel) {
  const int64_t qStep = int64_t(s) * h;
  const LeafStarts first{s, h, offsets};
  const int32_t count = nblocks * h;
  int32_t i = 0;
  // For h = 3 and nblocks = 2, the first step takes leaves 0 to 3 across the block boundary, and
  // leaves 4 and 5 go to the scalar loop.
  for (; i + 4 <= count; i += 4) {
    const float* at[4] = {in + first(i), in + first(i + 1), in + first(i + 2), in + first(i + 3)};
    Quad x[P], y[P];
    for (int q = 0; q < P; ++q) {
      const int64_t k = q * qStep;
      x[q] = Quad{at[0][k], at[1][k], at[2][k], at[3][k]};
    }
    pairsFwd<P>(x, y);
    float* o = out + int64_t(i) * P;
    // y holds one bin per vector; this transpose writes each lane as its own run of P floats.
    for (int l = 0; l < 4; ++l)
      for (int k = 0; k < P; ++k) o[l * P + k] = y[k][l];
  }
  for (; i < count; ++i) {
    const float* at = in + first(i);
    float x[P];
    for (int q = 0; q < P; ++q) x[q] = at[q * qStep];
    kernel(x, out + int64_t(i) * P);
  }
}

template <int P>
void leafInv(const float* in, int32_t s, float* out, int32_t h, int32_t nblocks, const int32_t* offsets,
             RealShortKernel kernel) {
  const int64_t qStep = int64_t(s) * h;
  const LeafStarts first{s, h, offsets};
  const int32_t count = nblocks * h;
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const float* from = in + int64_t(i) * P;
    Quad x[P], y[P];
    for (int k = 0; k < P; ++k) x[k] = Quad{from[k], from[P + k], from[2 * P + k], from[3 * P + k]};
    pairsInv<P>(x, y);
    float* at[4] = {out + first(i), out + first(i + 1), out + first(i + 2), out + first(i + 3)};
    // Lane l goes back to its own leaf's start, since the four starts need not be evenly spaced
    // across blocks.
    for (int q = 0; q < P; ++q)
      for (int l = 0; l < 4; ++l) at[l][q * qStep] = y[q][l];
  }
  for (; i < count; ++i) {
    float x[P];
    kernel(in + int64_t(i) * P, x);
    float* at = out + first(i);
    for (int q = 0; q < P; ++q) at[q * qStep] = x[q];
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
// Each length here is also declared in the header and selected in fixedOddLeaf, so the three lists
// must change together.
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
    // The kernel fills consecutive samples, so they pass through x before being spread qStep
    // apart.
    rdftDirectOddInv(in + int64_t(t) * p, x, p, roots, scratch);
    float* at = out + int64_t(t) * s;
    for (int32_t q = 0; q < p; ++q) at[q * qStep] = x[q];
  }
}
