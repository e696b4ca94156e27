// Processor queries and the level rule that picks the kit's bodies.
#include <atomic>
#include <cpuid.h>

#include "DftInternal.h"

namespace {

// Stays 0, the baseline, until realDftSelectCpuLevel or realDftForceCpuLevel stores a level.
std::atomic<int32_t> currentLevel{0};

// Filled on first use without a lock: racing fills compute the same value.
std::atomic<bool> featuresComputed{false};
std::atomic<uint32_t> cachedFeatures{0};

constexpr uint32_t bit(int n) { return uint32_t{1} << n; }

// Reads the low half of XCR0. The instruction faults unless the system has enabled XSAVE, so check
// CPUID leaf 1 ECX bit 27 first.
uint32_t xgetbv0() {
  uint32_t eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return eax;
}

}  // namespace

int32_t realDftCurrentLevel() { return currentLevel.load(std::memory_order_relaxed); }

void realDftForceCpuLevel(int32_t level) { currentLevel.store(level, std::memory_order_relaxed); }

int32_t realDftCpuidAvailable() {
  // x86-64 always has the identification instruction (the ID flag toggles).
  return 1;
}

// Stores EAX, EBX, ECX, EDX in that order, which the index uses below depend on.
void realDftCpuid(uint32_t out[4], uint32_t leaf, uint32_t subLeaf) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, subLeaf, a, b, c, d);
  out[0] = a;
  out[1] = b;
  out[2] = c;
  out[3] = d;
}

uint32_t realDftCpuidMaxLeaf() {
  uint32_t r[4];
  realDftCpuid(r, 0, 0);
  return r[0];
}

int32_t realDftIsGenuineIntel() {
  uint32_t r[4];
  realDftCpuid(r, 0, 0);
  // "Genu" "ineI" "ntel" in EBX, EDX, ECX.
  return r[1] == 0x756e6547u && r[3] == 0x49656e69u && r[2] == 0x6c65746eu;
}

int32_t realDftOsSavesAvx() {
  uint32_t r[4];
  realDftCpuid(r, 1, 0);
  // Bit 27 says xgetbv may be executed, bit 28 that the processor has AVX. This test must precede
  // the call.
  if ((r[2] & (bit(27) | bit(28))) != (bit(27) | bit(28))) return 0;
  // Bits 1 and 2 stand for the SSE and AVX register state; both must be saved by the system.
  return (xgetbv0() & 6u) == 6u;
}

int32_t realDftReadFeatureBits(uint32_t features[2]) {
  // Acquire pairs with the release store below, so a reader that sees true also sees the finished
  // word.
  if (featuresComputed.load(std::memory_order_acquire)) {
    features[0] = cachedFeatures.load(std::memory_order_relaxed);
    features[1] = 0;
    return 1;
  }
  if (!realDftCpuidAvailable()) return 0;
  uint32_t r[4];
  realDftCpuid(r, 1, 0);
  const uint32_t eax = r[0], ecx = r[2], edx = r[3];
  uint32_t f = 0;
  if (edx & bit(23)) f |= bit(0);
  if (edx & bit(25)) f |= bit(1);
  if (edx & bit(26)) f |= bit(2);
  if (ecx & bit(0)) f |= bit(3);
  if (ecx & bit(9)) f |= bit(4);
  if (ecx & bit(22)) f |= bit(5);
  if (ecx & bit(19)) f |= bit(6);
  if (ecx & bit(20)) f |= bit(7);
  if (ecx & bit(28)) f |= bit(8);
  if (realDftOsSavesAvx()) f |= bit(9);
  if (ecx & bit(25)) f |= bit(10);
  if (ecx & bit(1)) f |= bit(11);
  if (((eax >> 8) & 0xf) == 11) {
    uint32_t ext[4];
    realDftCpuid(ext, 0x20000001u, 0);
    if (ext[3] & bit(1)) f |= bit(12);
  }
  if (ecx & bit(30)) f |= bit(13);
  if (ecx & bit(29)) f |= bit(14);
  // Leaf 7 is queried only if it exists, since a leaf beyond the maximum can return unrelated
  // data.
  if (realDftCpuidMaxLeaf() >= 7) {
    uint32_t l7[4];
    realDftCpuid(l7, 7, 0);
    // AVX2, BMI1 and BMI2 must all be present, along with FMA from leaf 1, before bit 15 is set.
    const uint32_t needed = bit(5) | bit(3) | bit(8);
    if ((ecx & bit(12)) && (l7[1] & needed) == needed) f |= bit(15);
  }
  // The word must be stored before the flag, or another thread could read it as 0.
  cachedFeatures.store(f, std::memory_order_relaxed);
  featuresComputed.store(true, std::memory_order_release);
  features[0] = f;
  features[1] = 0;
  return 1;
}

