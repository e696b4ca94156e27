#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "voice/engine/plc.h"
#include "voice/engine/tcse.h"
#include "voice/engine/translator.h"

namespace {

struct Concealer {
  explicit Concealer(plc_config config) { result = cdsp_plc_create(&p, &config); }
  ~Concealer() { cdsp_plc_destroy(&p); }
  // One frame: coded bytes, or a loss when empty.
  std::vector<float> Run(const std::vector<uint8_t>& coded, uint32_t extra = 1) {
    std::vector<float> out(p->frame);
    float* outputs[1] = {out.data()};
    EXPECT_EQ(cdsp_plc_process(p, nullptr, static_cast<uint32_t>(coded.size()), coded.data(), outputs, 1.0f, &extra), 0);
    return out;
  }
  // One frame of coefficients straight into the kind (no decoding).
  std::vector<float> Kind(const std::vector<float>* x, uint32_t extra = 1) {
    std::vector<float> out(p->frame);
    std::vector<float> copy = x ? *x : std::vector<float>();
    const plc_frame in{{copy.data(), nullptr, nullptr}, nullptr};
    const plc_frame o{{out.data(), nullptr, nullptr}, nullptr};
    p->kind->process(p->kind_instance, nullptr, x ? &in : nullptr, &o, &extra);
    return out;
  }
  plc_hybrid_status Status() const { return plc_hybrid_inspect(p->kind_instance); }
  plc* p = nullptr;
  int result = 0;
};

// A reference synthesis translator: S(X) of the concealers.
struct Synth {
  explicit Synth(uint32_t n) : n(n) {
    const pspace_translator_config c{3, n, n};
    pspace_translator_new(&t, &c);
  }
  ~Synth() { pspace_translator_free(&t); }
  std::vector<float> S(const std::vector<float>& x, float factor = 1.0f) {
    std::vector<float> spectrum(2 * n, 0.0f), out(n);
    for (uint32_t i = 0; i < n && !x.empty(); ++i) spectrum[2 * i] = x[i] * factor;
    pspace_translator_process(t, spectrum.data(), out.data());
    return out;
  }
  uint32_t n;
  pspace_translator* t = nullptr;
};

void ExpectNear(const std::vector<float>& a, const std::vector<float>& b, float tolerance = 1e-6f) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], tolerance) << i;
}

bool AllZero(const std::vector<float>& v) {
  for (float x : v) {
    if (x != 0.0f) return false;
  }
  return true;
}

double Energy(const std::vector<float>& v) {
  double e = 0;
  for (float x : v) e += static_cast<double>(x) * x;
  return e;
}

std::vector<float> Spectrum(uint32_t n, float amplitude, uint32_t seed) {
  std::vector<float> x(n);
  for (uint32_t i = 0; i < n; ++i) x[i] = amplitude * std::sin(0.7f * i + seed) / (1.0f + 0.02f * i);
  return x;
}

TEST(Plc, LayoutErrors) {
  struct Case {
    plc_config config;
    int result;
  };
  const Case cases[] = {
      {{32000, 0, 0, 1, 0, 0}, 0},   {{32000, 0, 0, 1, 1, 0}, 0},  {{32000, 1, 0, 1, 1, 0}, -8},
      {{44100, 0, 0, 1, 0, 0}, -3},  {{32000, 0, 2, 3, 0, 0}, -6}, {{32000, 0, 0, 1, 2, 0}, -8},
  };
  for (const Case& c : cases) {
    Concealer p(c.config);
    EXPECT_EQ(p.result, c.result) << c.config.rate << " kind " << c.config.kind;
  }
  const plc_kind_create unknown{7, nullptr};
  size_t size = 0;
  EXPECT_EQ(plc_create(nullptr, &size, &unknown), -3);
  const plc_filum_config field_without_mode{32000, 3, 4, 0};
  const plc_filum_config mono_with_mode{32000, 3, 0, 2};
  const plc_kind_create a{0, &field_without_mode}, b{0, &mono_with_mode};
  EXPECT_EQ(plc_create(nullptr, &size, &a), -4);
  EXPECT_EQ(plc_create(nullptr, &size, &b), -4);
}

