// The odd real factored transform's levels over a plan: levels of more than 2000 floats are
// split depth first into their sub-problems; from a level of at most 2000 floats down, one
// breadth-first sweep runs every leaf block (through the plan's digit reversal) and then each
// level's pass over all its groups, so the sweep stays in cache. Internal linkage, so each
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

// The leaf blocks of the sweep whose input starts at in (forward: gathered from in by the
// digit-reversal offsets into contiguous out; inverse: contiguous in scattered into out).
template <bool Fwd>
void oddLeafBlocks(const RealDftSpec* spec, const float* in, float* out) {
  const RealDftStage& last = spec->stages[spec->lastTwiddleStage];
  const int32_t blocks = last.blockProduct, h = last.radix, n = last.span;
  const int32_t* offsets = spec->digitReversal;
  if (OddLeaf leaf = fixedOddLeaf<Fwd>(spec)) return leaf(in, last.stride, out, h, blocks, offsets);
  float scratch[maxPrime];
  const DftComplex* table = spec->stages[spec->lastTwiddleStage + 1].primeTable;
  const int64_t block = int64_t(h) * n;
  for (int32_t g = 0; g < blocks; ++g) {
    if (Fwd) {
      rfftLeafPrimeFwd(in + offsets[g], last.stride, out + g * block, n, h, table, scratch);
    } else {
      rfftLeafPrimeInv(in + g * block, last.stride, out + offsets[g], n, h, table, scratch);
    }
  }
}

// Levels a to the last as one breadth-first sweep. Forward: the leaves gather from src, then
// the passes of the last level up to a merge; the arrays alternate so that pass a writes out,
// and `other` stands in for out before that (out may be src itself). Inverse: the passes of
// levels a down split, alternating between `first` and `second`, then the leaves scatter the
// last pass's output into dst.
void oddFwdSweep(const RealDftSpec* spec, const float* src, int32_t a, float* out, float* scratch, float* other) {
  const int32_t c = spec->lastTwiddleStage;
  const int32_t steps = c - a + 1;  // passes after the leaves
  auto target = [&](int32_t j) { return j == steps ? out : ((steps - j) % 2 == 1 ? scratch : other); };
  oddLeafBlocks<true>(spec, src, target(0));
  for (int32_t k = c, j = 1; k >= a; --k, ++j) {
    oddRealPass<true>(spec->stages[k], target(j - 1), target(j), spec->stages[k].blockProduct);
  }
}

void oddInvSweep(const RealDftSpec* spec, const float* in, int32_t a, float* dst, float* first, float* second) {
  const int32_t c = spec->lastTwiddleStage;
  const float* from = in;
  for (int32_t k = a; k <= c; ++k) {
    float* to = (k - a) % 2 == 0 ? first : second;
    oddRealPass<false>(spec->stages[k], from, to, spec->stages[k].blockProduct);
    from = to;
  }
  oddLeafBlocks<false>(spec, from, dst);
}

// Level a: the samples src[offset + i s(a)] into the half spectrum at out; deeper levels and
// the sweep's second array use the scratch.
void rdftFactoredOddFwdLevel(const RealDftSpec* spec, const float* src, int64_t offset, int32_t a, float* out,
                             float* scratch) {
  const RealDftStage& st = spec->stages[a];
  const int32_t c = spec->lastTwiddleStage;
  const int64_t L = int64_t(st.radix) * st.span;
  if (a == c) {
    oddLeaves<true>(spec, src + offset, st.stride, st.radix, scratch);
  } else if (L > 2000) {
    for (int32_t s = 0; s < st.radix; ++s) {
      rdftFactoredOddFwdLevel(spec, src, offset + int64_t(s) * st.stride, a + 1,
                              scratch + int64_t(s) * st.span, scratch + L);
    }
  } else {
    // In place the input must survive the leaves: the scratch's second half stands in for out.
    const bool aliased = src + offset == out;
    oddFwdSweep(spec, src + offset, a, out, scratch, aliased ? scratch + L : out);
    return;
  }
  oddRealPass<true>(st, scratch, out);
}

// Level a: the half spectrum at in into the samples dst[offset + i s(a)]. A sweep's passes
// alternate between the scratch and `spare`, an array of L(a) floats whose contents are free
// (in itself below the top level, where in is a sub-spectrum of the scratch).
void rdftFactoredOddInvLevel(const RealDftSpec* spec, const float* in, float* spare, int32_t a, float* dst,
                             int64_t offset, float* scratch) {
  const RealDftStage& st = spec->stages[a];
  const int32_t c = spec->lastTwiddleStage;
  const int64_t L = int64_t(st.radix) * st.span;
  if (a == c) {
    oddRealPass<false>(st, in, scratch);
    oddLeaves<false>(spec, scratch, st.stride, st.radix, dst + offset);
  } else if (L > 2000) {
    oddRealPass<false>(st, in, scratch);
    for (int32_t s = 0; s < st.radix; ++s) {
      float* sub = scratch + int64_t(s) * st.span;
      rdftFactoredOddInvLevel(spec, sub, sub, a + 1, dst, offset + int64_t(s) * st.stride, scratch + L);
    }
  } else {
    oddInvSweep(spec, in, a, dst + offset, scratch, spare);
  }
}

}  // namespace
