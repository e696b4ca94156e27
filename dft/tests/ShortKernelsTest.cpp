#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "DftReference.h"
#include "ShortKernels.h"

namespace {

using dfttest::Cd;

std::vector<float> interleaved(size_t n, unsigned seed) { return dfttest::randomSignal(2 * n, seed); }

std::vector<double> reference(const std::vector<float>& v, int sign, double factor) {
  std::vector<Cd> z(v.size() / 2);
  for (size_t i = 0; i < z.size(); ++i) z[i] = Cd(v[2 * i], v[2 * i + 1]);
  const auto y = dfttest::referenceDft(z, sign);
  std::vector<double> r(v.size());
  for (size_t i = 0; i < y.size(); ++i) {
    r[2 * i] = y[i].real() * factor;
    r[2 * i + 1] = y[i].imag() * factor;
  }
  return r;
}

TEST(ShortKernels, ComplexKernelsMatchTheDefinition) {
  for (int n = 1; n <= 16; ++n) {
    const auto x = interleaved(size_t(n), unsigned(n));
    const auto fwd = reference(x, -1, 1.0), inv = reference(x, +1, 1.0);
    const auto fwdScaled = reference(x, -1, 0.25), invScaled = reference(x, +1, 0.25);
    std::vector<float> y(x.size());
    cdftShortFwdTable[n - 1](x.data(), y.data());
    EXPECT_LT(dfttest::relativeError(y, fwd), 1e-6) << n;
    cdftShortInvTable[n - 1](x.data(), y.data());
    EXPECT_LT(dfttest::relativeError(y, inv), 1e-6) << n;
    cdftShortFwdScaledTable[n - 1](x.data(), y.data(), 0.25f);
    EXPECT_LT(dfttest::relativeError(y, fwdScaled), 1e-6) << n;
    // In place, on a misaligned copy.
    std::vector<float> buf(x.size() + 1);
    std::copy(x.begin(), x.end(), buf.begin() + 1);
    cdftShortInvScaledTable[n - 1](buf.data() + 1, buf.data() + 1, 0.25f);
    EXPECT_LT(dfttest::relativeError(std::vector<float>(buf.begin() + 1, buf.end()), invScaled), 1e-6)
        << n;
  }
}

TEST(ShortKernels, ThirtyTwoAndSixteenPointMembers) {
  const auto x = interleaved(32, 3);
  std::vector<float> y(64);
  cfftPow2Inv32(x.data(), y.data());
  EXPECT_LT(dfttest::relativeError(y, reference(x, +1, 1.0)), 1e-6);
  cfftPow2InvScaled32(x.data(), y.data(), 1.0f / 32);
  EXPECT_LT(dfttest::relativeError(y, reference(x, +1, 1.0 / 32)), 1e-6);
  const std::vector<float> x16(x.begin(), x.begin() + 32);
  std::vector<float> y16 = x16;
  cdftShortFwd16(y16.data(), y16.data());
  EXPECT_LT(dfttest::relativeError(y16, reference(x16, -1, 1.0)), 1e-6);
  cfftPow2InvScaled16(y16.data(), y16.data(), 1.0f / 16);
  EXPECT_LT(dfttest::relativeError(y16, x16), 1e-6);
  cdftShortInv16(x16.data(), y16.data());
  EXPECT_LT(dfttest::relativeError(y16, reference(x16, +1, 1.0)), 1e-6);
}

TEST(ShortKernels, RealKernelsRoundTripToNTimesInput) {
  for (int n = 1; n <= 16; ++n) {
    const auto x = dfttest::randomSignal(size_t(n), unsigned(100 + n));
    std::vector<float> y(x.size());
    rdftShortFwdTable[n - 1](x.data(), y.data());
    rdftShortInvTable[n - 1](y.data(), y.data());
    for (int i = 0; i < n; ++i) EXPECT_NEAR(y[i], n * x[i], 2e-6 * n) << n;
    rdftShortFwdScaledTable[n - 1](x.data(), y.data(), 1.0f / float(n));
    rdftShortInvScaledTable[n - 1](y.data(), y.data(), 1.0f);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(y[i], x[i], 2e-6) << n;
  }
  // Lengths 1 and 2 are their own inverses.
  EXPECT_EQ(rdftShortFwdTable[0], rdftShortInvTable[0]);
  float two[2] = {3, 1};
  rdftShortFwdTable[1](two, two);
  EXPECT_EQ(two[0], 4.0f);
  EXPECT_EQ(two[1], 2.0f);
}

// Which bin and part a slot of the paired (even N) or packed (odd N) layout holds.
struct Slot {
  int k;
  bool imaginary;
};

Slot slotOf(int n, int i) {
  if (i == 0) return {0, false};
  if (n % 2 == 0) return i == 1 ? Slot{n / 2, false} : Slot{i / 2, i % 2 == 1};
  return {(i + 1) / 2, i % 2 == 0};
}

// Whether cos (or sin) of 2 pi m / n is exactly zero.
bool cosIsZero(int m, int n) {
  const int r = (4 * m) % (4 * n);
  return r == n || r == 3 * n;
}
bool sinIsZero(int m, int n) { return (2 * m) % n == 0; }

// Real kernels are networks over the real samples and the half spectrum: a sample (or a spectrum
// value) that is infinite shows only in the outputs whose sum holds it. A complex network run on
// real input multiplies by zeros that are not there, and turns such outputs into NaN.
TEST(ShortKernels, AnInfiniteValueReachesOnlyTheOutputsWhoseSumHoldsIt) {
  const float inf = std::numeric_limits<float>::infinity();
  for (int n = 1; n <= 16; ++n) {
    for (bool scaled : {false, true}) {
      for (int j = 0; j < n; ++j) {
        SCOPED_TRACE("N " + std::to_string(n) + (scaled ? " scaled" : "") + ", input " + std::to_string(j));
        // Forward: sample j infinite; X(k) holds it unless its cos (real part) or sin (imaginary
        // part) of 2 pi jk / N is zero.
        auto x = dfttest::randomSignal(size_t(n), unsigned(200 + n));
        x[size_t(j)] = inf;
        std::vector<float> y(x.size());
        scaled ? rdftShortFwdScaledTable[n - 1](x.data(), y.data(), 0.5f)
               : rdftShortFwdTable[n - 1](x.data(), y.data());
        for (int i = 0; i < n; ++i) {
          const Slot s = slotOf(n, i);
          const bool absent = s.imaginary ? sinIsZero(j * s.k, n) : cosIsZero(j * s.k, n);
          if (absent) {
            EXPECT_TRUE(std::isfinite(y[size_t(i)])) << "forward slot " << i << ": " << y[size_t(i)];
          }
        }
        // Inverse: spectrum slot j infinite; x(m) holds Rk by 2 cos and Ik by 2 sin of 2 pi mk / N
        // (R0 and R(N/2) by 1 and (-1)^m).
        auto spectrum = dfttest::randomSignal(size_t(n), unsigned(300 + n));
        spectrum[size_t(j)] = inf;
        const Slot s = slotOf(n, j);
        scaled ? rdftShortInvScaledTable[n - 1](spectrum.data(), y.data(), 0.5f)
               : rdftShortInvTable[n - 1](spectrum.data(), y.data());
        for (int m = 0; m < n; ++m) {
          const bool absent = s.imaginary ? sinIsZero(m * s.k, n) : cosIsZero(m * s.k, n);
          if (absent) {
            EXPECT_TRUE(std::isfinite(y[size_t(m)])) << "inverse output " << m << ": " << y[size_t(m)];
          }
        }
      }
    }
  }
}

}  // namespace
