// Plan and transforms of the real DFT of length N = 2^order (order 5 to 29): a complex
// FFT of N/2 points between the real split (forward) or merge (inverse) and the paired
// spectrum layout [R0, R(N/2), R1, I1, ...].
#pragma once

#include <cstdint>

#include "Pow2Hooks.h"

struct RealDftPow2Plan {
  int32_t idTag;  // 6 while valid, 0 after release
  int32_t order;
  int32_t scaleForward;
  int32_t scaleInverse;
  float scaleFactor;
  int32_t accuracyHint;
  int32_t workBufferSize;  // bytes the transforms need, 0 = none
  int32_t ownedBySpec;     // 1 when dftBuildPow2Plan allocated the block
  int32_t* bitReversal;
  float* radix4Twiddles;
  float* pow2SplitTable;
  float* pow2MergeTable;
  float* columnTwiddles[3];
};

constexpr int32_t kRealDftPow2MaxOrder = 29;

// Building, size query, release and the transforms are declared in Pow2Hooks.h.
RealDftStatus dftPow2PlanSizes(int32_t order, int32_t flag, int32_t hint, int32_t* planBytes, int32_t* initBytes,
                               int32_t* workBytes);
RealDftStatus dftInitPow2Plan(RealDftPow2Plan** out, int32_t order, int32_t flag, int32_t hint, void* block,
                              void* initBuffer);

// Slots 1 .. C-1 of the real split of N = 2C reals (slot 0 is the caller's): Z[k] is read
// at z[2k], the result for k written at out1[2k - 2]. In place on the paired layout with
// out1 = z + 2, or into a separate packed buffer with out1 = dst + 1.
void dftPow2SplitForward(const float* z, float* out1, int32_t C, const float* splitTable);
// Slots 1 .. C-1 of the inverse merge (slot 0 is the caller's): S[k] is read at s1[2k - 2],
// the result for k written at dst[2k]. In place on the paired layout (s1 = dst + 2) or from
// the packed one (s1 = src + 1) into a separate buffer.
void realDftInverseFold(const float* s1, float* dst, int32_t C, const float* mergeTable);
// The same two steps with every output multiplied by factor: the drivers fold the scaling
// of the middle orders into them instead of a pass of its own.
void dftPow2SplitForwardScaled(const float* z, float* out1, int32_t C, const float* splitTable, float factor);
void realDftInverseFoldScaled(const float* s1, float* dst, int32_t C, const float* mergeTable, float factor);
