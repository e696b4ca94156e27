// Transform specification: validation, choice of method, common tables and release.
#include <cmath>
#include <cstring>
#include <numbers>

#include "DftInternal.h"
#include "Pow2Hooks.h"

namespace {

// Tested after powers of two have returned, so it does not limit them; for those dftBuildPow2Plan
// decides.
constexpr int32_t largestLength = 134217728;   // 2^27: non-power-of-two lengths stay below
// Only odd lengths are compared with this. An even length below 2^27 runs the chirp method on N /
// 2, which is at most 2^26 - 1 already.
constexpr int32_t largestChirpOdd = 67108863;  // 2^26 - 1
// Serves three tests: the longest direct transform, the largest trial divisor in dftFactorize, and
// the largest last factor when the length is not a multiple of 4.
constexpr int32_t directLimit = 50;

template <typename T>
T* allocArray(size_t count) {
  // The product is formed in size_t because the allocator takes an int32_t; a larger request
  // returns null instead of wrapping. A count of 0 also gives null, which callers treat as out of
  // memory.
  const size_t bytes = count * sizeof(T);
  if (bytes == 0 || bytes > size_t(INT32_MAX)) return nullptr;
  return static_cast<T*>(realDftAlignedAlloc(int32_t(bytes)));
}

// (cos theta / 2, (1 - sin theta) / 2) for theta = 2 pi k / N, k = 1 .. count = floor((N + 3) / 4),
// then the same terms as the wide split reads them (see dftWideSplitTerms): each real part
// twice, the second copy negated, then each imaginary part twice.
DftComplex* makeSplitTable(int32_t N, const DftComplex* W) {
  const int32_t count = (N + 3) / 4;
  // One third holds the pairs and two thirds the wide copy of 4 * count floats. For N = 20, count
  // is 5: wide floats 0 to 9 are real parts and 10 to 19 imaginary parts.
  auto* t = allocArray<DftComplex>(size_t(count) * 3);
  if (t == nullptr) return nullptr;
  auto* wide = reinterpret_cast<float*>(t + count);
  for (int32_t k = 1; k <= count; ++k) {
    // W[k].im is -sin theta, so adding it gives (1 - sin theta) / 2. At N = 20, k = 5 the angle is
    // a quarter turn and both terms are 0.
    const float tr = 0.5f * W[k].re, ti = float(0.5 + 0.5 * double(W[k].im));
    t[k - 1] = DftComplex{tr, ti};
    wide[2 * (k - 1)] = tr;
    wide[2 * (k - 1) + 1] = -tr;
    wide[2 * (count + k - 1)] = wide[2 * (count + k - 1) + 1] = ti;
  }
  return t;
}

// W[k] for k = 1 .. count, then the terms the wide merge reads (see dftWideMergeTerms): each
// real part negated and as it is, then one plus the imaginary part twice.
DftComplex* makeMergeTable(int32_t N, const DftComplex* W) {
  const int32_t count = (N + 3) / 4;
  auto* t = allocArray<DftComplex>(size_t(count) * 3);
  if (t == nullptr) return nullptr;
  auto* wide = reinterpret_cast<float*>(t + count);
  for (int32_t k = 1; k <= count; ++k) {
    t[k - 1] = W[k];
    wide[2 * (k - 1)] = -W[k].re;
    wide[2 * (k - 1) + 1] = W[k].re;
    // Not halved, unlike the split table: this is 1 - sin theta, twice the split term.
    wide[2 * (count + k - 1)] = wide[2 * (count + k - 1) + 1] = float(1.0 + double(W[k].im));
  }
  return t;
}

// Needs a spec that was zeroed and tagged, since dftReleaseTables frees whatever pointers it finds
// and reads idTag to choose how. That is why the tag is cleared after the release. rootTable may
// be null.
RealDftStatus fail(RealDftSpec* spec, DftComplex* rootTable, RealDftStatus status) {
  realDftAlignedFree(rootTable);
  dftReleaseTables(spec);
  spec->idTag = 0;
  realDftAlignedFree(spec);
  return status;
}

}  // namespace

