/*
 * Real FFTs of N = 2^order points, each computed through one complex transform of half the length,
 * C = N/2. A plan is one block that holds the header, the tables of the complex transform, and a
 * split and a merge table. A forward call transforms the input read as C complex values, then
 * splits the result into the real spectrum; an inverse call merges first and runs the complex
 * inverse last. The paired layout keeps R0 and R(N/2) together in slot 0, while the packed layout
 * puts R(N/2) at the very end. Transforms only read the plan and take scratch memory from the
 * caller or allocate it per call.
 */
#include "real_pow2_plan.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>

#include "pow2_kernels.h"
#include "pow2_tables.h"

namespace {

constexpr RealDftStatus kOk = realDftOk, kNull = realDftNullPointer, kNoMemory = realDftNoMemory,
                        kBadOrder = realDftOrderOutOfRange, kPow2BadFlag = realDftBadFlag,
                        kWrongTag = realDftWrongRecord;
// From this complex length on the split and merge tables are two-level.
constexpr int64_t kTwoLevelLength = int64_t{1} << 18;
// Has to cover the plan struct and the bytes lost when the block start and the first table are
// rounded up to 64, so a larger struct needs a larger value.
constexpr int64_t kHeaderSlack = 192;

using V = __m128;

// Clears the low six bits, so 130 becomes 128.
int64_t roundDown64(int64_t x) { return x & ~int64_t{63}; }

// Repacks the plan's table pointers for the large transform. The tables themselves stay in the
// plan's block, so the result must not outlive the plan.
DftLargeTables largeTablesOf(const RealDftPow2Plan* plan) {
  DftLargeTables t;
  t.bitReversal = plan->bitReversal;
  t.rowTwiddles = plan->radix4Twiddles;
  for (int i = 0; i < 3; ++i) t.columnTwiddles[i] = plan->columnTwiddles[i];
  t.workBytes = plan->workBufferSize;
  return t;
}

// Split or merge coefficient of slot k: the plain root exp(-2*pi*i*k/N) of a two-level
// table (product of a coarse and a fine entry) or the stored pair of a single-level one.
struct Coefficient {
  float re, im;
};
// Splits k into 1024 * m + j with j in 1..1024. The fine table has 256 groups of four real then
// four imaginary parts, and the coarse pairs follow at float 2048. For k = 1030, m = 1 and j = 6:
// the fine entry is at floats 9 and 13, the coarse one at 2050 and 2051.
Coefficient twoLevelRoot(const float* table, int64_t k) {
  const int64_t m = (k - 1) / 1024, j = k - 1024 * m;
  const float* fine = table + 8 * ((j - 1) / 4) + (j - 1) % 4;
  const float* coarse = table + 256 * 8 + 2 * m;
  return {coarse[0] * fine[0] - coarse[1] * fine[4], coarse[0] * fine[4] + coarse[1] * fine[0]};
}
// Slot 0 has no entry, hence the k - 1. For k = 6 the pair sits at floats 9 and 13: group 1, lane
// 1.
Coefficient storedPair(const float* table, int64_t k) {
  const float* e = table + 8 * ((k - 1) / 4) + (k - 1) % 4;
  return {e[0], e[4]};
}

// Four coefficients k .. k+3 (k = 1 mod 4, never across a block of 1024).
void coefficientsOf(const float* table, int64_t k, bool twoLevel, V& re, V& im) {
  // With k = 1 mod 4 the four entries are exactly one stored group, so the aligned loads hit its
  // start; another k would silently read the wrong group.
  if (!twoLevel) {
    re = _mm_load_ps(table + 8 * ((k - 1) / 4));
    im = _mm_load_ps(table + 8 * ((k - 1) / 4) + 4);
    return;
  }
  // One coarse entry serves all four lanes, which is why the four may not straddle a block: k =
  // 1021 still uses m = 0 with j = 1021..1024, and k = 1025 starts over at m = 1, j = 1.
  const int64_t m = (k - 1) / 1024, j = k - 1024 * m;
  const float* fine = table + 8 * ((j - 1) / 4);
  const float* coarse = table + 256 * 8 + 2 * m;
  const V fr = _mm_load_ps(fine), fi = _mm_load_ps(fine + 4);
  const V cr = _mm_set1_ps(coarse[0]), ci = _mm_set1_ps(coarse[1]);
  re = cr * fr - ci * fi;
  im = cr * fi + ci * fr;
}

// Four interleaved complex values become one vector of real and one of imaginary parts, in memory
// order.
inline void loadLow(const float* p, V& re, V& im) {
  const V a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
  re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
  im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}
// Values p[3], p[2], p[1], p[0] (complex) as lanes 0..3.
inline void loadHighReversed(const float* p, V& re, V& im) {
  // The upper pair b goes first in both shuffles, which together with the swapped lane picks
  // reverses the order.
  const V a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
  re = _mm_shuffle_ps(b, a, _MM_SHUFFLE(0, 2, 0, 2));
  im = _mm_shuffle_ps(b, a, _MM_SHUFFLE(1, 3, 1, 3));
}
inline void storeLow(float* p, V re, V im) {
  _mm_storeu_ps(p, _mm_unpacklo_ps(re, im));
  _mm_storeu_ps(p + 4, _mm_unpackhi_ps(re, im));
}
// Reverses the lanes before interleaving, so lane 0 lands in the highest complex value, p[6] and
// p[7]. This undoes loadHighReversed.
inline void storeHighReversed(float* p, V re, V im) {
  re = _mm_shuffle_ps(re, re, _MM_SHUFFLE(0, 1, 2, 3));
  im = _mm_shuffle_ps(im, im, _MM_SHUFFLE(0, 1, 2, 3));
  storeLow(p, re, im);
}

// Sets which direction scales and by how much. The factor uses the real length N, not C: order 10
// gives 1/1024 for flags 1 and 2, and 1/32 in both directions for flag 4. Flag 8 leaves the zeroed
// fields alone, meaning no scaling.
int32_t setScaling(RealDftPow2Plan* plan, int32_t flag) {
  const double n = std::ldexp(1.0, plan->order);
  switch (flag) {
    case 1: plan->scaleForward = 1; plan->scaleFactor = 1.0f / static_cast<float>(n); return kOk;
    case 2: plan->scaleInverse = 1; plan->scaleFactor = 1.0f / static_cast<float>(n); return kOk;
    case 4:
      plan->scaleForward = plan->scaleInverse = 1;
      plan->scaleFactor = static_cast<float>(1.0 / std::sqrt(n));
      return kOk;
    case 8: return kOk;
    default: return kPow2BadFlag;
  }
}

// The work buffer of a call: none, the caller's rounded up to 64, or an own block.
struct CallWork {
  // Set only when provide allocates, so the destructor does not release a caller's buffer.
  uint8_t* own = nullptr;
  float* area = nullptr;
  ~CallWork() { realDftFreeB(own); }
  bool provide(int32_t bytes, uint8_t* caller) {
    // Orders 5 and 6 store a size of 0; area then stays null even if the caller passed a buffer.
    if (bytes <= 0) return true;
    if (caller == nullptr) {
      own = static_cast<uint8_t*>(realDftMallocB(bytes));
      if (own == nullptr) return false;
      caller = own;
    }
    // Rounding up can skip up to 63 bytes, so a caller's buffer needs the 64 extra bytes that the
    // size queries add. The own block has no such slack and relies on the allocator's 64-byte
    // alignment.
    area = reinterpret_cast<float*>(dftAlignUp64(caller));
    return true;
  }
};

// The plan is tested before its tag is read, and the tag before the other fields are trusted.
// Orders 0 to 4 can have a plan, but it carries no tables, so the transforms here reject it.
int32_t checkCall(const float* src, const float* dst, const RealDftPow2Plan* plan) {
  if (plan == nullptr) return kNull;
  if (plan->idTag != realDftPow2PlanTag) return kWrongTag;
  if (src == nullptr || dst == nullptr) return kNull;
  if (plan->order < 5) return kBadOrder;
  return kOk;
}

}  // namespace

