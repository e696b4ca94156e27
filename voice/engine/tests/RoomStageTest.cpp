/*
 * Checks a reverberation stage made of filtered delay lines joined by a feedback matrix. The table
 * rows are held against the arithmetic of the decay time, and the stage itself is then run on an
 * impulse to measure the decay that results. Audio travels as three planes of one block each, W
 * first, and the delay lines carry over between calls, so a run that must start from silence
 * builds its own Stage. Other tests require the same samples for different block sizes and
 * buffers, and pin down how the filter coefficients are to be read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "voice/engine/block_filters.h"
#include "voice/engine/room_stage.h"
#include "voice/engine/scratch.h"
#include "voice/engine/tests/FilterResponse.h"
#include "voice/engine/tests/SyntheticSignals.h"
#include "voice/engine/two_pass.h"

namespace {

using filter_response::CascadeImpulse;
using filter_response::Db;
using filter_response::Magnitude;

struct Stage {
  explicit Stage(room_stage_key key) : result(two_pass_create(&stage, &output_rev_create, &key)) {}
  ~Stage() { two_pass_destroy(&stage); }
  // The destructor destroys the stage, so a copy would destroy it a second time.
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  // Declared before result so that the null is set before create stores the pointer, not after.
  room_stage* stage = nullptr;
  int result;
};

const room_stage_key kKeys[] = {{16000, 1}, {16000, 2}, {32000, 1}, {32000, 2}, {48000, 1}, {48000, 2}};

// Seconds for a 60 dB decay, kept apart from the tables so that the rows are tested against
// independent figures. Every room other than 1 gets 0.18.
double T60Of(uint32_t room) {
  return room == 1 ? 0.28 : 0.18;
}

// The W output of the stage for an impulse on W, block by block.
std::vector<float> ImpulseResponse(room_stage* stage, uint32_t samples, uint32_t block) {
  std::vector<float> out;
  std::vector<float> planes(3 * block);
  for (uint32_t t = 0; t < samples; t += block) {
    // The call works in place, so planes holds the previous output by now; without clearing it,
    // that output would be fed in again.
    std::fill(planes.begin(), planes.end(), 0.0f);
    if (t == 0) planes[0] = 1.0f;
    render_part_c_process(nullptr, stage, planes.data(), planes.data(), block);
    out.insert(out.end(), planes.begin(), planes.begin() + block);
  }
  return out;
}

// Decay time in the octave around 500 Hz: two band-pass sections, Schroeder's backward
// integral, a least-squares line from -5 to -35 dB.
double OctaveT60(const std::vector<float>& h, double rate) {
  // The divisor is 2Q with Q equal to the square root of 2, which makes the band about one octave
  // wide.
  const double w0 = 2 * std::numbers::pi * 500 / rate, alpha = std::sin(w0) / (2 * std::numbers::sqrt2);
  const double a0 = 1 + alpha;
  std::vector<double> x(h.begin(), h.end());
  for (int pass = 0; pass < 2; ++pass) {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : x) {
      // A band-pass with unit gain at its centre. The result goes back into v only after x1 has
      // taken the input.
      const double y = (alpha * v - alpha * x2 + 2 * std::cos(w0) * y1 - (1 - alpha) * y2) / a0;
      x2 = x1, x1 = v, y2 = y1, y1 = y;
      v = y;
    }
  }
  std::vector<double> edc(x.size());
  double tail = 0;
  // Summing from the end leaves in edc[i] the energy from sample i onwards, so edc[0] is the total
  // and the curve never rises.
  for (size_t i = x.size(); i-- > 0;) edc[i] = tail += x[i] * x[i];
  double sn = 0, st = 0, sy = 0, stt = 0, sty = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double db = 10 * std::log10(edc[i] / edc[0]);
    // Because the curve never rises, the samples between -5 and -35 dB form one unbroken stretch,
    // and the loop can stop at the first one below it.
    if (db > -5) continue;
    if (db < -35) break;
    sn += 1, st += i, sy += db, stt += double(i) * i, sty += i * db;
  }
  const double slope = (sn * sty - st * sy) / (sn * stt - st * st);  // dB per sample
  // The slope is negative, so this is the time to fall by 60 dB. At 16 kHz, -60 / 4480 dB per
  // sample gives 4480 samples, or 0.28 s.
  return -60 / slope / rate;
}

TEST(RoomStage, RowsLoseSixtyDecibelsInTheirT60) {
  for (const room_stage_key& key : kKeys) {
    SCOPED_TRACE(testing::Message() << key.rate << " Hz room " << key.room);
    const room_stage_row* row = nullptr;
    ASSERT_EQ(render_table_for_rate(&key, &row), 0);
    const double t60 = T60Of(key.room);
    EXPECT_NEAR(row->length, t60 * key.rate, 1.0);
    for (uint32_t l = 0; l < row->lines; ++l) {
      // A line of n samples is passed rate x T60 / n times within the decay time, and each pass
      // must lose its share of the 60 dB. With T60 at 4480 samples, a 448-sample line would need
      // 10^-0.3, about 0.5, for each of ten passes.
      const std::vector<float> h = CascadeImpulse(&row->line_filter[l], 256);
      EXPECT_NEAR(Magnitude(h, 0, key.rate), std::pow(10.0, -3.0 * row->line_length[l] / (key.rate * t60)),
                  1e-4)
          << "line " << l;
      // Orthonormal rows make the feedback matrix keep the energy, so the decay is set by the line
      // filters alone.
      for (uint32_t k = 0; k < row->lines; ++k) {
        double dot = 0;
        for (uint32_t j = 0; j < row->lines; ++j) dot += double{row->feedback[l][j]} * row->feedback[k][j];
        EXPECT_NEAR(dot, l == k ? 1.0 : 0.0, 1e-6) << "rows " << l << ", " << k;
      }
    }

    Stage s(key);
    ASSERT_EQ(s.result, 0);
    // Rounds down to whole blocks of 640 and adds one: 11200 samples become 10880 + 640 = 11520.
    // At over 2.5 decay times, cutting off the tail hardly bends the curve above -35 dB.
    const uint32_t samples = static_cast<uint32_t>(2.5 * t60 * key.rate) / 640 * 640 + 640;
    const std::vector<float> h = ImpulseResponse(s.stage, samples, 640);
    // Nothing comes out before the shortest line has delayed the first slice.
    const uint32_t shortest = *std::min_element(row->line_length, row->line_length + row->lines);
    const auto first = std::find_if(h.begin(), h.end(), [](float v) { return v != 0.0f; }) - h.begin();
    EXPECT_EQ(first, shortest);
    EXPECT_NEAR(OctaveT60(h, key.rate), t60, 0.1 * t60);
  }
}

TEST(RoomStage, InputFilterShapesTheSend) {
  struct Case {
    uint32_t rate;
    double freq, db, tolerance;
  };
  const Case cases[] = {
      {16000, 50, -10, 1},   {16000, 200, -1.9, 1}, {16000, 500, 0, 0.5},    {16000, 1000, 0, 0.5},
      {16000, 2000, 0, 0.5}, {16000, 7000, -4, 1},  {32000, 50, -10, 1},     {32000, 200, -1.9, 1},
      {32000, 500, 0, 0.5},  {32000, 2000, 0, 0.5}, {32000, 12000, -5.9, 1}, {48000, 50, -10, 1},
      {48000, 200, -1.9, 1}, {48000, 500, 0, 0.5},  {48000, 2000, 0, 0.5},   {48000, 20000, -12.6, 1},
  };
  for (const Case& c : cases) {
    const room_stage_key key = {c.rate, 1};
    const room_stage_row* row = nullptr;
    ASSERT_EQ(render_table_for_rate(&key, &row), 0);
    const room_stage_key other = {c.rate, 2};
    const room_stage_row* other_row = nullptr;
    ASSERT_EQ(render_table_for_rate(&other, &other_row), 0);
    // Compares pointers: both rooms use the same sections, so only room 1 is measured.
    EXPECT_EQ(other_row->input_filter.section, row->input_filter.section);
    EXPECT_NEAR(Db(Magnitude(CascadeImpulse(&row->input_filter), c.freq, c.rate)), c.db, c.tolerance)
        << c.rate << " Hz at " << c.freq << " Hz";
  }
}

// The stage's rings read across slice and block edges: the block size, in-place operation and
// the arena must not change a sample; with the flag cleared the input passes as it is.
TEST(RoomStage, OutputDoesNotDependOnBlockingOrPlacement) {
  const room_stage_key key = {48000, 1};
  // 19200 samples are a whole number of blocks at each size used, 600 of 32, 300 of 64 and 20 of
  // 960, so the copies in run stay within the planes.
  const uint32_t total = 960 * 20;
  signals::Lcg noise(7);
  std::vector<float> input(3 * total);
  for (float& v : input) v = static_cast<float>(0.3 * noise.Uniform());

  auto run = [&](uint32_t block, bool in_place, cdsp_scratch* scratch) {
    Stage s(key);
    std::vector<float> out(3 * total), in(3 * block), res(3 * block);
    for (uint32_t t = 0; t < total; t += block) {
      // The long signal keeps its planes total samples apart, while the stage expects them block
      // samples apart, so each plane is copied on its own.
      for (int c = 0; c < 3; ++c) std::copy_n(input.begin() + c * total + t, block, in.begin() + c * block);
      if (in_place) {
        render_part_c_process(scratch, s.stage, in.data(), in.data(), block);
        res = in;
      } else {
        render_part_c_process(scratch, s.stage, in.data(), res.data(), block);
      }
      for (int c = 0; c < 3; ++c) std::copy_n(res.begin() + c * block, block, out.begin() + c * total + t);
    }
    return out;
  };
  cdsp_scratch* arena = nullptr;
  const uint32_t arena_size = 16384;
  ASSERT_EQ(cdsp_scratch_create(&arena, &arena_size), 0);
  const std::vector<float> reference = run(32, false, nullptr);
  EXPECT_EQ(run(960, true, nullptr), reference);
  EXPECT_EQ(run(64, false, arena), reference);
  EXPECT_EQ(arena->top, arena->base);
  // Shows that the arena was really used; otherwise the equal output above would say nothing about
  // it.
  EXPECT_GT(cdsp_scratch_peak(arena), 0u);
  cdsp_scratch_destroy(&arena);

  Stage s(key);
  s.stage->enabled = 0;
  std::vector<float> block(input.begin(), input.begin() + 3 * 640), out(3 * 640);
  render_part_c_process(nullptr, s.stage, block.data(), out.data(), 640);
  EXPECT_EQ(out, block);
  render_part_c_process(nullptr, s.stage, block.data(), block.data(), 640);
  // Compared with input, since block has itself been written by the in-place call.
  EXPECT_EQ(std::vector<float>(input.begin(), input.begin() + 3 * 640), block);
}

// The room rows' sections are in the equaliser's state-space form; read as a direct-form
// section the same five numbers give another filter.
TEST(RoomStage, SectionsAreInTheStateSpaceForm) {
  // With c1 and c2 zero, the state-space section must return the impulse unchanged whatever c3 and
  // c4 do to its state. In direct form those two feed earlier outputs back, so the second sample
  // is no longer zero.
  const biquad_section_coeffs flat = {1, 0, 0, -0.5f, 0.25f};
  float in[32] = {1.0f}, out[32], state[2] = {};
  biquad_block32(out, in, &flat, state);
  EXPECT_EQ(std::vector<float>(out, out + 32), std::vector<float>(in, in + 32));

  const room_stage_key key = {32000, 1};
  const room_stage_row* row = nullptr;
  ASSERT_EQ(render_table_for_rate(&key, &row), 0);
  EXPECT_NEAR(Magnitude(CascadeImpulse(&row->line_filter[0], 256), 0, 32000), 0.8140, 1e-4);

  auto direct = [](const biquad_section_coeffs& c, float gain) {
    const biquad_direct_coeffs d = {c.c0, c.c1, c.c2, c.c3, c.c4};
    // Lives outside the inner lambda so that the filter state carries over from one 32-sample
    // block to the next.
    biquad_direct_state st{};
    return filter_response::Impulse(
        [&](const float* x, float* y) {
          biquad_block_32(y, x, &d, &st);
          for (int i = 0; i < 32; ++i) y[i] *= gain;
        },
        256);
  };
  const std::vector<float> flat_direct = direct(flat, 1.0f);
  EXPECT_GT(std::fabs(flat_direct[1]), 0.1f);
  const biquad_cascade_config& line0 = row->line_filter[0];
  EXPECT_GT(std::fabs(Magnitude(direct(*line0.section, line0.gain), 0, 32000) - 0.8140), 0.01);
}

}  // namespace
