// After every transform the upper halves of the 256-bit registers are clean. Left dirty, any
// 128-bit SSE code that runs next on the thread (the caller's, or the kit's own 128-bit bodies)
// runs at a fraction of its speed until something clears them. The processor reports the
// state itself (XGETBV with ECX = 1, bit 2), so the check is exact rather than timed.
#include <cpuid.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DftInternal.h"
#include "DftReference.h"

namespace {

constexpr uint32_t upperHalvesInUse = 1u << 2;

bool processorReportsState() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool osxsave = (c >> 27) & 1, avx = (c >> 28) & 1;
  if (!osxsave || !avx || __get_cpuid_max(0, nullptr) < 0xD) return false;
  __cpuid_count(0xD, 1, a, b, c, d);
  return (a >> 2) & 1;  // XGETBV with ECX = 1
}

uint32_t stateInUse() {
  uint32_t eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(1));
  return eax;
}

void clearUpperHalves() {
  __asm__ volatile("vzeroupper" ::: "memory");
}

// Every method of the kit: short kernels, odd factored lengths (with the radix-7, 11 and 13
// passes and primes above 13), the even split over them, powers of two, and the chirp path.
std::vector<int32_t> lengths() {
  std::vector<int32_t> n;
  for (int32_t i = 1; i <= 130; ++i) n.push_back(i);
  for (int32_t v :
       {160, 240, 320,  480,  640,  960,   1000,  1001, 1018, 1500, 1575, 1920, 2002, 2500, 3375, 4725,
        256, 512, 1024, 2048, 4096, 16384, 65536, 143,  169,  289,  1331, 2197, 4913, 7919, 8198}) {
    n.push_back(v);
  }
  return n;
}

TEST(VectorState, EveryTransformLeavesTheUpperHalvesClean) {
  if (!processorReportsState()) GTEST_SKIP() << "the processor does not report the vector state";
  clearUpperHalves();
  if (stateInUse() & upperHalvesInUse)
    GTEST_SKIP() << "the processor keeps the state marked after vzeroupper";
  realDftSelectCpuLevel();
  const int32_t top = realDftCurrentLevel();
  for (int32_t level = 0; level <= top; ++level) {
    realDftForceCpuLevel(level);
    for (int32_t N : lengths()) {
      SCOPED_TRACE("level " + std::to_string(level) + " N " + std::to_string(N));
      RealDftSpec* spec = nullptr;
      ASSERT_EQ(realDftCreateSpec(&spec, N, 8, 0), realDftOk);
      int32_t size = 0;
      ASSERT_EQ(realDftGetBufferSize(spec, &size), realDftOk);
      std::vector<uint8_t> work(size_t(size) + 64);
      std::vector<float> x = dfttest::randomSignal(size_t(N), unsigned(N));
      std::vector<float> y(static_cast<size_t>(N));
      for (bool inPlace : {false, true}) {
        float* dst = inPlace ? x.data() : y.data();
        clearUpperHalves();
        const RealDftStatus forward = realDftForward(x.data(), dst, spec, work.data());
        const uint32_t afterForward = stateInUse();
        clearUpperHalves();
        const RealDftStatus inverse = realDftInverse(x.data(), dst, spec, work.data());
        const uint32_t afterInverse = stateInUse();
        ASSERT_EQ(forward, realDftOk);
        ASSERT_EQ(inverse, realDftOk);
        EXPECT_EQ(afterForward & upperHalvesInUse, 0u) << "forward" << (inPlace ? ", in place" : "");
        EXPECT_EQ(afterInverse & upperHalvesInUse, 0u) << "inverse" << (inPlace ? ", in place" : "");
      }
      realDftFreeSpec(spec);
    }
  }
  realDftForceCpuLevel(top);
}

}  // namespace