RealDftStatus dftPow2PlanSizes(int32_t order, int32_t flag, int32_t hint, int32_t* planBytes, int32_t* initBytes,
                         int32_t* workBytes) {
  if (order < 0 || order > kRealDftPow2MaxOrder) return kBadOrder;
  if (planBytes == nullptr || initBytes == nullptr || workBytes == nullptr) return kNull;
  if (flag != 1 && flag != 2 && flag != 4 && flag != 8) return kPow2BadFlag;
  if (order <= 4) {
    *planBytes = 148;
    *initBytes = 0;
    *workBytes = 0;
    return kOk;
  }
  // From here on sizes follow the complex transform, whose order d is one less than the real one.
  const int32_t d = order - 1;
  const int64_t C = int64_t{1} << d;
  int64_t base = 0, work = 0;
  // Orders 5 and 6 match neither branch: their fixed-size kernels take no tables and no work
  // buffer, so base and work stay 0.
  if (order >= 7 && order <= 16) {
    base = dftRadix4TwiddleBytes(d) + 64 + dftBitReverseTableBytes(d) + 64;
    // C complex floats of 8 bytes. For order 10, C = 512 gives 4096 bytes, reported as 4160 with
    // the alignment slack.
    work = dftRoundUp64(8 * C);
  } else if (order > 16) {
    int32_t largeWork = 0;
    realDftLargePlanSizes(d, &base, &largeWork);
    work = largeWork;
  }
  // One split and one merge table, each with 64 spare bytes for alignment. This sum must stay at
  // least as large as what dftInitPow2Plan lays out.
  const int64_t plan = base + 2 * (dftSplitTableBytes(order) + 64) + kHeaderSlack;
  // Temporary room for a sine table. dftInitPow2Plan demands this buffer for orders above
  // kBuiltinSineOrder, so the limit here has to agree with that constant.
  const int64_t init = order <= 10 ? 0 : roundDown64(dftSineTableBytes(order) + 67) + 64 + 64;
  *planBytes = static_cast<int32_t>(plan);
  *initBytes = static_cast<int32_t>(init);
  *workBytes = static_cast<int32_t>(work > 0 ? work + 64 : 0);
  return kOk;
}

