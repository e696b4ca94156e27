#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "voice/engine/render_parts.h"
#include "voice/engine/render_tables.h"
#include "voice/engine/steerer.h"
#include "voice/engine/tests/FilterResponse.h"
#include "voice/engine/tests/SyntheticSignals.h"
#include "voice/engine/two_pass.h"

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

template <typename T, typename Config>
struct Part {
  Part(int (*layout)(void*, size_t*, const Config*), Config config) : config_(config) {
    result = two_pass_create(&p, layout, &config_);
  }
  ~Part() { two_pass_destroy(&p); }
  Config config_;
  T* p = nullptr;
  int result;
};

TEST(PannerWeights, MasksAndComponents) {
  float w[16];
  std::fill(std::begin(w), std::end(w), 99.0f);
  spatial_render_mask_sum(w, 0, 0.3f, 0.1f);
  EXPECT_EQ(w[0], 99.0f);  // no weights
  spatial_render_mask_sum(w, 0x8001, 0.2f, 0.05f);
  EXPECT_EQ(w[0], 1.0f);
  EXPECT_NEAR(w[1], -0.79056942f * std::sin(3 * 0.2f) + 0.47434165f * std::sin(0.2f), 1e-6);  // 4b = 0.2
  EXPECT_EQ(w[2], 99.0f);  // two weights only
  spatial_render_mask_sum(w, 1u << 8, 0.4f, 0.0f);
  EXPECT_NEAR(w[0], -0.57735027f, 1e-7);
  EXPECT_EQ(popcount16(0x1FF), 9u);
  EXPECT_EQ(popcount16(0x10637), 7u);  // bits above 15 do not count
  // A source at +90 degrees (quartered angle pi/8) weighs fully on component 2 (left).
  spatial_render_mask_sum(w, 0x37, kPi / 8, 0.0f);
  EXPECT_NEAR(w[1], 0.0f, 1e-6);
  EXPECT_NEAR(w[2], 1.0f, 1e-6);
  EXPECT_NEAR(w[3], -1.0f, 1e-6);  // component 4: cos 2a twice halved
}

TEST(BinauralRenderer, RowsAndTheActiveInputCount) {
  size_t size = 0;
  const render_part_b_config variant2{32000, 2}, no_rate{8000, 0};
  EXPECT_EQ(render_part_b_create(nullptr, &size, &variant2), -2);
  EXPECT_EQ(render_part_b_create(nullptr, &size, &no_rate), -2);

  // With one active input only component 0 is heard, the same in both ears.
  Part<render_part_b, render_part_b_config> part(render_part_b_create, {32000, 0});
  ASSERT_EQ(part.result, 0);
  render_set_tap_limit(part.p, 0);
  EXPECT_EQ(part.p->active_inputs, 1u);
  signals::Lcg noise(3);
  std::vector<float> bus(9 * 640), out(2 * 640);
  for (float& v : bus) v = float(noise.Uniform());
  render_callback_a(part.p, nullptr, bus.data(), out.data(), 640);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 640, out.begin() + 640));
  render_set_tap_limit(part.p, 100);
  EXPECT_EQ(part.p->active_inputs, 9u);
  render_callback_a(part.p, nullptr, bus.data(), out.data(), 640);
  EXPECT_FALSE(std::equal(out.begin(), out.begin() + 640, out.begin() + 640));
}

