// Plan and transforms of the complex DFT of 2^order points (order 0 to 28), interleaved
// (re, im) values; forward exp(-2*pi*i*jk/M), inverse exp(+2*pi*i*jk/M).
#pragma once

#include <cstdint>

#include "Pow2Hooks.h"

struct ComplexFftSpec {
  int32_t idTag;  // 4 while valid, 0 after release
  int32_t order;
  int32_t scaleForward;
  int32_t scaleInverse;
  float scaleFactor;
  int32_t accuracyHint;  // kept, never read
  int32_t workBytes;     // 0 when the transform needs none
  int32_t ownedBySpec;   // 1 when complexFftCreateSpec allocated the plan
  int32_t* tableBase;    // bit-reversal table, or the tiled permutation tables
  float* radix4Twiddles; // for large plans: the twiddles of the deepest rows
  float* columnTwiddles[2];
};

constexpr int32_t kComplexFftMaxOrder = 28;

// Creation, size query, release and the transforms are declared in Pow2Hooks.h.
RealDftStatus complexFftPlanSizes(int32_t order, int32_t flag, int32_t unused, int32_t* planBytes,
                                  int32_t* initBytes, int32_t* workBytes);
RealDftStatus complexFftInitSpec(ComplexFftSpec** out, int32_t order, int32_t flag, int32_t hint, void* memory,
                                 void* initBuffer);