RealDftStatus dftInitPow2Plan(RealDftPow2Plan** out, int32_t order, int32_t flag, int32_t hint, void* block,
                        void* initBuffer) {
  if (out == nullptr || block == nullptr) return kNull;
  if (order < 0 || order > kRealDftPow2MaxOrder) return kBadOrder;
  // The plan starts at the first 64-byte boundary in the block, so *out can differ from block.
  auto* plan = dftAlignUp64(static_cast<RealDftPow2Plan*>(block));
  // Later code relies on these zeros: scaling off, no work buffer for orders 5 and 6, and a block
  // not owned by the plan.
  std::memset(plan, 0, sizeof(*plan));
  plan->order = order;
  plan->accuracyHint = hint;
  // Runs before the tag is written, so a bad flag leaves a plan that the tag checks refuse.
  if (int32_t status = setScaling(plan, flag); status != kOk) return status;
  plan->idTag = realDftPow2PlanTag;
  if (order <= 4) {
    *out = plan;
    return kOk;
  }
  // The table builders receive the order of the sine table along with it, since it may be larger
  // than the plan's own order.
  const float* sine = dftBuiltinSineTable();
  int32_t sineOrder = kBuiltinSineOrder;
  if (order > kBuiltinSineOrder) {
    if (initBuffer == nullptr) return kNull;
    float* table = dftAlignUp64(static_cast<float*>(initBuffer));
    realDftBuildSineTable(order, table);
    sine = table;
    sineOrder = order;
  }
  const int32_t d = order - 1;
  // The tables follow the struct. Each builder up to the merge table returns the address behind
  // what it wrote, where the next table goes, so the order of these calls fixes the layout.
  uint8_t* at = dftAlignUp64(reinterpret_cast<uint8_t*>(plan + 1));
  if (order >= 7 && order <= 16) {
    plan->bitReversal = reinterpret_cast<int32_t*>(at);
    plan->radix4Twiddles = reinterpret_cast<float*>(realDftBuildBitReverseTable(d, plan->bitReversal));
    at = reinterpret_cast<uint8_t*>(realDftBuildRadix4Twiddles(d, sine, sineOrder, plan->radix4Twiddles));
    // Stored without alignment slack; dftPow2PlanBufferSize adds the 64 bytes.
    plan->workBufferSize = static_cast<int32_t>(dftRoundUp64(8 * (int64_t{1} << d)));
  } else if (order > 16) {
    DftLargeTables large;
    at = realDftBuildLargePlan(&large, d, sine, sineOrder, at);
    plan->bitReversal = large.bitReversal;
    plan->radix4Twiddles = large.rowTwiddles;
    for (int i = 0; i < 3; ++i) plan->columnTwiddles[i] = large.columnTwiddles[i];
    plan->workBufferSize = large.workBytes;
  }
  // The split table serves the forward direction and the merge table the inverse. Both are built
  // whatever the flag, because it selects scaling and not direction.
  plan->pow2SplitTable = reinterpret_cast<float*>(dftAlignUp64(at));
  plan->pow2MergeTable = realDftBuildForwardSplitTable(order, sine, sineOrder, plan->pow2SplitTable);
  realDftBuildInverseSplitTable(order, sine, sineOrder, plan->pow2MergeTable);
  *out = plan;
  return kOk;
}

