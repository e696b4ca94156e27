/*
 * Compares the small leaf kernels with the double-precision reference, one leaf at a time. Each
 * kernel is called once per direction for all nine leaves; the test then gathers every leaf's
 * inputs by the index formula, transforms them with referenceDft and looks for the result in
 * consecutive output slots.
 */
#include <gtest/gtest.h>

#include <vector>

#include "DftReference.h"
// The kernels have internal linkage; this file uses only some of them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "FactoredComplex.h"
#pragma GCC diagnostic pop

namespace {

using dfttest::Cd;
using Leaf = void (*)(const DftComplex*, int32_t, DftComplex*, int32_t, int32_t, const int32_t*);

// Three blocks of three leaves at scattered offsets: leaf j of block g reads
// src[offsets[g] + (j + 3 t) 3] and lands at (3 g + j) n, in both directions.
TEST(InterleavedLeaf, EachLeafIsTheDirectTransformOfItsGatheredInputs) {
  struct Case {
    int n;
    Leaf fwd, inv;
  };
  const Case cases[] = {{2, cfftLeaf2Fwd, cfftLeaf2Inv},   {3, cfftLeaf3Fwd, cfftLeaf3Inv},
                        {5, cfftLeaf5Fwd, cfftLeaf5Inv},   {6, cfftLeaf6Fwd, cfftLeaf6Inv},
                        {7, cfftLeaf7Fwd, cfftLeaf7Inv},   {11, cfftLeaf11Fwd, cfftLeaf11Inv},
                        {13, cfftLeaf13Fwd, cfftLeaf13Inv}};
  // The offsets are out of order, so output placed by offset rather than by block number g would
  // fail.
  const int32_t offsets[] = {0, 7, 2};
  const int32_t P = 3, l = 3, count = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE("leaf " + std::to_string(c.n));
    // Sized to end at the last element read, the final input of leaf 2 in the block at offset 7: 7
    // + 6 + 9 + 1 = 23 elements for n = 2.
    std::vector<DftComplex> src(size_t(7 + (l - 1) * P + (c.n - 1) * l * P + 1));
    for (size_t i = 0; i < src.size(); ++i) src[i] = DftComplex{float(i % 7) - 3.0f, float(i % 5) * 0.5f - 1.0f};
    for (int sign : {-1, +1}) {
      std::vector<DftComplex> out(size_t(count * l * c.n));
      (sign < 0 ? c.fwd : c.inv)(src.data(), P, out.data(), l, count, offsets);
      for (int g = 0; g < count; ++g) {
        for (int j = 0; j < l; ++j) {
          std::vector<Cd> x(size_t(c.n));
          for (int t = 0; t < c.n; ++t) {
            // For n = 2, g = 1, j = 2, t = 1 this reads 7 + (2 + 3) * 3 = 22, and that leaf's
            // results are at 10 and 11.
            const DftComplex v = src[size_t(offsets[g] + (j + l * t) * P)];
            x[size_t(t)] = Cd(v.re, v.im);
          }
          const auto y = dfttest::referenceDft(x, sign);
          for (int k = 0; k < c.n; ++k) {
            const DftComplex got = out[size_t((g * l + j) * c.n + k)];
            EXPECT_NEAR(got.re, y[size_t(k)].real(), 1e-4) << "g " << g << " j " << j << " k " << k;
            EXPECT_NEAR(got.im, y[size_t(k)].imag(), 1e-4) << "g " << g << " j " << j << " k " << k;
          }
        }
      }
    }
  }
}

}  // namespace