TEST(PlcFilum, RepeatsAtSixAndThreeTenthsThenGoesSilent) {
  for (uint32_t pass_through : {0u, 1u}) {
    SCOPED_TRACE(pass_through);
    Concealer p({32000, pass_through, 0, 1, 0, 0});
    ASSERT_EQ(p.result, 0);
    // After a reset a loss is silence and the query reports waiting.
    EXPECT_TRUE(AllZero(p.Kind(nullptr)));
    EXPECT_EQ(plc_query(p.p), 1);
    plc_reset(p.p);

    const std::vector<float> f = Spectrum(640, 0.01f, 1);
    Synth ref(640);
    const std::vector<float> got0 = p.Kind(&f);
    EXPECT_EQ(plc_query(p.p), 0);
    const std::vector<float> got1 = p.Kind(nullptr);
    const std::vector<float> got2 = p.Kind(nullptr);
    const std::vector<float> got3 = p.Kind(nullptr);
    const std::vector<float> got4 = p.Kind(nullptr);
    if (pass_through) {
      ExpectNear(got0, f);
      std::vector<float> f6(640), f3(640);
      for (int i = 0; i < 640; ++i) {
        f6[i] = f[i] * 0.6f;
        f3[i] = f[i] * 0.3f;
      }
      ExpectNear(got1, f6);
      ExpectNear(got2, f3);
      EXPECT_TRUE(AllZero(got3));
    } else {
      ExpectNear(got0, ref.S(f));
      ExpectNear(got1, ref.S(f, 0.6f));
      ExpectNear(got2, ref.S(f, 0.3f));
      ExpectNear(got3, ref.S({}));  // the overlap of 0.3·F decays
      EXPECT_FALSE(AllZero(got3));
    }
    EXPECT_TRUE(AllZero(got4));
    EXPECT_EQ(plc_query(p.p), 1);
  }
}

TEST(Plc, BrokenFrameIsConcealedLikeALossAndCopyNeedsTheSameKind) {
  Concealer a({32000, 0, 0, 1, 0, 0}), b({32000, 0, 0, 1, 0, 0}), other({32000, 0, 0, 1, 1, 0});
  const std::vector<float> f = Spectrum(640, 0.02f, 3);
  std::vector<uint8_t> coded(tcse_max_bytes(24000));
  uint32_t sizes[2] = {0, 0};
  const tcse_core_config core{32000, 1, 0, 1};
  ASSERT_EQ(tcse_process_mono(nullptr, &core, f.data(), 24000, sizes, coded.data()), 0);
  coded.resize(sizes[0]);
  ExpectNear(a.Run(coded), b.Run(coded), 0.0f);
  EXPECT_FALSE(AllZero(a.Run(coded)));
  b.Run(coded);
  // N_coded 20 with N_norm 22 in header form 1: refused by the decoder, so concealed.
  const std::vector<uint8_t> broken = {0x82, 0x12, 0x34, 0x56, 0x78, 0x9A};
  ExpectNear(a.Run(broken), b.Run({}), 0.0f);
  ExpectNear(a.Run(broken), b.Run({}), 0.0f);

  EXPECT_EQ(plc_copy(other.p, a.p), -2);
  Concealer c({32000, 0, 0, 1, 0, 0});
  ASSERT_EQ(plc_copy(c.p, a.p), 0);
  ExpectNear(c.Run(coded), a.Run(coded), 0.0f);
}

