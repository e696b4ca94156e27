/*
 * Checks complex and real plans that may need a chirp convolution, by their fields and by their
 * results. Signals are interleaved random floats, and each double-precision reference is flattened
 * to the same re, im order so that relativeError can compare plain arrays. The transforms get
 * nullptr as their last argument and must still succeed.
 */
#include <gtest/gtest.h>

#include <vector>

#include "DftInternal.h"
#include "DftReference.h"

namespace {

using dfttest::Cd;

TEST(Chirp, ConvolutionLengthChoice) {
  struct Case {
    int32_t N, M;
  };
  // Even N transforms N/2 complex points and odd N all N, so 106 and 53 both come to 53 points and
  // M = 128. A chirp over L points needs a convolution of at least 2L - 1: 67 needs 133 and gets
  // 144.
  const Case cases[] = {{67, 144}, {106, 128}, {53, 128}, {4106, 4608}, {8198, 16384}};
  for (const Case& c : cases) {
    RealDftSpec* spec = nullptr;
    const RealDftStatus st = realDftCreateSpec(&spec, c.N, 1, 0);
    ASSERT_EQ(st, realDftOk) << c.N;
    EXPECT_EQ(spec->bluesteinLength, c.M) << c.N;
    EXPECT_NE(spec->bluesteinSpec, nullptr);
    int32_t inner = 0, size = 0;
    complexDftGetBufferSize(spec->bluesteinSpec, &inner);
    realDftGetBufferSize(spec, &size);
    // On top of the inner plan's need come 8 bytes per convolution point and 64 more: inner + 1152
    // + 64 for N = 67.
    EXPECT_EQ(size, inner + 8 * c.M + 64);
    realDftFreeSpec(spec);
  }
}

TEST(Chirp, ComplexSpecificationOfAPrimeLength) {
  ComplexDftSpec* spec = nullptr;
  ASSERT_EQ(complexDftCreateSpec(&spec, 67, 8, 0), realDftOk);
  EXPECT_EQ(spec->idTag, 13);
  EXPECT_EQ(spec->bluesteinLength, 144);
  const auto raw = dfttest::randomSignal(2 * 67, 9);
  std::vector<Cd> z(67);
  for (size_t i = 0; i < z.size(); ++i) z[i] = Cd(raw[2 * i], raw[2 * i + 1]);
  const auto want = dfttest::referenceDft(z, -1);
  std::vector<double> wantFlat;
  for (const Cd& v : want) {
    wantFlat.push_back(v.real());
    wantFlat.push_back(v.imag());
  }
  std::vector<float> y = raw;
  auto* c = reinterpret_cast<DftComplex*>(y.data());
  ASSERT_EQ(complexDftForward(c, c, spec, nullptr), realDftOk);
  EXPECT_LT(dfttest::relativeError(y, wantFlat), 2e-6);
  ASSERT_EQ(complexDftInverse(c, c, spec, nullptr), realDftOk);
  // Flag 8 scales neither direction, so the round trip returns 67 times the input.
  for (size_t i = 0; i < raw.size(); ++i) EXPECT_NEAR(y[i], 67 * raw[i], 67 * 2e-6);

  // A release with the wrong tag must be refused and leave the plan intact, so that restoring 13
  // lets the second release succeed.
  spec->idTag = 15;
  EXPECT_EQ(complexDftFreeSpec(spec), realDftWrongRecord);
  spec->idTag = 13;
  EXPECT_EQ(complexDftFreeSpec(spec), realDftOk);
}

TEST(Chirp, ComplexSpecificationMethods) {
  // Short, direct, factored and chirp lengths of the internal complex transform.
  for (int32_t n : {7, 16, 17, 47, 144, 300, 151}) {
    for (int32_t flag : {1, 2, 8}) {
      ComplexDftSpec* spec = nullptr;
      ASSERT_EQ(complexDftCreateSpec(&spec, n, flag, 0), realDftOk) << n;
      const auto raw = dfttest::randomSignal(size_t(2 * n), unsigned(n));
      std::vector<Cd> z(static_cast<size_t>(n));
      for (size_t i = 0; i < z.size(); ++i) z[i] = Cd(raw[2 * i], raw[2 * i + 1]);
      for (int sign : {-1, 1}) {
        // Flag 1 divides the forward result by n, flag 2 the inverse, flag 8 neither: n = 16 with
        // flag 1 gives 1/16 forward and 1 inverse.
        const double factor = (sign < 0 ? flag == 1 : flag == 2) ? 1.0 / n : 1.0;
        const auto want = dfttest::referenceDft(z, sign);
        std::vector<double> wantFlat;
        for (const Cd& v : want) {
          wantFlat.push_back(v.real() * factor);
          wantFlat.push_back(v.imag() * factor);
        }
        std::vector<float> y(raw.size());
        const auto* src = reinterpret_cast<const DftComplex*>(raw.data());
        auto* dst = reinterpret_cast<DftComplex*>(y.data());
        ASSERT_EQ(sign < 0 ? complexDftForward(src, dst, spec, nullptr)
                           : complexDftInverse(src, dst, spec, nullptr),
                  realDftOk);
        EXPECT_LT(dfttest::relativeError(y, wantFlat), 2e-6) << n << " sign " << sign;
      }
      complexDftFreeSpec(spec);
    }
  }
}

}  // namespace
