// The factored complex transform: leaves, then every pass from the last stage back to stage 0.
// The data are quad-planar until the final pass when the length is a multiple of 4, and
// interleaved throughout otherwise. Internal linkage, like FactoredComplex.h, which includes this.
#pragma once

#include "InterleavedLeaves.h"
#include "LeafKernels.h"
#include "OddRadixPasses.h"
#include "TwiddlePasses.h"

namespace {

#ifdef DFT_WIDE_PASSES
// Whether count leaf blocks are every leaf of the whole transform (not a part of a
// recursion), at least eight of 8 or 16 points: then they run by rows (cfftLeafRows).
bool leavesByRows(const RealDftSpec* spec, int32_t count) {
  const RealDftStage& st = spec->stages[spec->lastTwiddleStage];
  const int64_t leaves = int64_t(st.radix) * count;
  return (st.span == 8 || st.span == 16) && leaves >= 8 &&
         st.span * leaves == int64_t(spec->stages[0].radix) * spec->stages[0].span;
}
#endif

// count leaf blocks of the last stage from out on.
template <int Sign>
void factoredLeaf(const RealDftSpec* spec, const DftComplex* src, DftComplex* out, int32_t count) {
  const RealDftStage& st = spec->stages[spec->lastTwiddleStage];
  const int32_t P = st.stride, l = st.radix;
  const int32_t* offsets = spec->digitReversal;
  constexpr bool fwd = Sign < 0;
#ifdef DFT_WIDE_PASSES
  const bool wholeByRows = leavesByRows(spec, count);
#endif
  switch (st.span) {
    case 2:
      (fwd ? cfftLeaf2Fwd : cfftLeaf2Inv)(src, P, out, l, count, offsets);
      return;
    case 3:
      (fwd ? cfftLeaf3Fwd : cfftLeaf3Inv)(src, P, out, l, count, offsets);
      return;
    case 4:
      (fwd ? cfftLeaf4Fwd : cfftLeaf4Inv)(src, P, out, l, count, offsets);
      return;
    case 5:
      (fwd ? cfftLeaf5Fwd : cfftLeaf5Inv)(src, P, out, l, count, offsets);
      return;
    case 6:
      (fwd ? cfftLeaf6Fwd : cfftLeaf6Inv)(src, P, out, l, count, offsets);
      return;
    case 7:
      (fwd ? cfftLeaf7Fwd : cfftLeaf7Inv)(src, P, out, l, count, offsets);
      return;
    case 8:
#ifdef DFT_WIDE_PASSES
      if (wholeByRows) return cfftLeafRows<8, Sign>(src, l * count, out, offsets + count);
#endif
      (fwd ? cfftLeaf8Fwd : cfftLeaf8Inv)(src, P, out, l, count, offsets);
      return;
    case 10:
      (fwd ? cfftLeaf10Fwd : cfftLeaf10Inv)(src, P, out, l, count, offsets);
      return;
    case 11:
      (fwd ? cfftLeaf11Fwd : cfftLeaf11Inv)(src, P, out, l, count, offsets);
      return;
    case 13:
      (fwd ? cfftLeaf13Fwd : cfftLeaf13Inv)(src, P, out, l, count, offsets);
      return;
    case 16:
#ifdef DFT_WIDE_PASSES
      if (wholeByRows) return cfftLeafRows<16, Sign>(src, l * count, out, offsets + count);
#endif
      (fwd ? cfftLeaf16Fwd : cfftLeaf16Inv)(src, P, out, l, count, offsets);
      return;
    default:
      break;
  }
  const int64_t block = int64_t(l) * st.span;
  for (int32_t g = 0; g < count; ++g) {
    (fwd ? cfftLeafPrimeFwd : cfftLeafPrimeInv)(src + offsets[g], P, out + g * block, st.span, l,
                                                spec->stages[spec->lastTwiddleStage + 1].primeTable);
  }
}

// Stage st over count blocks (count 0: the final pass of a quad-planar transform, writing
// interleaved). Spans that are not multiples of 4 are interleaved and run in place.
template <int Sign>
void factoredPass(const RealDftSpec* spec, const RealDftStage& st, const DftComplex* in, DftComplex* out,
                  int32_t count) {
  const int32_t m = st.span;
  constexpr bool fwd = Sign < 0;
  const auto* src = reinterpret_cast<const float*>(in);
  auto* dst = reinterpret_cast<float*>(out);
  const auto* tw = reinterpret_cast<const float*>(st.twiddles);
  switch (st.radix) {
    case 7:
      (fwd ? cfftPass7Fwd : realDftInverseRadix7Pass)(src, dst, m, count, tw);
      return;
    case 11:
      (fwd ? cfftPass11Fwd : cfftPass11Inv)(src, dst, m, count, tw);
      return;
    case 13:
      (fwd ? cfftPass13Fwd : cfftPass13Inv)(src, dst, m, count, tw);
      return;
    default:
      break;
  }
  if (st.radix > 13) {
    if (count == 0) return cfftPassPrime<Sign>(src, dst, st.radix, m, st.primeTable, st.twiddles, true);
    const int64_t block = int64_t(st.radix) * m;
    for (int32_t b = 0; b < count; ++b) {
      (fwd ? cfftPassPrimeFwd : cfftPassPrimeInv)(src + 2 * b * block, dst + 2 * b * block, st.radix, m,
                                                  st.primeTable, st.twiddles);
    }
    return;
  }
  if (m % 4 != 0) {
    const int64_t block = int64_t(st.radix) * m;
    if (in != out) std::memcpy(out, in, sizeof(DftComplex) * size_t(block * std::max(count, 1)));
    const int32_t blocks = std::max(count, 1);
    // Even spans: the first two columns of neighbouring blocks go together.
    const int32_t paired = m % 2 == 0 ? blocks - blocks % 2 : 0;
    int32_t b = 0;
#ifdef DFT_WIDE_PASSES
    for (; b + 3 < paired; b += 4) firstColumnsFour<Sign>(out + b * block, st);
#endif
    for (; b < paired; b += 2) firstColumns<Sign>(out + b * block, st);
    for (int32_t b = 0; b < blocks; ++b)
      pass<Sign>(out + b * block, st, spec->oddRealPlan != 0, b < paired ? 2 : 0);
    return;
  }
  switch (st.radix) {
    case 3:
      (Sign < 0 ? cfftPass3Fwd : cfftPass3Inv)(in, out, m, count, st.twiddles);
      return;
    case 4:
      (Sign < 0 ? cfftPass4Fwd : cfftPass4Inv)(in, out, m, count, st.twiddles);
      return;
    case 5:
      (Sign < 0 ? cfftPass5Fwd : cfftPass5Inv)(in, out, m, count, st.twiddles);
      return;
    default:
      break;
  }
}

// One breadth-first sweep (sub-transforms of at most 2000 points): the leaves, then the
// passes of stages c down to lowest, each over all its blocks, in place on out.
template <int Sign>
void factoredSweep(const RealDftSpec* spec, const DftComplex* src, DftComplex* out, int32_t lowest) {
  const int32_t c = spec->lastTwiddleStage;
  const RealDftStage& last = spec->stages[c];
  int32_t k = c;
#ifdef DFT_WIDE_PASSES
  if (last.span == 8 && last.radix == 4 && c >= lowest && !leavesByRows(spec, last.blockProduct)) {
    cfftLeaf8Pass4Wide<Sign>(src, last.stride, out, last.blockProduct, spec->digitReversal, last.twiddles);
    --k;
  } else
#endif
  {
    factoredLeaf<Sign>(spec, src, out, last.blockProduct);
  }
  for (; k >= lowest; --k) {
    factoredPass<Sign>(spec, spec->stages[k], out, out, spec->stages[k].blockProduct);
  }
}

// Stage a's transform of the samples src[t P_a], in place on out; sub-transforms above 2000
// points recurse depth first.
template <int Sign>
void factoredStage(const RealDftSpec* spec, const DftComplex* src, DftComplex* out, int32_t a) {
  const RealDftStage& st = spec->stages[a];
  if (a == spec->lastTwiddleStage) {
    factoredLeaf<Sign>(spec, src, out, 1);
    factoredPass<Sign>(spec, st, out, out, 1);
  } else if (int64_t(st.radix) * st.span > 2000) {
    for (int32_t d = 0; d < st.radix; ++d) {
      factoredStage<Sign>(spec, src + int64_t(d) * st.stride, out + int64_t(d) * st.span, a + 1);
    }
    factoredPass<Sign>(spec, st, out, out, 1);
  } else {
    factoredSweep<Sign>(spec, src, out, a);
  }
}

void cfftFactoredFwdStage(const RealDftSpec* spec, const DftComplex* src, DftComplex* out, int32_t a) {
  factoredStage<-1>(spec, src, out, a);
}
void cfftFactoredInvStage(const RealDftSpec* spec, const DftComplex* src, DftComplex* out, int32_t a) {
  factoredStage<1>(spec, src, out, a);
}

// The whole transform; src == dst runs on the work buffer and ends in dst.
template <int Sign>
void complexFactored(const RealDftSpec* spec, const DftComplex* src, DftComplex* dst, void* work) {
  const RealDftStage& first = spec->stages[0];
  const int32_t L = first.radix * first.span;
  const int32_t c = spec->lastTwiddleStage;
  DftComplex* e = (src == dst) ? static_cast<DftComplex*>(work) : dst;
  if (c == 0) {
    factoredLeaf<Sign>(spec, src, e, 1);
  } else if (L > 2000) {
    for (int32_t d = 0; d < first.radix; ++d) {
      (Sign < 0 ? cfftFactoredFwdStage : cfftFactoredInvStage)(spec, src + d, e + int64_t(d) * first.span, 1);
    }
  } else {
    factoredSweep<Sign>(spec, src, e, 1);
  }
  factoredPass<Sign>(spec, first, e, dst, L % 4 == 0 ? 0 : 1);
}

}  // namespace
