/*
 * Sizes, builds, runs and releases plans for complex transforms of 2^order points. A plan is one
 * memory block: an aligned header followed by its tables, which the transforms only read. Creation
 * asks for the sizes, allocates, initialises in place and marks the block as owned; a caller with
 * its own memory can do the first and third steps itself. Execution checks the tag and then picks
 * a kernel by order: straight-line up to 5, radix-4 up to 15, tiled and strip-wise from 16.
 */
#include "complex_pow2_plan.h"

#include <cmath>
#include <cstring>

#include "pow2_kernels.h"
#include "pow2_tables.h"

namespace {

constexpr RealDftStatus kOk = realDftOk, kNull = realDftNullPointer, kNoMemory = realDftNoMemory,
                        kBadOrder = realDftOrderOutOfRange, kBadFlag = realDftBadFlag,
                        kWrongTag = realDftWrongRecord;
// Room for aligning the caller's memory to 64 bytes and for the plan header ahead of the tables.
constexpr int64_t kHeaderSlack = 192;
constexpr int32_t kLargeOrder = 16;

bool validFlag(int32_t flag) { return flag == 1 || flag == 2 || flag == 4 || flag == 8; }

// Zero when the built-in sine table is fine enough. Otherwise the table size is rounded up with 64
// bytes to spare, since the buffer is aligned before use: 1028 bytes give 1088 + 64 = 1152.
int64_t sineInitBytes(int32_t order) {
  return order <= kBuiltinSineOrder ? 0 : ((dftSineTableBytes(order) + 67) & ~int64_t{63}) + 64;
}

// Regroups the plan's pointers for the large kernels; the tables still belong to the plan, which
// must outlive the call.
DftLargeTables largeTablesOf(const ComplexFftSpec* plan) {
  DftLargeTables t;
  t.bitReversal = plan->tableBase;
  t.rowTwiddles = plan->radix4Twiddles;
  t.columnTwiddles[0] = plan->columnTwiddles[0];
  t.columnTwiddles[1] = plan->columnTwiddles[1];
  t.workBytes = plan->workBytes;
  return t;
}

template <bool Inv>
RealDftStatus transform(const float* src, float* dst, const ComplexFftSpec* plan, uint8_t* work) {
  if (plan == nullptr) return kNull;
  if (plan->idTag != complexFftSpecTag) return kWrongTag;
  if (src == nullptr || dst == nullptr) return kNull;
  const int32_t a = plan->order;
  const bool scale = (Inv ? plan->scaleInverse : plan->scaleForward) == 1;
  // These orders have no tables and no work area, so they return before either is touched.
  if (a <= 5) {
    cfftPow2Short(a, Inv, src, dst, plan->scaleFactor, scale);
    return kOk;
  }
  uint8_t* own = nullptr;
  // Allocates only when the caller passed no buffer; own stays null otherwise, so the caller's
  // buffer is not the one released at the end.
  if (plan->workBytes > 0 && work == nullptr) {
    own = static_cast<uint8_t*>(realDftMallocB(plan->workBytes));
    if (own == nullptr) return kNoMemory;
    work = own;
  }
  float* area = reinterpret_cast<float*>(dftAlignUp64(work));
  const int32_t C = 1 << a;
  if (a < 15) {
    (Inv ? cfftPow2Inv : cfftPow2Fwd)(src, dst, C, plan->radix4Twiddles, plan->tableBase, area);
  } else if (a == 15) {
    // Order 15 permutes first and then runs the passes in place on dst, whereas smaller orders
    // fold the permutation into their first pass.
    src == dst ? dftBitReverseInPlace(dst, C, plan->tableBase) : dftBitReverseCopy(src, dst, C, plan->tableBase);
    (Inv ? cfftPow2InvBitReversed : cfftPow2FwdBitReversed)(dst, C, plan->radix4Twiddles, area, 1);
  } else {
    (Inv ? complexFftLargeInverse : dftPow2LargeForward)(largeTablesOf(plan), scale ? 1 : 0, plan->scaleFactor,
                                                         src, dst, a, area);
  }
  // Large orders were already scaled inside their row transforms, so scaling here would apply the
  // factor twice. The count is in floats, two per point.
  if (scale && a < kLargeOrder) dftScale(plan->scaleFactor, dst, 2 * C);
  realDftFreeB(own);
  return kOk;
}

}  // namespace