// An unknown flag returns false and leaves the spec unchanged. With no scaling the factor is 0, so
// it may be used only where the matching scale field is 1.
bool dftApplyScaleFlag(RealDftSpec* spec, int32_t N, int32_t flag) {
  switch (flag) {
    case realDftNoScale:
      spec->scaleForward = spec->scaleInverse = 0;
      spec->scaleFactor = 0.0f;
      return true;
    case realDftScaleBothSqrt:
      spec->scaleForward = spec->scaleInverse = 1;
      // Both directions apply it, and the two together give 1/N: for N = 100, 0.1 * 0.1 = 0.01.
      spec->scaleFactor = float(1.0 / std::sqrt(double(N)));
      return true;
    case realDftScaleForward:
      spec->scaleForward = 1;
      spec->scaleInverse = 0;
      spec->scaleFactor = 1.0f / float(N);
      return true;
    case realDftScaleInverse:
      spec->scaleForward = 0;
      spec->scaleInverse = 1;
      spec->scaleFactor = 1.0f / float(N);
      return true;
    default:
      return false;
  }
}

// Returns W[k] = exp(-2 pi i k / L) for k below L, owned by the caller, or null.
DftComplex* dftMakeRootTable(int32_t L) {
  auto* W = allocArray<DftComplex>(size_t(L));
  if (W == nullptr) return nullptr;
  // Evaluate only the first octant (or quadrant, or half) and complete by exact symmetries,
  // so that the table is symmetric whatever the maths library rounds.
  int32_t computed;
  if (L % 4 == 0) {
    computed = L / 8;
  } else if (L % 2 == 0) {
    computed = L / 4;
  } else {
    computed = L / 2;
  }
  const double step = 2.0 * std::numbers::pi / double(L);
  for (int32_t k = 0; k <= computed && k < L; ++k) {
    W[k].re = float(std::cos(step * k));
    W[k].im = float(-std::sin(step * k));
  }
  int32_t done = computed;
  if (L % 4 == 0) {
    // Reflects about the eighth turn, swapping sine and cosine. For L = 20, entries 0 to 2 are
    // computed and W[3] comes from W[2]; the next loop then takes W[6] from W[4].
    for (int32_t j = done + 1; j <= L / 4; ++j) W[j] = DftComplex{-W[L / 4 - j].im, -W[L / 4 - j].re};
    done = L / 4;
  }
  if (L % 2 == 0) {
    for (int32_t j = done + 1; j <= L / 2; ++j) W[j] = DftComplex{-W[L / 2 - j].re, W[L / 2 - j].im};
    done = L / 2;
  }
  // The upper half is the conjugate of the lower. The test against done keeps W[L / 2] of an even
  // L from being rewritten.
  for (int32_t j = 1; j <= L / 2 && L - j > done; ++j) W[L - j] = DftComplex{W[j].re, -W[j].im};
  return W;
}

// n must divide L, so that stepping by L / n through the larger table yields the roots of length
// n. Roots and index share one allocation and are freed together.
DftComplex* dftMakeDirectTable(int32_t n, const DftComplex* rootTable, int32_t L) {
  const size_t bytes = size_t(n) * sizeof(DftComplex) + size_t(2 * n) * sizeof(int32_t);
  auto* t = static_cast<DftComplex*>(realDftAlignedAlloc(int32_t(bytes)));
  if (t == nullptr) return nullptr;
  const int32_t step = L / n;
  for (int32_t k = 0; k < n; ++k) t[k] = rootTable[size_t(k) * step];
  auto* index = reinterpret_cast<int32_t*>(t + n);
  // Entries are float offsets, hence the doubling. The 2n entries let the sum of two exponents
  // below n be looked up without a remainder: for n = 17, exponent 20 gives 2 * 3 = 6.
  for (int32_t e = 0; e < 2 * n; ++e) index[e] = 2 * (e % n);
  return t;
}

