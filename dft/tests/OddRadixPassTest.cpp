#include <gtest/gtest.h>

#include <vector>

#include "DftReference.h"
#include "ScopedCpuLevel.h"
// The passes have internal linkage; this file uses only some of the kernels.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "FactoredComplex.h"
#include "OddRealPasses.h"
#pragma GCC diagnostic pop

namespace {

using dfttest::Cd;
using Member = void (*)(const float*, float*, int32_t, int32_t, const float*);

// count blocks (count 0: one block whose result is written interleaved) of r m values,
// column j's twiddles w[j (r - 1) + n - 1] (w(0, n) = 1), both directions.
struct PassData {
  int r, m, count, sign;
  std::vector<Cd> data, w;

  PassData(int r_, int m_, int count_, int sign_) : r(r_), m(m_), count(count_), sign(sign_) {
    const size_t n = size_t(r * m * std::max(count, 1));
    const auto raw = dfttest::randomSignal(2 * n, unsigned(r * 100 + m));
    for (size_t i = 0; i < n; ++i) data.emplace_back(raw[2 * i], raw[2 * i + 1]);
    const auto wraw = dfttest::randomSignal(size_t(2 * m * r), 77);
    for (int j = 0; j < m; ++j) {
      for (int l = 1; l < r; ++l) {
        const size_t i = size_t(j * r + l);
        w.push_back(j == 0 ? Cd(1, 0) : Cd(wraw[2 * i], wraw[2 * i + 1]));
      }
    }
  }

  Cd twiddle(int j, int l) const { return w[size_t(j * (r - 1) + l - 1)]; }

  std::vector<Cd> reference() const {
    std::vector<Cd> out(data.size());
    for (int b = 0; b < std::max(count, 1); ++b) {
      for (int j = 0; j < m; ++j) {
        std::vector<Cd> x(static_cast<size_t>(r));
        for (int l = 0; l < r; ++l) {
          const Cd v = data[size_t((b * r + l) * m + j)];
          x[size_t(l)] = l == 0 ? v : v * (sign < 0 ? twiddle(j, l) : std::conj(twiddle(j, l)));
        }
        const auto y = dfttest::referenceDft(x, sign);
        for (int q = 0; q < r; ++q) out[size_t((b * r + q) * m + j)] = y[size_t(q)];
      }
    }
    return out;
  }

  // Floats in the layout of the pass: quad-planar when m is a multiple of 4.
  std::vector<float> layout(const std::vector<Cd>& v, bool quad) const {
    std::vector<float> f(2 * v.size());
    for (size_t e = 0; e < v.size(); ++e) {
      const size_t re = quad ? (e / 4) * 8 + e % 4 : 2 * e;
      f[re] = float(v[e].real());
      f[quad ? re + 4 : re + 1] = float(v[e].imag());
    }
    return f;
  }

