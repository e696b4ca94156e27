// Kernel tables of the short lengths, built from the fixed-length DFT networks.
#include "ShortKernels.h"

#include "SmallDft.h"

namespace {

using dftsmall::Dft;

template <int N>
void realForward(const float* src, float* dst, float factor) {
  DftComplex z[N], y[N];
  for (int n = 0; n < N; ++n) z[n] = DftComplex{src[n], 0.0f};
  Dft<N, -1>::run(z, 1, y);
  if constexpr (N % 2 == 0) {
    // Paired layout: the two real bins share the first slot.
    dst[0] = y[0].re * factor;
    dst[1] = y[N / 2].re * factor;
    for (int k = 1; k < N / 2; ++k) {
      dst[2 * k] = y[k].re * factor;
      dst[2 * k + 1] = y[k].im * factor;
    }
  } else {
    dst[0] = y[0].re * factor;
    for (int k = 1; k <= N / 2; ++k) {
      dst[2 * k - 1] = y[k].re * factor;
      dst[2 * k] = y[k].im * factor;
    }
  }
}

template <int N>
void realInverse(const float* src, float* dst, float factor) {
  DftComplex X[N], y[N];
  X[0] = DftComplex{src[0], 0.0f};
  if constexpr (N % 2 == 0) {
    if constexpr (N > 1) X[N / 2] = DftComplex{src[1], 0.0f};
    for (int k = 1; k < N / 2; ++k) X[k] = DftComplex{src[2 * k], src[2 * k + 1]};
  } else {
    for (int k = 1; k <= N / 2; ++k) X[k] = DftComplex{src[2 * k - 1], src[2 * k]};
  }
  for (int k = N / 2 + 1; k < N; ++k) X[k] = DftComplex{X[N - k].re, -X[N - k].im};
  Dft<N, 1>::run(X, 1, y);
  for (int n = 0; n < N; ++n) dst[n] = y[n].re * factor;
}

template <int N, int Sign>
void complexKernel(const float* src, float* dst, float factor) {
  DftComplex x[N], y[N];
  for (int n = 0; n < N; ++n) x[n] = DftComplex{src[2 * n], src[2 * n + 1]};
  Dft<N, Sign>::run(x, 1, y);
  for (int n = 0; n < N; ++n) {
    dst[2 * n] = y[n].re * factor;
    dst[2 * n + 1] = y[n].im * factor;
  }
}

}  // namespace

// One named member per length and direction; the tables below index them by length.
#define DFT_SHORT_MEMBERS(N)                                      \
  void rdftShortFwd##N(const float* s, float* d) {                \
    realForward<N>(s, d, 1.0f);                                   \
  }                                                               \
  void rdftShortFwdScaled##N(const float* s, float* d, float f) { \
    realForward<N>(s, d, f);                                      \
  }                                                               \
  void rdftShortInv##N(const float* s, float* d) {                \
    realInverse<N>(s, d, 1.0f);                                   \
  }                                                               \
  void rdftShortInvScaled##N(const float* s, float* d, float f) { \
    realInverse<N>(s, d, f);                                      \
  }                                                               \
  void cdftShortFwd##N(const float* s, float* d) {                \
    complexKernel<N, -1>(s, d, 1.0f);                             \
  }                                                               \
  void cdftShortInv##N(const float* s, float* d) {                \
    complexKernel<N, 1>(s, d, 1.0f);                              \
  }
DFT_SHORT_MEMBERS(3)
DFT_SHORT_MEMBERS(4)
DFT_SHORT_MEMBERS(5)
DFT_SHORT_MEMBERS(6)
DFT_SHORT_MEMBERS(7)
DFT_SHORT_MEMBERS(8)
DFT_SHORT_MEMBERS(9)
DFT_SHORT_MEMBERS(10)
DFT_SHORT_MEMBERS(11)
DFT_SHORT_MEMBERS(12)
DFT_SHORT_MEMBERS(13)
DFT_SHORT_MEMBERS(14)
DFT_SHORT_MEMBERS(15)
DFT_SHORT_MEMBERS(16)
#undef DFT_SHORT_MEMBERS

// Lengths 1 and 2 are their own inverses: both directions share one kernel.
void rdftShort1(const float* s, float* d) {
  realForward<1>(s, d, 1.0f);
}
void rdftShort2(const float* s, float* d) {
  realForward<2>(s, d, 1.0f);
}
void rdftShortScaled1(const float* s, float* d, float f) {
  realForward<1>(s, d, f);
}
void rdftShortScaled2(const float* s, float* d, float f) {
  realForward<2>(s, d, f);
}
void cdftShort1(const float* s, float* d) {
  complexKernel<1, -1>(s, d, 1.0f);
}
void cdftShort2(const float* s, float* d) {
  complexKernel<2, -1>(s, d, 1.0f);
}

namespace {
template <int N>
void cFwdScaled(const float* s, float* d, float f) {
  complexKernel<N, -1>(s, d, f);
}
template <int N>
void cInvScaled(const float* s, float* d, float f) {
  complexKernel<N, 1>(s, d, f);
}
}  // namespace

#define DFT_LENGTHS_3_TO_16(k) \
  k##3, k##4, k##5, k##6, k##7, k##8, k##9, k##10, k##11, k##12, k##13, k##14, k##15, k##16
#define DFT_TEMPLATES_3_TO_16(k) \
  k<3>, k<4>, k<5>, k<6>, k<7>, k<8>, k<9>, k<10>, k<11>, k<12>, k<13>, k<14>, k<15>, k<16>

const RealShortKernel rdftShortFwdTable[16] = {rdftShort1, rdftShort2, DFT_LENGTHS_3_TO_16(rdftShortFwd)};
const RealShortScaledKernel rdftShortFwdScaledTable[16] = {rdftShortScaled1, rdftShortScaled2,
                                                           DFT_LENGTHS_3_TO_16(rdftShortFwdScaled)};
const RealShortKernel rdftShortInvTable[16] = {rdftShort1, rdftShort2, DFT_LENGTHS_3_TO_16(rdftShortInv)};
const RealShortScaledKernel rdftShortInvScaledTable[16] = {rdftShortScaled1, rdftShortScaled2,
                                                           DFT_LENGTHS_3_TO_16(rdftShortInvScaled)};
const ComplexShortKernel cdftShortFwdTable[16] = {cdftShort1, cdftShort2, DFT_LENGTHS_3_TO_16(cdftShortFwd)};
const ComplexShortKernel cdftShortInvTable[16] = {cdftShort1, cdftShort2, DFT_LENGTHS_3_TO_16(cdftShortInv)};
const ComplexShortScaledKernel cdftShortFwdScaledTable[16] = {cFwdScaled<1>, cFwdScaled<2>,
                                                              DFT_TEMPLATES_3_TO_16(cFwdScaled)};
const ComplexShortScaledKernel cdftShortInvScaledTable[16] = {cFwdScaled<1>, cFwdScaled<2>,
                                                              DFT_TEMPLATES_3_TO_16(cInvScaled)};

#undef DFT_TEMPLATES_3_TO_16
#undef DFT_LENGTHS_3_TO_16

void cfftPow2InvScaled16(const float* src, float* dst, float factor) {
  complexKernel<16, 1>(src, dst, factor);
}
void cfftPow2Inv32(const float* src, float* dst) {
  complexKernel<32, 1>(src, dst, 1.0f);
}
void cfftPow2InvScaled32(const float* src, float* dst, float factor) {
  complexKernel<32, 1>(src, dst, factor);
}