RealDftStatus dftBuildPow2Plan(RealDftPow2Plan** out, int32_t order, int32_t flag, int32_t hint) {
  if (out == nullptr) return kNull;
  int32_t planBytes = 0, initBytes = 0, workBytes = 0;
  if (int32_t status = dftPow2PlanSizes(order, flag, hint, &planBytes, &initBytes, &workBytes); status != kOk)
    return status;
  void* block = realDftMallocB(planBytes);
  if (block == nullptr) return kNoMemory;
  void* init = nullptr;
  if (initBytes > 0) {
    init = realDftMallocB(initBytes);
    if (init == nullptr) {
      realDftFreeB(block);
      return kNoMemory;
    }
  }
  // The plan is set up in the new block; *out is written only on success.
  RealDftPow2Plan* plan = nullptr;
  const int32_t status = dftInitPow2Plan(&plan, order, flag, hint, block, init);
  // The sine table is needed only while the tables are built, so it goes on success and failure
  // alike.
  realDftFreeB(init);
  if (status != kOk) {
    realDftFreeB(block);
    return status;
  }
  // Must follow dftInitPow2Plan, which zeroes the struct. It tells dftFreePow2Plan to release the
  // block.
  plan->ownedBySpec = 1;
  *out = plan;
  return kOk;
}

RealDftStatus dftPow2PlanBufferSize(const RealDftPow2Plan* plan, int32_t* size) {
  if (plan == nullptr || size == nullptr) return kNull;
  if (plan->idTag != realDftPow2PlanTag) return kWrongTag;
  *size = plan->workBufferSize <= 0 ? 0 : plan->workBufferSize + 64;
  return kOk;
}

RealDftStatus dftFreePow2Plan(RealDftPow2Plan* plan) {
  if (plan == nullptr) return kNull;
  if (plan->idTag != realDftPow2PlanTag) return kWrongTag;
  // In a block owned by the caller the memory stays, and the cleared tag makes later calls with
  // this plan fail with the wrong-record status.
  plan->idTag = 0;
  // The block was allocated 64-byte aligned, so the plan is its start.
  if (plan->ownedBySpec == 1) realDftFreeB(plan);
  return kOk;
}

