// Radix-4 kernels, straight-line kernels and bit reversal against a double reference.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pow2/pow2_kernels.h"
#include "pow2_reference.h"
#include "pow2/pow2_tables.h"

namespace {

using namespace pow2test;

// Tables of a complex length C = 2^d built as a plan would.
struct Tables {
  // One allocation holds all the tables back to back, and each builder returns the address where
  // the next table starts, so the build order fixes the layout. The sine table is built only when
  // d exceeds the built-in order; b then records which order the twiddle builder is reading from.
  explicit Tables(int d)
      : block(static_cast<uint8_t*>(realDftMallocB(static_cast<int32_t>(
            dftBitReverseTableBytes(d) + dftRadix4TwiddleBytes(d) + dftSineTableBytes(d + 1) + 256)))) {
    const float* sine = dftBuiltinSineTable();
    int b = kBuiltinSineOrder;
    uint8_t* at = block;
    if (d > kBuiltinSineOrder) {
      float* s = reinterpret_cast<float*>(at);
      at = reinterpret_cast<uint8_t*>(realDftBuildSineTable(d, s));
      sine = s;
      b = d;
    }
    bitReversal = reinterpret_cast<int32_t*>(at);
    twiddles = reinterpret_cast<float*>(realDftBuildBitReverseTable(d, bitReversal));
    realDftBuildRadix4Twiddles(d, sine, b, twiddles);
  }
  // bitReversal and twiddles point into block, so this one call releases them too.
  ~Tables() { realDftFreeB(block); }
  uint8_t* block;
  int32_t* bitReversal;
  float* twiddles;
};

// Smallest d with 2^d >= c: 64 gives 6, and a length that is no power of two rounds up.
int log2Of(int64_t c) {
  int d = 0;
  while ((int64_t{1} << d) < c) ++d;
  return d;
}

// Fills work buffers so that a write shows up; the random inputs stay within -1 to 1 and cannot
// hold this value.
constexpr float kPoison = 12345.0f;

// The 128-bit bodies run everywhere; the 256-bit ones where the processor has AVX2 and FMA.
struct Body {
  const char* name;
  void (*forward)(const float*, float*, int32_t, const float*, const int32_t*, float*);
  void (*inverse)(const float*, float*, int32_t, const float*, const int32_t*, float*);
  void (*forwardBitReversed)(float*, int32_t, const float*, float*, int32_t);
};
std::vector<Body> bodies() {
  std::vector<Body> b{{"generic", cfftPow2Fwd_generic, cfftPow2Inv_generic, cfftPow2FwdBitReversed_generic}};
  // Without this check the 256-bit bodies would stop the test with an illegal instruction on older
  // processors.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    b.push_back({"avx2", cfftPow2Fwd_avx2, cfftPow2Inv_avx2, cfftPow2FwdBitReversed_avx2});
  return b;
}

TEST(Radix4Fft, TableDrivenMatchesDftAtEveryFirstPassShape) {
  // 128 = 2^7 is the one odd exponent here, which radix-4 passes alone cannot make up; the other
  // lengths are powers of four.
  for (const Body& body : bodies())
  for (int32_t C : {64, 128, 256, 4096, 16384}) {
    SCOPED_TRACE(testing::Message() << body.name << " " << C);
    Tables t(log2Of(C));
    const auto x = randomFloats(2 * C, C);
    for (int dir = 0; dir < 2; ++dir) {
      std::vector<float> out(2 * C), work(2 * C + 16);
      (dir == 0 ? body.forward : body.inverse)(x.data(), out.data(), C, t.twiddles, t.bitReversal, work.data());
      const auto want = flatten(complexDft(x.data(), C, dir == 0 ? -1 : 1), 1.0);
      EXPECT_LT(relativeError(out, want, 2 * C), 1e-6);
    }
  }
}

TEST(Radix4Fft, InverseOfForwardGivesCTimesInput) {
  for (const Body& body : bodies()) {
  SCOPED_TRACE(body.name);
  const int32_t C = 2048;
  Tables t(11);
  const auto x = randomFloats(2 * C, 7);
  std::vector<float> y(2 * C), work(2 * C);
  body.forward(x.data(), y.data(), C, t.twiddles, t.bitReversal, work.data());
  body.inverse(y.data(), y.data(), C, t.twiddles, t.bitReversal, work.data());
  // Neither kernel normalises, so the round trip multiplies the input by C, here 2048. The inverse
  // also runs in place on y.
  std::vector<double> want(x.begin(), x.end());
  for (auto& v : want) v *= C;
  EXPECT_LT(relativeError(y, want, 2 * C), 1e-6);
  }
}

TEST(Radix4Fft, InPlaceAndMisalignedCallsMatchAlignedOutOfPlace) {
  for (const Body& body : bodies()) {
  SCOPED_TRACE(body.name);
  const int32_t C = 512;
  Tables t(9);
  const auto x = randomFloats(2 * C, 3);
  std::vector<float> ref(2 * C), work(2 * C);
  body.inverse(x.data(), ref.data(), C, t.twiddles, t.bitReversal, work.data());
  // Offsets are in bytes from a 64-byte boundary. The results are compared bit for bit, so a path
  // chosen by alignment may not round differently from the reference call.
  for (int offset : {0, 4, 8}) {
    SCOPED_TRACE(offset);
    OffsetBuffer buf(2 * C, offset);
    std::memcpy(buf.data(), x.data(), 8 * C);
    body.inverse(buf.data(), buf.data(), C, t.twiddles, t.bitReversal, work.data());
    EXPECT_EQ(0, std::memcmp(buf.data(), ref.data(), 8 * C));

    // The destination offsets run the other way, 12, 8 and 4, so source and destination are
    // misaligned differently except at 8. The last comparison checks that the source is left as it
    // was.
    OffsetBuffer src(2 * C, offset), dst(2 * C, 12 - offset);
    std::memcpy(src.data(), x.data(), 8 * C);
    body.inverse(src.data(), dst.data(), C, t.twiddles, t.bitReversal, work.data());
    EXPECT_EQ(0, std::memcmp(dst.data(), ref.data(), 8 * C));
    EXPECT_EQ(0, std::memcmp(src.data(), x.data(), 8 * C));
  }
  }
}

TEST(Radix4Fft, AlignedOutOfPlaceLeavesWorkAlone) {
  for (const Body& body : bodies()) {
    SCOPED_TRACE(body.name);
    const int32_t C = 1024;
    Tables t(10);
    const auto x = randomFloats(2 * C, 5);
    // Offset 0 puts the output on a 64-byte boundary, the case in which the kernel must write
    // straight to dst and not touch work.
    OffsetBuffer dst(2 * C, 0);
    std::vector<float> work(2 * C, kPoison);
    body.forward(x.data(), dst.data(), C, t.twiddles, t.bitReversal, work.data());
    for (float v : work) ASSERT_EQ(kPoison, v);
  }
}

TEST(Radix4Fft, BitReversedKernelsInBothOutputLayouts) {
  for (const Body& body : bodies())
  for (int32_t C : {32, 4096, 32768}) {
    SCOPED_TRACE(testing::Message() << body.name << " " << C);
    const int d = log2Of(C);
    Tables t(d);
    const auto x = randomFloats(2 * C, C + 1);
    const auto want = flatten(complexDft(x.data(), C, -1), 1.0);
    for (int offset : {0, 8}) {
      OffsetBuffer data(2 * C, offset);
      std::vector<float> work(2 * C, kPoison);
      // Puts the input in bit-reversed order, as this kernel expects: r is k with its d bits
      // mirrored, so for C = 32 element 1 goes to 16 and element 3 to 24. Each element is 8 bytes,
      // a real and an imaginary float.
      for (int32_t k = 0; k < C; ++k) {
        int32_t r = 0;
        for (int b = 0; b < d; ++b) r |= ((k >> b) & 1) << (d - 1 - b);
        std::memcpy(data.data() + 2 * r, x.data() + 2 * k, 8);
      }
      // The kernel overwrites data, so the permuted input is kept for the second layout.
      std::vector<float> reversed(data.data(), data.data() + 2 * C);
      body.forwardBitReversed(data.data(), C, t.twiddles, work.data(), 1);
      EXPECT_LT(relativeError(data.data(), want, 2 * C), 1e-6);
      // Aligned data must leave work alone, while data 8 bytes off must go through it.
      EXPECT_EQ(offset == 0, work[0] == kPoison);

      std::memcpy(data.data(), reversed.data(), 8 * C);
      body.forwardBitReversed(data.data(), C, t.twiddles, work.data(), 0);
      // With a last argument of 0 the output comes in groups of four bins, four real parts and
      // then four imaginary parts. Bin 390 is group 97, lane 2, so its parts lie at 778 and 782.
      // The step of 97 samples the groups; for C = 32 only group 0 is checked.
      for (int32_t g = 0; g < C / 4; g += 97) {
        for (int lane = 0; lane < 4; ++lane) {
          EXPECT_NEAR(data.data()[8 * g + lane], want[2 * (4 * g + lane)], 1e-3);
          EXPECT_NEAR(data.data()[8 * g + 4 + lane], want[2 * (4 * g + lane) + 1], 1e-3);
        }
      }
    }
  }
}

TEST(ShortKernels, StraightLineLengths) {
  // 64 floats are 32 complex values, enough for the longest case; the 16-point cases read the
  // first half.
  const auto x = randomFloats(64, 11);
  struct Case {
    int n, sign;
    void (*plain)(const float*, float*);
    void (*scaled)(const float*, float*, float);
  };
  for (const Case& c : {Case{16, -1, cdftShortFwd16, cfftPow2FwdScaled16}, Case{16, 1, cdftShortInv16, cfftPow2InvScaled16},
                        Case{32, -1, cfftPow2Fwd32, cfftPow2FwdScaled32}, Case{32, 1, cfftPow2Inv32, cfftPow2InvScaled32}}) {
    SCOPED_TRACE(c.n * c.sign);
    const auto want = flatten(complexDft(x.data(), c.n, c.sign), 1.0);
    std::vector<float> y(x.begin(), x.begin() + 2 * c.n);
    c.plain(y.data(), y.data());
    EXPECT_LT(relativeError(y, want, 2 * c.n), 1e-6);
    std::vector<float> z(2 * c.n);
    // The plain kernel ran in place and this one out of place, yet a scale of 1 must give
    // identical floats.
    c.scaled(x.data(), z.data(), 1.0f);
    EXPECT_EQ(y, z);
    c.scaled(x.data(), z.data(), 0.25f);
    std::vector<double> quarter(want);
    for (auto& v : quarter) v *= 0.25;
    EXPECT_LT(relativeError(z, quarter, 2 * c.n), 1e-6);
  }
}

TEST(BitReversal, CopyAndInPlacePermute) {
  for (int32_t C : {8, 64, 256}) {
    SCOPED_TRACE(C);
    const int d = log2Of(C);
    Tables t(d);
    const auto x = randomFloats(2 * C, 1);
    std::vector<float> copy(2 * C), inPlace(x);
    dftBitReverseCopy(x.data(), copy.data(), C, t.bitReversal);
    dftBitReverseInPlace(inPlace.data(), C, t.bitReversal);
    for (int32_t k = 0; k < C; ++k) {
      // Mirrors the d bits of k independently of the table: with C = 8, 1 goes to 4 and 6 to 3.
      // Mirroring twice gives k back, so the in-place version can work by swapping pairs.
      int32_t r = 0;
      for (int b = 0; b < d; ++b) r |= ((k >> b) & 1) << (d - 1 - b);
      EXPECT_EQ(copy[2 * r], x[2 * k]);
      EXPECT_EQ(copy[2 * r + 1], x[2 * k + 1]);
    }
    EXPECT_EQ(copy, inPlace);
  }
}

}  // namespace