// Writes radices whose product is L and returns their count, or 0 when the length does not suit
// the staged method. L = 24 gives 2, 4, 3; L = 18 gives 6, 3; a prime such as 17 gives 0.
int32_t dftFactorize(int32_t L, int32_t f[dftMaxStages]) {
  int32_t count = 0;
  int32_t q = L;
  while (q % 4 == 0) {
    f[count++] = 4;
    q /= 4;
  }
  if (q % 2 == 0) {
    f[count++] = 4;
    f[0] = 2;  // the twos become one 2 followed by the fours
    q /= 2;
  }
  // A single 2 followed by a 3 is one radix 6.
  auto mergesWithTwo = [&] { return count >= 1 && f[0] == 2 && (count < 2 || f[1] != 4); };
  if (q >= 9) {
    int32_t p = 3;
    while (q >= p * p) {
      if (q % p == 0) {
        if (p == 3 && mergesWithTwo()) {
          f[0] = 6;
        } else {
          // Keeps one slot free for the last factor, which is appended after the loop.
          if (count >= dftMaxStages - 1) return 0;
          f[count++] = p;
        }
        // p stays the same after a division, so repeated primes are found again: 75 gives 3, 5, 5.
        q /= p;
      } else {
        p += 2;
        if (p > directLimit) return 0;
      }
    }
  }
  if (count == 0) return 0;
  // Multiples of 4 accept a larger last factor: 404 = 4 * 101 is taken, while 303 = 3 * 101
  // returns 0.
  const int32_t limit = (L % 4 == 0) ? 150 : directLimit;
  if (q > limit) return 0;
  if (q == 3 && mergesWithTwo()) {
    f[0] = 6;
  } else {
    if (count >= dftMaxStages) return 0;
    f[count++] = q;
  }
  return count;
}

// Also used on half-built specs. Pointers are nulled once freed, so a second call finds nothing to
// release.
void dftReleaseTables(RealDftSpec* spec) {
  if (spec->pow2Plan != nullptr) {
    // pow2Plan has a different type in complex specs, so the tag must still be intact here.
    if (spec->idTag == complexDftSpecTag) {
      complexFftFreeSpec(static_cast<ComplexFftSpec*>(spec->pow2Plan));
    } else {
      dftFreePow2Plan(static_cast<RealDftPow2Plan*>(spec->pow2Plan));
    }
    spec->pow2Plan = nullptr;
  }
  void* owned[] = {spec->directTable, spec->splitTable, spec->mergeTable,
                   spec->chirp,       spec->chirpSpectrum, spec->digitReversal};
  for (void* p : owned) realDftAlignedFree(p);
  spec->directTable = spec->splitTable = spec->mergeTable = nullptr;
  spec->chirp = spec->chirpSpectrum = nullptr;
  spec->digitReversal = nullptr;
  if (spec->bluesteinSpec != nullptr) {
    complexDftFreeSpec(spec->bluesteinSpec);
    spec->bluesteinSpec = nullptr;
  }
  // Stage records hold tables whether or not the plan finished building.
  const DftComplex* lastPrime = nullptr;
  for (int i = 0; i < dftMaxStages; ++i) {
    RealDftStage& s = spec->stages[i];
    realDftAlignedFree(s.twiddles);
    s.twiddles = nullptr;
    // Stages may share one primeTable; comparing with the last one freed avoids a double free,
    // provided the sharing stages follow each other. Factors come out in ascending order after the
    // twos, which puts equal primes side by side.
    if (s.primeTable != nullptr && s.primeTable != lastPrime) {
      realDftAlignedFree(s.primeTable);
      lastPrime = s.primeTable;
    }
    s.primeTable = nullptr;
  }
}