namespace {

// Z[k] at z[2k]; the result for k goes to out1[2k - 2] (k >= 1).
template <bool Scaled>
void splitForward(const float* z, float* out1, int32_t C, const float* splitTable, float factor) {
  // Slots k and L - k are computed together, because each result needs both inputs. In place means
  // out1 == z + 2, where slot k is read and written at the same floats; both ends are loaded
  // before either is stored.
  const V f = _mm_set1_ps(factor);
  const int64_t L = C;
  const bool twoLevel = L >= kTwoLevelLength;
  const float midRe = z[L], midIm = z[L + 1];  // the middle, before a step over it writes there
  // The wide kernel knows only the single-level table. It returns the first k it has not done,
  // which must again be 1 mod 4 for coefficientsOf.
  int64_t k = !twoLevel && dftPow2WideKernels() ? dftPow2SplitBody_avx2(z, out1, L, splitTable, factor, Scaled) : 1;
  // Runs while k + 3 <= L/2. For L = 16 the steps are k = 1 and k = 5; the second covers slots
  // 5..8 and 8..11, so it meets the middle slot 8 from both sides.
  for (; 2 * k + 6 <= L; k += 4) {
    V tr, ti;
    coefficientsOf(splitTable, k, twoLevel, tr, ti);
    // Single-level tables already hold this halved form. At k = L/2 the root is (0, -1) and turns
    // into (0, 0).
    if (twoLevel) {  // plain roots: (cos/2, (1 - sin)/2) from (cos, -sin)
      const V half = _mm_set1_ps(0.5f);
      tr = half * tr;
      ti = half + half * ti;
    }
    V zr, zi, yr, yi;
    loadLow(z + 2 * k, zr, zi);
    loadHighReversed(z + 2 * (L - k - 3), yr, yi);
    const V dr = zr - yr, di = zi + yi;  // Z[k] - conj(Z[L-k])
    // q = (ti - i*tr) * d, the part by which the two results differ from plain conjugates.
    const V qr = ti * dr + tr * di, qi = ti * di - tr * dr;
    // X[k] = conj(Z[L-k]) + q and X[L-k] = conj(Z[k] - q), so one product serves both slots.
    V xr = yr + qr, xi = qi - yi, mr = zr - qr, mi = qi - zi;
    if constexpr (Scaled) {
      xr *= f;
      xi *= f;
      mr *= f;
      mi *= f;
    }
    storeLow(out1 + 2 * k - 2, xr, xi);
    storeHighReversed(out1 + 2 * (L - k - 3) - 2, mr, mi);
  }
  const float s = Scaled ? factor : 1.0f;
  // Takes the pairs left below the middle. After vector steps from k = 1 with L = 16, k is 9 and
  // nothing remains.
  for (; k < (L + 1) / 2; ++k) {
    Coefficient t = twoLevel ? twoLevelRoot(splitTable, k) : storedPair(splitTable, k);
    if (twoLevel) t = {0.5f * t.re, 0.5f + 0.5f * t.im};
    const float ar = z[2 * k], ai = z[2 * k + 1], yr = z[2 * (L - k)], yi = z[2 * (L - k) + 1];
    const float dr = ar - yr, di = ai + yi;
    const float qr = t.im * dr + t.re * di, qi = t.im * di - t.re * dr;
    out1[2 * k - 2] = (yr + qr) * s;
    out1[2 * k - 1] = (qi - yi) * s;
    out1[2 * (L - k) - 2] = (ar - qr) * s;
    out1[2 * (L - k) - 1] = (qi - ai) * s;
  }
  // The middle slot is its own mirror and q is 0 there, so the result is conj(Z[L/2]). It is taken
  // from the saved values because the last vector step may have overwritten it.
  if (L % 2 == 0) {
    out1[L - 2] = midRe * s;
    out1[L - 1] = -midIm * s;
  }
}

// S[k] at s1[2k - 2] (k >= 1); the result for k goes to dst[2k].
template <bool Scaled>
void inverseFold(const float* s1, float* dst, int32_t C, const float* mergeTable, float factor) {
  // Mirrors splitForward with the slots shifted the other way: in place means s1 == dst + 2.
  const V f = _mm_set1_ps(factor);
  const int64_t L = C;
  const bool twoLevel = L >= kTwoLevelLength;
  const float midRe = s1[L - 2], midIm = s1[L - 1];  // the middle, before a step over it writes there
  int64_t k = !twoLevel && dftPow2WideKernels() ? dftPow2FoldBody_avx2(s1, dst, L, mergeTable, factor, Scaled) : 1;
  for (; 2 * k + 6 <= L; k += 4) {
    V ur, ui;
    // Two-level roots are used as they are here; the merge needs no halved form.
    coefficientsOf(mergeTable, k, twoLevel, ur, ui);
    V sr, si, yr, yi;
    loadLow(s1 + 2 * k - 2, sr, si);
    loadHighReversed(s1 + 2 * (L - k - 3) - 2, yr, yi);
    const V er = sr + yr, ei = si - yi;  // S[k] + conj(S[L-k])
    const V dr = sr - yr, di = si + yi;
    // m = (ui + i*ur) * d. The results are e + m for slot k and conj(e - m) for slot L - k, with
    // no factor 1/2, so they are twice the half-length spectrum.
    const V mr = ui * dr - ur * di, mi = ui * di + ur * dr;
    V ar = er + mr, ai = ei + mi, br = er - mr, bi = mi - ei;
    if constexpr (Scaled) {
      ar *= f;
      ai *= f;
      br *= f;
      bi *= f;
    }
    storeLow(dst + 2 * k, ar, ai);
    storeHighReversed(dst + 2 * (L - k - 3), br, bi);
  }
  const float s = Scaled ? factor : 1.0f;
  for (; k < (L + 1) / 2; ++k) {
    const Coefficient u = twoLevel ? twoLevelRoot(mergeTable, k) : storedPair(mergeTable, k);
    const float sr = s1[2 * k - 2], si = s1[2 * k - 1], yr = s1[2 * (L - k) - 2], yi = s1[2 * (L - k) - 1];
    const float er = sr + yr, ei = si - yi, dr = sr - yr, di = si + yi;
    const float mr = u.im * dr - u.re * di, mi = u.im * di + u.re * dr;
    dst[2 * k] = (er + mr) * s;
    dst[2 * k + 1] = (ei + mi) * s;
    dst[2 * (L - k)] = (er - mr) * s;
    dst[2 * (L - k) + 1] = (mi - ei) * s;
  }
  // The same formula at k = L/2, where the root is (0, -1), reduces to 2 * conj(S[L/2]): (3, 4)
  // gives (6, -8).
  if (L % 2 == 0) {
    dst[L] = 2 * midRe * s;
    dst[L + 1] = -2 * midIm * s;
  }
}

}  // namespace

