// Kernel tables of the short lengths. The real kernels run real-input networks (RealSmallDft.h)
// on the samples and the half spectrum, one per length and direction, the scaled ones with the
// factor in their first sums and differences; the complex kernels run the complex networks of
// SmallDft.h.
#include "ShortKernels.h"

#include "RealSmallDft.h"
#include "SmallDft.h"

namespace {

using dftsmall::Dft;
using dftsmall::RealDft;

// Paired layout for even N (the two real bins share the first slot), packed for odd N.
template <int N, bool Scaled>
inline __attribute__((always_inline)) void realForward(const float* src, float* dst, float factor) {
  // The samples are copied out before anything is written, and dst is filled only once h is
  // complete, so src and dst may be the same array.
  float x[N];
  dftsmall::unroll<0, N>([&](auto n) { x[n] = src[n]; });
  DftComplex h[N / 2 + 1];
  RealDft<N, Scaled>::forward(x, h, factor);
  // Only the real part of bin 0 is stored: the network leaves h[0].im unset, and the layouts have
  // no slot for it.
  dst[0] = h[0].re;
  if constexpr (N % 2 == 0) {
    // For even N bin N/2 is real too and takes the slot where an imaginary part of bin 0 would
    // sit, so the output is exactly N floats. N = 6 gives R0, R3, R1, I1, R2, I2.
    dst[1] = h[N / 2].re;
    dftsmall::unroll<1, N / 2>([&](auto k) {
      dst[2 * k] = h[k].re;
      dst[2 * k + 1] = h[k].im;
    });
  } else {
    // Odd N has no second real bin, so the pairs start at slot 1: N = 5 gives R0, R1, I1, R2, I2.
    // For N = 1 the range is empty and dst[0] is the whole output.
    dftsmall::unroll<1, N / 2 + 1>([&](auto k) {
      dst[2 * k - 1] = h[k].re;
      dst[2 * k] = h[k].im;
    });
  }
}

// Reads the layout realForward writes for the same N. The transform is not normalised: after an
// unscaled forward it returns N times the samples, so a factor of 1/N (split between the two
// directions in any way) is needed to get them back.
template <int N, bool Scaled>
inline __attribute__((always_inline)) void realInverse(const float* src, float* dst, float factor) {
  DftComplex h[N / 2 + 1];
  h[0].re = src[0];
  if constexpr (N % 2 == 0) {
    // Slot 1 is the real bin N/2 here, not an imaginary part; the ordinary pairs begin at slot 2.
    h[N / 2].re = src[1];
    dftsmall::unroll<1, N / 2>([&](auto k) { h[k] = DftComplex{src[2 * k], src[2 * k + 1]}; });
  } else {
    dftsmall::unroll<1, N / 2 + 1>([&](auto k) { h[k] = DftComplex{src[2 * k - 1], src[2 * k]}; });
  }
  // The network writes straight into dst without a local buffer. This still works in place,
  // because h already holds the whole spectrum.
  RealDft<N, Scaled>::inverse(h, dst, factor);
}

// Interleaved (re, im) values in and out, 2N floats each. Sign is the sign of the exponent: -1 for
// the forward direction, 1 for the inverse. Unlike the real kernels, scaled and unscaled entries
// share this body.
template <int N, int Sign>
void complexKernel(const float* src, float* dst, float factor) {
  // The input is gathered into x and the result into y, so dst is not touched until src has been
  // read completely and the two may coincide.
  DftComplex x[N], y[N];
  for (int n = 0; n < N; ++n) x[n] = DftComplex{src[2 * n], src[2 * n + 1]};
  Dft<N, Sign>::run(x, 1, y);
  // The factor is applied in this last pass over the output, not inside the network; the unscaled
  // entries pass 1.0f, which leaves the values as they are.
  for (int n = 0; n < N; ++n) {
    dst[2 * n] = y[n].re * factor;
    dst[2 * n + 1] = y[n].im * factor;
  }
}

}  // namespace