// The spec is stored through out only on success; after a failure the caller's pointer is
// untouched.
RealDftStatus realDftCreateSpec_generic(RealDftSpec** out, int32_t N, int32_t flag,
                                        int32_t accuracyHint) {
  if (out == nullptr) return realDftNullPointer;
  if (N <= 0) return realDftBadSize;
  auto* spec = static_cast<RealDftSpec*>(realDftAlignedAlloc(int32_t(sizeof(RealDftSpec))));
  if (spec == nullptr) return realDftNoMemory;
  dftMemZero(spec, int32_t(sizeof(RealDftSpec)));
  spec->idTag = realDftSpecTag;
  spec->length = N;
  spec->accuracyHint = accuracyHint;
  if (!dftApplyScaleFlag(spec, N, flag)) return fail(spec, nullptr, realDftBadFlag);
  // Short lengths need no tables, and the buffer size stays 0 from the zeroing.
  if (N <= 16) {
    *out = spec;
    return realDftOk;
  }
  if ((N & (N - 1)) == 0) {
    int32_t order = 0;
    while ((int32_t{1} << order) < N) ++order;
    spec->usePow2Plan = 1;
    RealDftPow2Plan* plan = nullptr;
    RealDftStatus st = dftBuildPow2Plan(&plan, order, flag, accuracyHint);
    if (st != realDftOk) return fail(spec, nullptr, st);
    // Attached before the size query, so that a failure there frees the plan along with the spec.
    spec->pow2Plan = plan;
    int32_t size = 0;
    st = dftPow2PlanBufferSize(plan, &size);
    if (st != realDftOk) return fail(spec, nullptr, st);
    spec->workBufferSize = size;
    *out = spec;
    return realDftOk;
  }
  if (N >= largestLength) return fail(spec, nullptr, realDftBadSize);
  // Refuse an odd length the chirp method cannot take before building its root table.
  int32_t oddFactors[dftMaxStages];
  // Above this bound the root table would take more than 512 MB, so factorizing first avoids
  // building it for nothing.
  if (N % 2 == 1 && N > largestChirpOdd && dftFactorize(N, oddFactors) == 0) {
    return fail(spec, nullptr, realDftBadSize);
  }

  // Scratch that is freed before returning, so nothing kept in the spec may point into it.
  DftComplex* W = dftMakeRootTable(N);
  if (W == nullptr) return fail(spec, nullptr, realDftNoMemory);
  int32_t factors[dftMaxStages];
  RealDftStatus st = realDftOk;
  if (N % 2 == 0) {
    spec->splitTable = makeSplitTable(N, W);
    spec->mergeTable = makeMergeTable(N, W);
    if (spec->splitTable == nullptr || spec->mergeTable == nullptr) {
      return fail(spec, W, realDftNoMemory);
    }
    // An even real transform runs as a complex one of half the length, with the split and merge
    // tables converting between the two. N = 100 gives L = 50 and radices 2, 5, 5.
    const int32_t L = N / 2;
    if (L > 16) {
      const int32_t count = dftFactorize(L, factors);
      if (count > 0) {
        spec->useFactoredPlan = 1;
        spec->lastTwiddleStage = count - 2;
        for (int32_t i = 0; i < count; ++i) spec->stages[i].radix = factors[i];
        // W holds N roots, not L, so the table length is passed as well; here the step between
        // roots of length L is 2.
        st = dftBuildFactoredPlan(spec, L, W, N);
      } else if (L <= directLimit) {
        spec->directTable = dftMakeDirectTable(L, W, N);
        if (spec->directTable == nullptr) st = realDftNoMemory;
        spec->workBufferSize = 8 * L + 64;
      } else {
        st = dftBuildBluesteinPlan(spec, L, W, N);
      }
    }
  } else {
    // An odd length cannot be halved, so the stages cover all N samples: N = 45 gives 3, 3, 5.
    const int32_t count = dftFactorize(N, factors);
    if (count > 0) {
      spec->useFactoredPlan = 1;
      spec->oddRealPlan = 1;
      spec->lastTwiddleStage = count - 2;
      for (int32_t i = 0; i < count; ++i) spec->stages[i].radix = factors[i];
      st = dftBuildFactoredPlan(spec, N, W, N);
    } else if (N <= directLimit) {
      spec->directTable = dftMakeDirectTable(N, W, N);
      if (spec->directTable == nullptr) st = realDftNoMemory;
      spec->workBufferSize = 4 * N + 64;
    } else if (N > largestChirpOdd) {
      st = realDftBadSize;
    } else {
      st = dftBuildBluesteinPlan(spec, N, W, N);
    }
  }
  if (st != realDftOk) return fail(spec, W, st);
  realDftAlignedFree(W);
  *out = spec;
  return realDftOk;
}

// Accepts real specs alone; a complex one has another tag and is refused before anything is freed.
RealDftStatus realDftFreeSpec_generic(RealDftSpec* spec) {
  if (spec == nullptr) return realDftNullPointer;
  if (spec->idTag != realDftSpecTag) return realDftWrongRecord;
  dftReleaseTables(spec);
  spec->idTag = 0;
  realDftAlignedFree(spec);
  return realDftOk;
}

RealDftStatus realDftGetBufferSize_generic(const RealDftSpec* spec, int32_t* size) {
  if (size == nullptr) return realDftNullPointer;
  // The pointer is rounded up to a multiple of 64 before the tag is read, and null remains null,
  // so the check can follow. The size reported is 0 for lengths up to 16 and for even lengths from
  // 18 to 30.
  spec = dftAlignUp64(spec);
  if (spec == nullptr) return realDftNullPointer;
  if (spec->idTag != realDftSpecTag) return realDftWrongRecord;
  *size = spec->workBufferSize;
  return realDftOk;
}