void dftPow2SplitForward(const float* z, float* out1, int32_t C, const float* splitTable) {
  splitForward<false>(z, out1, C, splitTable, 1.0f);
}
void dftPow2SplitForwardScaled(const float* z, float* out1, int32_t C, const float* splitTable, float factor) {
  splitForward<true>(z, out1, C, splitTable, factor);
}
void realDftInverseFold(const float* s1, float* dst, int32_t C, const float* mergeTable) {
  inverseFold<false>(s1, dst, C, mergeTable, 1.0f);
}
void realDftInverseFoldScaled(const float* s1, float* dst, int32_t C, const float* mergeTable, float factor) {
  inverseFold<true>(s1, dst, C, mergeTable, factor);
}

namespace {

// The whole split of the half-length transform z: slot 0 to *first and *last (read before
// anything is written, so first may be z), the other slots from out1 on.
void splitAll(const float* z, float* first, float* last, float* out1, int32_t C, const RealDftPow2Plan* plan,
              bool scaled) {
  // Slot 0 has no mirror slot and holds two real results: Z[0] = (3, 1) gives R0 = 4 and R(N/2) =
  // 2. The split leaves it out, so it needs the same factor applied here.
  const float re = z[0], im = z[1];
  const float s0 = scaled ? plan->scaleFactor : 1.0f;
  if (scaled) {
    dftPow2SplitForwardScaled(z, out1, C, plan->pow2SplitTable, plan->scaleFactor);
  } else {
    dftPow2SplitForward(z, out1, C, plan->pow2SplitTable);
  }
  *first = (re + im) * s0;
  *last = (re - im) * s0;
}

// The whole merge: R0 and R(N/2) given, S[k] at s1[2k - 2], slot 0 written last.
void mergeAll(float r0, float rHalf, const float* s1, float* dst, int32_t C, const RealDftPow2Plan* plan,
              bool scaled) {
  const float f0 = scaled ? plan->scaleFactor : 1.0f;
  if (scaled) {
    realDftInverseFoldScaled(s1, dst, C, plan->pow2MergeTable, plan->scaleFactor);
  } else {
    realDftInverseFold(s1, dst, C, plan->pow2MergeTable);
  }
  // Doubled like the other slots: R0 = 4 and R(N/2) = 2 give (6, 2), twice the (3, 1) they came
  // from. Both arrive by value, so dst may overlap their source.
  dst[0] = (r0 + rHalf) * f0;
  dst[1] = (r0 - rHalf) * f0;
}

}  // namespace

