/*
 * Checks the block transforms against slow sums written straight from their formulas, and checks
 * that analysing and then processing a stream returns it one block late. Kinds 1 and 3 use a sine
 * window over two blocks, kind 2 a window over six blocks taken from its format table. A
 * translator keeps signal history between calls, so blocks must be fed in order, each analysis
 * followed by its inverse. The remaining tests cover format lookup, table values, and clearing and
 * copying that history.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "voice/engine/translator.h"

namespace {

using std::numbers::pi;

// Owns one translator for the length of a test. A failed creation is only recorded by EXPECT and
// the test goes on, so tests check the pointer before relying on it.
struct Translator {
  explicit Translator(pspace_translator_config config) { EXPECT_EQ(pspace_translator_new(&t, &config), 0); }
  ~Translator() { pspace_translator_free(&t); }
  pspace_translator* t = nullptr;
};

// A fixed seed gives the same samples on each run with a given standard library, so a failure can
// be repeated.
std::vector<float> Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Sine window over 2n samples. The squares at j and j + n add up to 1, which is what lets
// windowing twice and overlapping by one block restore the signal at unit gain.
double Window(uint32_t n, uint32_t j) {
  return std::sin(pi * (j + 0.5) / (2.0 * n));
}

// The transforms written out term by term over the last two blocks x[0 .. 2N).
std::vector<std::complex<double>> Direct(uint32_t kind, uint32_t n, const float* x) {
  std::vector<std::complex<double>> out(n);
  for (uint32_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0;
    for (uint32_t j = 0; j < 2 * n; ++j) {
      const double phase = pi * (j + 0.5 + n / 2.0) * (k + 0.5) / n;
      const double v = Window(n, j) * x[j];
      // Kind 1 keeps the complex exponential, while the other branch keeps only the cosine and so
      // yields real values. The scales differ as well, 1/n against sqrt(2)/n.
      sum += kind == 1 ? v * std::polar(1.0, -phase) : std::complex<double>(v * std::cos(phase));
    }
    out[k] = sum * (kind == 1 ? 1.0 / n : std::numbers::sqrt2 / n);
  }
  return out;
}

TEST(Translator, FormatRowsAndCreateErrors) {
  struct Case {
    pspace_translator_config config;
    int row;  // -1: none
    int create;
  };
  const Case cases[] = {
      {{1, 320, 320}, 0, 0},   {{1, 640, 640}, 1, 0}, {{2, 320, 320}, 2, 0}, {{2, 640, 640}, 3, 0},
      {{3, 160, 160}, 4, 0},   {{3, 640, 640}, 6, 0}, {{3, 960, 960}, 7, 0}, {{3, 640, 320}, -1, -2},
      {{1, 160, 160}, -1, -2}, {{3, 0, 0}, -1, -2},
  };
  for (const Case& c : cases) {
    // Lookup and creation must agree: a configuration without a format row gives a null format,
    // creation returns -2 and the handle stays null. Unequal lengths such as 640 and 320 are
    // refused even though 640 and 640 exists.
    const pspace_format* f = pspace_translator_format(&c.config);
    EXPECT_EQ(f ? static_cast<int>(pspace_format_row(f)) : -1, c.row) << c.config.kind << "/" << c.config.n;
    pspace_translator* t = nullptr;
    EXPECT_EQ(pspace_translator_new(&t, &c.config), c.create) << c.config.kind << "/" << c.config.n;
    EXPECT_EQ(t != nullptr, c.create == 0);
    // Also runs after a failed creation, so free has to accept a handle that is null.
    pspace_translator_free(&t);
  }
}

TEST(Translator, FirstKind1PostTwiddleAt320) {
  const pspace_translator_config config{1, 320, 320};
  const pspace_format* f = pspace_translator_format(&config);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->post_count, 320u);
  // Entries are interleaved real and imaginary parts. The first is the direct formula's phase at j
  // = 0, k = 0: pi * 160.5 * 0.5 / 320 = 0.78785, whose cosine is 0.705369 and negated sine
  // -0.708840.
  EXPECT_NEAR(f->post[0], 0.705369, 1e-6);
  EXPECT_NEAR(f->post[1], -0.708840, 1e-6);
}

class TranslatorSizes : public ::testing::TestWithParam<pspace_translator_config> {};

TEST_P(TranslatorSizes, ForwardMatchesDirectFormulaAndInverseReturnsPreviousBlock) {
  const pspace_translator_config config = GetParam();
  const uint32_t n = config.n;
  Translator tr(config);
  ASSERT_NE(tr.t, nullptr);
  const std::vector<float> input = Noise(size_t{6} * n, n + config.kind);
  std::vector<float> spectrum(2 * n), out(n);
  double worst_forward = 0, worst_back = 0;
  for (uint32_t b = 0; b < 6; ++b) {
    pspace_translator_analyse(tr.t, input.data() + size_t{b} * n, spectrum.data());
    // A frame spans the previous block and the current one. At b = 0 the previous block is the
    // translator's cleared history, which the input array does not contain, so the comparison
    // starts at b = 1.
    if (b > 0) {
      const auto direct = Direct(config.kind, n, input.data() + size_t{b - 1} * n);
      for (uint32_t k = 0; k < n; ++k) {
        worst_forward = std::max(
            worst_forward, std::abs(std::complex<double>(spectrum[2 * k], spectrum[2 * k + 1]) - direct[k]));
      }
    }
    if (config.kind == 3) {
      // The spectrum keeps its interleaved layout for the real transform too, with imaginary parts
      // exactly zero.
      for (uint32_t k = 0; k < n; ++k) ASSERT_EQ(spectrum[2 * k + 1], 0.0f);
    }
    pspace_translator_process(tr.t, spectrum.data(), out.data());
    for (uint32_t i = 0; i < n; ++i) {
      // The overlap completes a block only when the following frame arrives, so output b is input
      // b - 1 and the first output is the silence before the stream.
      const float expected = b == 0 ? 0.0f : input[size_t{b - 1} * n + i];
      worst_back = std::max(worst_back, static_cast<double>(std::fabs(out[i] - expected)));
    }
  }
  EXPECT_LT(worst_forward, 1e-6);
  EXPECT_LT(worst_back, 1e-5);
}

// Kind 2 is left out because Direct does not describe it; LowDelaySizes covers it.
INSTANTIATE_TEST_SUITE_P(
    KindsAndLengths, TranslatorSizes,
    ::testing::Values(pspace_translator_config{1, 320, 320}, pspace_translator_config{1, 640, 640},
                      pspace_translator_config{3, 160, 160}, pspace_translator_config{3, 320, 320},
                      pspace_translator_config{3, 640, 640}, pspace_translator_config{3, 960, 960}),
    [](const ::testing::TestParamInfo<pspace_translator_config>& info) {
      // GoogleTest needs unique names without punctuation, so kind 1 at 320 becomes Kind1N320.
      return "Kind" + std::to_string(info.param.kind) + "N" + std::to_string(info.param.n);
    });

// The low-delay transform written out over the last six blocks x[0 .. 6N).
std::vector<std::complex<double>> DirectKind2(const pspace_format* f, const float* x) {
  // Window and gain come from the format under test, so this checks the fast computation and not
  // the table values. Unlike Direct, the phase has no offset on j.
  const uint32_t n = f->n;
  std::vector<std::complex<double>> out(n);
  for (uint32_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0;
    for (uint32_t j = 0; j < 6 * n; ++j)
      sum += double{f->window[j]} * x[j] * std::polar(1.0, -pi * j * (k + 0.5) / n);
    out[k] = sum * (double{f->gain_analysis} / n);
  }
  return out;
}

class LowDelaySizes : public ::testing::TestWithParam<uint32_t> {};

// Forward steps against the formula over the ring's six blocks (the ring wraps twice), and the
// inverse giving back each block one block late with the transform's gain of 1.010.
TEST_P(LowDelaySizes, ForwardMatchesDirectFormulaAndInverseReturnsPreviousBlock) {
  const uint32_t n = GetParam();
  Translator tr({2, n, n});
  ASSERT_NE(tr.t, nullptr);
  const uint32_t blocks = 14;
  const std::vector<float> input = Noise(size_t{blocks} * n, n);
  // Five silent blocks stand for the history before the stream, so the frame for block b starts at
  // padded block b. For b = 1 it holds four silent blocks, then input blocks 0 and 1.
  std::vector<float> padded(size_t{5} * n, 0.0f);
  padded.insert(padded.end(), input.begin(), input.end());
  std::vector<float> spectrum(2 * n), out(n);
  double worst_forward = 0, error = 0, power = 0;
  for (uint32_t b = 0; b < blocks; ++b) {
    pspace_translator_analyse(tr.t, input.data() + size_t{b} * n, spectrum.data());
    // The direct sum costs 6n * n terms, so only blocks 1, 5, 9 and 13 are compared, from a mostly
    // silent history to a full one.
    if (b % 4 == 1) {
      const auto direct = DirectKind2(tr.t->format, padded.data() + size_t{b} * n);
      for (uint32_t k = 0; k < n; ++k)
        worst_forward = std::max(
            worst_forward, std::abs(std::complex<double>(spectrum[2 * k], spectrum[2 * k + 1]) - direct[k]));
    }
    pspace_translator_process(tr.t, spectrum.data(), out.data());
    for (uint32_t i = 0; i < n; ++i) {
      if (b == 0) {
        // Silence up to the FFT's rounding: the new block reaches no lag of the first output.
        ASSERT_NEAR(out[i], 0.0f, 1e-6f);
        continue;
      }
      // Once five blocks have gone through, every frame overlapping the output is real input.
      if (b < 6) continue;
      const double expected = 1.010 * input[size_t{b - 1} * n + i];
      error += (out[i] - expected) * (out[i] - expected);
      power += expected * expected;
    }
  }
  EXPECT_LT(worst_forward, 2e-6);
  // This inverse is close but not exact, so the error is judged as a power ratio: -42 dB is about
  // 0.8 percent in amplitude.
  EXPECT_LT(10 * std::log10(error / power), -42.0);
}

INSTANTIATE_TEST_SUITE_P(Lengths, LowDelaySizes, ::testing::Values(320u, 640u));

TEST(Translator, LowDelayWindowsStartWithTheirGivenTaps) {
  const pspace_translator_config config{2, 320, 320};
  const pspace_format* f = pspace_translator_format(&config);
  ASSERT_NE(f, nullptr);
  const float analysis[3] = {-0.001285f, -0.001280f, -0.001271f};
  const float synthesis[3] = {0.011296f, 0.013972f, 0.016512f};
  for (int j = 0; j < 3; ++j) {
    EXPECT_FLOAT_EQ(f->window[j], analysis[j]);
    EXPECT_FLOAT_EQ(f->synthesis[j], synthesis[j]);
  }
  // Kind 2 has a single post factor of 1, where kind 1 at 320 has one for each coefficient.
  EXPECT_EQ(f->post_count, 1u);
  EXPECT_EQ(f->post[0], 1.0f);
}

TEST(Translator, Kind3ImpulseAt160) {
  Translator tr({3, 160, 160});
  std::vector<float> block(160, 0.0f), spectrum(320);
  // The first sample of the new block is sample 160 of the 320-sample frame. The rest is zero, so
  // a single term of the direct sum remains, with j = 160 in both window and phase.
  block[0] = 1.0f;
  pspace_translator_analyse(tr.t, block.data(), spectrum.data());
  for (uint32_t k = 0; k < 160; ++k) {
    const double expected =
        std::numbers::sqrt2 / 160 * Window(160, 160) * std::cos(pi * (160 + 0.5 + 80) * (k + 0.5) / 160);
    EXPECT_NEAR(spectrum[2 * k], expected, 1e-7) << k;
  }
}

class TranslatorState : public ::testing::TestWithParam<uint32_t> {};

// The kind-2 rings hold five blocks and move their positions: a copy two blocks in must carry
// the positions as well as the samples.
TEST_P(TranslatorState, ClearAndCopyState) {
  const uint32_t kind = GetParam();
  // The last one has the same length and differs only in kind, so the refused copy below can be
  // put down to the kind alone.
  Translator a({kind, 320, 320}), b({kind, 320, 320}), fresh({kind, 320, 320}), other({1, 320, 320});
  const std::vector<float> input = Noise(3 * 320, 7);
  std::vector<float> sa(640), sb(640), oa(320), ob(320);
  for (int i = 0; i < 2; ++i) {
    pspace_translator_analyse(a.t, input.data() + i * 320, sa.data());
    pspace_translator_process(a.t, sa.data(), oa.data());
  }
  // A copy continues exactly like the original.
  ASSERT_EQ(pspace_translator_copy_state(b.t, a.t), 0);
  pspace_translator_analyse(a.t, input.data() + 640, sa.data());
  pspace_translator_analyse(b.t, input.data() + 640, sb.data());
  // Exact equality is right here: the same steps on the same state and input give identical
  // floats.
  EXPECT_EQ(sa, sb);
  pspace_translator_process(a.t, sa.data(), oa.data());
  pspace_translator_process(b.t, sb.data(), ob.data());
  EXPECT_EQ(oa, ob);

  // Different kinds refuse and leave the target alone.
  EXPECT_EQ(pspace_translator_copy_state(other.t, a.t), -4);
  // Feeding silence exposes the target's history: had the refused copy moved samples across, they
  // would sound in this output.
  std::vector<float> zero_in(320, 0.0f), so(640), oo(320);
  pspace_translator_analyse(other.t, zero_in.data(), so.data());
  pspace_translator_process(other.t, so.data(), oo.data());
  EXPECT_EQ(oo, std::vector<float>(320, 0.0f));

  // After a clear the translator behaves as new.
  pspace_translator_clear(a.t);
  pspace_translator_analyse(a.t, input.data(), sa.data());
  // This translator has not been used until now, so it still holds the state of a new one.
  pspace_translator_analyse(fresh.t, input.data(), sb.data());
  EXPECT_EQ(sa, sb);
  pspace_translator_process(a.t, sa.data(), oa.data());
  pspace_translator_process(fresh.t, sb.data(), ob.data());
  EXPECT_EQ(oa, ob);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TranslatorState, ::testing::Values(2u, 3u));

}  // namespace