RealDftStatus complexFftPlanSizes(int32_t order, int32_t flag, int32_t, int32_t* planBytes, int32_t* initBytes,
                            int32_t* workBytes) {
  // The unsigned comparison also rejects negative orders. Orders 29 and 30 get past it and fail
  // below with the same status, but only after the pointer and flag checks.
  if (static_cast<uint32_t>(order) > 30) return kBadOrder;
  if (planBytes == nullptr || initBytes == nullptr || workBytes == nullptr) return kNull;
  if (!validFlag(flag)) return kBadFlag;
  if (order > kComplexFftMaxOrder) return kBadOrder;
  int64_t plan = 148, init = 0, work = 0;
  if (order >= 6 && order < kLargeOrder) {
    plan = dftRadix4TwiddleBytes(order) + dftBitReverseTableBytes(order) + 128 + kHeaderSlack;
    // One 8-byte complex value per point plus alignment room: order 10 needs 8192 + 64 = 8256
    // bytes.
    work = dftRoundUp64(int64_t{8} << order) + 64;
    init = sineInitBytes(order);
  } else if (order >= kLargeOrder) {
    int32_t largeWork = 0;
    realDftLargePlanSizes(order, &plan, &largeWork);
    plan += kHeaderSlack;
    work = largeWork + 64;
    init = sineInitBytes(order);
  }
  *planBytes = static_cast<int32_t>(plan);
  *initBytes = static_cast<int32_t>(init);
  *workBytes = static_cast<int32_t>(work);
  return kOk;
}

// Builds the plan inside memory, which must hold the planBytes reported by complexFftPlanSizes and
// stay alive as long as the plan. The result is the aligned address, which may differ from memory,
// and is stored only on success. initBuffer is needed only above the built-in sine order and may
// be released afterwards.
RealDftStatus complexFftInitSpec(ComplexFftSpec** out, int32_t order, int32_t flag, int32_t hint, void* memory,
                           void* initBuffer) {
  if (out == nullptr || memory == nullptr) return kNull;
  if (static_cast<uint32_t>(order) > kComplexFftMaxOrder) return kBadOrder;
  auto* plan = dftAlignUp64(static_cast<ComplexFftSpec*>(memory));
  // Zeroing leaves ownedBySpec at 0, so releasing a plan in caller memory does not free it, and
  // workBytes at 0 for orders up to 5.
  std::memset(plan, 0, sizeof(*plan));
  if (!validFlag(flag)) return kBadFlag;
  const double n = std::ldexp(1.0, order);
  plan->order = order;
  plan->accuracyHint = hint;
  // Flag 1 scales the forward transform and 2 the inverse, both by 1/n; 4 scales both by
  // 1/sqrt(n); 8 scales neither. For order 10, flag 1 gives 1/1024 and flag 4 gives 1/32.
  plan->scaleForward = flag == 1 || flag == 4;
  plan->scaleInverse = flag == 2 || flag == 4;
  if (flag == 4) {
    plan->scaleFactor = static_cast<float>(1.0 / std::sqrt(n));
  } else if (flag != 8) {
    plan->scaleFactor = static_cast<float>(1.0 / n);
  }
  plan->idTag = complexFftSpecTag;
  if (order > 5) {
    const float* sine = dftBuiltinSineTable();
    int32_t sineOrder = kBuiltinSineOrder;
    if (order > kBuiltinSineOrder) {
      if (initBuffer == nullptr) return kNull;
      float* table = dftAlignUp64(static_cast<float*>(initBuffer));
      realDftBuildSineTable(order, table);
      sine = table;
      sineOrder = order;
    }
    uint8_t* at = dftAlignUp64(reinterpret_cast<uint8_t*>(plan + 1));
    if (order >= kLargeOrder) {
      DftLargeTables large;
      realDftBuildLargePlan(&large, order, sine, sineOrder, at);
      plan->tableBase = large.bitReversal;
      plan->radix4Twiddles = large.rowTwiddles;
      plan->columnTwiddles[0] = large.columnTwiddles[0];
      plan->columnTwiddles[1] = large.columnTwiddles[1];
      plan->workBytes = large.workBytes;
    } else {
      plan->tableBase = reinterpret_cast<int32_t*>(at);
      // The twiddles begin at the address the table builder returns, so the bit-reversal table has
      // to be built first.
      plan->radix4Twiddles = reinterpret_cast<float*>(realDftBuildBitReverseTable(order, plan->tableBase));
      realDftBuildRadix4Twiddles(order, sine, sineOrder, plan->radix4Twiddles);
      plan->workBytes = static_cast<int32_t>(dftRoundUp64(int64_t{8} << order));
    }
  }
  *out = plan;
  return kOk;
}

