#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "voice/engine/band_layout.h"
#include "voice/engine/two_pass.h"
#include "voice/engine/vsv_cng.h"
#include "voice/engine/vsv_deq.h"
#include "voice/engine/vsv_drc.h"
#include "voice/engine/vsv_ns.h"
#include "voice/engine/vsv_nsn.h"
#include "voice/engine/vsv_reg.h"
#include "voice/engine/vsv_rs.h"
#include "voice/engine/vsv_seq.h"

namespace {

template <typename State, typename Config>
struct Made {
  State* s = nullptr;
  Made(int (*create)(void*, size_t*, const Config*), Config c) { EXPECT_EQ(two_pass_create(&s, create, &c), 0); }
  ~Made() { two_pass_destroy(&s); }
  State* operator->() { return s; }
};

std::vector<float> Flat(uint32_t n, float v) { return std::vector<float>(n, v); }

// --- noise suppressor ---

TEST(NoiseSuppressor, ExpanderAgainstTheNoiseStatistics) {
  // Variant 1 band 10: target -77.2423 dB; noise mean -50 dB, deviation 2 dB: floor -27.2423.
  struct Case {
    int32_t variant;
    float noise_db, level_above, floor, gain_db;
  };
  const float t10 = kVsvNsTarget[10];
  const Case cases[] = {
      {1, -50.0f, 3.0f, t10 + 50.0f, t10 + 50.0f},                                   // at mean + 1.5 sd
      {1, -50.0f, 3.0f + 0.2f * (50.0f - 77.2423f) * -1.0f, t10 + 50.0f, 0.0f},    // one knee higher
      {1, -20.0f, 3.0f, -40.0f, -40.0f},                                             // floor at -40
      {2, -20.0f, 3.0f, -12.0f, -12.0f},                                             // floor at -12
      {5, -20.0f, 3.0f, -12.0f, -12.0f},
      {1, -90.0f, -30.0f, 0.0f, 0.0f},                                               // noise under target
  };
  for (const Case& c : cases) {
    Made<vsv_ns_state, vsv_ns_config> ns(vsv_ns_create, {c.variant, 40});
    const auto noise = Flat(40, c.noise_db), var = Flat(40, 4.0f), level = Flat(40, c.noise_db + c.level_above);
    vsv_ns_process(ns.s, nullptr, level.data(), noise.data(), var.data(), nullptr);
    EXPECT_NEAR(ns->floor[10], c.floor, 1e-3f) << c.variant << " " << c.noise_db;
    EXPECT_NEAR(20.0f * std::log10(ns->gains[10]), c.gain_db, 1e-3f) << c.variant << " " << c.level_above;
  }
}

TEST(NoiseSuppressor, OffsetDeepensTheFloorAndVariantEightFails) {
  Made<vsv_ns_state, vsv_ns_config> ns(vsv_ns_create, {1, 48});
  const auto noise = Flat(48, -60.0f), var = Flat(48, 0.0f), level = Flat(48, -60.0f), offset = Flat(48, 5.0f);
  vsv_ns_process(ns.s, nullptr, level.data(), noise.data(), var.data(), nullptr);
  const float plain = ns->floor[3];
  vsv_ns_process(ns.s, nullptr, level.data(), noise.data(), var.data(), offset.data());
  EXPECT_NEAR(ns->floor[3], plain - 5.0f, 1e-4f);
  size_t size = 0;
  const vsv_ns_config bad{8, 40};
  EXPECT_EQ(vsv_ns_create(nullptr, &size, &bad), -2);
}

// --- REG ---

TEST(RegStage, MergesAndRegularises) {
  const uint32_t n = 40;
  {
    Made<vsv_reg_state, vsv_reg_config> reg(vsv_reg_create, {n});
    vsv_reg_process(reg.s, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(reg->gains[i], 1.0f);
  }
  {
    // Voice, every input and the previous output at x: the output stays x.
    Made<vsv_reg_state, vsv_reg_config> reg(vsv_reg_create, {n});
    const auto x = Flat(n, 0.3f);
    std::fill(reg->gains, reg->gains + n, 0.3f);
    vsv_reg_process(reg.s, nullptr, x.data(), nullptr, nullptr, x.data(), 1);
    for (uint32_t i = 0; i < n; ++i) EXPECT_NEAR(reg->gains[i], 0.3f, 1e-6f);
  }
  {
    // Without voice the work value moves towards the target without NaN from a work of 1.0,
    // and an echo gain of 0.2 limits its band before the equaliser.
    Made<vsv_reg_state, vsv_reg_config> reg(vsv_reg_create, {n});
    const auto target = Flat(n, 0.0f), eq = Flat(n, 2.0f);
    auto limit = Flat(n, 1.0f);
    limit[17] = 0.2f;
    float previous = 1.0f;
    for (int block = 0; block < 20; ++block) {
      vsv_reg_process(reg.s, nullptr, target.data(), limit.data(), nullptr, nullptr, 0);
      ASSERT_TRUE(std::isfinite(reg->gains[5]));
      EXPECT_LE(reg->gains[5], previous);
      previous = reg->gains[5];
      EXPECT_LE(reg->gains[17], 0.2f);
    }
    EXPECT_LT(previous, 0.05f);
    vsv_reg_process(reg.s, nullptr, target.data(), limit.data(), eq.data(), nullptr, 0);
    EXPECT_LE(reg->gains[17], 0.4f);
  }
}

// --- RS, NSN, DRC ---

TEST(RsStage, GainFollowsTheLevelsDirection) {
  EXPECT_EQ(static_cast<float>(32767.0 * 32767.0), 1073676288.0f);
  // Steady, rising and falling levels over a held run; a NaN ratio (0 x inf) reads as 1.0.
  // A steady band's filter output decays to exactly 0: 0 x inf.
  struct Run {
    float step_db, gain;
    int blocks;
  };
  for (const Run& r : {Run{0.5f, 1.0f, 100}, Run{-0.5f, 0.3548f, 100}, Run{0.0f, 1.0f, 600}}) {
    Made<vsv_rs_state, vsv_rs_config> rs(vsv_rs_create, {40});
    float db = r.step_db < 0 ? 0.0f : -60.0f;
    for (int block = 0; block < r.blocks; ++block, db += r.step_db) {
      const auto power = Flat(40, std::pow(10.0f, db / 10.0f));
      vsv_rs_process(rs.s, nullptr, power.data());
    }
    EXPECT_NEAR(rs->gains[20], r.gain, 1e-3f) << r.step_db;
  }
  size_t size = 0;
  const vsv_rs_config bad{44};
  EXPECT_EQ(vsv_rs_create(nullptr, &size, &bad), -2);
}

TEST(NsnStage, HeldPowersRenewOnChangeAndDecayOtherwise) {
  Made<vsv_nsn_state, vsv_nsn_config> nsn(vsv_nsn_create, {20, 40});
  EXPECT_EQ(nsn->inv_high_count, 1.0f);
  auto power = Flat(40, 1e-3f);
  power[39] = 1e-6f;
  const auto source = Flat(40, 1.0f);
  // Spread 0: any change at all renews.
  vsv_nsn_process(nsn.s, nullptr, source.data(), power.data(), 0.0f);
  EXPECT_EQ(nsn->held[5], 1.0f);
  // No change now and a wide spread: the held powers decay.
  vsv_nsn_process(nsn.s, nullptr, source.data(), power.data(), 1e6f);
  EXPECT_FLOAT_EQ(nsn->held[5], 0.5754399f);
  // The 33-band row has no high bands: nothing read past its arrays.
  Made<vsv_nsn_state, vsv_nsn_config> short_row(vsv_nsn_create, {10, 33});
  const auto p33 = Flat(33, 1.0f);
  vsv_nsn_process(short_row.s, nullptr, p33.data(), p33.data(), 1.0f);
  EXPECT_EQ(short_row->held[0], 0.0f);
  size_t size = 0;
  const vsv_nsn_config bad{10, 40};
  EXPECT_EQ(vsv_nsn_create(nullptr, &size, &bad), -2);
}

TEST(DrcStage, BroadbandGainFromWeightedPower) {
  struct Case {
    int32_t variant;
    float power, gain;
  };
  const float k6 = 3.9810717f, k12 = 15.848932f;
  const Case cases[] = {{1, 0.0f, 1.0f}, {1, 1.0f / k6, 0.70710678f}, {5, 0.0f, 0.70794576f},
                        {5, 1.0f / k12, 0.70794576f * 0.70710678f}, {2, 3.0f / k12, 0.5f}};
  for (const Case& c : cases) {
    Made<vsv_drc_state, vsv_drc_config> drc(vsv_drc_create, {c.variant, 4});
    const float power[4] = {c.power, 0, 0, 0}, weights[4] = {1, 1, 1, 1}, extra[4] = {1, 9, 9, 9};
    vsv_drc_process(drc.s, power, weights, extra);
    EXPECT_NEAR(drc->gain, c.gain, 1e-6f) << c.variant << " " << c.power;
  }
  size_t size = 0;
  const vsv_drc_config bad{7, 40};
  EXPECT_EQ(vsv_drc_create(nullptr, &size, &bad), -2);
}

// --- DEQ ---

TEST(DeqStage, CorrectionsAgainstTheTarget) {
  const uint32_t n = 48;
  struct Case {
    const char* name;
    float voice_scale;  // voice = target x scale
    float weight;       // against a cap of 750
    float max_db;       // largest |eq_db| allowed
  };
  for (const Case& c : {Case{"scaled target", 1.3f, 750.0f, 1e-4f}, Case{"before voice", 0.5f, 1.0f, 10.0f / 750.0f}}) {
    Made<vsv_deq_state, vsv_deq_config> deq(vsv_deq_create, {n});
    std::vector<float> voice(n);
    for (uint32_t i = 0; i < n; ++i) voice[i] = kVsvDeqTarget[i] * c.voice_scale - (i == 7 && c.weight < 2.0f ? 30.0f : 0.0f);
    const auto noise = Flat(n, -120.0f), weights = Flat(n, c.weight);
    vsv_deq_process(deq.s, nullptr, noise.data(), voice.data(), weights.data(), 750.0f);
    for (uint32_t i = 0; i < n; ++i) EXPECT_LE(std::fabs(deq->eq_db[i]), c.max_db + 1e-4f) << c.name << " " << i;
  }
  {
    // A band under the noise gets no correction of its own, but the smoothing spreads its
    // neighbours' into it.
    float eq21[2];
    for (int noisy = 0; noisy < 2; ++noisy) {
      Made<vsv_deq_state, vsv_deq_config> deq(vsv_deq_create, {n});
      std::vector<float> voice(kVsvDeqTarget, kVsvDeqTarget + n), noise = Flat(n, -120.0f);
      voice[20] -= 10.0f, voice[21] -= 10.0f, voice[22] -= 10.0f;
      if (noisy) noise[21] = voice[21] - 3.0f;
      const auto weights = Flat(n, 750.0f);
      vsv_deq_process(deq.s, nullptr, noise.data(), voice.data(), weights.data(), 750.0f);
      eq21[noisy] = deq->eq_db[21];
    }
    EXPECT_GT(eq21[1], 1.0f);
    EXPECT_LT(eq21[1], eq21[0] - 1.0f);
  }
  {
    // Band levels that sum to exactly 0 dB give corrections of 0, never NaN.
    Made<vsv_deq_state, vsv_deq_config> deq(vsv_deq_create, {n});
    std::vector<float> voice = Flat(n, 0.0f);
    voice[0] = 5.0f, voice[1] = -5.0f;
    const auto noise = Flat(n, -120.0f), weights = Flat(n, 750.0f);
    vsv_deq_process(deq.s, nullptr, noise.data(), voice.data(), weights.data(), 750.0f);
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(deq->gains[i], 1.0f) << i;
      EXPECT_EQ(deq->eq_db[i], 0.0f) << i;
    }
  }
  size_t size = 0;
  const vsv_deq_config bad{62};
  EXPECT_EQ(vsv_deq_create(nullptr, &size, &bad), -2);
}

// --- SEQ ---

TEST(SeqStage, UnitGainsApplyOnlyTheLowTaper) {
  const int32_t keys[][4] = {{1, 16000, 320, 48}, {3, 8000, 160, 40}, {3, 48000, 960, 61}};
  for (const auto& key : keys) {
    VsvFormatTable layout{};
    ASSERT_EQ(vsv_format_table_create(&layout, nullptr, key), 0);
    const uint32_t bins = static_cast<uint32_t>(key[2]), bands = static_cast<uint32_t>(key[3]);
    Made<vsv_seq_state, vsv_seq_config> seq(vsv_seq_create, {bins, bands, &layout});
    const float taper[4] = {1.0f / 70, 8.0f / 70, 28.0f / 70, 56.0f / 70};
    for (uint32_t k = 0; k < bins; ++k)
      EXPECT_NEAR(seq->bin_gains[k], k < 4 ? taper[k] : 1.0f, 1e-5f) << key[0] << " " << k;
    // New band gains expand again; the spectrum is scaled bin by bin.
    const auto half = Flat(bands, 0.5f);
    vsv_seq_set_gains(seq.s, half.data());
    std::vector<float> spectrum(2 * bins, 2.0f);
    vsv_seq_apply(seq.s, spectrum.data());
    EXPECT_NEAR(spectrum[2 * 100 + 1], 1.0f, 1e-5f);
  }
}

// --- comfort noise ---

TEST(ComfortNoise, GroupsSeedsAndGain) {
  struct Case {
    uint32_t channel, bins;
    uint32_t untouched_from;  // first bin left alone
  };
  for (const Case& c : {Case{0, 322, 320}, Case{0, 3, 0}, Case{1, 320, 0}, Case{3, 16, 16}}) {
    vsv_cng_state a{}, b{};
    vsv_cng_init(&a, c.channel, c.bins);
    vsv_cng_init(&b, c.channel, c.bins);
    const auto amp = Flat(c.bins, 1.0f);
    std::vector<float> x(2 * c.bins, 0.0f), y(2 * c.bins, 0.0f);
    vsv_cng_add(&a, x.data(), amp.data());
    vsv_cng_add(&b, y.data(), amp.data());
    EXPECT_EQ(x, y);  // the same seeds reproduce the noise
    for (uint32_t k = 0; k < c.bins; ++k) {
      const bool touched = k < c.untouched_from;
      EXPECT_EQ(x[2 * k] != 0.0f || x[2 * k + 1] != 0.0f, touched) << c.channel << " " << k;
    }
    // Every generator steps twice per group, with or without gain.
    uint32_t expect = c.channel == 3 ? 3 : 1;
    for (uint32_t step = 0; step < 2 * (c.bins / 4); ++step) expect = expect * 22695477u + 1u;
    EXPECT_EQ(a.seed[0], expect);
  }
  // Different channels draw independent noise.
  vsv_cng_state c0{}, c2{};
  vsv_cng_init(&c0, 0, 320);
  vsv_cng_init(&c2, 2, 320);
  const auto amp = Flat(320, 1.0f);
  std::vector<float> x(640, 0.0f), y(640, 0.0f);
  vsv_cng_add(&c0, x.data(), amp.data());
  vsv_cng_add(&c2, y.data(), amp.data());
  EXPECT_NE(x, y);
}

TEST(ComfortNoise, FlatAmplitudeGivesAFlatSpectrum) {
  // 10 s of 20 ms blocks, 320 bins in 32 bands of 10.
  vsv_cng_state s{};
  vsv_cng_init(&s, 0, 320);
  const auto amp = Flat(320, 1.0f);
  std::vector<double> power(32, 0.0);
  std::vector<float> x(640);
  for (int block = 0; block < 500; ++block) {
    std::fill(x.begin(), x.end(), 0.0f);
    vsv_cng_add(&s, x.data(), amp.data());
    for (uint32_t k = 0; k < 320; ++k) power[k / 10] += x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1];
  }
  double mean = 0;
  for (double p : power) mean += p / 32;
  for (uint32_t b = 0; b < 32; ++b) EXPECT_NEAR(10 * std::log10(power[b] / mean), 0.0, 1.0) << b;
  EXPECT_NEAR(mean / (500 * 10), 2 * 0.5, 0.05);  // gain 0.7071: power 0.5 per component
}

}  // namespace
