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

struct Translator {
  explicit Translator(pspace_translator_config config) { EXPECT_EQ(pspace_translator_new(&t, &config), 0); }
  ~Translator() { pspace_translator_free(&t); }
  pspace_translator* t = nullptr;
};

std::vector<float> Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

double Window(uint32_t n, uint32_t j) { return std::sin(pi * (j + 0.5) / (2.0 * n)); }

// The transforms written out term by term over the last two blocks x[0 .. 2N).
std::vector<std::complex<double>> Direct(uint32_t kind, uint32_t n, const float* x) {
  std::vector<std::complex<double>> out(n);
  for (uint32_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0;
    for (uint32_t j = 0; j < 2 * n; ++j) {
      const double phase = pi * (j + 0.5 + n / 2.0) * (k + 0.5) / n;
      const double v = Window(n, j) * x[j];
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
      {{1, 320, 320}, 0, 0}, {{1, 640, 640}, 1, 0},   {{2, 320, 320}, 2, -2}, {{3, 160, 160}, 4, 0},
      {{3, 640, 640}, 6, 0}, {{3, 960, 960}, 7, 0},   {{3, 640, 320}, -1, -2}, {{1, 160, 160}, -1, -2},
      {{3, 0, 0}, -1, -2},
  };
  for (const Case& c : cases) {
    const pspace_format* f = pspace_translator_format(&c.config);
    EXPECT_EQ(f ? static_cast<int>(pspace_format_row(f)) : -1, c.row) << c.config.kind << "/" << c.config.n;
    pspace_translator* t = nullptr;
    EXPECT_EQ(pspace_translator_new(&t, &c.config), c.create) << c.config.kind << "/" << c.config.n;
    EXPECT_EQ(t != nullptr, c.create == 0);
    pspace_translator_free(&t);
  }
}

TEST(Translator, FirstKind1PostTwiddleAt320) {
  const pspace_translator_config config{1, 320, 320};
  const pspace_format* f = pspace_translator_format(&config);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->post_count, 320u);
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
    if (b > 0) {
      const auto direct = Direct(config.kind, n, input.data() + size_t{b - 1} * n);
      for (uint32_t k = 0; k < n; ++k) {
        worst_forward = std::max(worst_forward, std::abs(std::complex<double>(spectrum[2 * k], spectrum[2 * k + 1]) - direct[k]));
      }
    }
    if (config.kind == 3) {
      for (uint32_t k = 0; k < n; ++k) ASSERT_EQ(spectrum[2 * k + 1], 0.0f);
    }
    pspace_translator_process(tr.t, spectrum.data(), out.data());
    for (uint32_t i = 0; i < n; ++i) {
      const float expected = b == 0 ? 0.0f : input[size_t{b - 1} * n + i];
      worst_back = std::max(worst_back, static_cast<double>(std::fabs(out[i] - expected)));
    }
  }
  EXPECT_LT(worst_forward, 1e-6);
  EXPECT_LT(worst_back, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(KindsAndLengths, TranslatorSizes,
                         ::testing::Values(pspace_translator_config{1, 320, 320}, pspace_translator_config{1, 640, 640},
                                           pspace_translator_config{3, 160, 160}, pspace_translator_config{3, 320, 320},
                                           pspace_translator_config{3, 640, 640}, pspace_translator_config{3, 960, 960}),
                         [](const ::testing::TestParamInfo<pspace_translator_config>& info) {
                           return "Kind" + std::to_string(info.param.kind) + "N" + std::to_string(info.param.n);
                         });

TEST(Translator, Kind3ImpulseAt160) {
  Translator tr({3, 160, 160});
  std::vector<float> block(160, 0.0f), spectrum(320);
  block[0] = 1.0f;
  pspace_translator_analyse(tr.t, block.data(), spectrum.data());
  for (uint32_t k = 0; k < 160; ++k) {
    const double expected = std::numbers::sqrt2 / 160 * Window(160, 160) * std::cos(pi * (160 + 0.5 + 80) * (k + 0.5) / 160);
    EXPECT_NEAR(spectrum[2 * k], expected, 1e-7) << k;
  }
}

TEST(Translator, ClearAndCopyState) {
  Translator a({3, 320, 320}), b({3, 320, 320}), fresh({3, 320, 320}), other({1, 320, 320});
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
  EXPECT_EQ(sa, sb);
  pspace_translator_process(a.t, sa.data(), oa.data());
  pspace_translator_process(b.t, sb.data(), ob.data());
  EXPECT_EQ(oa, ob);

  // Different kinds refuse and leave the target alone.
  EXPECT_EQ(pspace_translator_copy_state(other.t, a.t), -4);
  std::vector<float> zero_in(320, 0.0f), so(640), oo(320);
  pspace_translator_analyse(other.t, zero_in.data(), so.data());
  pspace_translator_process(other.t, so.data(), oo.data());
  EXPECT_EQ(oo, std::vector<float>(320, 0.0f));

  // After a clear the translator behaves as new.
  pspace_translator_clear(a.t);
  pspace_translator_analyse(a.t, input.data(), sa.data());
  pspace_translator_analyse(fresh.t, input.data(), sb.data());
  EXPECT_EQ(sa, sb);
  pspace_translator_process(a.t, sa.data(), oa.data());
  pspace_translator_process(fresh.t, sb.data(), ob.data());
  EXPECT_EQ(oa, ob);
}

}  // namespace
