// Every method against the double-precision reference: all scaling flags, in place and
// out of place, with the driver's own buffer and with a caller's unaligned buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DftInternal.h"
#include "DftReference.h"
#include "ScopedCpuLevel.h"

namespace {

using dfttest::Cd;

struct Expected {
  double forwardFactor, inverseFactor;
};

Expected factors(int32_t flag, int32_t N) {
  switch (flag) {
    case 1: return {1.0 / N, 1.0};
    case 2: return {1.0, 1.0 / N};
    case 4: return {1.0 / std::sqrt(double(N)), 1.0 / std::sqrt(double(N))};
    default: return {1.0, 1.0};
  }
}

// Unnormalised inverse of a packed spectrum, in double.
std::vector<double> referenceInverse(const std::vector<float>& packed, double factor) {
  const size_t N = packed.size();
  std::vector<Cd> X(N);
  X[0] = packed[0];
  for (size_t k = 1; 2 * k < N; ++k) {
    X[k] = Cd(packed[2 * k - 1], packed[2 * k]);
    X[N - k] = std::conj(X[k]);
  }
  if (N % 2 == 0 && N > 1) X[N / 2] = packed[N - 1];
  const auto x = dfttest::referenceDft(X, +1);
  std::vector<double> r(N);
  for (size_t i = 0; i < N; ++i) r[i] = x[i].real() * factor;
  return r;
}

// Single precision carries about 2^-24 per operation; the error of a transform grows with
// the number of passes, so the bound is relative to the largest output.
double bound(int32_t N) { return N <= 64 ? 1e-6 : 2e-6; }

void checkLength(int32_t N, std::vector<int32_t> flags = {1, 2, 4, 8}, bool callerBuffer = true) {
  for (int32_t flag : flags) {
    SCOPED_TRACE("N " + std::to_string(N) + " flag " + std::to_string(flag));
    RealDftSpec* spec = nullptr;
    ASSERT_EQ(realDftCreateSpec(&spec, N, flag, 0), realDftOk);
    int32_t size = 0;
    ASSERT_EQ(realDftGetBufferSize(spec, &size), realDftOk);
    const Expected f = factors(flag, N);
    const auto x = dfttest::randomSignal(size_t(N), unsigned(N * 7 + flag));
    const auto want = dfttest::packedSpectrum(x, f.forwardFactor);
    const auto spectrum = dfttest::randomSignal(size_t(N), unsigned(N * 13 + flag));
    const auto wantInverse = referenceInverse(spectrum, f.inverseFactor);

    // A caller's buffer that starts off a 64-byte boundary is rounded up inside.
    std::vector<uint8_t> work(size_t(size) + 1);
    std::vector<uint8_t*> buffers = {nullptr};  // null: the driver allocates its own
    if (size > 0 && callerBuffer) buffers.push_back(work.data() + 1);
    for (bool inPlace : {false, true}) {
      for (uint8_t* w : buffers) {
        std::vector<float> out(x.size(), 99.0f);
        std::vector<float> in = x;
        float* dst = inPlace ? in.data() : out.data();
        ASSERT_EQ(realDftForward(in.data(), dst, spec, w), realDftOk);
        EXPECT_LT(dfttest::relativeError(std::vector<float>(dst, dst + N), want), bound(N))
            << (inPlace ? "in place" : "out of place");
        if (!inPlace) {
          EXPECT_EQ(in, x);  // src untouched
        }

        std::vector<float> inv(spectrum.size(), 99.0f);
        std::vector<float> specIn = spectrum;
        float* idst = inPlace ? specIn.data() : inv.data();
        ASSERT_EQ(realDftInverse(specIn.data(), idst, spec, w), realDftOk);
        EXPECT_LT(dfttest::relativeError(std::vector<float>(idst, idst + N), wantInverse), bound(N))
            << (inPlace ? "inverse in place" : "inverse out of place");
        if (!inPlace) {
          EXPECT_EQ(specIn, spectrum);
        }
      }
    }
    ASSERT_EQ(realDftFreeSpec(spec), realDftOk);
  }
}

void checkLengths(const std::vector<int32_t>& lengths) {
  for (int32_t N : lengths) checkLength(N);
}

TEST(TransformAccuracy, DirectPrimesAndTheirDoubles) {
  checkLengths({17, 19, 23, 29, 31, 37, 41, 43, 47, 34, 38, 46, 58, 62, 74, 82, 86, 94});
}

TEST(TransformAccuracy, OddFactoredLengths) {
  checkLengths({21, 27, 45, 51, 105, 141, 225, 289, 375, 1575, 2025, 2209});
}

TEST(TransformAccuracy, EvenFactoredLengths) {
  checkLengths({36, 48, 60, 96, 102, 120, 140, 320, 424, 480, 960, 2312, 4000, 4400, 4448});
}

// Every processor level this machine can run, so that each level's kernels meet the same bound.
void checkLengthsAtEveryLevel(const std::vector<int32_t>& lengths) {
  int32_t top;
  {
    dfttest::ScopedCpuLevel restore(realDftCurrentLevel());
    realDftSelectCpuLevel();
    top = realDftCurrentLevel();
  }
  for (int32_t level = 0; level <= top; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    dfttest::ScopedCpuLevel pinned(level);
    checkLengths(lengths);
  }
}

// The short lengths are one kernel call (even 18 to 30: a short complex kernel between the split
// and merge steps); the kernels are the same at every level, each level enters by its own body.
TEST(TransformAccuracy, ShortLengthsOneToSixteenAtEveryProcessorLevel) {
  checkLengthsAtEveryLevel({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
}

TEST(TransformAccuracy, EvenLengthsWithShortHalfAtEveryProcessorLevel) {
  checkLengthsAtEveryLevel({18, 20, 22, 24, 26, 28, 30});
}

// Odd factored lengths walk their levels of at most 2000 floats breadth first and split larger
// ones depth first (4725: one split, then sweeps; 2209: a single pass over generic leaves).
TEST(TransformAccuracy, OddFactoredLengthsAtEveryProcessorLevel) {
  checkLengthsAtEveryLevel({45, 289, 1575, 2025, 2209, 4725});
}

// Long powers of two at every level: the table-driven route, the bit-reversed one and the
// large route's rows (bit-reversed input of even orders starts with a radix-16 pass).
TEST(TransformAccuracy, LongPowersOfTwoAtEveryProcessorLevel) { checkLengthsAtEveryLevel({32768, 65536, 131072}); }

TEST(TransformAccuracy, AudioLengthsAtEveryProcessorLevel) {
  checkLengthsAtEveryLevel({160, 240, 320, 480, 640, 960, 1920, 256, 512, 1024, 2048, 4096});
}

// Powers of two run their complex transform between the packed layout and the work buffer
// from 128 to 32768 points, in place on the paired layout with a layout pass elsewhere and
// into a destination off a 16-byte boundary.
TEST(TransformAccuracy, PowersOfTwoAtTheRouteEdgesAndOffsetDestinations) {
  checkLengths({64, 128, 8192, 32768, 65536});
  for (int32_t N : {128, 512, 32768}) {
    SCOPED_TRACE(N);
    RealDftSpec* spec = nullptr;
    ASSERT_EQ(realDftCreateSpec(&spec, N, 4, 0), realDftOk);
    const double f = 1.0 / std::sqrt(double(N));
    const auto x = dfttest::randomSignal(size_t(N), unsigned(N));
    std::vector<float> buffer(size_t(N) + 1);
    float* dst = buffer.data() + 1;
    ASSERT_EQ(realDftForward(x.data(), dst, spec, nullptr), realDftOk);
    EXPECT_LT(dfttest::relativeError(std::vector<float>(dst, dst + N), dfttest::packedSpectrum(x, f)), bound(N));
    ASSERT_EQ(realDftInverse(x.data(), dst, spec, nullptr), realDftOk);
    EXPECT_LT(dfttest::relativeError(std::vector<float>(dst, dst + N), referenceInverse(x, f)), bound(N));
    ASSERT_EQ(realDftFreeSpec(spec), realDftOk);
  }
}

// Half lengths that are odd or 2 mod 4 run interleaved, on leaves of 2, 3, 5, 6, 7, 11, 13 and
// the larger primes; 4004 and 4500 recurse above 2000 points.
TEST(TransformAccuracy, InterleavedLengthsAtEveryProcessorLevel) {
  checkLengthsAtEveryLevel({6, 10, 30, 42, 54, 60, 90, 98, 150, 250, 270, 300, 540, 750, 1500, 154, 182,
                            1054, 4004, 4500, 135, 1575});
}

// Lengths whose passes have radix 7, 11, 13 or a larger prime: quad-planar final and middle
// passes (448, 1408, 1456, 1144, 2584, 4352), interleaved with odd or 2 mod 4 spans (2002,
// 3094, 1292), and odd real lengths merging by radix 3, 7, 11, 13 and 17 (1001, 2431, 323,
// 3003, 1215).
TEST(TransformAccuracy, OddRadixPassLengthsAtEveryProcessorLevel) {
  checkLengthsAtEveryLevel({448, 1408, 1456, 1144, 2584, 4352, 2002, 3094, 1292, 1001, 2431, 323, 3003, 1215});
}

// Plans of one stage over 16- and 8-point leaves (half lengths 16 x 11 and 8 x 13): eleven
// and thirteen leaves, so a group of eight and a last group of four that repeats leaves.
TEST(TransformAccuracy, OneStageOverLeavesOfSixteenAndEight) { checkLengthsAtEveryLevel({352, 208}); }

TEST(TransformAccuracy, LongEvenFactoredLength) { checkLengths({48000}); }

// Large prime factors: the chirp method over a factored or power-of-two convolution.
TEST(TransformAccuracy, ChirpLengths) { checkLengths({53, 67, 106, 1006, 8198}); }

// One flag (scaling both ways) and the driver's own buffer keep this length quick under the
// sanitizers.
TEST(TransformAccuracy, ChirpPrimeAboveTwoToTheTwenty) { checkLength(1048583, {4}, false); }

TEST(TransformAccuracy, KnownSmallSpectra) {
  struct Case {
    std::vector<float> x;
    std::vector<float> packed;
  };
  const Case cases[] = {
      {{3, 1}, {4, 2}},                                 // N = 2: no rotation
      {{1, 2, 3, 4}, {10, -2, 2, -2}},                  // N = 4: [X0, R1, I1, X2]
      {{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // impulse, N = 17 (direct)
       {1, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    const int32_t N = int32_t(c.x.size());
    RealDftSpec* spec = nullptr;
    ASSERT_EQ(realDftCreateSpec(&spec, N, 8, 0), realDftOk);
    std::vector<float> out(static_cast<size_t>(N));
    ASSERT_EQ(realDftForward(c.x.data(), out.data(), spec, nullptr), realDftOk);
    for (int32_t i = 0; i < N; ++i) EXPECT_NEAR(out[i], c.packed[i], 1e-6) << N << " " << i;
    realDftFreeSpec(spec);
  }
}

TEST(TransformAccuracy, RoundTripsFollowTheFlag) {
  for (int32_t N : {12, 17, 45, 100, 424}) {
    const auto x = dfttest::randomSignal(size_t(N), 5);
    for (int32_t flag : {1, 2, 4, 8}) {
      RealDftSpec* spec = nullptr;
      ASSERT_EQ(realDftCreateSpec(&spec, N, flag, 0), realDftOk);
      std::vector<float> y = x;
      ASSERT_EQ(realDftForward(y.data(), y.data(), spec, nullptr), realDftOk);
      ASSERT_EQ(realDftInverse(y.data(), y.data(), spec, nullptr), realDftOk);
      const double gain = flag == 8 ? N : 1.0;
      for (int32_t i = 0; i < N; ++i) EXPECT_NEAR(y[i], x[i] * gain, 2e-6 * gain * N) << N;
      realDftFreeSpec(spec);
    }
  }
}

}  // namespace
