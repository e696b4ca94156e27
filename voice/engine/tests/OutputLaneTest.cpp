/*
 * Drives an output lane in 20 ms blocks and compares its samples, parameter rows and state with
 * expected numbers. Lane owns the lane under test and advances its fade once before every block;
 * Player feeds it through the local-stream callback and counts the calls; Profile supplies a
 * neutral device record on which a test turns on single switches. Settings are written between
 * blocks and checked after the next ones. The last test instead feeds transform frames through the
 * lane's renderer and holds the output against a separate decoder set that gets the same frames.
 */
#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "voice/engine/audio_log.h"
#include "voice/engine/conference.h"
#include "voice/engine/decpool.h"
#include "voice/engine/device_db.h"
#include "voice/engine/limiter.h"
#include "voice/engine/output_decoder.h"
#include "voice/engine/output_lane.h"
#include "voice/engine/pool.h"
#include "voice/engine/render_chain.h"
#include "voice/engine/result.h"
#include "voice/engine/stream.h"
#include "voice/engine/tests/FilterResponse.h"
#include "voice/engine/tests/SyntheticSignals.h"

namespace {

constexpr double kPi = std::numbers::pi;

// A neutral record: unit gain, no equaliser sections, and with type 0 a mono lane. Tests add
// switch 0x4 for the limiter, 0x8 for the equaliser or 0x10 for the IRS filter, so a difference in
// the output can be put down to that one stage.
cdsp_output_device_info Profile(uint32_t switches, uint32_t channels = 0, uint32_t type = 0) {
  cdsp_output_device_info p{};
  p.switches = switches;
  p.channels = channels;
  p.type = type;
  p.gain_offset = 1.0f;
  p.latency_ms = 50.0f;
  p.limiter_threshold = -6.0f;
  return p;
}

// A local stream that plays a tone (or a full-scale square) on its first channel and counts
// its calls.
struct Player {
  double freq = 1000;
  float amplitude = 0.1f;
  bool square = false;
  int result = 0;
  uint32_t count = 1;
  int32_t set_end = 0;
  int calls = 0;
  int end_calls = 0;
  // Runs on across calls, so the tone has no phase jump between blocks that would spread energy to
  // other frequencies.
  uint64_t t = 0;
  static int Fetch(int32_t, uint32_t* count, float* const* channels, int32_t*, int32_t* levels_a, int32_t*,
                   int32_t*, int32_t* end_flag, void* context) {
    auto* p = static_cast<Player*>(context);
    ++p->calls;
    // Added before Fetch can set the flag itself, so this counts only the calls on which the lane
    // announces the end, not the ones where the player asks for it.
    p->end_calls += *end_flag;
    // Fixed to 640 samples at 32000 Hz, which is the format of every lane a Player is attached to
    // here.
    for (uint32_t n = 0; n < 640; ++n, ++p->t) {
      const double s = std::sin(2 * kPi * p->freq * double(p->t) / 32000.0);
      // Every sample of the square has magnitude 1, so its RMS is exactly full scale whatever the
      // frequency.
      channels[0][n] = p->square ? (s >= 0 ? 1.0f : -1.0f) : float(p->amplitude * s);
    }
    levels_a[0] = 0;  // 0 dB
    *count = p->count;
    if (p->set_end) *end_flag = 1;
    return p->result;
  }
};

// Owns one lane for the length of a test. A failed creation is kept in result rather than
// asserted, so that the creation table can check error codes.
struct Lane {
  Lane(uint32_t type, const cdsp_output_device_info* profile, uint32_t rate = 32000, uint32_t block = 640,
       cdsp_local_stream_fn fn = nullptr) {
    result = cdsp_output_lane_create(&l, rate, block, 4, fn, profile, rate, type);
  }
  ~Lane() { cdsp_output_lane_destroy(&l); }
  // One 20 ms block. The fade is stepped exactly once per run, which is what lets the tests below
  // count fade lengths in blocks. With mix 0 a playing local stream is not fetched at all.
  std::vector<float> Run(int32_t active = 0, int32_t mix = 1) {
    std::vector<float> out(size_t{l->channels} * l->block);
    cdsp_output_lane_step_fade(l);
    cdsp_output_lane_run(l, out.data(), active, mix);
    return out;
  }
  int Set(uint32_t row, int32_t v) { return cdsp_param_write(l->params, row, 0, 1, &v); }
  int32_t Get(uint32_t row, uint32_t i = 0) {
    int32_t v = 0;
    cdsp_param_read(l->params, row, i, 1, &v);
    return v;
  }
  // The chain keeps its gain as a mantissa and a power of two; for example a mantissa of 0.79 with
  // a shift of 1 reads as 1.58.
  float ChainGain() const {
    return l->render_chain->out_mantissa * std::ldexp(1.0f, l->render_chain->out_shift);
  }
  cdsp_output_lane* l = nullptr;
  int result = 0;
};

TEST(OutputLane, CreationByDeviceTypeAndProfile) {
  const auto stereo = Profile(0, 2, 6), seven = Profile(0, 7), irs = Profile(0x10);
  struct Case {
    uint32_t type;
    const cdsp_output_device_info* profile;
    uint32_t rate, block;
    int result;
    uint32_t channels, irs_taps;
  } cases[] = {
      {1, nullptr, 32000, 640, -2, 0, 0},  {2, nullptr, 32000, 640, -2, 0, 0},
      {9, nullptr, 32000, 640, -2, 0, 0},  {12, nullptr, 32000, 640, -19, 0, 0},
      {7, &stereo, 32000, 640, -11, 0, 0}, {7, &seven, 32000, 640, 0, 7, 0},
      {3, &stereo, 32000, 640, 0, 2, 0},   {8, nullptr, 32000, 640, 0, 3, 0},
      {0, &irs, 16000, 320, 0, 1, 148},    {0, &irs, 8000, 160, -4, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " rate " << c.rate);
    Lane lane(c.type, c.profile, c.rate, c.block);
    ASSERT_EQ(lane.result, c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(lane.l->channels, c.channels);
    EXPECT_EQ(lane.l->irs_taps, c.irs_taps);
    EXPECT_EQ(lane.l->irs_state[0] != nullptr, c.irs_taps != 0);
    lane.Run();
    EXPECT_EQ(lane.Get(OUT_NUM_OUT_CHANS), int32_t(c.channels));
  }
  // Starts at 1 so that the 0 expected below proves the function writes the count even when it has
  // no table to return.
  uint32_t taps = 1;
  EXPECT_EQ(cdsp_output_lane_irs_table(44100, &taps), nullptr);  // no IRS filter at 44100 Hz
  EXPECT_EQ(taps, 0u);
  // The profile's type word is kept for the input side; without a profile it is 0.
  Lane headset(3, &stereo), plain(3, nullptr);
  EXPECT_EQ(headset.l->device_word, 6u);
  EXPECT_EQ(plain.l->device_word, 0u);
}

// The telephone-band filters: the stated points within 1 dB where they are above -30 dB, and
// the stop bands below their limits.
TEST(OutputLane, IrsFilterResponses) {
  struct Point {
    double f, db;
  };
  struct Table {
    uint32_t rate;
    std::vector<Point> points;
    double stop_from, stop_db;
  } tables[] = {
      {8000, {{200, -9.3}, {300, -2.2}, {500, 0}, {1000, 0}, {3400, 0}, {3800, -26}}, 4000, -68},
      {16000, {{200, -9.3}, {300, -2.2}, {500, 0}, {2000, 0}, {3400, 0}, {3800, -26}}, 5000, -88},
      {32000, {{300, -7}, {500, -2}, {2000, 0}, {3400, -5}, {3800, -18}, {4000, -29}}, 5000, -68},
  };
  for (const Table& t : tables) {
    SCOPED_TRACE(t.rate);
    uint32_t taps = 0;
    const float* c = cdsp_output_lane_irs_table(t.rate, &taps);
    ASSERT_NE(c, nullptr);
    const std::vector<float> h(c, c + taps);
    for (const Point& p : t.points)
      EXPECT_NEAR(filter_response::Db(filter_response::Magnitude(h, p.f, t.rate)), p.db, 1.0) << p.f;
    // Steps of 25 Hz up to and including half the rate: 121 points from 5000 to 8000 Hz at a rate
    // of 16000. At a rate of 8000 the stop band starts at half the rate, so only 4000 Hz is
    // checked.
    for (double f = t.stop_from; f <= t.rate / 2.0; f += 25)
      EXPECT_LT(filter_response::Db(filter_response::Magnitude(h, f, t.rate)), t.stop_db) << f;
    if (t.rate == 16000) {
      // Symmetric coefficients give linear phase: every frequency is delayed by (taps - 1) / 2
      // samples, 73.5 for the 148 taps at this rate.
      for (uint32_t k = 0; k < taps; ++k) EXPECT_EQ(h[k], h[taps - 1 - k]);
    }
  }
}

TEST(OutputLane, RmsLevelOfSilenceAndFullScale) {
  const auto plain = Profile(0);
  Lane silent(3, &plain);
  silent.Run();
  // The logarithm of silence has no finite value, so the row must hold a fixed low number instead.
  EXPECT_EQ(silent.Get(OUT_RMS_LEVEL, 0), -800);
  EXPECT_EQ(silent.Get(OUT_RMS_LEVEL, 1), -800);
  Player square;
  square.square = true;
  Lane loud(0, &plain, 32000, 640, &Player::Fetch);
  int32_t id = -1;
  ASSERT_EQ(cdsp_output_lane_insert_local_stream(loud.l, &square, &id), 0);
  loud.Run();
  // A power of 1 is 0 dB. The player's level is also 0 dB and the profile has no limiter switch,
  // so nothing may lower it on the way.
  EXPECT_EQ(loud.Get(OUT_RMS_LEVEL), 0);
}

TEST(OutputLane, LocalStreamLifetimes) {
  const auto plain = Profile(0);
  struct Case {
    const char* what;
    int result;
    uint32_t count;
    int32_t set_end;
    bool close_first;
    int32_t mix;
    int calls_after_three, end_calls;
    bool heard;
  } cases[] = {
      {"playing", 0, 1, 0, false, 1, 3, 0, true},
      {"not mixed", 0, 1, 0, false, 0, 0, 0, false},
      {"failing: removed at once", -1, 1, 0, false, 1, 1, 0, false},
      {"ends itself", 0, 1, 1, false, 1, 1, 0, false},
      {"closing: one last call", 0, 1, 0, true, 0, 1, 1, false},
      {"claims 100 channels: read as seven", 0, 100, 0, false, 1, 3, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the lane in each test, so it is destroyed after it: the lane's destructor
    // still calls Fetch on a stream that is open.
    Player p;
    p.result = c.result;
    p.count = c.count;
    p.set_end = c.set_end;
    Lane lane(0, &plain, 32000, 640, &Player::Fetch);
    int32_t id = -1;
    ASSERT_EQ(cdsp_output_lane_insert_local_stream(lane.l, &p, &id), 0);
    // With mix 0 in this case, the single expected call can only come from the closing, and
    // nothing of it may be heard.
    if (c.close_first) {
      ASSERT_EQ(cdsp_output_lane_end_local_stream(lane.l, id), 0);
    }
    double energy = 0;
    // A sum over three blocks, so one audible block is enough to count as heard. The cases that
    // fail or end themselves fill their buffer on the first call and must still add nothing.
    for (int b = 0; b < 3; ++b) energy += signals::Rms(lane.Run(0, c.mix));
    EXPECT_EQ(p.calls, c.calls_after_three);
    EXPECT_EQ(p.end_calls, c.end_calls);
    EXPECT_EQ(energy > 0, c.heard);
    // One or two calls in three blocks mean that the lane dropped the stream. No calls at all mean
    // that it was never fetched but still holds its place, as in the case that is not mixed.
    const bool gone = c.calls_after_three < 3 && c.calls_after_three > 0;
    EXPECT_EQ(cdsp_pool_count(lane.l->local_streams), gone ? 0u : 1u);
  }
  Player p;
  Lane lane(0, &plain, 32000, 640, &Player::Fetch);
  // Nothing has been inserted yet, so neither id names a stream; the two codes keep the kinds of
  // bad id apart.
  EXPECT_EQ(cdsp_output_lane_end_local_stream(lane.l, 4), -6);
  EXPECT_EQ(cdsp_output_lane_end_local_stream(lane.l, 0), -5);
  int32_t id = -1;
  ASSERT_EQ(cdsp_output_lane_insert_local_stream(lane.l, &p, &id), 0);
  lane.Run();
  // Destroying the lane gives the open stream its final call.
  cdsp_output_lane_destroy(&lane.l);
  // One call from the block and one from the destruction, the second with the end flag set.
  EXPECT_EQ(p.calls, 2);
  EXPECT_EQ(p.end_calls, 1);
}

// ENABLE_IRS: the factor 1.58 at once, the filter once the fade has run out; writing 1 again
// keeps the factor, 0 removes it; a lane without a table gets the factor too.
TEST(OutputLane, IrsSwitchesThroughTheFade) {
  const auto with_irs = Profile(0x10), without = Profile(0);
  Player tone;
  tone.freq = 6000;  // in the filter's stop band
  Lane lane(0, &with_irs, 32000, 640, &Player::Fetch);
  int32_t id = -1;
  ASSERT_EQ(cdsp_output_lane_insert_local_stream(lane.l, &tone, &id), 0);
  // One block passes unmeasured, so the reference level comes from a lane that is already running.
  lane.Run();
  const double before = signals::Rms(lane.Run());
  ASSERT_EQ(lane.Set(OUT_ENABLE_IRS, 1), 0);
  lane.Run();
  EXPECT_FLOAT_EQ(lane.ChainGain(), 1.58f);
  EXPECT_EQ(lane.l->irs_active, 0u);
  // Counts the block just run after the switch. The limit of 100 ends the loop if the filter never
  // becomes active.
  int blocks = 1;
  while (!lane.l->irs_active && blocks < 100) {
    lane.Run();
    ++blocks;
  }
  // The fade steps once per block and the filter comes in on the block after it has run out: a
  // fade_len of 10 would give 11.
  EXPECT_EQ(blocks, int(lane.l->render_chain->fade_len) + 1);
  ASSERT_EQ(lane.Set(OUT_ENABLE_IRS, 1), 0);
  for (int b = 0; b < 5; ++b) lane.Run();
  // If each write multiplied the gain again, this would read 1.58 * 1.58 = 2.4964.
  EXPECT_FLOAT_EQ(lane.ChainGain(), 1.58f);
  // 1e-3 is -60 dB. The filter's stop band at 32000 Hz lies below -68 dB, and the factor 1.58
  // gives back about 4 dB, which leaves some 4 dB of margin.
  EXPECT_LT(signals::Rms(lane.Run()), before * 1e-3);  // 6 kHz is filtered out
  ASSERT_EQ(lane.Set(OUT_ENABLE_IRS, 0), 0);
  for (int b = 0; b < 20; ++b) lane.Run();
  EXPECT_FLOAT_EQ(lane.ChainGain(), 1.0f);
  EXPECT_EQ(lane.l->irs_active, 0u);
  EXPECT_NEAR(signals::Rms(lane.Run()), before, before * 1e-3);

  Player other;
  Lane plain(0, &without, 32000, 640, &Player::Fetch);
  ASSERT_EQ(cdsp_output_lane_insert_local_stream(plain.l, &other, &id), 0);
  plain.Run();
  const double plain_before = signals::Rms(plain.Run());
  ASSERT_EQ(plain.Set(OUT_ENABLE_IRS, 1), 0);
  for (int b = 0; b < 20; ++b) plain.Run();
  // The default 1000 Hz tone shows the factor alone, since this profile has no IRS switch and so
  // no filter to shape it.
  EXPECT_NEAR(signals::Rms(plain.Run()) / plain_before, 1.58, 1e-3);
}

TEST(OutputLane, MutedFollowsTheFadeAndTheRoom) {
  Lane lane(0, nullptr);  // the built-in profile: room 1 at 32000 Hz
  ASSERT_EQ(lane.result, 0);
  ASSERT_EQ(lane.Set(OUT_MUTE, 1), 0);
  int block = 0;
  while (lane.Get(OUT_MUTED) == 0 && block < 100) {
    lane.Run(1);
    ++block;
  }
  // 25 blocks of 20 ms are 500 ms. The row stays 0 through all of the decay, although mute was
  // written before the first block, and turns 1 only at the end of it.
  EXPECT_EQ(block, 10 + 15);
  lane.Run(1);
  EXPECT_EQ(lane.Get(OUT_MUTED), 1);
  ASSERT_EQ(lane.Set(OUT_MUTE, 0), 0);
  lane.Run(1);
  // Leaving mute has no such wait: one block clears the row.
  EXPECT_EQ(lane.Get(OUT_MUTED), 0);
}

TEST(OutputLane, SettingsRows) {
  const auto plain = Profile(0);
  Lane lane(0, &plain);
  ASSERT_EQ(lane.Set(OUT_RENDER_WIDTH, 40000), CDSP_ERR_VALUE);  // beyond 32768: refused
  // Widths are fractions of 32768, so 16384 reads back as 0.5 in both fields below.
  ASSERT_EQ(lane.Set(OUT_RENDER_WIDTH, 16384), 0);
  ASSERT_EQ(lane.Set(OUT_GAIN, -48), 0);  // -6 dB in Q3
  ASSERT_EQ(lane.Set(OUT_PRESENCE_LEVEL, -40), 0);
  lane.Run();
  EXPECT_FLOAT_EQ(lane.l->mono_width, 0.5f);
  EXPECT_FLOAT_EQ(lane.l->field_width, 0.5f);
  // -48 / 8 is -6 dB, and 10^(-6 / 20) is 0.501187.
  EXPECT_NEAR(lane.ChainGain(), 0.501187f, 1e-5);
  // This row is in whole decibels, unlike the gain row: 10^(-40 / 20) is 0.01.
  EXPECT_NEAR(lane.l->presence_gain, 0.01f, 1e-6);
  // A limiter threshold that is not a number falls back to the built-in -6 dB.
  auto odd_limiter = Profile(0x4);
  odd_limiter.limiter_threshold = NAN;
  Lane limited(0, &odd_limiter);
  ASSERT_EQ(limited.result, 0);
  EXPECT_NEAR(limiter_threshold_db(limited.l->limiter), -6.0f, 1e-4f);
  // A device gain that is not a usable number silences rather than reaching a logarithm.
  auto broken = Profile(0);
  for (float g : {0.0f, -1.0f, NAN, INFINITY}) {
    broken.gain_offset = g;
    Lane odd(0, &broken);
    ASSERT_EQ(odd.result, 0);
    // Read without running a block, so the gain must already be settled by the creation, which
    // still succeeds.
    EXPECT_EQ(odd.l->render_chain->out_shift, 0);
    EXPECT_EQ(odd.l->render_chain->out_mantissa, 0.0f);
  }
}

TEST(OutputLane, EchoReferenceOpensOnce) {
  Lane lane(3, nullptr);
  ASSERT_EQ(lane.result, 0);
  EXPECT_EQ(cdsp_output_lane_open_echo(lane.l, 16000, 2, 32000, 640), 0);
  EXPECT_EQ(lane.l->echo_active, 1u);
  EXPECT_EQ(lane.l->echo_channels, 2u);
  EXPECT_EQ(cdsp_output_lane_open_echo(lane.l, 16000, 2, 32000, 640), CDSP_ERR_STATE);
  cdsp_output_lane_close_echo(lane.l);
  EXPECT_EQ(lane.l->echo_active, 0u);
  EXPECT_EQ(lane.l->echo_buffer, nullptr);
  // Closing must leave nothing behind that refuses a new reference, here with another rate and
  // channel count. This one stays open for the lane's destruction.
  EXPECT_EQ(cdsp_output_lane_open_echo(lane.l, 48000, 1, 32000, 640), 0);
}

// The device equaliser runs over the lane's own copy of the profile's sections; a record
// whose count is negative has none.
TEST(OutputLane, EqualiserFromTheProfile) {
  // Twenty floats per section; a leading 1 with zeros behind it passes the signal unchanged.
  std::vector<float> records(2 * 20, 0.0f);
  records[0] = 1.0f;   // a pass-through section ...
  records[20] = 1.0f;  // ... twice
  cdsp_eq_record eq{2, records.data(), 0.5f, 0};
  auto profile = Profile(0x8);
  profile.eq = &eq;
  Player tone;
  Lane lane(0, &profile, 32000, 640, &Player::Fetch);
  ASSERT_EQ(lane.result, 0);
  ASSERT_NE(lane.l->eq[0], nullptr);
  // Changed after the creation: a lane that still read the caller's array would no longer pass the
  // tone through, and the level check below would fail.
  records[0] = 7.0f;  // the lane keeps its copy
  int32_t id = -1;
  ASSERT_EQ(cdsp_output_lane_insert_local_stream(lane.l, &tone, &id), 0);
  lane.Run();
  // Both sections pass the tone, so only the record's factor 0.5 is left: 0.5 * 0.1 / sqrt(2) is
  // about 0.0354.
  EXPECT_NEAR(signals::Rms(lane.Run()), 0.5 * 0.1 / std::sqrt(2.0), 1e-4);
  eq.section_count = -2;
  Lane none(0, &profile);
  ASSERT_EQ(none.result, 0);
  EXPECT_EQ(none.l->eq[0], nullptr);
}

// Own-codec transform frames of one conference, rendered through the lane's renderer on a mono
// lane without switches, come out as the decoder set's output times the conference gain; the
// "output.wav" tap, read by libsndfile, holds the same samples at 16 bits.
TEST(OutputLane, DecodedStreamEqualsTheDecoderOutput) {
  const auto plain = Profile(0);
  Lane lane(0, &plain);
  ASSERT_EQ(lane.result, 0);
  // Started before the first block, so that the recording holds all 16 blocks and its length can
  // be compared with the expected samples.
  ASSERT_EQ(cdsp_tap_start(lane.l->taps, CDSP_TAP_OWNER_OUTPUT_LANE, 0, 10), CDSP_OK);
  decoder_set* reference = nullptr;
  const decoder_set_config dc{0, 32000, 32, 20, 24000, 48000, 8};
  ASSERT_EQ(output_decoder_create(&reference, &dc), 0);
  pspace* frame = nullptr;
  const pspace_config pc{PSPACE_KIND_TRANSFORM, 32000, 20, 5, 48000, 48000, 1};
  ASSERT_EQ(pspace_create(&frame, &pc), 0);
  std::vector<float> values(640), plane(5 * 640), mix(640);
  const cdsp_conf_renderer renderer = cdsp_output_lane_renderer(lane.l);
  const float gain = 0.7f;
  signals::Lcg noise(5);
  std::vector<float> expected, produced;
  for (int b = 0; b < 16; ++b) {
    // Ten blocks with a frame, then six without, so that the comparison also covers how a stream
    // runs out.
    const bool with_frame = b < 10;
    pspace_remove_all(frame);
    if (with_frame) {
      // Only coefficients 9 to 199 carry noise; the rest of the spectrum stays zero.
      for (uint32_t k = 0; k < 640; ++k) values[k] = k > 8 && k < 200 ? float(0.02 * noise.Uniform()) : 0.0f;
      pspace_attach_buffer(frame, values.data(), 2560, PSPACE_MONO, PSPACE_KIND_TRANSFORM);
      frame->sample_rate = 32000;
      frame->frame_ms = 20;
      frame->activity = 2;
    }
    // The reference: the same frames through a decoder set of the lane's configuration.
    float* planes[5] = {plane.data(), plane.data() + 640, plane.data() + 1280, plane.data() + 1920,
                        plane.data() + 2560};
    void* d = with_frame ? output_decoder_find(reference, 2, 0, frame, nullptr) : nullptr;
    uint32_t index = 0;
    // Without a frame there is nothing to look a decoder up by, so the one left from the earlier
    // blocks is continued, decoding a null frame. When there is none, the plane stays silent.
    if (!d) d = output_decoder_next_of(reference, 2, &index);
    float decoder_gain = 0;
    std::fill(plane.begin(), plane.end(), 0.0f);  // a finished stream plays nothing
    if (d)
      decpool_decode(nullptr, static_cast<decpool*>(d), with_frame ? frame : nullptr, planes, nullptr,
                     &decoder_gain);
    output_decoder_sweep(reference);
    // The two gains are multiplied first. Another grouping could round differently, and the
    // comparison at the end is exact.
    for (uint32_t n = 0; n < 640; ++n) expected.push_back(plane[n] * (decoder_gain * gain));

    std::fill(mix.begin(), mix.end(), 0.0f);
    if (with_frame) renderer.render_frame(renderer.lane, 2, frame, gain, mix.data());
    // Called for blocks without a frame as well; the lane has no other call here through which the
    // stream could run out.
    renderer.add_block(renderer.lane, 2, mix.data(), gain);
    const auto out = lane.Run(1);
    produced.insert(produced.end(), out.begin(), out.end());
    if (b == 3) {
      // The mix holds the plain decoder output, without decoder gain or conference gain, so those
      // are applied after this buffer.
      EXPECT_EQ(mix, std::vector<float>(plane.begin(), plane.begin() + 640));
    }
  }
  // Guards against a pass in which both sides are silent and therefore equal.
  EXPECT_GT(signals::Rms(produced), 1e-3);
  for (size_t i = 0; i < produced.size(); ++i) ASSERT_EQ(produced[i], expected[i]) << i;

  // The process id keeps test runs that go on at the same time from sharing a file.
  const std::string path = "/tmp/ovc_output_lane_" + std::to_string(::getpid()) + ".wav";
  cdsp_stream stream;
  ASSERT_NE(cdsp_stream_open_file(&stream, path.c_str(), "wb"), nullptr);
  EXPECT_EQ(cdsp_tap_write_stream(lane.l->taps, CDSP_TAP_OWNER_OUTPUT_LANE, 0, &stream), CDSP_OK);
  // Closed before libsndfile opens the path, so that no sample is still waiting in a buffer.
  cdsp_stream_close(&stream);
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.samplerate, 32000);
  EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
  std::vector<short> read(size_t(info.frames));
  sf_read_short(file, read.data(), info.frames);
  sf_close(file);
  std::remove(path.c_str());
  ASSERT_EQ(read.size(), expected.size());
  // Scaled by 32768, rounded to the nearest integer and limited to 16 bits: 0.5 gives 16384, while
  // 1.0 would give 32768 and is held at 32767.
  for (size_t i = 0; i < read.size(); ++i)
    ASSERT_EQ(read[i], short(std::lround(std::clamp(double(expected[i]) * 32768.0, -32768.0, 32767.0)))) << i;
  pspace_destroy(&frame);
  output_decoder_destroy(&reference);
}

}  // namespace