// A periodic signal of `period` samples through the analysis transform, frame by frame.
std::vector<std::vector<float>> PeriodicFrames(uint32_t rate, double period, int frames, float amplitude) {
  const uint32_t n = rate / 50;
  pspace_translator* t = nullptr;
  const pspace_translator_config c{3, n, n};
  pspace_translator_new(&t, &c);
  std::vector<std::vector<float>> out;
  std::vector<float> pcm(n), spectrum(2 * n);
  for (int f = 0; f < frames; ++f) {
    for (uint32_t i = 0; i < n; ++i) {
      const double ph = 2 * std::numbers::pi * (f * n + i) / period;
      pcm[i] = amplitude * static_cast<float>(std::sin(ph) + 0.5 * std::sin(2 * ph + 0.3) + 0.25 * std::sin(3 * ph + 1.1));
    }
    pspace_translator_analyse(t, pcm.data(), spectrum.data());
    std::vector<float> x(n);
    for (uint32_t k = 0; k < n; ++k) x[k] = spectrum[2 * k];
    out.push_back(x);
  }
  pspace_translator_free(&t);
  return out;
}

TEST(PlcHybrid, PitchSearchFindsThePeriodAcrossTheLagRange) {
  struct Case {
    uint32_t rate;
    double period;
  };
  // Lags 40-120 at 8 kHz (coarse step 2), 160-480 at 32 kHz (coarse step 8); odd periods sit
  // between coarse positions.
  const Case cases[] = {{8000, 45}, {8000, 77}, {8000, 119}, {16000, 203}, {32000, 170}, {32000, 333}, {32000, 471}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " " << c.period);
    Concealer p({c.rate, 0, 0, c.rate == 8000 ? 0u : 1u, 1, 0});
    ASSERT_EQ(p.result, 0);
    for (const auto& x : PeriodicFrames(c.rate, c.period, 6, 0.5f)) p.Kind(&x);
    p.Kind(nullptr, 1);
    const plc_hybrid_status s = p.Status();
    EXPECT_EQ(s.state, 3);
    // A whole number of periods (equal scores keep the longer lag), give or take the one
    // sample by which the refinement aligns the repetition with the last sample.
    const double periods = std::round(s.lag / c.period);
    EXPECT_GE(periods, 1.0) << s.lag;
    EXPECT_LE(std::fabs(s.lag - periods * c.period), 1.0) << s.lag;
    EXPECT_LE(s.lag, static_cast<int32_t>(c.rate * 15 / 1000 + 10));
  }
}

TEST(PlcHybrid, LoudPeriodicLossesFadeOverTheBudgetThenSilence) {
  Concealer p({32000, 0, 0, 1, 1, 0});
  const auto frames = PeriodicFrames(32000, 250, 8, 0.5f);
  std::vector<float> last;
  for (const auto& x : frames) last = p.Kind(&x);
  std::vector<std::vector<float>> concealed;
  for (int i = 0; i < 6; ++i) concealed.push_back(p.Kind(nullptr, 1));
  int repeated = 0;
  while (repeated < 6 && !AllZero(concealed[repeated])) ++repeated;
  EXPECT_TRUE(repeated == 3 || repeated == 4) << repeated;
  for (int i = repeated; i < 6; ++i) EXPECT_TRUE(AllZero(concealed[i])) << i;
  // Full gain at the start of the first frame, about the level of the received audio; zero at
  // the end of the last.
  const double first = Energy(std::vector<float>(concealed[0].begin() + 320, concealed[0].begin() + 330));
  EXPECT_GT(first, 0.0);
  const std::vector<float>& end = concealed[repeated - 1];
  EXPECT_LT(std::fabs(end.back()), 1e-3f);
  EXPECT_EQ(p.Status().state, 5);
  EXPECT_EQ(plc_query(p.p), 1);
}

