// Leaf kernels of factored transforms whose length is not a multiple of 4 (leaf lengths 2, 3,
// 5, 6, 7, 10, 11, 13 and the larger odd primes): they read the input through the plan's block
// offsets and write interleaved leaf transforms one after another. Internal linkage, like
// LeafKernels.h, so each instruction-set file builds its own copy.
#pragma once

#include "LeafKernels.h"

namespace {

// count blocks of l leaves; leaf j of block g reads src[offsets[g] + (j + l t) P], t < N, and
// writes dst[(g l + j) N + t]. Four leaves run side by side on four-lane vectors.
template <int N, int Sign>
void cfftLeafInterleaved(const DftComplex* src, int32_t P, DftComplex* dst, int32_t l, int32_t count,
                         const int32_t* offsets) {
  const int64_t total = int64_t(count) * l;
  const int64_t step = int64_t(l) * P;
  LeafCursor cursor{src, offsets, P, l};
  int64_t i = 0;
  for (; i + 3 < total; i += 4) {
    const DftComplex* a = cursor.next();
    const DftComplex* b = cursor.next();
    const DftComplex* c = cursor.next();
    const DftComplex* d = cursor.next();
    QuadComplex x[N];
    for (int t = 0; t < N; ++t) x[t] = gatherQuad(a + t * step, b + t * step, c + t * step, d + t * step);
    QuadComplex y[N];
    dftsmall::Dft<N, Sign>::run(x, 1, y);
    DftComplex* o = dst + i * N;
    for (int t = 0; t < N; ++t) {
      DftComplex* const at[4] = {o + t, o + N + t, o + 2 * N + t, o + 3 * N + t};
      dftsmall::storeLanes(at, y[t]);
    }
  }
  for (; i < total; ++i) {
    const DftComplex* a = cursor.next();
    DftComplex x[N];
    for (int t = 0; t < N; ++t) x[t] = a[t * step];
    dftsmall::Dft<N, Sign>::run(x, 1, dst + i * N);
  }
}

#define DFT_INTERLEAVED_LEAF(N)                                                                      \
  void cfftLeaf##N##Fwd(const DftComplex* src, int32_t P, DftComplex* dst, int32_t l, int32_t count, \
                        const int32_t* offsets) {                                                    \
    cfftLeafInterleaved<N, -1>(src, P, dst, l, count, offsets);                                      \
  }                                                                                                  \
  void cfftLeaf##N##Inv(const DftComplex* src, int32_t P, DftComplex* dst, int32_t l, int32_t count, \
                        const int32_t* offsets) {                                                    \
    cfftLeafInterleaved<N, 1>(src, P, dst, l, count, offsets);                                       \
  }
DFT_INTERLEAVED_LEAF(2)
DFT_INTERLEAVED_LEAF(3)
DFT_INTERLEAVED_LEAF(5)
DFT_INTERLEAVED_LEAF(6)
DFT_INTERLEAVED_LEAF(7)
DFT_INTERLEAVED_LEAF(10)
DFT_INTERLEAVED_LEAF(11)
DFT_INTERLEAVED_LEAF(13)
#undef DFT_INTERLEAVED_LEAF

// One block of l leaves of an odd prime length n from its direct table: leaf j reads
// src[(j + l t) P] and writes dst[j n + t].
template <int Sign>
void cfftLeafPrime(const DftComplex* src, int32_t P, DftComplex* dst, int32_t n, int32_t l,
                   const DftComplex* roots) {
  DftComplex x[maxPrime];
  const int64_t step = int64_t(l) * P;
  for (int32_t j = 0; j < l; ++j) {
    const DftComplex* a = src + int64_t(j) * P;
    for (int32_t t = 0; t < n; ++t) x[t] = a[t * step];
    primeDft<Sign>(x, dst + int64_t(j) * n, n, roots);
  }
}

void cfftLeafPrimeFwd(const DftComplex* src, int32_t P, DftComplex* dst, int32_t n, int32_t l,
                      const DftComplex* roots) {
  cfftLeafPrime<-1>(src, P, dst, n, l, roots);
}
void cfftLeafPrimeInv(const DftComplex* src, int32_t P, DftComplex* dst, int32_t n, int32_t l,
                      const DftComplex* roots) {
  cfftLeafPrime<1>(src, P, dst, n, l, roots);
}

}  // namespace
