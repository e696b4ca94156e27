#include "OddRealLeaves.h"

#include "ShortKernels.h"

namespace {

constexpr int32_t maxLeafPrime = 149;

template <int P>
void leafFwd(const float* in, int32_t s, float* out, int32_t h, int32_t nblocks, const int32_t* offsets,
             RealShortKernel kernel) {
  const int64_t qStep = int64_t(s) * h;
  for (int32_t b = 0; b < nblocks; ++b) {
    for (int32_t t = 0; t < h; ++t) {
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
    for (int32_t t = 0; t < h; ++t) {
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