// One named member per length and direction; the tables below index them by length.
void rdftShortFwd3(const float* s, float* d) {
  // With Scaled false the factor is dropped at compile time, so the 1.0f is only a placeholder.
  // Samples 1, 2, 3 give 6, -1.5, 0.866.
  realForward<3, false>(s, d, 1.0f);
}
void rdftShortFwdScaled3(const float* s, float* d, float f) {
  // For a prime length the factor goes on x(0) and on the pair sums and differences; every output
  // is a combination of these, so it is carried once.
  realForward<3, true>(s, d, f);
}
void rdftShortInv3(const float* s, float* d) {
  // From 6, -1.5, 0.866 this returns 3, 6, 9, three times the samples 1, 2, 3.
  realInverse<3, false>(s, d, 1.0f);
}
void rdftShortInvScaled3(const float* s, float* d, float f) {
  realInverse<3, true>(s, d, f);
}
void cdftShortFwd3(const float* s, float* d) {
  complexKernel<3, -1>(s, d, 1.0f);
}
void cdftShortInv3(const float* s, float* d) {
  complexKernel<3, 1>(s, d, 1.0f);
}
void rdftShortFwd4(const float* s, float* d) {
  // Two transforms of length 2 over the even and the odd samples, then one column. Samples 1, 2,
  // 3, 4 give 10, -2, -2, 2, that is R0, R2, R1, I1.
  realForward<4, false>(s, d, 1.0f);
}
void rdftShortFwdScaled4(const float* s, float* d, float f) {
  realForward<4, true>(s, d, f);
}
void rdftShortInv4(const float* s, float* d) {
  // From 10, -2, -2, 2 this returns 4, 8, 12, 16. Bin 1 enters doubled, because it also stands for
  // its conjugate, bin 3, which is not stored.
  realInverse<4, false>(s, d, 1.0f);
}
void rdftShortInvScaled4(const float* s, float* d, float f) {
  // The factor enters in two places, the column of the real bins and the doubling constants of bin
  // N/4; the final transforms of length 2 are unscaled, or it would count twice.
  realInverse<4, true>(s, d, f);
}
void cdftShortFwd4(const float* s, float* d) {
  complexKernel<4, -1>(s, d, 1.0f);
}
void cdftShortInv4(const float* s, float* d) {
  complexKernel<4, 1>(s, d, 1.0f);
}
void rdftShortFwd5(const float* s, float* d) {
  realForward<5, false>(s, d, 1.0f);
}
void rdftShortFwdScaled5(const float* s, float* d, float f) {
  realForward<5, true>(s, d, f);
}
void rdftShortInv5(const float* s, float* d) {
  realInverse<5, false>(s, d, 1.0f);
}
void rdftShortInvScaled5(const float* s, float* d, float f) {
  realInverse<5, true>(s, d, f);
}
void cdftShortFwd5(const float* s, float* d) {
  complexKernel<5, -1>(s, d, 1.0f);
}
void cdftShortInv5(const float* s, float* d) {
  complexKernel<5, 1>(s, d, 1.0f);
}
void rdftShortFwd6(const float* s, float* d) {
  // Split as 2 x 3 without twiddles: row 0 takes samples 0, 2, 4 and row 1 takes samples 3, 5, 1.
  // The wrapped order of row 1 is what makes the twiddles vanish.
  realForward<6, false>(s, d, 1.0f);
}
void rdftShortFwdScaled6(const float* s, float* d, float f) {
  realForward<6, true>(s, d, f);
}
void rdftShortInv6(const float* s, float* d) {
  realInverse<6, false>(s, d, 1.0f);
}
void rdftShortInvScaled6(const float* s, float* d, float f) {
  realInverse<6, true>(s, d, f);
}
void cdftShortFwd6(const float* s, float* d) {
  complexKernel<6, -1>(s, d, 1.0f);
}
void cdftShortInv6(const float* s, float* d) {
  complexKernel<6, 1>(s, d, 1.0f);
}
void rdftShortFwd7(const float* s, float* d) {
  realForward<7, false>(s, d, 1.0f);
}
void rdftShortFwdScaled7(const float* s, float* d, float f) {
  realForward<7, true>(s, d, f);
}
void rdftShortInv7(const float* s, float* d) {
  realInverse<7, false>(s, d, 1.0f);
}
void rdftShortInvScaled7(const float* s, float* d, float f) {
  realInverse<7, true>(s, d, f);
}
void cdftShortFwd7(const float* s, float* d) {
  complexKernel<7, -1>(s, d, 1.0f);
}
void cdftShortInv7(const float* s, float* d) {
  complexKernel<7, 1>(s, d, 1.0f);
}
void rdftShortFwd8(const float* s, float* d) {
  // Radix 2 over two transforms of length 4. Bin 1 needs an eighth-turn twiddle, and bin 2 comes
  // directly from the real middle bins of the halves.
  realForward<8, false>(s, d, 1.0f);
}
void rdftShortFwdScaled8(const float* s, float* d, float f) {
  realForward<8, true>(s, d, f);
}
void rdftShortInv8(const float* s, float* d) {
  realInverse<8, false>(s, d, 1.0f);
}
void rdftShortInvScaled8(const float* s, float* d, float f) {
  realInverse<8, true>(s, d, f);
}
void cdftShortFwd8(const float* s, float* d) {
  complexKernel<8, -1>(s, d, 1.0f);
}
void cdftShortInv8(const float* s, float* d) {
  complexKernel<8, 1>(s, d, 1.0f);
}
void rdftShortFwd9(const float* s, float* d) {
  // Three is not coprime to itself, so this is decimation in time with twiddles of ninths of a
  // turn. The column for bin 1 yields bins 1, 4 and 7; bin 7 lies above N/2 and is stored as the
  // conjugate in bin 2.
  realForward<9, false>(s, d, 1.0f);
}
void rdftShortFwdScaled9(const float* s, float* d, float f) {
  realForward<9, true>(s, d, f);
}
void rdftShortInv9(const float* s, float* d) {
  realInverse<9, false>(s, d, 1.0f);
}
void rdftShortInvScaled9(const float* s, float* d, float f) {
  realInverse<9, true>(s, d, f);
}
void cdftShortFwd9(const float* s, float* d) {
  complexKernel<9, -1>(s, d, 1.0f);
}
void cdftShortInv9(const float* s, float* d) {
  complexKernel<9, 1>(s, d, 1.0f);
}
void rdftShortFwd10(const float* s, float* d) {
  realForward<10, false>(s, d, 1.0f);
}
void rdftShortFwdScaled10(const float* s, float* d, float f) {
  realForward<10, true>(s, d, f);
}
void rdftShortInv10(const float* s, float* d) {
  realInverse<10, false>(s, d, 1.0f);
}
void rdftShortInvScaled10(const float* s, float* d, float f) {
  realInverse<10, true>(s, d, f);
}
void cdftShortFwd10(const float* s, float* d) {
  complexKernel<10, -1>(s, d, 1.0f);
}
void cdftShortInv10(const float* s, float* d) {
  complexKernel<10, 1>(s, d, 1.0f);
}
void rdftShortFwd11(const float* s, float* d) {
  realForward<11, false>(s, d, 1.0f);
}
void rdftShortFwdScaled11(const float* s, float* d, float f) {
  realForward<11, true>(s, d, f);
}
void rdftShortInv11(const float* s, float* d) {
  realInverse<11, false>(s, d, 1.0f);
}
void rdftShortInvScaled11(const float* s, float* d, float f) {
  realInverse<11, true>(s, d, f);
}
void cdftShortFwd11(const float* s, float* d) {
  complexKernel<11, -1>(s, d, 1.0f);
}
void cdftShortInv11(const float* s, float* d) {
  complexKernel<11, 1>(s, d, 1.0f);
}
void rdftShortFwd12(const float* s, float* d) {
  // Split as 4 x 3: row r takes samples 3r, 3r + 4 and 3r + 8 modulo 12.
  realForward<12, false>(s, d, 1.0f);
}
void rdftShortFwdScaled12(const float* s, float* d, float f) {
  realForward<12, true>(s, d, f);
}
void rdftShortInv12(const float* s, float* d) {
  realInverse<12, false>(s, d, 1.0f);
}
void rdftShortInvScaled12(const float* s, float* d, float f) {
  realInverse<12, true>(s, d, f);
}
void cdftShortFwd12(const float* s, float* d) {
  complexKernel<12, -1>(s, d, 1.0f);
}
void cdftShortInv12(const float* s, float* d) {
  complexKernel<12, 1>(s, d, 1.0f);
}
void rdftShortFwd13(const float* s, float* d) {
  realForward<13, false>(s, d, 1.0f);
}
void rdftShortFwdScaled13(const float* s, float* d, float f) {
  realForward<13, true>(s, d, f);
}
void rdftShortInv13(const float* s, float* d) {
  realInverse<13, false>(s, d, 1.0f);
}
void rdftShortInvScaled13(const float* s, float* d, float f) {
  realInverse<13, true>(s, d, f);
}
void cdftShortFwd13(const float* s, float* d) {
  complexKernel<13, -1>(s, d, 1.0f);
}
void cdftShortInv13(const float* s, float* d) {
  complexKernel<13, 1>(s, d, 1.0f);
}
void rdftShortFwd14(const float* s, float* d) {
  realForward<14, false>(s, d, 1.0f);
}
void rdftShortFwdScaled14(const float* s, float* d, float f) {
  realForward<14, true>(s, d, f);
}
void rdftShortInv14(const float* s, float* d) {
  realInverse<14, false>(s, d, 1.0f);
}
void rdftShortInvScaled14(const float* s, float* d, float f) {
  realInverse<14, true>(s, d, f);
}
void cdftShortFwd14(const float* s, float* d) {
  complexKernel<14, -1>(s, d, 1.0f);
}
void cdftShortInv14(const float* s, float* d) {
  complexKernel<14, 1>(s, d, 1.0f);
}
void rdftShortFwd15(const float* s, float* d) {
  realForward<15, false>(s, d, 1.0f);
}
void rdftShortFwdScaled15(const float* s, float* d, float f) {
  realForward<15, true>(s, d, f);
}
void rdftShortInv15(const float* s, float* d) {
  realInverse<15, false>(s, d, 1.0f);
}
void rdftShortInvScaled15(const float* s, float* d, float f) {
  realInverse<15, true>(s, d, f);
}
void cdftShortFwd15(const float* s, float* d) {
  complexKernel<15, -1>(s, d, 1.0f);
}
void cdftShortInv15(const float* s, float* d) {
  complexKernel<15, 1>(s, d, 1.0f);
}
void rdftShortFwd16(const float* s, float* d) {
  // Radix 2 down to length 2. Of the twiddled bins 1 to 3 at the top level, bin 2 is an eighth
  // turn and the other two need full complex multiplications.
  realForward<16, false>(s, d, 1.0f);
}
void rdftShortFwdScaled16(const float* s, float* d, float f) {
  realForward<16, true>(s, d, f);
}
void rdftShortInv16(const float* s, float* d) {
  realInverse<16, false>(s, d, 1.0f);
}
void rdftShortInvScaled16(const float* s, float* d, float f) {
  realInverse<16, true>(s, d, f);
}
void cdftShortFwd16(const float* s, float* d) {
  complexKernel<16, -1>(s, d, 1.0f);
}
void cdftShortInv16(const float* s, float* d) {
  complexKernel<16, 1>(s, d, 1.0f);
}

