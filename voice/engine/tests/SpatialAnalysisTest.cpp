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

namespace {

using cf = std::complex<float>;
constexpr float kPi = std::numbers::pi_v<float>;

class Lcg {
 public:
  explicit Lcg(uint32_t seed) : x_(seed) {}
  float Uniform() {
    x_ = x_ * 1664525u + 1013904223u;
    return static_cast<float>((x_ >> 8) / 8388608.0 - 1.0);
  }
  cf Complex() { return {Uniform(), Uniform()}; }

 private:
  uint32_t x_;
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

std::unique_ptr<VsvSa, FreeDeleter> MakeSa(uint32_t bands, uint32_t balance) {
  const VsvSaConfig config{bands, balance};
  size_t size = 0;
  if (vsv_sa_create(nullptr, &size, &config) != 0) return nullptr;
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
  for (int r = 0; r < 3; ++r)
    for (int q = 0; q < 3; ++q) wave[3 * r + q] = u[r] * u[q] + (r == q ? 0.05f : 0.0f);
  const std::vector<float> cw = Uniform48(wave);
  for (int i = 0; i < 10; ++i) vsv_pc_process(pc, cw.data());
  EXPECT_NEAR(pc->angle, kPi / 3, 1e-3f);
  const float angle = pc->angle, confidence = pc->confidence;
  EXPECT_GT(confidence, 0.9f);
  // Principal direction on the first figure-of-eight: u0 is 0.
  const float side[9] = {0.1f, 0, 0, 0, 1.0f, 0, 0, 0, 0.25f};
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
    Lcg rng(static_cast<uint32_t>(degrees + 1000));
    std::vector<float> w(640), x(640), y(640);
    const float* spectra[3] = {w.data(), x.data(), y.data()};
    for (int blk = 0; blk < 50; ++blk) {  // 1 s of 20 ms blocks
      PlaneWave(degrees * kPi / 180, rng, &w, &x, &y);
      vsv_sa_process(sa.get(), nullptr, spectra, &layout);
    }
    float error = sa->out.angle * 180 / kPi - degrees;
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
  for (int blk = 0; blk < 400; ++blk) vsv_sa_process(sa.get(), nullptr, spectra, &layout);
  const int band = 10;
  const float before = sa->covariance[18 * band];
  std::fill(w.begin(), w.end(), 1.0f);
  vsv_sa_process(sa.get(), nullptr, spectra, &layout);
  const float target = sa->capsule_power[band];
  std::vector<float> rates;
  float last = before;
  const float* entry = &sa->covariance[18 * band];
  rates.push_back((*entry - last) / (target - last));
  for (int blk = 0; blk < 14; ++blk) {
    last = *entry;
    vsv_sa_process(sa.get(), nullptr, spectra, &layout);
    rates.push_back((*entry - last) / (target - last));
  }
  for (size_t i = 0; i < rates.size(); ++i) {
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
  EXPECT_EQ(c_on[8], c_off[8]);  // the other capsules are not scaled when the first is louder
}

TEST(SpatialAnalyser, RadiusOfTheElevationFigure) {
  struct Case {
    float elevation, radius;
  } cases[] = {{0.5f, std::sqrt(2.0f / 1e-6f)}, {1.1f, std::sqrt(2.0f / 1e-6f)}, {7.0f, 1.0f},
               {9.0f, 1.0f}, {4.05f, std::sqrt(3.0f)}};
  for (const Case& c : cases) EXPECT_NEAR(vsv_sa_radius(c.elevation), c.radius, c.radius * 1e-3f) << c.elevation;
  EXPECT_EQ(MakeSa(42, 0), nullptr);
}

}  // namespace
