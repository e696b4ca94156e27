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

template <int N>
void rFwd(const float* s, float* d) { realForward<N>(s, d, 1.0f); }
template <int N>
void rFwdScaled(const float* s, float* d, float f) { realForward<N>(s, d, f); }
template <int N>
void rInv(const float* s, float* d) { realInverse<N>(s, d, 1.0f); }
template <int N>
void rInvScaled(const float* s, float* d, float f) { realInverse<N>(s, d, f); }
template <int N>
void cFwd(const float* s, float* d) { complexKernel<N, -1>(s, d, 1.0f); }
template <int N>
void cInv(const float* s, float* d) { complexKernel<N, 1>(s, d, 1.0f); }
template <int N>
void cFwdScaled(const float* s, float* d, float f) { complexKernel<N, -1>(s, d, f); }
template <int N>
void cInvScaled(const float* s, float* d, float f) { complexKernel<N, 1>(s, d, f); }

}  // namespace

// Lengths 1 and 2 are their own inverses: both directions share one kernel.
#define DFT_LENGTHS_3_TO_16(k) \
  k<3>, k<4>, k<5>, k<6>, k<7>, k<8>, k<9>, k<10>, k<11>, k<12>, k<13>, k<14>, k<15>, k<16>
#define DFT_LENGTHS_1_TO_16(one, k) one<1>, one<2>, DFT_LENGTHS_3_TO_16(k)

const RealShortKernel rdftShortFwdTable[16] = {DFT_LENGTHS_1_TO_16(rFwd, rFwd)};
const RealShortScaledKernel rdftShortFwdScaledTable[16] = {DFT_LENGTHS_1_TO_16(rFwdScaled, rFwdScaled)};
const RealShortKernel rdftShortInvTable[16] = {DFT_LENGTHS_1_TO_16(rFwd, rInv)};
const RealShortScaledKernel rdftShortInvScaledTable[16] = {DFT_LENGTHS_1_TO_16(rFwdScaled, rInvScaled)};
const ComplexShortKernel cdftShortFwdTable[16] = {DFT_LENGTHS_1_TO_16(cFwd, cFwd)};
const ComplexShortKernel cdftShortInvTable[16] = {DFT_LENGTHS_1_TO_16(cFwd, cInv)};
const ComplexShortScaledKernel cdftShortFwdScaledTable[16] = {DFT_LENGTHS_1_TO_16(cFwdScaled, cFwdScaled)};
const ComplexShortScaledKernel cdftShortInvScaledTable[16] = {DFT_LENGTHS_1_TO_16(cFwdScaled, cInvScaled)};

#undef DFT_LENGTHS_1_TO_16
#undef DFT_LENGTHS_3_TO_16

void cdftShortFwd16(const float* src, float* dst) { complexKernel<16, -1>(src, dst, 1.0f); }
void cdftShortInv16(const float* src, float* dst) { complexKernel<16, 1>(src, dst, 1.0f); }
void cfftPow2InvScaled16(const float* src, float* dst, float factor) {
  complexKernel<16, 1>(src, dst, factor);
}
void cfftPow2Inv32(const float* src, float* dst) { complexKernel<32, 1>(src, dst, 1.0f); }
void cfftPow2InvScaled32(const float* src, float* dst, float factor) {
  complexKernel<32, 1>(src, dst, factor);
}