// Lengths 1 and 2 are their own inverses: both directions share one kernel.
void rdftShort1(const float* s, float* d) {
  realForward<1, false>(s, d, 1.0f);
}
void rdftShort2(const float* s, float* d) {
  // Computes a + b and a - b. Both bins are real and fill the two slots in order, so applying it
  // twice doubles the input: 3, 5 gives 8, -2 and then 6, 10.
  realForward<2, false>(s, d, 1.0f);
}
void rdftShortScaled1(const float* s, float* d, float f) {
  realForward<1, true>(s, d, f);
}
void rdftShortScaled2(const float* s, float* d, float f) {
  realForward<2, true>(s, d, f);
}
void cdftShort1(const float* s, float* d) {
  complexKernel<1, -1>(s, d, 1.0f);
}
void cdftShort2(const float* s, float* d) {
  // The only root besides 1 is -1, which is its own conjugate, so the sign of the exponent makes
  // no difference.
  complexKernel<2, -1>(s, d, 1.0f);
}

namespace {
// The scaled complex kernels have no named member per length; they are instantiated by the tables
// below.
template <int N>
void cFwdScaled(const float* s, float* d, float f) {
  complexKernel<N, -1>(s, d, f);
}
template <int N>
void cInvScaled(const float* s, float* d, float f) {
  complexKernel<N, 1>(s, d, f);
}
}  // namespace