int32_t realDftGetCpuFeatures(uint32_t features[2], uint32_t info[4]) {
  if (features == nullptr) return realDftNullPointer;
  if (!realDftReadFeatureBits(features)) return realDftCpuNoSse2;
  if (info != nullptr) realDftCpuid(info, 1, 0);
  return 0;
}

int32_t realDftLevelFromFeatures(uint32_t f, bool cpuidPresent, bool genuineIntel,
                                 int32_t* status) {
  int32_t level = 0;
  int32_t result = 0;
  // AVX counts only with system support: bits 6 and 8 without bit 9 fall through to level 4, while
  // bits 8, 9 and 15 give 6.
  if ((f & bit(8)) && (f & bit(9))) {
    level = (f & bit(15)) ? 6 : 5;
  } else if (f & bit(6)) {
    level = 4;
  } else if (f & bit(4)) {
    level = (f & bit(5)) ? 3 : 2;
  } else if (f & bit(2)) {
    level = 1;
  } else {
    level = 0;
    result = realDftCpuNoSse2;
  }
  // Overrides the status but not the level, so a processor from another maker still gets the level
  // its features allow.
  if (!cpuidPresent || !genuineIntel) result = realDftCpuNotIntel;
  if (status != nullptr) *status = result;
  return level;
}

int32_t realDftSelectCpuLevel() {
  uint32_t features[2] = {0, 0};
  const bool present = realDftGetCpuFeatures(features, nullptr) == 0;
  int32_t status = 0;
  const int32_t level =
      realDftLevelFromFeatures(present ? features[0] : 0, present,
                               present && realDftIsGenuineIntel(), &status);
  currentLevel.store(level, std::memory_order_relaxed);
  return status;
}

int32_t realDftCacheSizeFromRegisters(const uint32_t regs[4], const int32_t table[][2]) {
  // The low byte of EAX must be 1; it is a count, not a descriptor, so the loop below skips it.
  if ((regs[0] & 0xff) != 1) return -1;
  uint8_t bytes[16];
  int count = 0;
  for (int r = 0; r < 4; ++r) {
    // A set top bit marks a register without valid descriptors. At most 3 + 4 + 4 + 4 = 15 bytes
    // are collected.
    if (regs[r] & 0x80000000u) continue;
    for (int b = (r == 0 ? 1 : 0); b < 4; ++b) bytes[count++] = uint8_t(regs[r] >> (8 * b));
  }
  // The table is the outer loop, so its order decides: with the largest cache first, the largest
  // one reported wins. No match gives -1.
  for (int i = 0; table[i][0] != 0; ++i) {
    for (int j = 0; j < count; ++j) {
      if (bytes[j] == table[i][0]) return table[i][1];
    }
  }
  return -1;
}

int32_t realDftCacheSizeFromDescriptors(const int32_t table[][2]) {
  uint32_t regs[4];
  realDftCpuid(regs, 2, 0);
  return realDftCacheSizeFromRegisters(regs, table);
}