TEST(PlcHybrid, QuietOrUnflaggedLossesAreNoise) {
  // Quiet input (mean square of the last 5 ms at most 0.01), a non-zero extra word.
  const auto quiet = PeriodicFrames(32000, 250, 4, 0.01f);
  for (uint32_t second_extra : {0u, 1u}) {
    SCOPED_TRACE(second_extra);
    Concealer p({32000, 0, 0, 1, 1, 0});
    Synth ref(640);
    for (const auto& x : quiet) ExpectNear(p.Kind(&x), ref.S(x));
    // First loss: the last spectrum × √2 × 0.66 with signs from the seed.
    std::vector<float> signed_x(640);
    uint32_t seed = 1;
    float factor = std::numbers::sqrt2_v<float> * 0.66f;
    auto noise_frame = [&]() {
      for (int i = 0; i < 640; ++i) {
        seed = seed * 22695477u + 1u;
        signed_x[i] = ((seed >> 19) & 1u ? 1.0f : -1.0f) * (quiet.back()[i] * std::numbers::sqrt2_v<float>) * factor /
                      std::numbers::sqrt2_v<float>;
      }
      return ref.S(signed_x);
    };
    ExpectNear(p.Kind(nullptr, 1), noise_frame(), 1e-6f);
    EXPECT_EQ(p.Status().state, 2);
    if (second_extra == 0) {
      factor *= 0.66f;
      ExpectNear(p.Kind(nullptr, 0), noise_frame(), 1e-6f);
      ExpectNear(p.Kind(nullptr, 0), ref.S({}), 1e-6f);  // flushing frame
      EXPECT_EQ(p.Status().state, 4);
      EXPECT_TRUE(AllZero(p.Kind(nullptr, 0)));
    } else {
      p.Kind(nullptr, 1);
      EXPECT_EQ(p.Status().state, 3);
    }
  }
  // Loud input, but the extra word is 0: noise all the same.
  Concealer loud({32000, 0, 0, 1, 1, 0});
  for (const auto& x : PeriodicFrames(32000, 250, 4, 0.5f)) loud.Kind(&x);
  loud.Kind(nullptr, 0);
  EXPECT_EQ(loud.Status().state, 2);
}

TEST(PlcHybrid, ResumeCrossFadesAfterRepetitionButNotAfterSilence) {
  const auto frames = PeriodicFrames(32000, 250, 8, 0.5f);
  const std::vector<float>& next = frames.back();
  // After two repetition frames a received frame blends with the continuing repetition.
  Concealer p({32000, 0, 0, 1, 1, 0});
  for (int i = 0; i < 7; ++i) p.Kind(&frames[i]);
  p.Kind(nullptr, 1);
  p.Kind(nullptr, 1);
  ASSERT_EQ(p.Status().state, 3);
  Synth clear(640);
  const std::vector<float> blended = p.Kind(&next);
  EXPECT_EQ(p.Status().state, 0);
  const std::vector<float> plain = clear.S(next);
  double difference = 0;
  for (int i = 0; i < 640; ++i) difference += std::fabs(blended[i] - plain[i]);
  EXPECT_GT(difference, 1e-3);
  // After the budget ran out the translator was cleared at the start of the repetition, so
  // the resumed frame is the plain synthesis.
  Concealer q({32000, 0, 0, 1, 1, 0});
  for (int i = 0; i < 7; ++i) q.Kind(&frames[i]);
  for (int i = 0; i < 6; ++i) q.Kind(nullptr, 1);
  ASSERT_EQ(q.Status().state, 5);
  Synth fresh(640);
  ExpectNear(q.Kind(&next), fresh.S(next));
  EXPECT_EQ(q.Status().state, 0);
  // A loss straight after a resume is noise.
  q.Kind(nullptr, 1);
  EXPECT_EQ(q.Status().state, 2);
}

TEST(PlcHybrid, AfterResetLossesAreSilentUntilAFrameArrives) {
  Concealer p({16000, 0, 0, 0, 1, 0});
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(AllZero(p.Kind(nullptr, i % 2)));
    EXPECT_EQ(plc_query(p.p), 1);
  }
  const std::vector<float> x = Spectrum(320, 0.01f, 2);
  p.Kind(&x);
  EXPECT_EQ(plc_query(p.p), 0);
}

}  // namespace
