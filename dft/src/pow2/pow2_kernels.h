// Kernels of the power-of-two transforms. Complex vectors are interleaved (re, im)
// floats at the interfaces; inside the passes they are quad-planar (per 32 bytes four
// real parts, then four imaginary parts). Kernels check nothing and never normalise.
#pragma once

#include <cstdint>

#include "ShortKernels.h"
#include "pow2_tables.h"

// Radix-4 complex FFT of C = 2^d points (d >= 5): natural order in and out, the bit
// reversal folded into the first pass. src == dst or no overlap.
void cfftPow2Fwd(const float* src, float* dst, int32_t C, const float* radix4Twiddles,
                 const int32_t* bitReversal, float* work);
void cfftPow2Inv(const float* src, float* dst, int32_t C, const float* radix4Twiddles,
                 const int32_t* bitReversal, float* work);
// Same on input already in bit-reversed order, in place. final == 1 writes interleaved,
// anything else leaves quad-planar groups.
void cfftPow2FwdBitReversed(float* data, int32_t C, const float* radix4Twiddles, float* work, int32_t final);
void cfftPow2InvBitReversed(float* data, int32_t C, const float* radix4Twiddles, float* work, int32_t final);

// The bodies behind the four kernels above: 128-bit (every processor) and 256-bit with FMA
// (processor level 6). The kernels pick one by the processor level.
void cfftPow2Fwd_generic(const float* src, float* dst, int32_t C, const float* tw, const int32_t* bitReversal,
                         float* work);
void cfftPow2Inv_generic(const float* src, float* dst, int32_t C, const float* tw, const int32_t* bitReversal,
                         float* work);
void cfftPow2FwdBitReversed_generic(float* data, int32_t C, const float* tw, float* work, int32_t final);
void cfftPow2InvBitReversed_generic(float* data, int32_t C, const float* tw, float* work, int32_t final);
void cfftPow2Fwd_avx2(const float* src, float* dst, int32_t C, const float* tw, const int32_t* bitReversal,
                      float* work);
void cfftPow2Inv_avx2(const float* src, float* dst, int32_t C, const float* tw, const int32_t* bitReversal,
                      float* work);
void cfftPow2FwdBitReversed_avx2(float* data, int32_t C, const float* tw, float* work, int32_t final);
void cfftPow2InvBitReversed_avx2(float* data, int32_t C, const float* tw, float* work, int32_t final);
// Vector parts of the real split and merge at level 6 (single-level tables); they return
// the first k left to the 128-bit code. The split reads Z[k] at z[2k] and writes the result
// for k at out1[2k - 2]; the merge reads S[k] at s1[2k - 2] and writes dst[2k]. Either runs
// in place on the paired layout (out1 or s1 two floats past the start) or from or to the
// packed one (one float past it) in a separate buffer. The last step reaches the middle
// slot C/2, which the caller writes afterwards from the value it read before.
int64_t dftPow2SplitBody_avx2(const float* z, float* out1, int64_t L, const float* table, float factor,
                              bool scaled);
int64_t dftPow2FoldBody_avx2(const float* s1, float* dst, int64_t L, const float* table, float factor,
                             bool scaled);
// True when the wide bodies run (processor level 6: AVX2 with FMA).
bool dftPow2WideKernels();

// Straight-line forward complex transforms of 32 and 16 points; src == dst allowed. The
// inverse twins and the unscaled 16-point pair are the short kernels (ShortKernels.h).
void cfftPow2Fwd32(const float* src, float* dst);
void cfftPow2FwdScaled16(const float* src, float* dst, float factor);
void cfftPow2FwdScaled32(const float* src, float* dst, float factor);
// Straight-line complex transform of 2^order points, order 0 to 5, scaled by factor when
// scaled is set.
void cfftPow2Short(int32_t order, bool inverse, const float* src, float* dst, float factor, bool scaled);

// Bit-reversal permutations over log2(C) bits, driven by the plain table.
void dftBitReverseInPlace(float* v, int32_t C, const int32_t* bitReversal);
void dftBitReverseCopy(const float* src, float* dst, int32_t C, const int32_t* bitReversal);
// Applies the in-tile exchange list to a gathered tile of count values.
void dftBitReverseTile(float* tile, int32_t count, const int32_t* pairs);

// Large transforms of complex order d >= 16 (natural order in and out, src == dst
// allowed); they scale by factor when scale is 1. work: the large plan's work bytes.
void dftPow2LargeForward(const DftLargeTables& tables, int32_t scale, float factor, const float* src,
                         float* dst, int32_t d, float* work);
void complexFftLargeInverse(const DftLargeTables& tables, int32_t scale, float factor, const float* src,
                            float* dst, int32_t d, float* work);

// One radix-4 pass over a gathered strip: groups of four sub-transforms of span values,
// three twiddles per position (24 floats per four positions).
void complexFftColumnPassForward(const float* in, float* out, int32_t span, int32_t groups,
                                 const float* twiddles);
void complexFftColumnPassInverse(const float* in, float* out, int32_t span, int32_t groups,
                                 const float* twiddles);
