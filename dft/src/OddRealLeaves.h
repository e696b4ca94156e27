// Leaves of the odd real factored transform. A call covers nblocks blocks of h transforms;
// transform t of block b takes the samples at offsets[b] + t s + q s h (q < p), and its
// packed half spectrum of length p lies at (b h + t) p. The prime leaf does one block.
#pragma once

#include <cstdint>

#include "DftInternal.h"

#define DFT_ODD_REAL_LEAF_DECLS(P)                                                          \
  void rfftLeaf##P##Fwd(const float* in, int32_t s, float* out, int32_t h, int32_t nblocks, \
                        const int32_t* offsets);                                            \
  void rfftLeaf##P##Inv(const float* in, int32_t s, float* out, int32_t h, int32_t nblocks, \
                        const int32_t* offsets);
DFT_ODD_REAL_LEAF_DECLS(3)
DFT_ODD_REAL_LEAF_DECLS(5)
DFT_ODD_REAL_LEAF_DECLS(7)
DFT_ODD_REAL_LEAF_DECLS(11)
DFT_ODD_REAL_LEAF_DECLS(13)
#undef DFT_ODD_REAL_LEAF_DECLS

// Odd prime p above 13 from its direct table; scratch holds p floats.
void rfftLeafPrimeFwd(const float* in, int32_t s, float* out, int32_t p, int32_t h, const DftComplex* roots,
                      float* scratch);
void rfftLeafPrimeInv(const float* in, int32_t s, float* out, int32_t p, int32_t h, const DftComplex* roots,
                      float* scratch);