// Takes the name of a kernel template and lists its instances in order of length. Lengths 1 and 2
// must be written before it so that the positions match.
#define DFT_TEMPLATES_3_TO_16(k) \
  k<3>, k<4>, k<5>, k<6>, k<7>, k<8>, k<9>, k<10>, k<11>, k<12>, k<13>, k<14>, k<15>, k<16>

// The entry for length n is at index n - 1, so length 5 is at [4]; valid lengths are 1 to 16 and
// nothing here checks the index. The other tables follow the same order, which must be kept when
// an entry is changed.
const RealShortKernel rdftShortFwdTable[16] = {
    rdftShort1,     rdftShort2,     rdftShortFwd3,  rdftShortFwd4,  rdftShortFwd5,  rdftShortFwd6,
    rdftShortFwd7,  rdftShortFwd8,  rdftShortFwd9,  rdftShortFwd10, rdftShortFwd11, rdftShortFwd12,
    rdftShortFwd13, rdftShortFwd14, rdftShortFwd15, rdftShortFwd16};
const RealShortScaledKernel rdftShortFwdScaledTable[16] = {
    rdftShortScaled1,     rdftShortScaled2,     rdftShortFwdScaled3,  rdftShortFwdScaled4,
    rdftShortFwdScaled5,  rdftShortFwdScaled6,  rdftShortFwdScaled7,  rdftShortFwdScaled8,
    rdftShortFwdScaled9,  rdftShortFwdScaled10, rdftShortFwdScaled11, rdftShortFwdScaled12,
    rdftShortFwdScaled13, rdftShortFwdScaled14, rdftShortFwdScaled15, rdftShortFwdScaled16};
// The first two entries are the same functions as in the forward table.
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
// The forward instances for lengths 1 and 2 are correct here, since both directions coincide
// there; from length 3 on the inverse template is required.
const ComplexShortScaledKernel cdftShortInvScaledTable[16] = {cFwdScaled<1>, cFwdScaled<2>,
                                                              DFT_TEMPLATES_3_TO_16(cInvScaled)};

#undef DFT_TEMPLATES_3_TO_16

// Same computation as the last entry of cdftShortInvScaledTable, callable by name.
void cfftPow2InvScaled16(const float* src, float* dst, float factor) {
  complexKernel<16, 1>(src, dst, factor);
}
// Length 32 lies beyond the tables and is reached only by name. It reads and writes 64 floats, and
// the result is 32 times the input of an unscaled forward transform.
void cfftPow2Inv32(const float* src, float* dst) {
  complexKernel<32, 1>(src, dst, 1.0f);
}
void cfftPow2InvScaled32(const float* src, float* dst, float factor) {
  // A factor of 1/32 undoes an unscaled forward transform of this length.
  complexKernel<32, 1>(src, dst, factor);
}
