// Radix-4 decimation-in-time FFT of power-of-two length on 128-bit vectors. Inside the
// passes four butterflies share one vector: quad-planar groups of four values.
#include <emmintrin.h>
#include <xmmintrin.h>

#include "pow2_kernels.h"
#include "radix4_first_passes.h"
#include "radix4_passes.h"

namespace {

using namespace pow2simd;

// Radix-4 passes from the span the first pass left up to the last pass into out.
template <bool Inv>
void runPasses(float* v, float* out, int64_t C, int64_t span, const float* tw, bool interleaved) {
  // Number of blocks in the coming pass. It must start as a power of four, 1 included, or the loop
  // never reaches 1. For C = 1024 and span 4 it goes 64, 16, 4, 1, so the pass into out has span
  // 256.
  int64_t count = C / (4 * span);
  while (count != 1) {
    radix4Pass<Inv>(v, v, span, count, tw);
    // Steps over this span's twiddle section: three roots of two floats for each position.
    tw += 6 * span;
    span *= 4;
    count /= 4;
  }
  if (interleaved) {
    radix4LastInterleaved<Inv>(v, out, span, tw);
  } else {
    radix4Pass<Inv>(v, out, span, 1, tw);
  }
}


int log2Of(int64_t C) {
  int d = 0;
  while ((int64_t{1} << d) < C) ++d;
  return d;
}

template <bool Inv>
void tableDriven(const float* src, float* dst, int32_t C, const float* tw, const int32_t* bitReversal,
                 float* work) {
  // The first pass gathers src through the bit reversal, so writing over src would destroy values
  // not yet read. In-place calls therefore go through work, as do calls with a misaligned dst;
  // work then needs room for 2 * C floats.
  float* v = (src != dst && dftAligned16(dst)) ? dst : work;
  if (log2Of(C) % 2 == 0 && C >= 16384) {
    // The span-4 twiddle section (24 floats) serves the radix-16 pass; the passes follow at 16.
    firstPassRadix16<Inv>(src, v, C, bitReversal, tw);
    runPasses<Inv>(v, dst, C, 16, tw + 24, true);
  } else if (log2Of(C) % 2 == 0) {
    firstPassRadix4<Inv, false>(src, v, C, bitReversal);
    runPasses<Inv>(v, dst, C, 4, tw, true);
  } else {
    // Radix 8 uses up three index bits and leaves an even number for the radix-4 passes; C = 2048
    // starts runPasses at count 64.
    firstPassRadix8<Inv, false>(src, v, C, bitReversal);
    runPasses<Inv>(v, dst, C, 8, tw, true);
  }
}

template <bool Inv>
void bitReversedInput(float* data, int32_t C, const float* tw, float* work, int32_t final) {
  // Input already in bit-reversed order can be transformed within data, so work serves only a
  // misaligned address.
  float* v = dftAligned16(data) ? data : work;
  // Radix 16 is used here for even orders of any length, so the shortest even C is 64; odd orders
  // need at least 32.
  if (log2Of(C) % 2 == 0) {
    // The span-4 twiddle section (24 floats) serves the radix-16 pass; the passes follow at 16.
    firstPassRuns16<Inv>(data, v, C, tw);
    runPasses<Inv>(v, data, C, 16, tw + 24, final == 1);
  } else {
    firstPassRuns8<Inv, false>(data, v, C);
    // Only final == 1 gives interleaved output; any other value leaves quad-planar groups.
    runPasses<Inv>(v, data, C, 8, tw, final == 1);
  }
}

}  // namespace

void cfftPow2Fwd_generic(const float* src, float* dst, int32_t C, const float* tw, const int32_t* bitReversal,
                         float* work) {
  tableDriven<false>(src, dst, C, tw, bitReversal, work);
}
void cfftPow2Inv_generic(const float* src, float* dst, int32_t C, const float* tw, const int32_t* bitReversal,
                         float* work) {
  tableDriven<true>(src, dst, C, tw, bitReversal, work);
}
void cfftPow2FwdBitReversed_generic(float* data, int32_t C, const float* tw, float* work, int32_t final) {
  bitReversedInput<false>(data, C, tw, work, final);
}
void cfftPow2InvBitReversed_generic(float* data, int32_t C, const float* tw, float* work, int32_t final) {
  bitReversedInput<true>(data, C, tw, work, final);
}

void cfftPow2Fwd(const float* src, float* dst, int32_t C, const float* tw, const int32_t* bitReversal,
                 float* work) {
  (dftPow2WideKernels() ? cfftPow2Fwd_avx2 : cfftPow2Fwd_generic)(src, dst, C, tw, bitReversal, work);
}
void cfftPow2Inv(const float* src, float* dst, int32_t C, const float* tw, const int32_t* bitReversal,
                 float* work) {
  (dftPow2WideKernels() ? cfftPow2Inv_avx2 : cfftPow2Inv_generic)(src, dst, C, tw, bitReversal, work);
}
void cfftPow2FwdBitReversed(float* data, int32_t C, const float* tw, float* work, int32_t final) {
  (dftPow2WideKernels() ? cfftPow2FwdBitReversed_avx2 : cfftPow2FwdBitReversed_generic)(data, C, tw, work, final);
}
void cfftPow2InvBitReversed(float* data, int32_t C, const float* tw, float* work, int32_t final) {
  (dftPow2WideKernels() ? cfftPow2InvBitReversed_avx2 : cfftPow2InvBitReversed_generic)(data, C, tw, work, final);
}

// Asked anew by the four dispatchers on each call, so a change of level takes effect at the next
// transform.
bool dftPow2WideKernels() { return realDftCurrentLevel() >= 6; }