TEST(Panner, RowsAndSections) {
  size_t size = 0;
  const render_panner_config at8000{8000, 2}, at32000{32000, 2};
  EXPECT_EQ(render_panner_create(nullptr, &size, &at8000), -2);
  EXPECT_EQ(render_panner_create(nullptr, &size, &at32000), 0);
  for (uint32_t rate : {16000u, 32000u, 48000u}) {
    SCOPED_TRACE(rate);
    const panner_row* row = panner_row_for(rate, 2);
    ASSERT_NE(row, nullptr);
    // D1 passes every frequency at full level; D3 + D4 together are flat as well.
    const auto d1 = filter_response::CascadeImpulse(&row->d[1]);
    const auto d3 = filter_response::CascadeImpulse(&row->d[3]);
    const auto d4 = filter_response::CascadeImpulse(&row->d[4]);
    std::vector<float> sum(d3.size());
    for (size_t i = 0; i < sum.size(); ++i) sum[i] = d3[i] + d4[i];
    for (double f = 50; f < rate / 2.0; f *= 1.25) {
      EXPECT_NEAR(filter_response::Db(filter_response::Magnitude(d1, f, rate)), 0.0, 0.01) << f;
      EXPECT_NEAR(filter_response::Db(filter_response::Magnitude(sum, f, rate)), 0.0, 0.01) << f;
    }
    // Low-pass and high-pass halves: D3 holds the lows, D4 the highs.
    EXPECT_GT(filter_response::Magnitude(d3, 20, rate), 0.9);
    EXPECT_LT(filter_response::Magnitude(d3, rate * 0.4, rate), 0.1);
  }
  Part<render_panner, render_panner_config> panner(render_panner_create, {32000, 2});
  ASSERT_EQ(panner.result, 0);
  EXPECT_FLOAT_EQ(render_panner_angle(panner.p), 0.7f);
  render_panner_set_angle(panner.p, 1.0f);
  EXPECT_NEAR(panner.p->sin_angle, 1.0f, 1e-6);
  EXPECT_NEAR(panner.p->cos_angle, 0.0f, 1e-6);
}

// The steering estimator's sign steps.
TEST(Steerer, StepsAndSilence) {
  const float step = 1.0f / 480;
  SteererState* s = nullptr;
  ASSERT_EQ(steerer_create(&s, &step), 0);
  std::vector<float> a(32, 0.5f), zero(32, 0.0f), cross(32), diff(32);
  steerer_process(s, a.data(), a.data(), zero.data(), cross.data(), diff.data());
  EXPECT_NEAR(s->cross, 32 * step, 1e-6);  // climbs by one step per sample
  EXPECT_NEAR(cross[0], step * step, 1e-9);
  steerer_reset(s);
  std::vector<float> tracked;
  for (int i = 0; i < 4; ++i) {
    steerer_process(s, zero.data(), zero.data(), zero.data(), nullptr, nullptr);
    tracked.push_back(s->cross);
    tracked.push_back(s->diff);
  }
  // 32 steps each call: -step, 0, -step, ... ends on 0 after an even count.
  for (float v : tracked) EXPECT_EQ(v, 0.0f);
  float before = s->cross_smooth;
  steerer_process(s, zero.data(), zero.data(), zero.data(), nullptr, nullptr);
  EXPECT_NE(s->cross_smooth, before);  // no outputs, yet the state moves
  // One call from zero state on silence: -step after the first sample, 0 after the second.
  SteererState single{step, 0, 0, 0, 0};
  steerer_process(&single, zero.data(), zero.data(), zero.data(), cross.data(), diff.data());
  EXPECT_NEAR(cross[0], -step * step, 1e-12);
  EXPECT_NEAR(cross[1], -step * step * (1 - step), 1e-12);
  steerer_destroy(&s);
  EXPECT_EQ(s, nullptr);
}

