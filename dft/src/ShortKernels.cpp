// Kernel tables of the short lengths, built from the fixed-length DFT networks. One network per
// length serves all six tables: the real kernels run it on the real input and keep the half
// spectrum, and the scaled ones multiply the input, so every output carries the factor once.
// That costs a few operations over a body written per length and direction, and agrees with
// one to single-precision rounding.
#include "ShortKernels.h"

#include "SmallDft.h"

namespace {

using dftsmall::Dft;

// Odd primes straight from the symmetric pairs on the spectrum side, the pair terms doubled
// (not a complex DFT of the whole Hermitian spectrum, whose imaginary half is thrown away):
// x(n) = A(n) - B(n), x(N-n) = A(n) + B(n) with A(n) = R0 + sum 2 Rk cos, B(n) = sum 2 Ik sin.
template <int N>
void realInversePrime(const float* src, float* dst, float factor) {
  constexpr int H = (N - 1) / 2;
  constexpr auto c = Dft<N, 1>::cosines();
  constexpr auto s = Dft<N, 1>::sines();
  const float r0 = src[0] * factor, twice = 2.0f * factor;
  float re[H + 1], im[H + 1], x0 = r0;
  for (int k = 1; k <= H; ++k) {
    re[k] = src[2 * k - 1] * twice;
    im[k] = src[2 * k] * twice;
    x0 += re[k];
  }
  float lo[H + 1], hi[H + 1];
  for (int n = 1; n <= H; ++n) {
    float A = r0, B = 0.0f;
    for (int k = 1; k <= H; ++k) {
      const int m = (n * k) % N;
      A += re[k] * c[m];
      B += im[k] * s[m];
    }
    lo[n] = A - B;
    hi[n] = A + B;
  }
  dst[0] = x0;
  for (int n = 1; n <= H; ++n) {
    dst[n] = lo[n];
    dst[N - n] = hi[n];
  }
}

template <int N>
constexpr bool oddPrime() {
  return N > 2 && dftsmall::firstFactor<N>() == N;
}

template <int N>
void realForward(const float* src, float* dst, float factor) {
  DftComplex z[N], y[N];
  for (int n = 0; n < N; ++n) z[n] = DftComplex{src[n] * factor, 0.0f};
  Dft<N, -1>::run(z, 1, y);
  if constexpr (N % 2 == 0) {
    // Paired layout: the two real bins share the first slot.
    dst[0] = y[0].re;
    dst[1] = y[N / 2].re;
    for (int k = 1; k < N / 2; ++k) {
      dst[2 * k] = y[k].re;
      dst[2 * k + 1] = y[k].im;
    }
  } else {
    dst[0] = y[0].re;
    for (int k = 1; k <= N / 2; ++k) {
      dst[2 * k - 1] = y[k].re;
      dst[2 * k] = y[k].im;
    }
  }
}

template <int N>
void realInverse(const float* src, float* dst, float factor) {
  if constexpr (oddPrime<N>()) {
    realInversePrime<N>(src, dst, factor);
    return;
  }
  DftComplex X[N], y[N];
  X[0] = DftComplex{src[0] * factor, 0.0f};
  if constexpr (N % 2 == 0) {
    if constexpr (N > 1) X[N / 2] = DftComplex{src[1] * factor, 0.0f};
    for (int k = 1; k < N / 2; ++k) X[k] = DftComplex{src[2 * k] * factor, src[2 * k + 1] * factor};
  } else {
    for (int k = 1; k <= N / 2; ++k) X[k] = DftComplex{src[2 * k - 1] * factor, src[2 * k] * factor};
  }
  for (int k = N / 2 + 1; k < N; ++k) X[k] = DftComplex{X[N - k].re, -X[N - k].im};
  Dft<N, 1>::run(X, 1, y);
  for (int n = 0; n < N; ++n) dst[n] = y[n].re;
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
void rdftShortFwd3(const float* s, float* d) {
  realForward<3>(s, d, 1.0f);
}
void rdftShortFwdScaled3(const float* s, float* d, float f) {
  realForward<3>(s, d, f);
}
void rdftShortInv3(const float* s, float* d) {
  realInverse<3>(s, d, 1.0f);
}
void rdftShortInvScaled3(const float* s, float* d, float f) {
  realInverse<3>(s, d, f);
}
void cdftShortFwd3(const float* s, float* d) {
  complexKernel<3, -1>(s, d, 1.0f);
}
void cdftShortInv3(const float* s, float* d) {
  complexKernel<3, 1>(s, d, 1.0f);
}
void rdftShortFwd4(const float* s, float* d) {
  realForward<4>(s, d, 1.0f);
}
void rdftShortFwdScaled4(const float* s, float* d, float f) {
  realForward<4>(s, d, f);
}
void rdftShortInv4(const float* s, float* d) {
  realInverse<4>(s, d, 1.0f);
}
void rdftShortInvScaled4(const float* s, float* d, float f) {
  realInverse<4>(s, d, f);
}
void cdftShortFwd4(const float* s, float* d) {
  complexKernel<4, -1>(s, d, 1.0f);
}
void cdftShortInv4(const float* s, float* d) {
  complexKernel<4, 1>(s, d, 1.0f);
}
void rdftShortFwd5(const float* s, float* d) {
  realForward<5>(s, d, 1.0f);
}
void rdftShortFwdScaled5(const float* s, float* d, float f) {
  realForward<5>(s, d, f);
}
void rdftShortInv5(const float* s, float* d) {
  realInverse<5>(s, d, 1.0f);
}
void rdftShortInvScaled5(const float* s, float* d, float f) {
  realInverse<5>(s, d, f);
}
void cdftShortFwd5(const float* s, float* d) {
  complexKernel<5, -1>(s, d, 1.0f);
}
void cdftShortInv5(const float* s, float* d) {
  complexKernel<5, 1>(s, d, 1.0f);
}
void rdftShortFwd6(const float* s, float* d) {
  realForward<6>(s, d, 1.0f);
}
void rdftShortFwdScaled6(const float* s, float* d, float f) {
  realForward<6>(s, d, f);
}
void rdftShortInv6(const float* s, float* d) {
  realInverse<6>(s, d, 1.0f);
}
void rdftShortInvScaled6(const float* s, float* d, float f) {
  realInverse<6>(s, d, f);
}
void cdftShortFwd6(const float* s, float* d) {
  complexKernel<6, -1>(s, d, 1.0f);
}
void cdftShortInv6(const float* s, float* d) {
  complexKernel<6, 1>(s, d, 1.0f);
}
void rdftShortFwd7(const float* s, float* d) {
  realForward<7>(s, d, 1.0f);
}
void rdftShortFwdScaled7(const float* s, float* d, float f) {
  realForward<7>(s, d, f);
}
void rdftShortInv7(const float* s, float* d) {
  realInverse<7>(s, d, 1.0f);
}
void rdftShortInvScaled7(const float* s, float* d, float f) {
  realInverse<7>(s, d, f);
}
void cdftShortFwd7(const float* s, float* d) {
  complexKernel<7, -1>(s, d, 1.0f);
}
void cdftShortInv7(const float* s, float* d) {
  complexKernel<7, 1>(s, d, 1.0f);
}
void rdftShortFwd8(const float* s, float* d) {
  realForward<8>(s, d, 1.0f);
}
void rdftShortFwdScaled8(const float* s, float* d, float f) {
  realForward<8>(s, d, f);
}
void rdftShortInv8(const float* s, float* d) {
  realInverse<8>(s, d, 1.0f);
}
void rdftShortInvScaled8(const float* s, float* d, float f) {
  realInverse<8>(s, d, f);
}
void cdftShortFwd8(const float* s, float* d) {
  complexKernel<8, -1>(s, d, 1.0f);
}
void cdftShortInv8(const float* s, float* d) {
  complexKernel<8, 1>(s, d, 1.0f);
}
void rdftShortFwd9(const float* s, float* d) {
  realForward<9>(s, d, 1.0f);
}
void rdftShortFwdScaled9(const float* s, float* d, float f) {
  realForward<9>(s, d, f);
}
void rdftShortInv9(const float* s, float* d) {
  realInverse<9>(s, d, 1.0f);
}
void rdftShortInvScaled9(const float* s, float* d, float f) {
  realInverse<9>(s, d, f);
}
void cdftShortFwd9(const float* s, float* d) {
  complexKernel<9, -1>(s, d, 1.0f);
}
void cdftShortInv9(const float* s, float* d) {
  complexKernel<9, 1>(s, d, 1.0f);
}
void rdftShortFwd10(const float* s, float* d) {
  realForward<10>(s, d, 1.0f);
}
void rdftShortFwdScaled10(const float* s, float* d, float f) {
  realForward<10>(s, d, f);
}
void rdftShortInv10(const float* s, float* d) {
  realInverse<10>(s, d, 1.0f);
}
void rdftShortInvScaled10(const float* s, float* d, float f) {
  realInverse<10>(s, d, f);
}
void cdftShortFwd10(const float* s, float* d) {
  complexKernel<10, -1>(s, d, 1.0f);
}
void cdftShortInv10(const float* s, float* d) {
  complexKernel<10, 1>(s, d, 1.0f);
}
void rdftShortFwd11(const float* s, float* d) {
  realForward<11>(s, d, 1.0f);
}
void rdftShortFwdScaled11(const float* s, float* d, float f) {
  realForward<11>(s, d, f);
}
void rdftShortInv11(const float* s, float* d) {
  realInverse<11>(s, d, 1.0f);
}
void rdftShortInvScaled11(const float* s, float* d, float f) {
  realInverse<11>(s, d, f);
}
void cdftShortFwd11(const float* s, float* d) {
  complexKernel<11, -1>(s, d, 1.0f);
}
void cdftShortInv11(const float* s, float* d) {
  complexKernel<11, 1>(s, d, 1.0f);
}
void rdftShortFwd12(const float* s, float* d) {
  realForward<12>(s, d, 1.0f);
}
void rdftShortFwdScaled12(const float* s, float* d, float f) {
  realForward<12>(s, d, f);
}
void rdftShortInv12(const float* s, float* d) {
  realInverse<12>(s, d, 1.0f);
}
void rdftShortInvScaled12(const float* s, float* d, float f) {
  realInverse<12>(s, d, f);
}
void cdftShortFwd12(const float* s, float* d) {
  complexKernel<12, -1>(s, d, 1.0f);
}
void cdftShortInv12(const float* s, float* d) {
  complexKernel<12, 1>(s, d, 1.0f);
}
void rdftShortFwd13(const float* s, float* d) {
  realForward<13>(s, d, 1.0f);
}
void rdftShortFwdScaled13(const float* s, float* d, float f) {
  realForward<13>(s, d, f);
}
void rdftShortInv13(const float* s, float* d) {
  realInverse<13>(s, d, 1.0f);
}
void rdftShortInvScaled13(const float* s, float* d, float f) {
  realInverse<13>(s, d, f);
}
void cdftShortFwd13(const float* s, float* d) {
  complexKernel<13, -1>(s, d, 1.0f);
}
void cdftShortInv13(const float* s, float* d) {
  complexKernel<13, 1>(s, d, 1.0f);
}
void rdftShortFwd14(const float* s, float* d) {
  realForward<14>(s, d, 1.0f);
}
void rdftShortFwdScaled14(const float* s, float* d, float f) {
  realForward<14>(s, d, f);
}
void rdftShortInv14(const float* s, float* d) {
  realInverse<14>(s, d, 1.0f);
}
void rdftShortInvScaled14(const float* s, float* d, float f) {
  realInverse<14>(s, d, f);
}
void cdftShortFwd14(const float* s, float* d) {
  complexKernel<14, -1>(s, d, 1.0f);
}
void cdftShortInv14(const float* s, float* d) {
  complexKernel<14, 1>(s, d, 1.0f);
}
void rdftShortFwd15(const float* s, float* d) {
  realForward<15>(s, d, 1.0f);
}
void rdftShortFwdScaled15(const float* s, float* d, float f) {
  realForward<15>(s, d, f);
}
void rdftShortInv15(const float* s, float* d) {
  realInverse<15>(s, d, 1.0f);
}
void rdftShortInvScaled15(const float* s, float* d, float f) {
  realInverse<15>(s, d, f);
}
void cdftShortFwd15(const float* s, float* d) {
  complexKernel<15, -1>(s, d, 1.0f);
}
void cdftShortInv15(const float* s, float* d) {
  complexKernel<15, 1>(s, d, 1.0f);
}
void rdftShortFwd16(const float* s, float* d) {
  realForward<16>(s, d, 1.0f);
}
void rdftShortFwdScaled16(const float* s, float* d, float f) {
  realForward<16>(s, d, f);
}
void rdftShortInv16(const float* s, float* d) {
  realInverse<16>(s, d, 1.0f);
}
void rdftShortInvScaled16(const float* s, float* d, float f) {
  realInverse<16>(s, d, f);
}
void cdftShortFwd16(const float* s, float* d) {
  complexKernel<16, -1>(s, d, 1.0f);
}
void cdftShortInv16(const float* s, float* d) {
  complexKernel<16, 1>(s, d, 1.0f);
}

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

#define DFT_TEMPLATES_3_TO_16(k) \
  k<3>, k<4>, k<5>, k<6>, k<7>, k<8>, k<9>, k<10>, k<11>, k<12>, k<13>, k<14>, k<15>, k<16>

const RealShortKernel rdftShortFwdTable[16] = {
    rdftShort1,     rdftShort2,     rdftShortFwd3,  rdftShortFwd4,  rdftShortFwd5,  rdftShortFwd6,
    rdftShortFwd7,  rdftShortFwd8,  rdftShortFwd9,  rdftShortFwd10, rdftShortFwd11, rdftShortFwd12,
    rdftShortFwd13, rdftShortFwd14, rdftShortFwd15, rdftShortFwd16};
const RealShortScaledKernel rdftShortFwdScaledTable[16] = {
    rdftShortScaled1,     rdftShortScaled2,     rdftShortFwdScaled3,  rdftShortFwdScaled4,
    rdftShortFwdScaled5,  rdftShortFwdScaled6,  rdftShortFwdScaled7,  rdftShortFwdScaled8,
    rdftShortFwdScaled9,  rdftShortFwdScaled10, rdftShortFwdScaled11, rdftShortFwdScaled12,
    rdftShortFwdScaled13, rdftShortFwdScaled14, rdftShortFwdScaled15, rdftShortFwdScaled16};
const RealShortKernel rdftShortInvTable[16] = {
    rdftShort1,     rdftShort2,     rdftShortInv3,  rdftShortInv4,  rdftShortInv5,  rdftShortInv6,
    rdftShortInv7,  rdftShortInv8,  rdftShortInv9,  rdftShortInv10, rdftShortInv11, rdftShortInv12,
    rdftShortInv13, rdftShortInv14, rdftShortInv15, rdftShortInv16};
const RealShortScaledKernel rdftShortInvScaledTable[16] = {
    rdftShortScaled1,     rdftShortScaled2,     rdftShortInvScaled3,  rdftShortInvScaled4,
    rdftShortInvScaled5,  rdftShortInvScaled6,  rdftShortInvScaled7,  rdftShortInvScaled8,
    rdftShortInvScaled9,  rdftShortInvScaled10, rdftShortInvScaled11, rdftShortInvScaled12,
    rdftShortInvScaled13, rdftShortInvScaled14, rdftShortInvScaled15, rdftShortInvScaled16};
const ComplexShortKernel cdftShortFwdTable[16] = {
    cdftShort1,     cdftShort2,     cdftShortFwd3,  cdftShortFwd4,  cdftShortFwd5,  cdftShortFwd6,
    cdftShortFwd7,  cdftShortFwd8,  cdftShortFwd9,  cdftShortFwd10, cdftShortFwd11, cdftShortFwd12,
    cdftShortFwd13, cdftShortFwd14, cdftShortFwd15, cdftShortFwd16};
const ComplexShortKernel cdftShortInvTable[16] = {
    cdftShort1,     cdftShort2,     cdftShortInv3,  cdftShortInv4,  cdftShortInv5,  cdftShortInv6,
    cdftShortInv7,  cdftShortInv8,  cdftShortInv9,  cdftShortInv10, cdftShortInv11, cdftShortInv12,
    cdftShortInv13, cdftShortInv14, cdftShortInv15, cdftShortInv16};
const ComplexShortScaledKernel cdftShortFwdScaledTable[16] = {cFwdScaled<1>, cFwdScaled<2>,
                                                              DFT_TEMPLATES_3_TO_16(cFwdScaled)};
const ComplexShortScaledKernel cdftShortInvScaledTable[16] = {cFwdScaled<1>, cFwdScaled<2>,
                                                              DFT_TEMPLATES_3_TO_16(cInvScaled)};

#undef DFT_TEMPLATES_3_TO_16

void cfftPow2InvScaled16(const float* src, float* dst, float factor) {
  complexKernel<16, 1>(src, dst, factor);
}
void cfftPow2Inv32(const float* src, float* dst) {
  complexKernel<32, 1>(src, dst, 1.0f);
}
void cfftPow2InvScaled32(const float* src, float* dst, float factor) {
  complexKernel<32, 1>(src, dst, factor);
}