RealDftStatus rdftPow2Forward(const float* src, float* dst, const RealDftPow2Plan* plan, uint8_t* work) {
  if (RealDftStatus status = checkCall(src, dst, plan); status != kOk) return status;
  CallWork w;
  // An allocated buffer lives until w goes out of scope, on any return path.
  if (!w.provide(plan->workBufferSize, work)) return kNoMemory;
  const int32_t order = plan->order;
  const int32_t C = 1 << (order - 1);
  const bool scale = plan->scaleForward == 1;
  // Orders 7 to 16 scale in the split, the others in their complex transform.
  const bool scaleInSplit = scale && order >= 7 && order <= 16;
  if (order == 5) {
    scale ? cfftPow2FwdScaled16(src, dst, plan->scaleFactor) : cdftShortFwd16(src, dst);
  } else if (order == 6) {
    scale ? cfftPow2FwdScaled32(src, dst, plan->scaleFactor) : cfftPow2Fwd32(src, dst);
  } else if (order <= 15) {
    cfftPow2Fwd(src, dst, C, plan->radix4Twiddles, plan->bitReversal, w.area);
  } else if (order == 16) {
    // The passes for this order expect bit-reversed data in dst. In place this takes the swapping
    // version, since a plain copy would overwrite values not yet read.
    src == dst ? dftBitReverseInPlace(dst, C, plan->bitReversal) : dftBitReverseCopy(src, dst, C, plan->bitReversal);
    cfftPow2FwdBitReversed(dst, C, plan->radix4Twiddles, w.area, 1);
  } else {
    // Receives the flag and factor and scales by itself; scaleInSplit is false here, so the factor
    // is not applied twice.
    dftPow2LargeForward(largeTablesOf(plan), plan->scaleForward, plan->scaleFactor, src, dst, order - 1, w.area);
  }
  // Works in place on dst: R0 and R(N/2) land in dst[0] and dst[1], slot k in dst[2k] and dst[2k +
  // 1].
  splitAll(dst, dst, dst + 1, dst + 2, C, plan, scaleInSplit);
  return kOk;
}

namespace {

// The inverse from its merge on: R0, R(N/2) and S[k] at s1[2k - 2] into the paired result at
// dst, then the complex inverse there.
RealDftStatus inverseFromMerge(float r0, float rHalf, const float* s1, float* dst,
                               const RealDftPow2Plan* plan, uint8_t* work) {
  CallWork w;
  if (!w.provide(plan->workBufferSize, work)) return kNoMemory;
  const int32_t order = plan->order;
  const int32_t C = 1 << (order - 1);
  const bool scale = plan->scaleInverse == 1;
  // Orders 7 to 16 scale in the merge, the others in their complex transform.
  const bool scaleInMerge = scale && order >= 7 && order <= 16;
  // Reads the spectrum completely before the complex inverse starts, so the steps below run in
  // place on dst and no longer touch the source.
  mergeAll(r0, rHalf, s1, dst, C, plan, scaleInMerge);
  if (order == 5) {
    scale ? cfftPow2InvScaled16(dst, dst, plan->scaleFactor) : cdftShortInv16(dst, dst);
  } else if (order == 6) {
    scale ? cfftPow2InvScaled32(dst, dst, plan->scaleFactor) : cfftPow2Inv32(dst, dst);
  } else if (order <= 15) {
    cfftPow2Inv(dst, dst, C, plan->radix4Twiddles, plan->bitReversal, w.area);
  } else if (order == 16) {
    dftBitReverseInPlace(dst, C, plan->bitReversal);
    cfftPow2InvBitReversed(dst, C, plan->radix4Twiddles, w.area, 1);
  } else {
    complexFftLargeInverse(largeTablesOf(plan), plan->scaleInverse, plan->scaleFactor, dst, dst, order - 1,
                           w.area);
  }
  return kOk;
}

}  // namespace

