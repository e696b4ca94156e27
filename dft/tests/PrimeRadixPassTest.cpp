/*
 * Checks the inverse radix-7 and radix-11 passes against a double-precision DFT taken from the
 * definition. The test draws random data and twiddles as plain complex arrays; referencePass works
 * on those directly, while toLayout and twiddleTable rearrange them into the floats a pass reads.
 * The column count a picks the arrangement, split groups of four when it is a multiple of 4 and
 * interleaved otherwise, so data, table and expected result must agree on it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "DftInternal.h"
#include "DftReference.h"

namespace {

using dfttest::Cd;

struct PassCase {
  // p is the radix, a the columns in each leg and count the independent groups, so {7, 3, 2} takes
  // 42 complex values.
  int p, a, count;
};

// Reference of one pass in double: x_r = leg r times conj(w(j, r)), then the inverse p-point DFT.
std::vector<Cd> referencePass(const std::vector<Cd>& data, const std::vector<Cd>& w, const PassCase& c) {
  std::vector<Cd> out(data.size());
  for (int g = 0; g < c.count; ++g) {
    for (int j = 0; j < c.a; ++j) {
      std::vector<Cd> x(size_t(c.p));
      for (int r = 0; r < c.p; ++r) {
        const Cd leg = data[size_t(g * c.p * c.a + r * c.a + j)];
        // With odd a the table has no usable entry for column 0, so the reference must leave that
        // column alone; with even a its random twiddles count.
        const bool untwiddled = r == 0 || (j == 0 && c.a % 2 == 1);
        x[size_t(r)] = untwiddled ? leg : leg * std::conj(w[size_t(j * (c.p - 1) + r - 1)]);
      }
      const auto y = dfttest::referenceDft(x, +1);
      for (int k = 0; k < c.p; ++k) out[size_t(g * c.p * c.a + k * c.a + j)] = y[size_t(k)];
    }
  }
  return out;
}

// Interleaved complex values to the layout the pass reads for this a.
std::vector<float> toLayout(const std::vector<Cd>& v, bool split) {
  std::vector<float> f(2 * v.size());
  for (size_t e = 0; e < v.size(); ++e) {
    // Element 6 of split data is lane 2 of the second group: real part at 8 + 2 = 10, imaginary
    // part at 14.
    const size_t re = split ? (e / 4) * 8 + e % 4 : 2 * e;
    const size_t im = split ? re + 4 : re + 1;
    f[re] = float(v[e].real());
    f[im] = float(v[e].imag());
  }
  return f;
}

std::vector<float> twiddleTable(const std::vector<Cd>& w, const PassCase& c) {
  const int legs = c.p - 1;
  std::vector<float> t(size_t(2 * c.a * legs + 16), 1e30f);  // unused slots hold garbage
  auto put = [&](size_t slot, Cd v) {
    t[2 * slot] = float(v.real());
    t[2 * slot + 1] = float(v.imag());
  };
  if (c.a % 4 == 0) {
    for (int j = 0; j < c.a; ++j) {
      for (int r = 1; r < c.p; ++r) {
        const size_t e = size_t((j / 4) * legs + (r - 1)) * 8 + size_t(j % 4);
        t[e] = float(w[size_t(j * legs + r - 1)].real());
        t[e + 4] = float(w[size_t(j * legs + r - 1)].imag());
      }
    }
    return t;
  }
  const int start = c.a % 2;
  for (int j = start; j + 1 < c.a; j += 2) {
    for (int r = 1; r < c.p; ++r) {
      // Two columns share each leg's four floats. For p = 7 and a = 3 the first 6 slots stay
      // garbage, and leg 2 of columns 1 and 2 takes slots 8 and 9.
      const size_t base = size_t(start * legs + ((j - start) / 2) * 2 * legs + 2 * (r - 1));
      put(base, w[size_t(j * legs + r - 1)]);
      put(base + 1, w[size_t((j + 1) * legs + r - 1)]);
    }
  }
  return t;
}

TEST(PrimeRadixPass, InversePassesMatchTheDefinition) {
  const PassCase cases[] = {{7, 1, 3}, {7, 3, 2}, {7, 6, 2}, {7, 8, 2}, {7, 12, 1}, {11, 4, 2}, {11, 8, 3}};
  for (const PassCase& c : cases) {
    SCOPED_TRACE("p " + std::to_string(c.p) + " a " + std::to_string(c.a));
    const size_t n = size_t(c.p * c.a * c.count);
    const auto raw = dfttest::randomSignal(2 * n, unsigned(c.p * 100 + c.a));
    std::vector<Cd> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = Cd(raw[2 * i], raw[2 * i + 1]);
    // Twiddles need not be roots of unity here: the pass only multiplies by them, and random
    // values make a misplaced one show.
    const auto wraw = dfttest::randomSignal(size_t(2 * c.a * (c.p - 1)), 77);
    std::vector<Cd> w(size_t(c.a * (c.p - 1)));
    for (size_t i = 0; i < w.size(); ++i) w[i] = Cd(wraw[2 * i], wraw[2 * i + 1]);

    const bool split = c.a % 4 == 0;
    const auto want = toLayout(referencePass(data, w, c), split);
    const auto table = twiddleTable(w, c);
    auto run = [&](const float* s, float* d) {
      if (c.p == 7) {
        realDftInverseRadix7Pass(s, d, c.a, c.count, table.data());
      } else {
        realDftInverseRadix11PassSplitUnaligned(s, d, c.a, c.count, table.data());
      }
    };
    const auto in = toLayout(data, split);
    std::vector<float> out(in.size());
    run(in.data(), out.data());
    EXPECT_LT(dfttest::relativeError(out, want), 1e-6);
    // In place, and on data off the 16-byte boundary: identical results.
    std::vector<float> shifted(in.size() + 1);
    std::copy(in.begin(), in.end(), shifted.begin() + 1);
    run(shifted.data() + 1, shifted.data() + 1);
    EXPECT_EQ(std::vector<float>(shifted.begin() + 1, shifted.end()), out);
  }
}

}  // namespace