  // The plan's table for radix r up to 13: pairs of column groups when m is a multiple of 4,
  // else column pairs (from column 1 after r - 1 unused slots when m is odd).
  std::vector<float> table() const {
    const int legs = r - 1;
    std::vector<float> t(size_t(2 * legs * (m + 8)), 1e30f);
    if (m % 4 == 0) {
      for (int j = 0; j < m; ++j) {
        for (int l = 1; l < r; ++l) {
          const int64_t e = dftPairTwiddleOffset(legs, j / 4, l - 1) + j % 4;
          t[size_t(e)] = float(twiddle(j, l).real());
          t[size_t(e + 8)] = float(twiddle(j, l).imag());
        }
      }
      return t;
    }
    const int start = m % 2;
    for (int j = start; j + 1 < m; j += 2) {
      for (int l = 1; l < r; ++l) {
        for (int i = 0; i < 2; ++i) {
          const size_t slot = size_t(start * legs + (j - start) * legs + 2 * (l - 1) + i);
          t[2 * slot] = float(twiddle(j + i, l).real());
          t[2 * slot + 1] = float(twiddle(j + i, l).imag());
        }
      }
    }
    return t;
  }
};

// Runs a member on the data out of place, in place and off the 16-byte boundary; the three
// must agree exactly. Returns the out-of-place result.
std::vector<float> runEveryWay(Member f, const std::vector<float>& in, int m, int count, const std::vector<float>& tw) {
  std::vector<float> out(in.size());
  f(in.data(), out.data(), m, count, tw.data());
  std::vector<float> inPlace(in);
  f(inPlace.data(), inPlace.data(), m, count, tw.data());
  EXPECT_EQ(inPlace, out);
  std::vector<float> shifted(in.size() + 1);
  std::copy(in.begin(), in.end(), shifted.begin() + 1);
  f(shifted.data() + 1, shifted.data() + 1, m, count, tw.data());
  EXPECT_EQ(std::vector<float>(shifted.begin() + 1, shifted.end()), out);
  return out;
}

// Some entries hand a layout to a body shared with the library, which follows the global
// processor level; this file's copies are the first level's bodies, and the exact comparisons
// hold against that level only (each level's own bodies meet the transforms' bounds in
// TransformAccuracyTest).
class OddRadixPass : public ::testing::Test {
  dfttest::ScopedCpuLevel level_{0};
};

TEST_F(OddRadixPass, EveryEntryMatchesTheDefinitionForEachLayout) {
  struct Family {
    int r, sign;
    Member entry;
  };
  const Family families[] = {{7, -1, cfftPass7Fwd},   {7, 1, realDftInverseRadix7Pass}, {11, -1, cfftPass11Fwd},
                             {11, 1, cfftPass11Inv},  {13, -1, cfftPass13Fwd},          {13, 1, cfftPass13Inv}};
  // m odd (column 0 alone), 2 mod 4 (a lone pair left), quad-planar (4 and 8 columns a step)
  // and the final quad-planar pass writing interleaved (count 0).
  const int shapes[][2] = {{1, 3}, {3, 2}, {9, 1}, {6, 2}, {10, 1}, {4, 2}, {12, 2}, {8, 3}, {20, 0}, {8, 0}};
  for (const Family& f : families) {
    for (const auto& s : shapes) {
      SCOPED_TRACE("r " + std::to_string(f.r) + " sign " + std::to_string(f.sign) + " m " + std::to_string(s[0]) +
                   " count " + std::to_string(s[1]));
      const PassData d(f.r, s[0], s[1], f.sign);
      const bool quadIn = s[0] % 4 == 0, quadOut = quadIn && s[1] > 0;
      const auto out = runEveryWay(f.entry, d.layout(d.data, quadIn), s[0], s[1], d.table());
      EXPECT_LT(dfttest::relativeError(out, d.layout(d.reference(), quadOut)), 1e-6);
    }
  }
}

// The members the entries choose among give the entry's result on data they accept.
TEST_F(OddRadixPass, MembersAgreeWithTheirEntry) {
  struct Case {
    int r, sign, m;
    Member entry, member;
  };
  const Case cases[] = {
      {7, -1, 8, cfftPass7Fwd, cfftPass7Fwd_quad},
      {7, -1, 8, cfftPass7Fwd, cfftPass7Fwd_quadUnaligned},
      {11, -1, 6, cfftPass11Fwd, cfftPass11Fwd_pairs},
      {11, -1, 12, cfftPass11Fwd, cfftPass11Fwd_quad},
      {11, -1, 12, cfftPass11Fwd, cfftPass11Fwd_quadUnaligned},
      {11, 1, 6, cfftPass11Inv, cfftPass11Inv_pairs},
      {11, 1, 12, cfftPass11Inv, cfftPass11Inv_quad},
      {11, 1, 12, cfftPass11Inv, realDftInverseRadix11PassSplitUnaligned},
      {13, -1, 6, cfftPass13Fwd, cfftPass13Fwd_pairs},
      {13, -1, 4, cfftPass13Fwd, cfftPass13Fwd_quad},
      {13, -1, 4, cfftPass13Fwd, cfftPass13Fwd_quadUnaligned},
      {13, 1, 10, cfftPass13Inv, cfftPass13Inv_pairs},
      {13, 1, 8, cfftPass13Inv, cfftPass13Inv_quad},
      {13, 1, 8, cfftPass13Inv, cfftPass13Inv_quadUnaligned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("r " + std::to_string(c.r) + " sign " + std::to_string(c.sign) + " m " + std::to_string(c.m));
    const PassData d(c.r, c.m, 2, c.sign);
    const auto in = d.layout(d.data, c.m % 4 == 0);
    const auto tw = d.table();
    std::vector<float> want(in.size()), got(in.size());
    c.entry(in.data(), want.data(), c.m, 2, tw.data());
    c.member(in.data(), got.data(), c.m, 2, tw.data());
    EXPECT_EQ(got, want);
  }
}

// Radix 17 from its direct table, one block, interleaved and quad-planar (no final form).
TEST_F(OddRadixPass, PrimePassMatchesTheDefinition) {
  const int r = 17;
  const DftComplex* roots = dftMakeRootTable(r);
  ASSERT_NE(roots, nullptr);
  const DftComplex* direct = dftMakeDirectTable(r, roots, r);
  ASSERT_NE(direct, nullptr);
  for (int m : {3, 6, 8}) {
    for (int sign : {-1, 1}) {
      SCOPED_TRACE("m " + std::to_string(m) + " sign " + std::to_string(sign));
      const PassData d(r, m, 1, sign);
      const bool quad = m % 4 == 0;
      // Legs 0 .. r - 1 per column, or per group of four columns as 32-byte entries.
      std::vector<float> tw(size_t(2 * r * (m + 4)), 1e30f);
      for (int j = 0; j < m; ++j) {
        for (int l = 0; l < r; ++l) {
          const Cd v = l == 0 ? Cd(1, 0) : d.twiddle(j, l);
          const size_t re = quad ? size_t(((j / 4) * r + l) * 8 + j % 4) : size_t(2 * (j * r + l));
          tw[re] = float(v.real());
          tw[quad ? re + 4 : re + 1] = float(v.imag());
        }
      }
      const auto in = d.layout(d.data, quad);
      std::vector<float> out(in.size());
      (sign < 0 ? cfftPassPrimeFwd : cfftPassPrimeInv)(in.data(), out.data(), r, m, direct,
                                                       reinterpret_cast<const DftComplex*>(tw.data()));
      EXPECT_LT(dfttest::relativeError(out, d.layout(d.reference(), quad)), 1e-6);
    }
  }
  realDftAlignedFree(const_cast<DftComplex*>(direct));
  realDftAlignedFree(const_cast<DftComplex*>(roots));
}

// The odd real passes: splitting what a merge made returns p times each half spectrum, over
// two groups; m = 1 reads no twiddle, m = 11 takes a four-column step and a lone column.
TEST(OddRealPass, SplitUndoesMergeTimesTheRadix) {
  using Pass = void (*)(const float*, float*, int32_t, int32_t, const float*);
  struct Case {
    int p;
    Pass fwd, inv;
  };
  const Case cases[] = {{3, rfftPass3Fwd, rfftPass3Inv},
                        {5, rfftPass5Fwd, rfftPass5Inv},
                        {7, rfftPass7Fwd, rfftPass7Inv},
                        {11, rfftPass11Fwd, rfftPass11Inv},
                        {13, rfftPass13Fwd, rfftPass13Inv},
                        {17, nullptr, nullptr}};
  const DftComplex* roots = dftMakeRootTable(17);
  ASSERT_NE(roots, nullptr);
  const DftComplex* direct = dftMakeDirectTable(17, roots, 17);
  ASSERT_NE(direct, nullptr);
  for (const Case& c : cases) {
    for (int m : {1, 11}) {
      SCOPED_TRACE("p " + std::to_string(c.p) + " m " + std::to_string(m));
      const int L = c.p * m, groups = c.fwd != nullptr ? 2 : 1;
      const int first = c.fwd != nullptr ? 1 : 0;  // the prime pass keeps leg 0
      std::vector<DftComplex> tw;
      for (int j = 0; j < m; ++j) {
        for (int t = first; t < c.p; ++t) {
          const double a = -2 * M_PI * double(t) * j / L;
          tw.push_back(DftComplex{float(std::cos(a)), float(std::sin(a))});
        }
      }
      const auto* table = reinterpret_cast<const float*>(tw.data());
      const auto sub = dfttest::randomSignal(size_t(L * groups), unsigned(L));
      std::vector<float> merged(sub.size()), back(sub.size());
      if (c.fwd != nullptr) {
        c.fwd(sub.data(), merged.data(), m, groups, table);
        c.inv(merged.data(), back.data(), m, groups, table);
      } else {
        rfftPassPrimeFwd(sub.data(), merged.data(), c.p, m, direct, table);
        rfftPassPrimeInv(merged.data(), back.data(), c.p, m, direct, table);
      }
      std::vector<double> want(sub.begin(), sub.end());
      for (double& v : want) v *= c.p;
      EXPECT_LT(dfttest::relativeError(back, want), 1e-6);
      if (m == 1) {
        // Bin 0 only: the real DFT of length p of the group's p values.
        std::vector<Cd> x(sub.begin(), sub.begin() + c.p);
        const auto X = dfttest::referenceDft(x, -1);
        EXPECT_NEAR(merged[0], X[0].real(), 1e-5);
        EXPECT_NEAR(merged[1], X[1].real(), 1e-5);
        EXPECT_NEAR(merged[2], X[1].imag(), 1e-5);
      }
    }
  }
  realDftAlignedFree(const_cast<DftComplex*>(direct));
  realDftAlignedFree(const_cast<DftComplex*>(roots));
}

}  // namespace
