/*
 * Drives an engine through its public lane calls, with a fake clock and blocks of constant
 * samples, and checks when device audio turns into engine blocks and which lane is primary.
 * Results come from return codes, from callbacks recorded in a shared event log, and from fields
 * read inside open lanes. The fixture notes the lanes its helpers open, so that teardown can close
 * them before shutting the engine down. An engine block is 640 frames, 20 ms at 32000 Hz, and most
 * expected counts follow from that.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "voice/engine/device_db.h"
#include "voice/engine/eggtimer.h"
#include "voice/engine/engine.h"
#include "voice/engine/engine_objects.h"
#include "voice/engine/params.h"
#include "voice/engine/pool.h"
#include "voice/engine/resampler.h"
#include "voice/engine/result.h"
#include "voice/engine/tests/EngineFixture.h"

namespace {

using cdsp_test::DeviceManagerConfig;
using cdsp_test::FakeClock;

cdsp_input_device_info InputRecord() {
  cdsp_input_device_info r{};
  r.name = const_cast<char*>("test mic");
  // The echo delay test relies on these 50 ms: they are the delay expected before any primary
  // output is set.
  r.latency_ms = 50.0f;
  r.switches = 0x210;
  r.mic_bulk_gain_frac = 1.0f;
  r.ref_bulk_gain_frac = 1.0f;
  r.expected_jitter_ms = 80;
  return r;
}

// Change pairs hold the new primary first and the old one second, with -1 for none. Drained pairs
// hold the lane and the context value given to prepare_close.
struct Events {
  std::vector<std::pair<int32_t, int32_t>> input_changes, output_changes;
  std::vector<std::pair<int32_t, uintptr_t>> input_drained, output_drained;
  std::vector<uint32_t> tapped_frames;
};
// The callbacks are lambdas without captures, as plain function pointers require, and the drained
// ones receive no user pointer. They reach the running test's log through this global, which is
// set only between SetUp and TearDown.
Events* g_events = nullptr;

class LaneEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events = &events_;
    cdsp_config config = DeviceManagerConfig();
    // Valid ids are therefore 0 to 2. The tests use 3 as an id out of range and 2 as a slot that
    // is in range but empty.
    config.max_input_lanes = 3;
    config.max_output_lanes = 3;
    config.primary_input_changed_fn = [](int32_t lane, int32_t other, void*) {
      g_events->input_changes.push_back({lane, other});
    };
    config.primary_output_changed_fn = [](int32_t lane, int32_t other, void*) {
      g_events->output_changes.push_back({lane, other});
    };
    config.input_lane_drained_fn = [](int32_t lane, uintptr_t c) { g_events->input_drained.push_back({lane, c}); };
    config.output_lane_drained_fn = [](int32_t lane, uintptr_t c) { g_events->output_drained.push_back({lane, c}); };
    config.capture_tap_fn = [](cdsp_engine*, const cdsp_channel_buffers*, uint32_t frames, uint32_t, void*) {
      g_events->tapped_frames.push_back(frames);
    };
    ASSERT_EQ(cdsp_init_with_clock(&engine_, &config, clock_.source()), CDSP_OK);
  }
  void TearDown() override {
    for (int32_t id : inputs_) cdsp_close_input_lane(engine_, id);
    for (int32_t id : outputs_) cdsp_close_output_lane(engine_, id);
    cdsp_shutdown(engine_);
    // Cleared last, so that a callback raised while closing or shutting down still has a log to
    // write to.
    g_events = nullptr;
  }

  int32_t OpenInput(uint32_t rate = 32000, uint32_t type = 0) {
    const cdsp_input_device_info record = InputRecord();
    int32_t id = -1;
    EXPECT_EQ(cdsp_open_input_lane(engine_, &id, rate, type, &record), CDSP_OK);
    inputs_.push_back(id);
    return id;
  }
  int32_t OpenOutput(uint32_t rate = 32000, uint32_t type = 0, const cdsp_output_device_info* record = nullptr) {
    int32_t id = -1;
    EXPECT_EQ(cdsp_open_output_lane(engine_, &id, rate, type, 5, record), CDSP_OK);
    outputs_.push_back(id);
    return id;
  }
  void CloseInput(int32_t id) {
    ASSERT_EQ(cdsp_close_input_lane(engine_, id), CDSP_OK);
    // The id must leave the list, because its slot can be given to a later lane and teardown would
    // then close the same id twice.
    std::erase(inputs_, id);
  }
  // `frames` frames of silence on `channels` channels.
  int Capture(int32_t lane, uint32_t frames, uint32_t channels = 1) {
    std::vector<float> samples(size_t{frames} * channels, 0.01f);
    std::vector<void*> ptrs(channels);
    // Channels lie one after another, each `frames` long: with two channels of 960 frames the
    // second starts at sample 960.
    for (uint32_t c = 0; c < channels; ++c) ptrs[c] = samples.data() + size_t{c} * frames;
    const cdsp_channel_buffers chunk{channels, 1, CDSP_SAMPLE_FLOAT32, ptrs.data()};
    return cdsp_process_input(engine_, lane, &chunk, frames, cdsp_time{clock_.now_us});
  }
  int Play(int32_t lane, uint32_t frames, uint32_t channels = 1) {
    played_.assign(size_t{frames} * channels, 0.0f);
    std::vector<void*> ptrs(channels);
    for (uint32_t c = 0; c < channels; ++c) ptrs[c] = played_.data() + size_t{c} * frames;
    const cdsp_channel_buffers out{channels, 1, CDSP_SAMPLE_FLOAT32, ptrs.data()};
    return cdsp_pull_output(engine_, lane, &out, frames, cdsp_time{clock_.now_us}, 1);
  }
  int PushEcho(int32_t lane, uint32_t frames, uint32_t channels) {
    std::vector<float> samples(size_t{frames} * channels, 0.0f);
    std::vector<void*> ptrs(channels);
    for (uint32_t c = 0; c < channels; ++c) ptrs[c] = samples.data() + size_t{c} * frames;
    const cdsp_channel_buffers chunk{channels, 1, CDSP_SAMPLE_FLOAT32, ptrs.data()};
    return cdsp_output_lane_push_echo(engine_, lane, &chunk, frames, cdsp_time{clock_.now_us});
  }
  // Gives null when the slot is empty. The hold ends on return, so the pointer is good only while
  // the lane stays open, and callers that use it directly must pass an open lane.
  cdsp_input_lane* Input(int32_t id) {
    cdsp_pool_hold<cdsp_lane_record> hold(engine_->input_lanes, id);
    return hold ? static_cast<cdsp_input_lane*>(hold.get()->lane) : nullptr;
  }
  int32_t EchoDelay(int32_t id) {
    int32_t v = -1;
    cdsp_param_read(Input(id)->params, IN_ECHO_DELAY, 0, 1, &v);
    return v;
  }
  int32_t PrimaryInput() {
    // -1 is a real answer, meaning no primary lane, so the start value -2 marks an id that was
    // never written.
    int32_t id = -2;
    cdsp_get_primary_input_lane(engine_, &id);
    return id;
  }

  FakeClock clock_;
  cdsp_engine* engine_ = nullptr;
  Events events_;
  std::vector<int32_t> inputs_, outputs_;
  std::vector<float> played_;
};

TEST_F(LaneEntry, OpeningChecksRateAndAdaptsDeviceFrames) {
  const cdsp_input_device_info record = InputRecord();
  // A start value other than -1 shows that a refused open overwrites the id.
  int32_t id = 7;
  EXPECT_EQ(cdsp_open_input_lane(engine_, &id, 22050, 0, &record), CDSP_ERR_RATE);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(cdsp_open_output_lane(engine_, &id, 22050, 0, 5, nullptr), CDSP_ERR_RATE);
  EXPECT_EQ(cdsp_open_input_lane(engine_, &id, 32000, 99, &record), CDSP_ERR_DEVICE);
  const int32_t lane = OpenInput(44100);
  // One 20 ms block at 44100 Hz is 44100 * 0.02 = 882 device frames.
  EXPECT_EQ(Input(lane)->resampler->in_frames, 882u);
  // The pool holds three lanes; the fourth is refused and nothing of it stays.
  OpenInput();
  OpenInput();
  EXPECT_EQ(cdsp_open_input_lane(engine_, &id, 32000, 0, &record), CDSP_ERR_POOL_FULL);
  EXPECT_EQ(cdsp_close_input_lane(engine_, 3), CDSP_ERR_RANGE);
  EXPECT_EQ(cdsp_process_input(engine_, 3, nullptr, 0, {}), CDSP_ERR_RANGE);
  // For the same id out of range, the pull reports a missing object where the input calls above
  // report a range error.
  EXPECT_EQ(cdsp_pull_output(engine_, 3, nullptr, 0, {}, 1), CDSP_ERR_NO_OBJECT);
}

TEST_F(LaneEntry, DeviceChunksBecomeEngineBlocks) {
  const int32_t lane = OpenInput(48000);
  // Only the primary input reaches the capture tap, so without this call no block would be seen.
  ASSERT_EQ(cdsp_set_primary_input_lane(engine_, lane), CDSP_OK);
  for (int chunk = 1; chunk <= 6; ++chunk) {
    ASSERT_EQ(Capture(lane, 480), CDSP_OK);
    // 480 frames at 48000 Hz are 10 ms, half a block. Chunks 2, 4 and 6 each complete one, and
    // after chunk 3 the count is still 1.
    EXPECT_EQ(events_.tapped_frames.size(), size_t(chunk / 2)) << chunk;
  }
  EXPECT_EQ(events_.tapped_frames, std::vector<uint32_t>(3, 640));
}

TEST_F(LaneEntry, PrimaryInputMovesAtTheOldPrimarysNextBlock) {
  const int32_t a = OpenInput(), b = OpenInput(), c = OpenInput();
  // With no primary yet the request takes effect at once; the later request for b has to wait for
  // a block of a.
  ASSERT_EQ(cdsp_set_primary_input_lane(engine_, a), CDSP_OK);
  EXPECT_EQ(PrimaryInput(), a);
  ASSERT_EQ(cdsp_set_primary_input_lane(engine_, b), CDSP_OK);
  Capture(b, 640);
  EXPECT_TRUE(events_.tapped_frames.empty()) << "only the primary is tapped";
  EXPECT_EQ(PrimaryInput(), a);
  Capture(a, 640);
  EXPECT_EQ(events_.tapped_frames.size(), 1u) << "the old primary's block still counts";
  EXPECT_EQ(events_.input_changes, (std::vector<std::pair<int32_t, int32_t>>{{b, a}}));
  EXPECT_EQ(PrimaryInput(), b);
  Capture(a, 640);
  EXPECT_EQ(events_.tapped_frames.size(), 1u);
  Capture(b, 640);
  EXPECT_EQ(events_.tapped_frames.size(), 2u);

  // Closing the primary while another is requested hands over at once.
  ASSERT_EQ(cdsp_set_primary_input_lane(engine_, c), CDSP_OK);
  // c has been requested but b has not run another block. Closing b must complete the switch
  // itself, since no further block of b will come.
  CloseInput(b);
  EXPECT_EQ(PrimaryInput(), c);
  EXPECT_EQ(cdsp_set_primary_input_lane(engine_, b), CDSP_ERR_NO_OBJECT);
  EXPECT_EQ(cdsp_close_input_lane(engine_, b), CDSP_ERR_NO_OBJECT);
}

// The requested lane is closed, and its slot taken by a newly opened device, between the old
// primary's look at the request and its switch: the withdrawn request must not be applied to
// the lane that now holds the slot.
TEST_F(LaneEntry, PrimaryInputSwitchRereadsTheRequestUnderTheLock) {
  const int32_t a = OpenInput(), b = OpenInput();
  ASSERT_EQ(cdsp_set_primary_input_lane(engine_, a), CDSP_OK);
  ASSERT_EQ(cdsp_set_primary_input_lane(engine_, b), CDSP_OK);
  // The hook cannot capture, so it shares these ids through statics. They outlive the test, which
  // is why closed is assigned anew below.
  static int32_t closed = -1, reopened = -1;
  closed = b;
  engine_->primary_input_gap_hook = [](cdsp_engine* e) {
    // Removed first, so that the hook runs only once.
    e->primary_input_gap_hook = nullptr;
    EXPECT_EQ(cdsp_close_input_lane(e, closed), CDSP_OK);
    const cdsp_input_device_info record = InputRecord();
    EXPECT_EQ(cdsp_open_input_lane(e, &reopened, 32000, 0, &record), CDSP_OK);
  };
  Capture(a, 640);
  // The hook's lane was not added to inputs_, but it has the same id as b, which is still listed,
  // so teardown closes it.
  ASSERT_EQ(reopened, b) << "the new device takes the freed slot";
  EXPECT_EQ(PrimaryInput(), -1) << "the request was withdrawn by the close";
  EXPECT_EQ(events_.input_changes, (std::vector<std::pair<int32_t, int32_t>>{{-1, a}}));
}

TEST_F(LaneEntry, PullRunsTheLaneOnlyForMissingFrames) {
  const int32_t in = OpenInput();
  const int32_t out = OpenOutput(48000);
  ASSERT_EQ(cdsp_set_primary_output_lane(engine_, out), CDSP_OK);
  // Without an echo reference every played block reaches the input lanes' echo timers.
  const auto pushed = [&] { return Input(in)->echo_timer->pushed_total; };
  ASSERT_EQ(Play(out, 480), CDSP_OK);
  EXPECT_EQ(pushed(), 640u);
  ASSERT_EQ(Play(out, 480), CDSP_OK);
  EXPECT_EQ(pushed(), 640u) << "held frames are delivered without a block";
  // A block gives 960 frames at 48000 Hz. The first pull used 480 and the second the other 480, so
  // 1000 frames need two new blocks: 3 * 640 = 1920.
  ASSERT_EQ(Play(out, 1000), CDSP_OK);
  EXPECT_EQ(pushed(), 1920u);
}

TEST_F(LaneEntry, EchoReferenceChecksAndEchoDelays) {
  const int32_t out = OpenOutput();
  const int32_t before = OpenInput();
  EXPECT_EQ(EchoDelay(before), 50) << "the device's input latency";
  EXPECT_EQ(PushEcho(out, 640, 1), CDSP_ERR_NOT_ECHO_REFERENCE);
  EXPECT_EQ(cdsp_open_echo_reference(engine_, out, 8, 32000), CDSP_ERR_CHANNELS);
  EXPECT_EQ(cdsp_open_echo_reference(engine_, 3, 1, 32000), CDSP_ERR_RANGE);
  EXPECT_EQ(cdsp_open_echo_reference(engine_, 2, 1, 32000), CDSP_ERR_NO_OBJECT);
  ASSERT_EQ(cdsp_set_primary_output_lane(engine_, out), CDSP_OK);
  EXPECT_EQ(events_.output_changes, (std::vector<std::pair<int32_t, int32_t>>{{out, -1}}));
  // The hold keeps the output lane in place while its latency is read, and is released at the end
  // of the test, before teardown closes the lane.
  cdsp_pool_hold<cdsp_lane_record> hold(engine_->output_lanes, out);
  const int32_t with_output = static_cast<int32_t>(std::ceil(50.0f + static_cast<cdsp_output_lane*>(hold.get()->lane)->device_latency_ms));
  // The two latencies are added, rounded up and limited to 400 ms; an output latency of 30.5 would
  // give 50 + 30.5, so 81.
  EXPECT_EQ(EchoDelay(before), std::min(with_output, 400));
  ASSERT_EQ(cdsp_open_echo_reference(engine_, out, 1, 48000), CDSP_OK);
  EXPECT_EQ(cdsp_open_echo_reference(engine_, out, 1, 48000), CDSP_ERR_STATE);
  // An open reference on the primary output sets the delay to 0, for lanes already open and, as
  // the next check shows, for new ones.
  EXPECT_EQ(EchoDelay(before), 0);
  EXPECT_EQ(EchoDelay(OpenInput()), 0) << "opened while the primary output has a reference";
  EXPECT_EQ(PushEcho(out, 960, 2), CDSP_ERR_DEVICE);
  // A reference at 48000 Hz reaches the input lanes as engine blocks.
  EXPECT_EQ(PushEcho(out, 1440, 1), CDSP_OK);
  EXPECT_EQ(Input(before)->echo_timer->pushed_total, 640u);
  EXPECT_EQ(cdsp_close_echo_reference(engine_, out), CDSP_OK);
  EXPECT_EQ(PushEcho(out, 960, 1), CDSP_ERR_NOT_ECHO_REFERENCE);
}

TEST_F(LaneEntry, CaptureProfileFollowsThePrimaryOutputDevice) {
  struct Case {
    uint32_t output_type, settings_type, profile;
  } cases[] = {{0, 6, 1}, {3, 6, 1}, {6, 7, 6}, {0, 0, 6}};
  for (const Case& c : cases) {
    cdsp_output_device_info* record = nullptr;
    ASSERT_EQ(cdsp_default_output_device_info(&record), CDSP_OK);
    record->type = c.settings_type;
    const int32_t out = OpenOutput(32000, c.output_type, record);
    cdsp_free_output_device_info(&record);
    const int32_t in = OpenInput();
    ASSERT_EQ(cdsp_set_primary_output_lane(engine_, out), CDSP_OK);
    // The profile is checked after a captured block, with the primary output already set.
    Capture(in, 640);
    EXPECT_EQ(Input(in)->profile, c.profile) << c.output_type << "/" << c.settings_type;
    // Both lanes are closed in each round, since four rounds would not fit into pools of three.
    CloseInput(in);
    ASSERT_EQ(cdsp_close_output_lane(engine_, out), CDSP_OK);
    std::erase(outputs_, out);
  }
}

TEST_F(LaneEntry, DrainedCallbacks) {
  const int32_t in = OpenInput();
  Capture(in, 640);
  ASSERT_EQ(cdsp_input_lane_prepare_close(engine_, in, 77), CDSP_OK);
  // Two blocks in one call. The input callback fires for each block after prepare_close, so the
  // same event is expected twice.
  Capture(in, 640 * 2);
  EXPECT_EQ(events_.input_drained, (std::vector<std::pair<int32_t, uintptr_t>>{{in, 77}, {in, 77}}));

  const int32_t out = OpenOutput();
  ASSERT_EQ(cdsp_output_lane_prepare_close(engine_, out, 99), CDSP_OK);
  EXPECT_EQ(cdsp_output_lane_prepare_close(engine_, 2, 99), CDSP_ERR_NO_OBJECT);
  // The output drains after a number of blocks that is not fixed here; the limit of 200 keeps the
  // loop from running forever.
  for (int block = 0; block < 200 && events_.output_drained.empty(); ++block) ASSERT_EQ(Play(out, 640), CDSP_OK);
  ASSERT_EQ(events_.output_drained, (std::vector<std::pair<int32_t, uintptr_t>>{{out, 99}}));
  // Unlike the input side, the output reports only once, however many blocks follow.
  for (int block = 0; block < 5; ++block) Play(out, 640);
  EXPECT_EQ(events_.output_drained.size(), 1u);
}

}  // namespace
