// The complex power-of-two plan: sizes, statuses and transforms against a double reference.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "pow2/complex_pow2_plan.h"
#include "pow2_reference.h"

namespace {

using namespace pow2test;

// Checks the complex power-of-two plan in two stages: first byte sizes and status codes for good
// and bad arguments, then the transforms in both directions against an FFTW result in double
// precision. Specs from complexFftCreateSpec go straight into a SpecPtr, so a failing ASSERT still
// frees them. Specs placed in the caller's memory stay raw pointers, because the first test frees
// them by hand and then uses them again.
struct SpecDeleter {
  void operator()(ComplexFftSpec* p) const { complexFftFreeSpec(p); }
};
using SpecPtr = std::unique_ptr<ComplexFftSpec, SpecDeleter>;

TEST(ComplexPow2Plan, SizesAndStatuses) {
  for (int order = 0; order <= 17; ++order) {
    SCOPED_TRACE(order);
    ComplexFftSpec* raw = nullptr;
    ASSERT_EQ(0, complexFftCreateSpec(&raw, order, 2, 0));
    SpecPtr spec(raw);
    int32_t size = -1;
    ASSERT_EQ(0, complexFftGetBufferSize(spec.get(), &size));
    if (order <= 5) {
      EXPECT_EQ(0, size);
    } else if (order < 16) {
      // Eight bytes for each complex value plus 64: order 10 gives 8 * 1024 + 64 = 8256.
      EXPECT_EQ((8 << order) + 64, size);
    } else {
      EXPECT_GE(size, order > 16 ? 65536 + 64 : 64);
    }
    int32_t p, i, w;
    ASSERT_EQ(0, complexFftPlanSizes(order, 2, 0, &p, &i, &w));
    // Orders above 10 ask for an init buffer, so below order 11 with a null one fails with -8
    // while order 8 succeeds.
    EXPECT_EQ(order > 10, i > 0);
  }
  int32_t p, i, w;
  EXPECT_EQ(0, complexFftPlanSizes(28, 1, 0, &p, &i, &w));
  EXPECT_EQ(-15, complexFftPlanSizes(29, 1, 0, &p, &i, &w));
  EXPECT_EQ(-15, complexFftPlanSizes(-1, 1, 0, &p, &i, &w));
  EXPECT_EQ(-16, complexFftPlanSizes(10, 3, 0, &p, &i, &w));
  EXPECT_EQ(-8, complexFftPlanSizes(10, 1, 0, &p, nullptr, &w));
  ComplexFftSpec* raw = nullptr;
  EXPECT_EQ(-16, complexFftCreateSpec(&raw, 10, 3, 0));
  EXPECT_EQ(-15, complexFftCreateSpec(&raw, 29, 1, 0));
  EXPECT_EQ(nullptr, raw);
  std::vector<uint8_t> memory(1 << 16);
  EXPECT_EQ(-8, complexFftInitSpec(&raw, 11, 1, 0, memory.data(), nullptr));
  EXPECT_EQ(-16, complexFftInitSpec(&raw, 8, 3, 0, memory.data(), nullptr));

  ASSERT_EQ(0, complexFftInitSpec(&raw, 8, 1, 0, memory.data(), nullptr));
  EXPECT_EQ(0, complexFftFreeSpec(raw));  // caller's memory: only the tag is cleared
  std::vector<DftComplex> x(256), y(256);
  // raw still points into memory, which is alive, so the cleared tag is read and reported as -17;
  // a null spec gives -8 instead.
  EXPECT_EQ(-17, complexFftForward(x.data(), y.data(), raw, nullptr));
  EXPECT_EQ(-17, complexFftFreeSpec(raw));
  EXPECT_EQ(-8, complexFftInverse(x.data(), y.data(), nullptr, nullptr));
}

// Every path: direct kernels (0..5), radix-4 (6..14), separate permutation (15), large
// with the plain permutation (16) and the first tiled order (17).
TEST(ComplexPow2Transform, EveryPathBothDirections) {
  for (int order = 0; order <= 17; ++order) {
    const int64_t m = int64_t{1} << order;
    const auto x = randomFloats(2 * m, 100 + order);
    for (int flag : {1, 2, 4, 8}) {
      SCOPED_TRACE(testing::Message() << "order " << order << " flag " << flag);
      ComplexFftSpec* raw = nullptr;
      ASSERT_EQ(0, complexFftCreateSpec(&raw, order, flag, 0));
      SpecPtr spec(raw);
      int32_t size = 0;
      ASSERT_EQ(0, complexFftGetBufferSize(spec.get(), &size));
      // Five extra bytes let the work pointer start off alignment and still have size bytes behind
      // it.
      std::vector<uint8_t> work(size + 5);
      for (int dir = 0; dir < 2; ++dir) {
        const bool scaled = dir == 0 ? (flag == 1 || flag == 4) : (flag == 2 || flag == 4);
        // Flag 1 scales the forward by 1/m, 2 the inverse by 1/m, 4 both by 1/sqrt(m), 8 neither;
        // order 4 with flag 4 gives 0.25 each way.
        const double scale = !scaled ? 1.0 : flag == 4 ? 1 / std::sqrt(double(m)) : 1.0 / m;
        const auto want = flatten(complexDft(x.data(), m, dir == 0 ? -1 : 1), scale);
        auto run = [&](const std::vector<float>& in, std::vector<float>& out, uint8_t* w) {
          const auto* s = reinterpret_cast<const DftComplex*>(in.data());
          auto* d = reinterpret_cast<DftComplex*>(out.data());
          return dir == 0 ? complexFftForward(s, d, spec.get(), w) : complexFftInverse(s, d, spec.get(), w);
        };
        std::vector<float> out(2 * m), src(x);
        ASSERT_EQ(0, run(src, out, size > 0 ? work.data() + 5 : nullptr));
        EXPECT_LT(relativeError(out, want, 2 * m), 2e-6);
        EXPECT_EQ(src, x);
        // In place and without a work buffer the result must equal the earlier one exactly, not
        // just within the tolerance.
        ASSERT_EQ(0, run(src, src, nullptr));
        EXPECT_EQ(src, out);
      }
    }
  }
}

}  // namespace
