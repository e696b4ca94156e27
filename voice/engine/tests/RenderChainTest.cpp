/*
 * Tests the chain that renders placed sources into output channels, and the output stage on its
 * own. Sources are handed over with spatial_render_mono or spatial_render_field, and processing
 * the chain then yields one block of all channels, so a source has to be rendered again before
 * each block. Much of what is checked is state carried between blocks: the gains remembered per
 * source, the mute fade and the filter tails. Tables and gains are compared as numbers, the
 * binaural output through its impulse responses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "voice/engine/render_chain.h"
#include "voice/engine/room_stage.h"
#include "voice/engine/tests/FilterResponse.h"
#include "voice/engine/tests/SyntheticSignals.h"

namespace {

constexpr double kPi = std::numbers::pi;
constexpr uint32_t kBlock = 640;

// Owns a chain for one test. The constructor only stores the result of the allocation; Process
// reads through c, so a test has to check result first.
struct Chain {
  explicit Chain(uint32_t key, uint32_t flags = 0, uint32_t rate = 32000) {
    render_chain_config config;
    config.key = key;
    config.rate = rate;
    config.block = kBlock;
    config.flags = flags;
    result = render_chain_alloc(&c, &config);
  }
  ~Chain() { render_chain_free(&c); }
  std::vector<float> Process() {
    // Channels follow one another in the output: channel ch starts at ch * kBlock.
    std::vector<float> out(size_t{c->out_channels} * kBlock);
    render_chain_process(c, nullptr, out.data());
    return out;
  }
  render_chain* c = nullptr;
  int result = 0;
};

TEST(RenderChain, RefusesBlocksAndKeys) {
  struct Case {
    uint32_t key, block;
    // Bad blocks give -4 and bad keys -2. The accepted blocks are multiples of 64, while 480 / 64
    // = 7.5, 336 / 64 = 5.25 and 160 / 64 = 2.5 are refused.
    int result;
  } cases[] = {{1, 480, -4}, {1, 336, -4}, {0, 160, -4}, {4, 640, -2},
               {9, 640, -2}, {1, 640, 0},  {8, 960, 0},  {3, 64, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.key << " " << k.block);
    render_chain_config config;
    config.key = k.key;
    config.block = k.block;
    size_t size = 0;
    // No chain is passed in, so the config check is tested without building one.
    EXPECT_EQ(render_chain_create(nullptr, &size, &config), k.result);
  }
  // The binaural renderer has no row for 8000 Hz.
  Chain binaural_8k(1, 0, 8000);
  EXPECT_EQ(binaural_8k.result, -3);
}

TEST(RenderChain, FadeWindowsAreComplementary) {
  for (uint32_t length : {64u, 320u, 640u, 960u}) {
    const float* w = render_fade_window(length);
    ASSERT_NE(w, nullptr);
    for (uint32_t k = 0; k < length; ++k)
      EXPECT_NEAR(w[k] + w[length - 1 - k], 1.0f, 1e-6f) << length << " " << k;
    // The window starts almost at zero, so that a fade begins without a step.
    EXPECT_LT(w[0], 2e-4f);
  }
  // A length without a window gives null, which a caller has to expect.
  EXPECT_EQ(render_fade_window(480), nullptr);
}

// Loudspeaker sets: the rows of each pair of mirrored speakers differ only in the sign of the
// components that are odd about the median plane (c3, c5, c7: sin a, sin 2a, sin 3a).
TEST(RenderChain, DecodingMatricesAsPrinted) {
  struct Key {
    uint32_t key, outputs;
    // Pairs of output rows that mirror each other; an output missing here, such as row 2 of key 7,
    // has no partner.
    std::vector<std::pair<int, int>> mirrored;
    float row0[7];
  } keys[] = {
      {5, 2, {{0, 1}}, {0.66666f, 7.8841e-06f, 0.321406f, 0.0546538f, 0, 7.8841e-06f, -0.0544924f}},
      {6,
       4,
       {{0, 1}, {2, 3}},
       {0.31819f, 0.340208f, 0.340229f, 2.14075e-05f, 0.170762f, 0.0165378f, -0.0165592f}},
      {7,
       5,
       {{0, 1}, {3, 4}},
       {0.166626f, 0.216385f, 0.217579f, 0.00408135f, 0.236522f, -0.0911544f, 0.1142f}},
      {8,
       7,
       {{0, 1}, {3, 4}, {5, 6}},
       {0.166626f, 0.216385f, 0.217579f, 0.00408135f, 0.236522f, -0.0911544f, 0.1142f}},
  };
  for (const Key& k : keys) {
    SCOPED_TRACE(k.key);
    const render_config_row* row = render_config_for(k.key);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->out_channels, k.outputs);
    EXPECT_EQ(row->mask, 1591u);
    // Compared exactly, so the table has to hold these very constants.
    for (int c = 0; c < 7; ++c) EXPECT_EQ(row->matrix[c], k.row0[c]);
    for (auto [a, b] : k.mirrored)
      for (int c = 0; c < 7; ++c) {
        // Columns count from 0 here, so c3, c5 and c7 are columns 2, 4 and 6.
        const float sign = (c == 2 || c == 4 || c == 6) ? -1.0f : 1.0f;
        EXPECT_EQ(row->matrix[a * 7 + c], sign * row->matrix[b * 7 + c]) << a << " " << c;
      }
  }
  // The matrix is stored row by row with seven columns, so this is row 6, column 1.
  EXPECT_FLOAT_EQ(render_config_for(8)->matrix[6 * 7 + 1], -0.321144f);
  EXPECT_FLOAT_EQ(render_config_for(7)->matrix[2 * 7 + 5], 0.133019f);
}

// A steady source is scaled, not ramped; a width change ramps its direct path over the block.
TEST(RenderChain, OnlyChangedSourcesAreRamped) {
  Chain chain(5);
  ASSERT_EQ(chain.result, 0);
  const std::vector<float> ones(kBlock, 1.0f);
  // The renderer takes a quarter of the angle in radians: 60 degrees are pi / 3 and are passed as
  // pi / 12.
  const float angle = float(kPi / 3 / 4);
  spatial_render_mono(chain.c, ones.data(), angle, 0, 0.5f, 0, 1.0f, 7);
  const auto first = chain.Process();
  spatial_render_mono(chain.c, ones.data(), angle, 0, 0.5f, 0, 1.0f, 7);
  const auto second = chain.Process();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first[0], first[kBlock - 1]);  // constant over the block
  spatial_render_mono(chain.c, ones.data(), angle, 0, 0.5f, 0, 0.2f, 7);
  const auto ramped = chain.Process();
  spatial_render_mono(chain.c, ones.data(), angle, 0, 0.5f, 0, 0.2f, 7);
  const auto settled = chain.Process();
  for (uint32_t ch = 0; ch < 2; ++ch) {
    const float* r = ramped.data() + ch * kBlock;
    // The ramp starts from the gain of the block before and reaches the new one at the block's
    // last sample.
    EXPECT_NEAR(r[0], first[ch * kBlock], 1e-4f);
    EXPECT_NEAR(r[kBlock - 1], settled[ch * kBlock], 1e-4f);
    // Makes sure that the width really changes the gain; otherwise the ramp checks would also pass
    // with no ramp at all.
    EXPECT_NE(first[ch * kBlock], settled[ch * kBlock]);
    // Halfway the gains have crossed over by half.
    EXPECT_NEAR(r[kBlock / 2], 0.5f * (first[ch * kBlock] + settled[ch * kBlock]), 0.01f);
  }
  // A block without a render frees the record: the source then starts anew without a ramp.
  chain.Process();
  spatial_render_mono(chain.c, ones.data(), angle, 0, 0.5f, 0, 1.0f, 7);
  // Had the record survived the empty block, the step in width from 0.2 back to 1.0 would be
  // ramped and the block would differ from first.
  EXPECT_EQ(chain.Process(), first);
}

// A key that moves between mono and sound-field rendering starts each kind anew: the record's
// weights of one kind are not the panning of the other.
TEST(RenderChain, SourceSwitchingRenderKindKeepsItsPanning) {
  Chain chain(5), fresh(5);
  ASSERT_EQ(chain.result, 0);
  const std::vector<float> ones(kBlock, 1.0f);
  // Three planes in a row: the first is all 1, the second 0.5 and the third stays 0.
  std::vector<float> field(3 * size_t{kBlock}, 0.0f);
  std::fill(field.begin(), field.begin() + kBlock, 1.0f);
  std::fill(field.begin() + kBlock, field.begin() + 2 * kBlock, 0.5f);
  const float angle = float(kPi / 3 / 4);
  spatial_render_mono(chain.c, ones.data(), angle, 0, 0.5f, 0, 1.0f, 7);
  const auto mono = chain.Process();
  spatial_render_field(chain.c, field.data(), angle, 0.5f, 0, 1.0f, 7, 0);
  const auto as_field = chain.Process();
  spatial_render_mono(chain.c, ones.data(), angle, 0, 0.5f, 0, 1.0f, 7);
  // An exact match means that going back to mono neither ramps from the field's weights nor reuses
  // them.
  EXPECT_EQ(chain.Process(), mono);
  // The reference comes from a chain that has never rendered mono, so its field weights cannot
  // have been influenced by it.
  spatial_render_field(fresh.c, field.data(), angle, 0.5f, 0, 1.0f, 9, 0);
  EXPECT_EQ(as_field, fresh.Process());
}

// MUTE: the gains fall linearly over fade_len blocks, and the fade is done once fade_count
// has reached fade_len + room_delay (10 + 15 blocks with room 1 at 32000 Hz).
TEST(RenderChain, MuteFadesLinearlyThenWaitsForTheRoom) {
  Chain chain(0, 2);
  ASSERT_EQ(chain.result, 0);
  ASSERT_EQ(render_chain_set_room(chain.c, 1), 0);
  EXPECT_EQ(chain.c->fade_len, 10u);
  // 8960 / 640 is 14, plus one block makes 15.
  EXPECT_EQ(chain.c->room_delay, 8960u / kBlock + 1);
  const std::vector<float> ones(kBlock, 1.0f);
  render_chain_set_mute(chain.c, 1);
  std::vector<float> ends;
  int blocks_to_done = -1;
  for (int b = 0; b < 40; ++b) {
    // Asked before block b is rendered, so b is the number of blocks processed since the mute.
    if (blocks_to_done < 0 && render_chain_fade_done(chain.c)) blocks_to_done = b;
    spatial_render_mono(chain.c, ones.data(), 0, 0, 1.0f, 0, 1.0f, 3);
    ends.push_back(chain.Process()[kBlock - 1]);
  }
  // The last sample of block b has lost 0.1 for each block so far: 0.9 after the first, 0 after
  // the tenth, and it stays there.
  for (int b = 0; b < 12; ++b) EXPECT_NEAR(ends[b], std::max(0.0, 1.0 - 0.1 * (b + 1)), 1e-5) << b;
  EXPECT_EQ(blocks_to_done, 24);  // fade_count runs from 1 to 25
  // The loop ran for 40 blocks, so the count stops at 25 and does not keep growing.
  EXPECT_EQ(chain.c->fade_count, 25u);
  render_chain_set_mute(chain.c, 0);
  EXPECT_EQ(chain.c->fade_count, 0u);
  // The call reports 0 although the room stays as it was, so the result does not tell a caller
  // whether the change took place.
  EXPECT_EQ(render_chain_set_room(chain.c, 3), 0);  // ignored
  EXPECT_EQ(chain.c->room, 1u);
}

TEST(RenderChain, PresenceIsLimitedToMinus30Db) {
  Chain loud(0, 1), limit(0, 1);
  render_chain_set_presence(loud.c, 1.0f);
  // 10^(-30 / 20) = 0.0316, the limit itself, so the request for 1.0 must end up with the same
  // amplitude.
  render_chain_set_presence(limit.c, 0.031622775f);
  EXPECT_EQ(loud.c->presence_gen->amplitude, limit.c->presence_gen->amplitude);
  // Equal samples also require that both noise generators start from the same state and advance
  // alike.
  EXPECT_EQ(loud.Process(), limit.Process());
  const auto noise = loud.Process();
  EXPECT_GT(signals::Rms(noise), 1e-3);
  render_chain_set_presence(loud.c, 0.0f);
  EXPECT_EQ(signals::Rms(loud.Process()), 0.0);
}

// Binaural key 1 at 32000 Hz, variant 0, presence and room off.
class Binaural : public testing::Test {
 protected:
  // The ears' impulse responses for a mono source at azimuth deg.
  std::pair<std::vector<float>, std::vector<float>> Ears(double deg) {
    // A new chain for each direction, so no earlier source leaves a ramp or a filter tail in the
    // response.
    Chain chain(1);
    EXPECT_EQ(chain.result, 0);
    std::vector<float> left, right;
    // The impulse is the first sample of block 0. The second block is silent input and catches the
    // tail, giving 1280 samples per ear.
    for (int b = 0; b < 2; ++b) {
      std::vector<float> x(kBlock, 0.0f);
      if (b == 0) x[0] = 1.0f;
      spatial_render_mono(chain.c, x.data(), float(deg * kPi / 180 / 4), 0, 1.0f, 0, 1.0f, 5);
      const auto out = chain.Process();
      left.insert(left.end(), out.begin(), out.begin() + kBlock);
      right.insert(right.end(), out.begin() + kBlock, out.end());
    }
    return {left, right};
  }
  static double Db(const std::vector<float>& h, double f) {
    return filter_response::Db(filter_response::Magnitude(h, f, 32000));
  }
  // Phase of the response at a single frequency, summed directly; the result lies between -pi and
  // pi.
  static double Phase(const std::vector<float>& h, double f) {
    std::complex<double> s = 0;
    for (size_t n = 0; n < h.size(); ++n)
      s += double(h[n]) * std::polar(1.0, -2 * kPi * f / 32000 * double(n));
    return std::arg(s);
  }
};

TEST_F(Binaural, FrontalTalkerIsCentredAndFlat) {
  const auto [left, right] = Ears(0);
  // Exact equality: for a source straight ahead both ears must go through identical arithmetic.
  EXPECT_EQ(left, right);
  // Key 0 passes a mono talker at 0 dB.
  for (double f = 150; f <= 12000; f *= 1.1) EXPECT_NEAR(Db(left, f), 0.0, 2.0) << f;
  EXPECT_NEAR(Db(left, 1000), 0.0, 1.0);
}

TEST_F(Binaural, SideSourceLeadsAndIsLouderOnItsSide) {
  const auto [left, right] = Ears(90);
  EXPECT_GE(Db(left, 3000) - Db(right, 3000), 6.0);
  // The phase lead of the left ear divided by 2 pi f gives the time lead. Remainder brings the
  // difference back to within half a turn, which at 500 Hz is 1 ms, so the expected 0.5 to 0.7 ms
  // is unambiguous.
  const double delay_ms =
      std::remainder(Phase(left, 500) - Phase(right, 500), 2 * kPi) / (2 * kPi * 500) * 1000;
  EXPECT_GE(delay_ms, 0.5);
  EXPECT_LE(delay_ms, 0.7);
  const auto [left2, right2] = Ears(-90);
  EXPECT_EQ(left, right2);
  EXPECT_EQ(right, left2);
}

// A sound field through group 1 sounds as group 0's rendering of the field turned by 120 degrees.
TEST_F(Binaural, SecondGroupIsTheFirstTurned) {
  auto render = [](uint32_t group, float angle) {
    Chain chain(1);
    std::vector<float> ears;
    std::vector<float> field(3 * kBlock);
    // Only the last of 60 blocks is returned, by which time the start of the signal has settled.
    for (int b = 0; b < 60; ++b) {
      for (uint32_t n = 0; n < kBlock; ++n) {
        // The phase runs on across blocks; 600 Hz makes 12 whole periods in 640 samples at 32000
        // Hz.
        const double s = 0.2 * std::sin(2 * kPi * 600 * (b * kBlock + n) / 32000.0);
        field[n] = float(s);
        field[kBlock + n] = float(s * std::cos(0.5));
        field[2 * kBlock + n] = float(s * std::sin(0.5));
      }
      spatial_render_field(chain.c, field.data(), angle, 1.0f, 0, 1.0f, 9, group);
      ears = chain.Process();
    }
    return ears;
  };
  const auto turned = render(0, float(2 * kPi / 3 / 4));
  const auto group1 = render(1, 0.0f);
  double err = 0, ref = 0;
  for (size_t i = 0; i < turned.size(); ++i) {
    err += std::pow(double(turned[i]) - group1[i], 2);
    ref += double(turned[i]) * turned[i];
  }
  // The energy of the difference must stay below a thousandth of the signal's.
  EXPECT_LT(10 * std::log10(err / ref), -30);
}

TEST(OutputStage, PairRunsOnSixtyFourSampleSteps) {
  output_stage* stage = nullptr;
  // 352 samples are 5.5 steps of 64, so the block is refused; 44100 Hz is refused with the same
  // code.
  const output_stage_config bad_block{32000, 2, 320 + 32, 0, 3.0f}, bad_rate{44100, 2, 640, 0, 3.0f};
  EXPECT_EQ(output_stage_create(&stage, &bad_block), -2);
  EXPECT_EQ(output_stage_create(&stage, &bad_rate), -2);
  const output_stage_config config{32000, 2, 640, 0, 3.0f};
  ASSERT_EQ(output_stage_create(&stage, &config), 0);
  EXPECT_FLOAT_EQ(stage->gain_db, 20.0f);
  output_stage_set_gain(stage, 6.0f);
  EXPECT_FLOAT_EQ(stage->gain_db, 6.0f);
  // Loud input stays below full scale after the stage's limiter.
  std::vector<float> x(2 * 640);
  // The peak is taken over each block from the first on, so an overshoot before the limiter
  // settles would count too.
  float peak = 0;
  for (int b = 0; b < 20; ++b) {
    for (uint32_t n = 0; n < 640; ++n)
      x[n] = x[640 + n] = float(0.9 * std::sin(2 * kPi * 440 * (b * 640 + n) / 32000.0));
    // x is both input and output; it is filled anew for each block. With 6 dB of gain, a peak of
    // 0.9 would reach about 1.8 without limiting.
    output_stage_process(stage, nullptr, x.data());
    for (float v : x) peak = std::max(peak, std::fabs(v));
  }
  EXPECT_LE(peak, 1.0f);
  // Keeps the test from passing on silence.
  EXPECT_GT(peak, 0.1f);
  output_stage_destroy(&stage);
}

}  // namespace