RealDftStatus complexFftCreateSpec(ComplexFftSpec** out, int32_t order, int32_t flag, int32_t hint) {
  if (out == nullptr) return kNull;
  int32_t planBytes = 0, initBytes = 0, workBytes = 0;
  if (RealDftStatus status = complexFftPlanSizes(order, flag, hint, &planBytes, &initBytes, &workBytes); status != kOk)
    return status;
  void* memory = realDftMallocB(planBytes);
  if (memory == nullptr) return kNoMemory;
  void* init = nullptr;
  if (initBytes > 0 && (init = realDftMallocB(initBytes)) == nullptr) {
    realDftFreeB(memory);
    return kNoMemory;
  }
  ComplexFftSpec* plan = nullptr;
  const RealDftStatus status = complexFftInitSpec(&plan, order, flag, hint, memory, init);
  // The sine table only feeds the table builders, so it goes whether or not initialisation
  // succeeded.
  realDftFreeB(init);
  if (status != kOk) {
    realDftFreeB(memory);
    return status;
  }
  // Makes complexFftFreeSpec release the block. It passes the plan pointer itself, which relies on
  // realDftMallocB returning 64-byte aligned memory so that aligning did not move it.
  plan->ownedBySpec = 1;
  *out = plan;
  return kOk;
}

// Adds the 64 bytes that transform may skip when it aligns the caller's buffer; 0 means that no
// buffer is needed.
RealDftStatus complexFftGetBufferSize(const ComplexFftSpec* plan, int32_t* size) {
  if (plan == nullptr || size == nullptr) return kNull;
  if (plan->idTag != complexFftSpecTag) return kWrongTag;
  *size = plan->workBytes > 0 ? plan->workBytes + 64 : 0;
  return kOk;
}

RealDftStatus complexFftFreeSpec(ComplexFftSpec* plan) {
  if (plan == nullptr) return kNull;
  if (plan->idTag != complexFftSpecTag) return kWrongTag;
  // Cleared before the block is released, so a plan in caller memory is refused with kWrongTag if
  // used again.
  plan->idTag = 0;
  if (plan->ownedBySpec == 1) realDftFreeB(plan);
  return kOk;
}

RealDftStatus complexFftForward(const DftComplex* src, DftComplex* dst, const ComplexFftSpec* plan, uint8_t* work) {
  return transform<false>(reinterpret_cast<const float*>(src), reinterpret_cast<float*>(dst), plan, work);
}

RealDftStatus complexFftInverse(const DftComplex* src, DftComplex* dst, const ComplexFftSpec* plan, uint8_t* work) {
  return transform<true>(reinterpret_cast<const float*>(src), reinterpret_cast<float*>(dst), plan, work);
}
