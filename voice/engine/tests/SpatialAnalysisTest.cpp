/*
 * Checks the spatial analysis chain against signals whose answer is known in advance: the
 * principal direction with its running median, the analyser that smooths covariances and reports
 * an angle, and the microphone mixer that blends in satellites. Spectra are interleaved real and
 * imaginary floats, 640 for 320 bins, and random ones come from a seeded generator so that runs
 * repeat. Analyser and mixer are built in two calls, the first for the size and the second in
 * aligned memory. Both keep state between blocks, so several tests feed a run of blocks before
 * they look at a result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <vector>

#include "voice/engine/band_layout.h"
#include "voice/engine/vsv_pc.h"
#include "voice/engine/vsv_sa.h"
#include "voice/engine/vsv_smm.h"

namespace {

using cf = std::complex<float>;
constexpr float kPi = std::numbers::pi_v<float>;

class Lcg {
 public:
  explicit Lcg(uint32_t seed) : x_(seed) {}
  float Uniform() {
    x_ = x_ * 1664525u + 1013904223u;
    // The top 24 bits divided by 2^23 span [0, 2), so the result lies in [-1, 1): a state of
    // 0x80000000 gives 8388608 / 8388608 - 1 = 0.
    return static_cast<float>((x_ >> 8) / 8388608.0 - 1.0);
  }
  cf Complex() { return {Uniform(), Uniform()}; }

 private:
  uint32_t x_;
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Asks for the size first, without memory, then builds the analyser in place. A configuration
// refused at the size call yields nullptr, which the 42-band check relies on.
std::unique_ptr<VsvSa, FreeDeleter> MakeSa(uint32_t bands, uint32_t balance) {
  const VsvSaConfig config{bands, balance};
  size_t size = 0;
  if (vsv_sa_create(nullptr, &size, &config) != 0) return nullptr;
  // Rounds the size up to a multiple of the alignment, as aligned_alloc expects: 100 becomes 112.
  void* memory = std::aligned_alloc(16, (size + 15) & ~size_t{15});
  EXPECT_EQ(vsv_sa_create(memory, nullptr, &config), 0);
  return std::unique_ptr<VsvSa, FreeDeleter>(static_cast<VsvSa*>(memory));
}

VsvFormatTable Layout48() {
  VsvFormatTable t{};
  const int32_t key[4] = {1, 16000, 320, 48};
  EXPECT_EQ(vsv_format_table_create(&t, nullptr, key), 0);
  return t;
}

TEST(PrincipalDirection, KeysAnglesAndFlatness) {
  const uint32_t bad = 42, good = 48;
  size_t size = 0;
  EXPECT_EQ(vsv_pc_layout(nullptr, &size, &bad), -2);
  EXPECT_EQ(vsv_pc_layout(nullptr, &size, &good), 0);
  ASSERT_NE(vsv_pc_row(61), nullptr);
  EXPECT_EQ(vsv_pc_row(61)->last_band, 48u);

  // The expected angles equal atan2(v0 * v2, v0 * v1). The factor v0 cancels the arbitrary sign of
  // an eigenvector, so (0.6, 0, 0.7) and its negative both give pi/2. A zero v0 leaves atan2(0,
  // 0), which is 0.
  struct Case {
    float v[3];
    float angle;
  } cases[] = {
      {{0.5f, 0.8f, 0.0f}, 0.0f},    {{-0.5f, -0.8f, 0.0f}, 0.0f}, {{0.0f, 0.3f, 0.9f}, 0.0f},
      {{0.6f, 0.0f, 0.7f}, kPi / 2}, {{-0.6f, 0.0f, -0.7f}, kPi / 2}, {{0.5f, -0.5f, 0.0f}, kPi},
  };
  for (const Case& c : cases) EXPECT_NEAR(vsv_pc_angle_of(c.v), c.angle, 1e-6f) << c.v[0] << " " << c.v[1];
  EXPECT_FLOAT_EQ(vsv_pc_flatness(4.0f, 1.0f), 0.75f);
  EXPECT_FLOAT_EQ(vsv_pc_flatness(-4.0f, -1.0f), 0.75f);
}

// The window's median is the median of the last N values, whatever came before.
TEST(PrincipalDirection, RunningMedianOfTheLastValues) {
  // Odd and even lengths reach both forms of the median: with 15 values it is the eighth in order,
  // with 4 the mean of the second and third.
  for (uint32_t n : {15u, 30u, 4u}) {
    std::vector<float> window(n, 1.0f);
    std::vector<int32_t> ages(n);
    for (uint32_t j = 0; j < n; ++j) ages[j] = static_cast<int32_t>(n - j - 1);
    Lcg rng(n);
    std::vector<float> seen;
    for (int i = 0; i < 200; ++i) {
      const float v = i < 40 ? 3.0f : 5.0f + 4.0f * rng.Uniform();
      seen.push_back(v);
      const float median = running_median(window.data(), ages.data(), v, n);
      // Until n values have gone in, the window still holds some of its initial ones, so its
      // median need not be that of the values seen.
      if (seen.size() < n) continue;
      std::vector<float> last(seen.end() - n, seen.end());
      std::sort(last.begin(), last.end());
      const float expected = n % 2 ? last[n / 2] : 0.5f * (last[n / 2 - 1] + last[n / 2]);
      ASSERT_FLOAT_EQ(median, expected) << "n " << n << " value " << i;
      ASSERT_TRUE(std::is_sorted(window.begin(), window.end(), std::greater<float>()));
    }
  }
}

// Covariances of one real matrix in every band.
std::vector<float> Uniform48(const float (&m)[9]) {
  // Each band takes 18 floats, nine complex entries row by row with the real part first. Entry 4
  // of band 2 lands at 2 * 18 + 8 = 44, and the imaginary parts stay 0.
  std::vector<float> cov(48 * 18, 0.0f);
  for (int b = 0; b < 48; ++b)
    for (int i = 0; i < 9; ++i) cov[b * 18 + 2 * i] = m[i];
  return cov;
}

TEST(PrincipalDirection, SmallOmniComponentKeepsTheAngle) {
  const uint32_t key = 48;
  VsvPc* pc = nullptr;
  ASSERT_EQ(vsv_pc_create(&pc, &key), 0);
  // A plane wave from 60 degrees: u ~ (1, cos, sin).
  const float c = std::cos(kPi / 3), s = std::sin(kPi / 3);
  const float u[3] = {1.0f, c, s};
  float wave[9];
  // This is u * u^T plus 0.05 on the diagonal. The squared length of u is 1 + cos^2 + sin^2 = 2,
  // so the eigenvalues are 2.05, 0.05 and 0.05 and the principal direction stays u.
  for (int r = 0; r < 3; ++r)
    for (int q = 0; q < 3; ++q) wave[3 * r + q] = u[r] * u[q] + (r == q ? 0.05f : 0.0f);
  const std::vector<float> cw = Uniform48(wave);
  for (int i = 0; i < 10; ++i) vsv_pc_process(pc, cw.data());
  EXPECT_NEAR(pc->angle, kPi / 3, 1e-3f);
  const float angle = pc->angle, confidence = pc->confidence;
  EXPECT_GT(confidence, 0.9f);
  // Principal direction on the first figure-of-eight: u0 is 0.
  const float side[9] = {0.1f, 0, 0, 0, 1.0f, 0, 0, 0, 0.25f};
  // The matrix is diagonal, so its leading eigenvector is (0, 1, 0) with eigenvalue 1, and the
  // next eigenvalue is 0.25. Without a first component the direction has no usable sign, so angle
  // and confidence must stay exactly as they were, while the ratio still follows: 1 / 0.25 = 4.
  const std::vector<float> cs = Uniform48(side);
  for (int i = 0; i < 10; ++i) vsv_pc_process(pc, cs.data());
  EXPECT_EQ(pc->angle, angle);
  EXPECT_EQ(pc->confidence, confidence);
  EXPECT_NEAR(pc->ratio, 4.0f, 1e-3f);
  EXPECT_GT(pc->ratio_median, 1.0f);  // the window took the new ratios
  vsv_pc_destroy(&pc);
  EXPECT_EQ(pc, nullptr);
}

// Three first-order channels (omni W, figures-of-eight X and Y) of a plane wave from theta in
// independent noise 10 dB down, per bin.
void PlaneWave(float theta, Lcg& rng, std::vector<float>* w, std::vector<float>* x, std::vector<float>* y) {
  const float noise = std::sqrt(0.1f);
  for (int k = 0; k < 320; ++k) {
    const cf s = rng.Complex();
    // The source s is common to the three channels, scaled by 1, cos and sin of theta, while each
    // channel draws its own noise. Only the source is therefore correlated between channels.
    const cf v[3] = {s + noise * rng.Complex(), std::cos(theta) * s + noise * rng.Complex(),
                     std::sin(theta) * s + noise * rng.Complex()};
    std::vector<float>* out[3] = {w, x, y};
    for (int i = 0; i < 3; ++i) (*out[i])[2 * k] = v[i].real(), (*out[i])[2 * k + 1] = v[i].imag();
  }
}

TEST(SpatialAnalyser, LocatesAPlaneWaveWithinFiveDegreesAfterOneSecond) {
  const VsvFormatTable layout = Layout48();
  for (float degrees : {0.0f, 45.0f, 135.0f, -90.0f}) {
    auto sa = MakeSa(48, 0);
    ASSERT_TRUE(sa);
    // The offset keeps the seed positive for -90, since converting a negative float to an unsigned
    // type is undefined.
    Lcg rng(static_cast<uint32_t>(degrees + 1000));
    std::vector<float> w(640), x(640), y(640);
    const float* spectra[3] = {w.data(), x.data(), y.data()};
    for (int blk = 0; blk < 50; ++blk) {  // 1 s of 20 ms blocks
      PlaneWave(degrees * kPi / 180, rng, &w, &x, &y);
      vsv_sa_process(sa.get(), nullptr, spectra, &layout);
    }
    float error = sa->out.angle * 180 / kPi - degrees;
    // Folds the error into -180 to 180, so that an angle reported a full turn away counts as
    // equal: 270 against -90 gives 360, which folds to 0.
    error = std::remainder(error, 360.0f);
    EXPECT_LT(std::fabs(error), 5.0f) << degrees << " located at " << sa->out.angle * 180 / kPi;
    EXPECT_LT(sa->out.spread, 0.5f);
  }
}

// The smoothing rate of capsule 0's covariance entry after its power jumps a hundredfold: the
// fast rate for half the hold, the middle rate for the other half, then the slow rate.
TEST(SpatialAnalyser, OnsetTakesTheFastThenMiddleThenSlowRate) {
  const VsvFormatTable layout = Layout48();
  auto sa = MakeSa(48, 0);
  const VsvSaRow& row = *sa->row;
  ASSERT_EQ(row.hold, 10u);
  std::vector<float> w(640, 0.1f), zero(640, 0.0f);
  const float* spectra[3] = {w.data(), zero.data(), zero.data()};
  // Four hundred steady blocks let the covariance settle at the low level, so that the jump below
  // is the only change being measured.
  for (int blk = 0; blk < 400; ++blk) vsv_sa_process(sa.get(), nullptr, spectra, &layout);
  const int band = 10;
  const float before = sa->covariance[18 * band];
  std::fill(w.begin(), w.end(), 1.0f);
  vsv_sa_process(sa.get(), nullptr, spectra, &layout);
  const float target = sa->capsule_power[band];
  std::vector<float> rates;
  float last = before;
  const float* entry = &sa->covariance[18 * band];
  // Solves new = last + rate * (target - last) for the rate: a step from 1 to 50.5 with a target
  // of 100 gives 49.5 / 99 = 0.5.
  rates.push_back((*entry - last) / (target - last));
  for (int blk = 0; blk < 14; ++blk) {
    last = *entry;
    vsv_sa_process(sa.get(), nullptr, spectra, &layout);
    rates.push_back((*entry - last) / (target - last));
  }
  for (size_t i = 0; i < rates.size(); ++i) {
    // One rate from the jump and 14 from the loop make 15, five for each stage, as half of the
    // hold of 10 blocks is 5.
    const float expected = i < 5 ? row.fast_rate : i < 10 ? row.middle_rate : row.slow_rate;
    EXPECT_NEAR(rates[i], expected, 2e-3f) << "block " << i << " after the onset";
  }
}

TEST(SpatialAnalyser, BalanceScalesOnlyWhenSwitchedOn) {
  const VsvFormatTable layout = Layout48();
  std::vector<float> w(640, 2.0f), x(640, 0.5f), y(640, 0.25f);
  const float* spectra[3] = {w.data(), x.data(), y.data()};
  auto off = MakeSa(48, 0), on = MakeSa(48, 1);
  for (int blk = 0; blk < 400; ++blk) {
    vsv_sa_process(off.get(), nullptr, spectra, &layout);
    vsv_sa_process(on.get(), nullptr, spectra, &layout);
  }
  const int band = 20;
  const float* c_off = off->covariance + 18 * band;
  const float* c_on = on->covariance + 18 * band;
  EXPECT_NEAR(c_off[0], off->capsule_power[band], off->capsule_power[band] * 1e-3f);
  EXPECT_EQ(off->balance_first[band], 1.0f);
  EXPECT_LT(on->balance_first[band], 1.0f);
  EXPECT_EQ(on->balance_rest[band], 1.0f);
  EXPECT_LT(c_on[0], c_off[0]);
  // Offset 8 is the real part of entry 4, the second capsule's own power. It must match exactly,
  // not just closely.
  EXPECT_EQ(c_on[8], c_off[8]);  // the other capsules are not scaled when the first is louder
}

TEST(SpatialAnalyser, RadiusOfTheElevationFigure) {
  // The expected radii fit sqrt((2 - t) / t), where t rises from 0 at 1.1 to 1 at 7 and is kept
  // between 1e-6 and 1. The elevation 4.05 lies halfway, so t = 0.5 and the radius is sqrt(1.5 /
  // 0.5) = sqrt(3).
  struct Case {
    float elevation, radius;
  } cases[] = {{0.5f, std::sqrt(2.0f / 1e-6f)}, {1.1f, std::sqrt(2.0f / 1e-6f)}, {7.0f, 1.0f},
               {9.0f, 1.0f}, {4.05f, std::sqrt(3.0f)}};
  for (const Case& c : cases) EXPECT_NEAR(vsv_sa_radius(c.elevation), c.radius, c.radius * 1e-3f) << c.elevation;
  EXPECT_EQ(MakeSa(42, 0), nullptr);
}

// ---- Spatial microphone mixer ----

TEST(SpatialMixer, CapsulesToSoundField) {
  struct Case {
    float a, b, c, w, x, y;
  } cases[] = {{1, 1, 1, 2, 0, 0}, {1, 0, 0, 2.0f / 3, 2.0f / 3, 1.1547005f}, {0, 0, 1, 2.0f / 3, -4.0f / 3, 0}};
  for (const Case& c : cases) {
    // Copies, because the conversion overwrites its inputs. Input and output pointers are the same
    // here, so all three capsule values must be read before the first result is stored.
    float a = c.a, b = c.b, d = c.c;
    float* io[3] = {&a, &b, &d};
    const float* in[3] = {&a, &b, &d};
    vsv_mics_to_wxy(io, in, 1);  // in place
    EXPECT_FLOAT_EQ(a, c.w);
    EXPECT_NEAR(b, c.x, 1e-6f);
    EXPECT_FLOAT_EQ(d, c.y);
  }
  size_t size = 0;
  const VsvSmmConfig bad{1, 50.0f, 48, 640}, good{1, 50.0f, 48, 320}, other{2, 50.0f, 48, 320};
  EXPECT_EQ(vsv_smm_create(nullptr, &size, &bad), -2);
  EXPECT_EQ(vsv_smm_create(nullptr, &size, &other), -2);
  EXPECT_EQ(vsv_smm_create(nullptr, &size, &good), 0);
  const VsvSmmRow* row = vsv_smm_params(0, 100.0f, 33, 80);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->w[26], 32.0f);
  // Five seconds of blocks at the rate of 100 a second requested here.
  EXPECT_EQ(row->w[21], 500.0f);
  EXPECT_FLOAT_EQ(row->band_weight[22], 1.0f);
  EXPECT_NEAR(row->band_weight[23], 1.1220185f, 1e-6f);  // +0.5 dB of power a band
  // Band 60 lies 38 bands above band 22, where steps of 0.5 dB would add up to 19 dB. The value is
  // just 7.5 dB, so the rise does not run on to the top.
  EXPECT_NEAR(row->band_weight[60], 5.6234f, 1e-4f);
}

// A mixer at 16000 Hz with 20 ms blocks (48 bands, 320 bins) fed with a talker from `degrees`
// at the array and, louder, at satellite 0.
class Mixer {
 public:
  explicit Mixer(uint32_t mode) : layout_(Layout48()) {
    const VsvSmmConfig config{mode, 50.0f, 48, 320};
    size_t size = 0;
    EXPECT_EQ(vsv_smm_create(nullptr, &size, &config), 0);
    memory_.reset(std::aligned_alloc(16, (size + 15) & ~size_t{15}));
    EXPECT_EQ(vsv_smm_create(memory_.get(), nullptr, &config), 0);
    for (auto* v : {&w_, &x_, &y_, &s0_, &s1_, &out_}) v->assign(640, 0.0f);
    for (auto* v : {&wp_, &s0p_, &s1p_}) v->assign(48, 0.0f);
    noise_.assign(48, -150.0f);
    echo_.assign(10, -60.0f);
  }
  VsvSmm* smm() { return static_cast<VsvSmm*>(memory_.get()); }
  void Block(float degrees, float satellite_gain, Lcg& rng) {
    const float th = degrees * kPi / 180;
    for (int k = 0; k < 320; ++k) {
      const cf v = rng.Complex();
      const cf set[5] = {v, std::cos(th) * v, std::sin(th) * v, satellite_gain * v, 0.01f * rng.Complex()};
      std::vector<float>* out[5] = {&w_, &x_, &y_, &s0_, &s1_};
      for (int i = 0; i < 5; ++i) (*out[i])[2 * k] = set[i].real(), (*out[i])[2 * k + 1] = set[i].imag();
    }
    Run();
  }
  void Run() {
    // Keeps W as it was fed, because the mixer gets writable pointers to the three channels.
    w_before_ = w_;
    band_power_select(&layout_, wp_.data(), w_.data(), 1);
    band_power_select(&layout_, s0p_.data(), s0_.data(), 1);
    band_power_select(&layout_, s1p_.data(), s1_.data(), 1);
    float* wxy[3] = {w_.data(), x_.data(), y_.data()};
    const float* sat[2] = {s0_.data(), s1_.data()};
    const float* sat_noise[2] = {noise_.data(), noise_.data()};
    const float* sat_power[2] = {s0p_.data(), s1p_.data()};
    const VsvSmmInputs in{out_.data(), wxy,        sat,     noise_.data(), sat_noise, wp_.data(), sat_power,
                          1.0f,        agc_,       &layout_, 0,            echo_.data(), 1};
    vsv_smm_process(smm(), nullptr, &in);
  }
  VsvFormatTable layout_;
  std::unique_ptr<void, FreeDeleter> memory_;
  std::vector<float> w_, x_, y_, s0_, s1_, out_, wp_, s0p_, s1p_, noise_, echo_, w_before_;
  // Expected outputs carry this factor: without a satellite the mix is 2 * W.
  float agc_ = 2.0f;
};

// Band weights from flat weighted powers E and noise Z (W, satellite 1, satellite 2); the
// second satellite is absent and silent throughout.
TEST(SpatialMixer, BandWeightsOfPresentAndAbsentSatellites) {
  struct Case {
    bool present;
    float e0, e1, z0, z1;
    float weight;  // of satellite 1
  };
  // The rows work out as 1 / (max(0.2, 3) + 1) = 0.25, then 1 / (max(4, 0.5) + 1) = 0.2, then 4 /
  // (max(4, 1) + 4) = 0.5. The last would be 5 / 5.01, about 0.998, and is held at 0.8.
  const Case cases[] = {
      {false, 3.0f, 1.0f, 9.0f, 0.1f, 0.25f},  // absent: E1 / (max(2 Z1, E0) + E1), Z0 ignored
      {false, 0.5f, 1.0f, 9.0f, 2.0f, 0.2f},   // the satellite's own noise outweighs E0
      {true, 1.0f, 1.0f, 2.0f, 2.0f, 0.5f},    // present: 2 Z0 stands in for a weaker E1
      {true, 0.01f, 5.0f, 0.0f, 0.0f, 0.8f},   // capped at w20
  };
  const VsvSmmRow* row = vsv_smm_params(0, 50.0f, 48, 320);
  ASSERT_NE(row, nullptr);
  const uint32_t n = row->bands;
  for (const Case& c : cases) {
    std::vector<float> e[3] = {std::vector<float>(n, c.e0), std::vector<float>(n, c.e1), std::vector<float>(n, 0.0f)};
    std::vector<float> z[3] = {std::vector<float>(n, c.z0), std::vector<float>(n, c.z1), std::vector<float>(n, 0.0f)};
    std::vector<float> out[3] = {std::vector<float>(n), std::vector<float>(n), std::vector<float>(n)};
    const float* ep[3] = {e[0].data(), e[1].data(), e[2].data()};
    const float* zp[3] = {z[0].data(), z[1].data(), z[2].data()};
    float* op[3] = {out[0].data(), out[1].data(), out[2].data()};
    const bool present[2] = {c.present, false};
    bool dominant[2];
    vsv_smm_find_weights(row, ep, zp, present, op, dominant);
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_NEAR(out[1][i], c.weight, 1e-6f) << c.e1 << " band " << i;
      ASSERT_EQ(out[2][i], 0.0f);
      ASSERT_NEAR(out[0][i], 1.0f - c.weight, 1e-6f);
    }
    EXPECT_FALSE(dominant[1]);
  }
}

TEST(SpatialMixer, SatellitesWaitFiveSecondsAndAnEchoResetsTheirCount) {
  Mixer m(0);
  Lcg rng(4);
  const uint32_t w21 = static_cast<uint32_t>(m.smm()->row->w[21]);
  for (uint32_t blk = 1; blk < w21; ++blk) m.Block(30.0f, 3.0f, rng);
  // Before the limit the output is W with all weight (checked on a fresh block).
  std::vector<float> w_in(640), x_in(640);
  {
    Lcg r2(99);
    const float th = 30.0f * kPi / 180;
    for (int k = 0; k < 320; ++k) {
      const cf v = r2.Complex();
      m.w_[2 * k] = v.real(), m.w_[2 * k + 1] = v.imag();
      m.x_[2 * k] = std::cos(th) * v.real(), m.x_[2 * k + 1] = std::cos(th) * v.imag();
      m.s0_[2 * k] = 3 * v.real(), m.s0_[2 * k + 1] = 3 * v.imag();
    }
    w_in = m.w_, x_in = m.x_;
    // Clearing the counts puts the checked block at the start of the wait, whatever the warm-up
    // blocks have counted.
    m.smm()->usable_count[0] = m.smm()->usable_count[1] = 0;
    m.Run();
    // No satellite usable: every bin that the layout covers fully carries W alone.
    std::vector<float> ones(48, 1.0f), cover(320);
    // With a gain of 1 in every band, each bin receives the sum of its band weights. Bins with a
    // sum below 1 are covered in part, so there the output is only bounded by 2 * |W|.
    band_gains_to_bins(&m.layout_, cover.data(), ones.data());
    int full = 0;
    for (int k = 0; k < 320; ++k) {
      for (int p = 0; p < 2; ++p) {
        const int j = 2 * k + p;
        if (cover[k] > 0.999f) ASSERT_NEAR(m.out_[j], 2.0f * w_in[j], 1e-4f) << j;
        ASSERT_LE(std::fabs(m.out_[j]), 2.0f * std::fabs(w_in[j]) + 1e-5f) << j;
        ASSERT_EQ(m.x_[j], x_in[j]) << j;  // mode 0 leaves X and Y alone
      }
      full += cover[k] > 0.999f;
    }
    EXPECT_GT(full, 300);
  }
  // Usable after w21 blocks, and the satellite then enters the mix.
  for (uint32_t blk = 0; blk < w21; ++blk) m.Block(30.0f, 3.0f, rng);
  // By now w21 + 1 blocks have run since the counts were cleared, so the count stops at its limit.
  EXPECT_EQ(m.smm()->usable_count[0], w21);
  bool differs = false;
  for (int j = 0; j < 640; ++j) differs = differs || std::fabs(m.out_[j] - 2.0f * m.w_before_[j]) > 1e-3f;
  EXPECT_TRUE(differs);
  // One block with satellite 0's echo above the first channel's.
  m.echo_[8] = -20.0f;
  m.Block(30.0f, 3.0f, rng);
  // A single block is enough, and the reset is per satellite: satellite 1 keeps its full count.
  EXPECT_EQ(m.smm()->usable_count[0], 0u);
  EXPECT_EQ(m.smm()->usable_count[1], w21);
}

TEST(SpatialMixer, DominantSatelliteIsLearnedIntoTheZoneOfItsDirection) {
  // Takes one talker angle from each quadrant, so that every zone number from 0 to 3 is reached
  // once.
  struct Case {
    float degrees;
    int32_t zone;
  } cases[] = {{45.0f, 0}, {-30.0f, 1}, {-100.0f, 2}, {135.0f, 3}};
  for (const Case& c : cases) {
    Mixer m(1);
    Lcg rng(static_cast<uint32_t>(c.degrees + 500));
    for (int blk = 0; blk < 60; ++blk) m.Block(c.degrees, 3.0f, rng);
    EXPECT_EQ(m.smm()->satellite_zone[0], c.zone) << c.degrees;
    EXPECT_EQ(m.smm()->satellite_zone[1], -1) << c.degrees;  // quiet: never dominant
  }
}

}  // namespace