// A plane wave W = s, X = s cos(az), Y = s sin(az): once the trackers have settled the filter
// bank's second-order outputs carry the wave's components 4 and 5 (cos 2az, sin 2az) x W.
TEST(FilterBank, RaisesAPlaneWaveToSecondOrder) {
  size_t size = 0;
  const render_filterbank_config at8000{640, 2, 8000};
  EXPECT_EQ(render_filterbank_create(nullptr, &size, &at8000), -2);
  for (double az_deg : {0.0, 45.0, 90.0, 180.0, -60.0}) {
    SCOPED_TRACE(az_deg);
    Part<render_filterbank, render_filterbank_config> fb(render_filterbank_create, {640, 2, 32000});
    ASSERT_EQ(fb.result, 0);
    const double az = az_deg * std::numbers::pi / 180;
    std::vector<float> group(3 * 640), out(5 * 640);
    double err3 = 0, err4 = 0, ref = 0;
    for (int b = 0; b < 100; ++b) {
      for (int n = 0; n < 640; ++n) {
        const double s = 0.3 * std::sin(2 * std::numbers::pi * 700 * (b * 640 + n) / 32000.0);
        group[n] = float(s);
        group[640 + n] = float(s * std::cos(az));
        group[1280 + n] = float(s * std::sin(az));
      }
      render_filterbank_process(fb.p, group.data(), out.data());
      if (b < 90) continue;
      for (int n = 0; n < 640; ++n) {
        const double w = out[n];
        err3 += std::pow(out[3 * 640 + n] - w * std::cos(2 * az), 2);
        err4 += std::pow(out[4 * 640 + n] - w * std::sin(2 * az), 2);
        ref += w * w;
      }
    }
    EXPECT_LT(10 * std::log10(err3 / ref), -20);
    EXPECT_LT(10 * std::log10(err4 / ref), -20);
    if (az_deg == 0.0) {
      EXPECT_GT(fb.p->tracker[0].cross_smooth, 0.9f);  // tracker A near +1
    }
    // The first three outputs are the input delayed by 5 ms.
    EXPECT_EQ(out[640 + 200], group[640 + 200 - 160]);
  }
}

TEST(MatrixMixers, GroupsOfFourInputs) {
  // Seven inputs: a group of three, then one of four.
  std::vector<float> coeffs(2 * 7);
  for (size_t i = 0; i < coeffs.size(); ++i) coeffs[i] = 0.1f * float(i) - 0.5f;
  const render_matrix m{coeffs.data(), 7, 2};
  signals::Lcg noise(9);
  std::vector<float> in(7 * 64), out(2 * 64, 5.0f), added(2 * 64, 1.0f);
  for (float& v : in) v = float(noise.Uniform());
  render_channel_filter_a(&m, nullptr, in.data(), out.data(), 64);
  render_channel_filter_b(&m, in.data(), added.data(), 64);
  for (uint32_t j = 0; j < 2; ++j)
    for (uint32_t n = 0; n < 64; ++n) {
      double want = 0;
      for (uint32_t i = 0; i < 7; ++i) want += double(coeffs[j * 7 + i]) * in[i * 64 + n];
      EXPECT_NEAR(out[j * 64 + n], want, 1e-5);
      EXPECT_NEAR(added[j * 64 + n], want + 1.0, 1e-5);
    }
}

TEST(PresenceNoise, ResetGeneratorsAgreeAndChannelsAreScaled) {
  const render_part_a_config config{32000, 640, 3};
  Part<render_part_a, render_part_a_config> a(render_part_a_create, config), b(render_part_a_create, config);
  ASSERT_EQ(a.result, 0);
  std::vector<float> pa(3 * 640), pb(3 * 640);
  render_part_a_process(nullptr, a.p, pa.data());
  render_part_a_process(nullptr, a.p, pa.data());
  render_part_a_reset(a.p);
  render_part_a_process(nullptr, a.p, pa.data());
  render_part_a_process(nullptr, b.p, pb.data());
  EXPECT_EQ(pa, pb);
  EXPECT_NE(std::vector<float>(pa.begin(), pa.begin() + 640),
            std::vector<float>(pa.begin() + 640, pa.begin() + 1280));
  const render_part_a_config at44100{44100, 640, 3};
  size_t size = 0;
  EXPECT_EQ(render_part_a_create(nullptr, &size, &at44100), -2);
  EXPECT_FLOAT_EQ(a.p->amplitude, 0.001731f);
}

}  // namespace