RealDftStatus rdftPow2Inverse(const float* src, float* dst, const RealDftPow2Plan* plan, uint8_t* work) {
  if (RealDftStatus status = checkCall(src, dst, plan); status != kOk) return status;
  // Paired layout: src[1] is R(N/2) and slot 1 begins at src[2].
  return inverseFromMerge(src[0], src[1], src + 2, dst, plan, work);
}

namespace {

// The orders whose complex transform runs from the work buffer or into a separate, 16-byte
// aligned destination: there the split writes and the merge reads the packed layout
// directly, with no layout pass.
bool packedRoute(const RealDftPow2Plan* plan) {
  // For these orders the work buffer is exactly C complex values, enough to hold the half-length
  // transform; orders 5 and 6 have none.
  return plan->order >= 7 && plan->order <= 15;
}

}  // namespace

RealDftStatus rdftPow2ForwardPacked(const float* src, float* dst, const RealDftPow2Plan* plan, uint8_t* work) {
  if (RealDftStatus status = checkCall(src, dst, plan); status != kOk) return status;
  if (!packedRoute(plan)) {
    const RealDftStatus status = rdftPow2Forward(src, dst, plan, work);
    // Converts only after success; on an error dst does not hold a paired spectrum.
    if (status == kOk) pairedToPacked(dst, 1 << plan->order);
    return status;
  }
  CallWork w;
  if (!w.provide(plan->workBufferSize, work)) return kNoMemory;
  const int32_t N = 1 << plan->order, C = N / 2;
  // The transform ends in the work buffer, so src is used up before dst is written and the two may
  // be the same.
  float* z = w.area;
  cfftPow2Fwd(src, z, C, plan->radix4Twiddles, plan->bitReversal, z);
  // Slot k goes to dst[2k - 1] and dst[2k]. For N = 128 the last slot, 63, fills dst[125] and
  // dst[126], and R(N/2) takes dst[127].
  splitAll(z, dst, dst + N - 1, dst + 1, C, plan, plan->scaleForward == 1);
  return kOk;
}

RealDftStatus rdftPow2InversePacked(const float* src, float* dst, const RealDftPow2Plan* plan, uint8_t* work) {
  if (RealDftStatus status = checkCall(src, dst, plan); status != kOk) return status;
  // The complex transform reads the work buffer, so it must not need it as well.
  if (!packedRoute(plan) || !dftAligned16(dst)) {
    const int32_t N = 1 << plan->order;
    // Apart, the merge reads the packed layout itself; in place the pairs move first.
    if (src + N <= dst || dst + N <= src)
      return inverseFromMerge(src[0], src[N - 1], src + 1, dst, plan, work);
    // A direct merge in place would destroy input: packed slots sit one float lower than merged
    // ones, so the step for slots 1..4 writes dst[2] to dst[9] while slot 5 starts at src[9].
    packedToPaired(src, dst, N);
    return rdftPow2Inverse(dst, dst, plan, work);
  }
  CallWork w;
  if (!w.provide(plan->workBufferSize, work)) return kNoMemory;
  const int32_t N = 1 << plan->order, C = N / 2;
  float* z = w.area;
  // Merging into the work buffer consumes src before dst is touched, so in-place calls work here
  // too.
  mergeAll(src[0], src[N - 1], src + 1, z, C, plan, plan->scaleInverse == 1);
  // Source and destination are separate and dst is 16-byte aligned, so the transform gets no work
  // buffer; the only one is occupied by z.
  cfftPow2Inv(z, dst, C, plan->radix4Twiddles, plan->bitReversal, nullptr);
  return kOk;
}
