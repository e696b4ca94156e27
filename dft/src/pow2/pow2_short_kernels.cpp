// Straight-line forward complex transforms of 16 and 32 points for the power-of-two plan,
// and the table of short complex kernels of the complex plan (orders 0 to 5).
#include "SmallDft.h"
#include "pow2_kernels.h"

namespace {

void forward32(const float* src, float* dst, float factor) {
  DftComplex x[32], y[32];
  for (int n = 0; n < 32; ++n) x[n] = DftComplex{src[2 * n], src[2 * n + 1]};
  dftsmall::Dft<32, -1>::run(x, 1, y);
  for (int n = 0; n < 32; ++n) {
    dst[2 * n] = y[n].re * factor;
    dst[2 * n + 1] = y[n].im * factor;
  }
}

}  // namespace

void cfftPow2Fwd32(const float* src, float* dst) { forward32(src, dst, 1.0f); }
void cfftPow2FwdScaled16(const float* src, float* dst, float f) { cdftShortFwdScaledTable[15](src, dst, f); }
void cfftPow2FwdScaled32(const float* src, float* dst, float f) { forward32(src, dst, f); }

void cfftPow2Short(int32_t order, bool inverse, const float* src, float* dst, float factor, bool scaled) {
  if (order == 5) {
    if (inverse) {
      scaled ? cfftPow2InvScaled32(src, dst, factor) : cfftPow2Inv32(src, dst);
    } else {
      scaled ? cfftPow2FwdScaled32(src, dst, factor) : cfftPow2Fwd32(src, dst);
    }
    return;
  }
  const int n = 1 << order;
  if (scaled) {
    (inverse ? cdftShortInvScaledTable : cdftShortFwdScaledTable)[n - 1](src, dst, factor);
  } else {
    (inverse ? cdftShortInvTable : cdftShortFwdTable)[n - 1](src, dst);
  }
}
