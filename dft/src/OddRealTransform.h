// The odd real factored transform's levels over a plan: depth first down to the level above
// the leaves, which runs all its leaves and the last pass at once. There are no breadth-first
// sweeps over digit-reversed leaf blocks: each sub-problem is merged while it is still in cache,
// with the same result. Internal linkage, so each
// instruction-set file builds its own copy over its own passes; include after
// FactoredComplex.h.
#pragma once

#include "OddRealLeaves.h"
#include "OddRealPasses.h"

namespace {

using OddLeaf = void (*)(const float*, int32_t, float*, int32_t, int32_t, const int32_t*);

// The fixed leaf kernel of the plan's leaf length, or null for a prime above 13.
template <bool Fwd>
OddLeaf fixedOddLeaf(const RealDftSpec* spec) {
  switch (spec->stages[spec->lastTwiddleStage].span) {
    case 3:
      return Fwd ? rfftLeaf3Fwd : rfftLeaf3Inv;
    case 5:
      return Fwd ? rfftLeaf5Fwd : rfftLeaf5Inv;
    case 7:
      return Fwd ? rfftLeaf7Fwd : rfftLeaf7Inv;
    case 11:
      return Fwd ? rfftLeaf11Fwd : rfftLeaf11Inv;
    case 13:
      return Fwd ? rfftLeaf13Fwd : rfftLeaf13Inv;
    default:
      return nullptr;
  }
}

// The radix leaves of the last stage from in on: leaf t takes in[t s + q s h] (q < n, h = radix);
// the inverse scatters the same samples.
template <bool Fwd>
void oddLeaves(const RealDftSpec* spec, const float* in, int32_t s, int32_t h, float* out) {
  static constexpr int32_t oneBlock = 0;
  const int32_t c = spec->lastTwiddleStage;
  const int32_t n = spec->stages[c].span;
  if (OddLeaf leaf = fixedOddLeaf<Fwd>(spec)) return leaf(in, s, out, h, 1, &oneBlock);
  float scratch[maxPrime];
  (Fwd ? rfftLeafPrimeFwd : rfftLeafPrimeInv)(in, s, out, n, h, spec->stages[c + 1].primeTable, scratch);
}

// The pass of a level by its radix over count groups: forward merges the sub-spectra at in
// into out, inverse splits in into the sub-spectra at out.
template <bool Fwd>
void oddRealPass(const RealDftStage& st, const float* in, float* out, int32_t count = 1) {
  using Pass = void (*)(const float*, float*, int32_t, int32_t, const float*);
  const auto* tw = reinterpret_cast<const float*>(st.twiddles);
  Pass pass = nullptr;
  switch (st.radix) {
    case 3:
      pass = Fwd ? rfftPass3Fwd : rfftPass3Inv;
      break;
    case 5:
      pass = Fwd ? rfftPass5Fwd : rfftPass5Inv;
      break;
    case 7:
      pass = Fwd ? rfftPass7Fwd : rfftPass7Inv;
      break;
    case 11:
      pass = Fwd ? rfftPass11Fwd : rfftPass11Inv;
      break;
    case 13:
      pass = Fwd ? rfftPass13Fwd : rfftPass13Inv;
      break;
    default:
      break;
  }
  if (pass != nullptr) return pass(in, out, st.span, count, tw);
  const int64_t group = int64_t(st.radix) * st.span;
  for (int32_t g = 0; g < count; ++g) {
    (Fwd ? rfftPassPrimeFwd : rfftPassPrimeInv)(in + g * group, out + g * group, st.radix, st.span,
                                                st.primeTable, tw);
  }
}

// Whether level a is the one above the leaves with a fixed leaf kernel: it then runs the
// leaves of all its blocks in one call (four at a time across the block ends) and the
// last stage's pass over all of them. Radices above 13 at that level keep one block a call.
bool batchesLeaves(const RealDftSpec* spec, int32_t a) {
  return a + 1 == spec->lastTwiddleStage && spec->stages[a].radix <= 13 &&
         fixedOddLeaf<true>(spec) != nullptr;
}

// The leaf blocks of level a, one per sub-sequence s, start at offset + s stride(a).
void leafBlockOffsets(const RealDftStage& st, int64_t offset, int32_t* offsets) {
  for (int32_t s = 0; s < st.radix; ++s) offsets[s] = static_cast<int32_t>(offset + int64_t(s) * st.stride);
}

// Level a: the samples src[offset + i s(a)] into the half spectrum at out; the sub-spectra
// go to scratch, deeper levels use the scratch after them.
void rdftFactoredOddFwdLevel(const RealDftSpec* spec, const float* src, int64_t offset, int32_t a, float* out,
                             float* scratch) {
  const RealDftStage& st = spec->stages[a];
  const int32_t c = spec->lastTwiddleStage;
  const int64_t L = int64_t(st.radix) * st.span;
  if (a == c) {
    oddLeaves<true>(spec, src + offset, st.stride, st.radix, scratch);
  } else if (batchesLeaves(spec, a)) {
    const RealDftStage& last = spec->stages[c];
    int32_t offsets[13];
    leafBlockOffsets(st, offset, offsets);
    fixedOddLeaf<true>(spec)(src, last.stride, scratch + L, last.radix, st.radix, offsets);
    oddRealPass<true>(last, scratch + L, scratch, st.radix);
  } else {
    for (int32_t s = 0; s < st.radix; ++s) {
      rdftFactoredOddFwdLevel(spec, src, offset + int64_t(s) * st.stride, a + 1,
                              scratch + int64_t(s) * st.span, scratch + L);
    }
  }
  oddRealPass<true>(st, scratch, out);
}

void rdftFactoredOddInvLevel(const RealDftSpec* spec, const float* in, int32_t a, float* dst, int64_t offset,
                             float* scratch) {
  const RealDftStage& st = spec->stages[a];
  const int32_t c = spec->lastTwiddleStage;
  const int64_t L = int64_t(st.radix) * st.span;
  oddRealPass<false>(st, in, scratch);
  if (a == c) {
    oddLeaves<false>(spec, scratch, st.stride, st.radix, dst + offset);
  } else if (batchesLeaves(spec, a)) {
    const RealDftStage& last = spec->stages[c];
    int32_t offsets[13];
    leafBlockOffsets(st, offset, offsets);
    oddRealPass<false>(last, scratch, scratch + L, st.radix);
    fixedOddLeaf<false>(spec)(scratch + L, last.stride, dst, last.radix, st.radix, offsets);
  } else {
    for (int32_t s = 0; s < st.radix; ++s) {
      rdftFactoredOddInvLevel(spec, scratch + int64_t(s) * st.span, a + 1, dst,
                              offset + int64_t(s) * st.stride, scratch + L);
    }
  }
}

}  // namespace
