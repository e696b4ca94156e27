// The factored complex transform of a length that is a multiple of 4: leaves, then every
// pass from the last stage back to stage 0, the data quad-planar until the final pass.
// Internal linkage, like FactoredComplex.h, which includes this.
#pragma once

#include "LeafKernels.h"
#include "TwiddlePasses.h"

namespace {
template <int Sign>
void planarLeaf(int32_t n, const DftComplex* src, int32_t P, DftComplex* out, int32_t l,
                int32_t count, const int32_t* offsets) {
  switch (n) {
    case 4: (Sign < 0 ? cfftLeaf4Fwd : cfftLeaf4Inv)(src, P, out, l, count, offsets); return;
    case 8: (Sign < 0 ? cfftLeaf8Fwd : cfftLeaf8Inv)(src, P, out, l, count, offsets); return;
    default: (Sign < 0 ? cfftLeaf16Fwd : cfftLeaf16Inv)(src, P, out, l, count, offsets); return;
  }
}

// Stage st over count blocks (count 0: the final pass, writing interleaved).
template <int Sign>
void planarPass(const RealDftStage& st, const DftComplex* in, DftComplex* out, int32_t count) {
  const int32_t m = st.span;
  switch (st.radix) {
    case 3: (Sign < 0 ? cfftPass3Fwd : cfftPass3Inv)(in, out, m, count, st.twiddles); return;
    case 4: (Sign < 0 ? cfftPass4Fwd : cfftPass4Inv)(in, out, m, count, st.twiddles); return;
    case 5: (Sign < 0 ? cfftPass5Fwd : cfftPass5Inv)(in, out, m, count, st.twiddles); return;
    case 7: cfftPassPlanar<7, Sign>(in, out, m, count, st.twiddles); return;
    case 11: cfftPassPlanar<11, Sign>(in, out, m, count, st.twiddles); return;
    case 13: cfftPassPlanar<13, Sign>(in, out, m, count, st.twiddles); return;
    default: break;
  }
  const int64_t block = int64_t(st.radix) * m;
  for (int32_t b = 0; b < std::max(count, 1); ++b) {
    cfftPassPrimePlanar<Sign>(in + b * block, out + b * block, st.radix, m, st.primeTable,
                              st.twiddles, count == 0);
  }
}

// One breadth-first sweep (sub-transforms of at most 2000 points): the leaves, then the
// passes of stages c down to lowest, each over all its blocks, in place on out.
template <int Sign>
void planarSweep(const RealDftSpec* spec, const DftComplex* src, DftComplex* out, int32_t lowest) {
  const int32_t c = spec->lastTwiddleStage;
  const RealDftStage& last = spec->stages[c];
  int32_t k = c;
#ifdef DFT_WIDE_PASSES
  if (last.span == 8 && last.radix == 4 && c >= lowest) {
    cfftLeaf8Pass4Wide<Sign>(src, last.stride, out, last.blockProduct, spec->digitReversal,
                             last.twiddles);
    --k;
  } else
#endif
  {
    planarLeaf<Sign>(last.span, src, last.stride, out, last.radix, last.blockProduct,
                     spec->digitReversal);
  }
  for (; k >= lowest; --k) {
    planarPass<Sign>(spec->stages[k], out, out, spec->stages[k].blockProduct);
  }
}

// Stage a's transform of the samples src[t P_a], in place on out; sub-transforms above 2000
// points recurse depth first.
template <int Sign>
void planarStage(const RealDftSpec* spec, const DftComplex* src, DftComplex* out, int32_t a) {
  const RealDftStage& st = spec->stages[a];
  if (a == spec->lastTwiddleStage) {
    planarLeaf<Sign>(st.span, src, st.stride, out, st.radix, 1, spec->digitReversal);
    planarPass<Sign>(st, out, out, 1);
  } else if (int64_t(st.radix) * st.span > 2000) {
    for (int32_t d = 0; d < st.radix; ++d) {
      planarStage<Sign>(spec, src + int64_t(d) * st.stride, out + int64_t(d) * st.span, a + 1);
    }
    planarPass<Sign>(st, out, out, 1);
  } else {
    planarSweep<Sign>(spec, src, out, a);
  }
}

// The whole transform of a length that is a multiple of 4 (leaf 4, 8 or 16).
template <int Sign>
void complexFactoredPlanar(const RealDftSpec* spec, const DftComplex* src, DftComplex* dst,
                           void* work) {
  const RealDftStage& first = spec->stages[0];
  const int32_t L = first.radix * first.span;
  const int32_t c = spec->lastTwiddleStage;
  DftComplex* e = (src == dst) ? static_cast<DftComplex*>(work) : dst;
  if (c == 0) {
    planarLeaf<Sign>(first.span, src, 1, e, first.radix, 1, spec->digitReversal);
  } else if (L > 2000) {
    for (int32_t d = 0; d < first.radix; ++d) {
      planarStage<Sign>(spec, src + d, e + int64_t(d) * first.span, 1);
    }
  } else {
    planarSweep<Sign>(spec, src, e, 1);
  }
  planarPass<Sign>(first, e, dst, 0);
}

bool planarPlan(const RealDftSpec* spec) {
  const RealDftStage& first = spec->stages[0];
  const int32_t leaf = spec->stages[spec->lastTwiddleStage].span;
  return (first.radix * first.span) % 4 == 0 && (leaf == 4 || leaf == 8 || leaf == 16);
}

}  // namespace
