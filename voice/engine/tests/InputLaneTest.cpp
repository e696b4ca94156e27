#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "voice/engine/device_db.h"
#include "voice/engine/eggtimer.h"
#include "voice/engine/input_lane.h"
#include "voice/engine/params.h"
#include "voice/engine/result.h"
#include "voice/engine/stream.h"
#include "voice/engine/vsv_asa.h"

namespace {

constexpr uint32_t kRate = 32000;
constexpr uint32_t kBlock = 640;

// A record whose switches the capture chain can build today.
cdsp_input_device_info Record(uint32_t channels = 0) {
  cdsp_input_device_info r{};
  r.name = const_cast<char*>("test mic");
  r.channels = channels;
  r.latency_ms = 50.0f;
  r.switches = 0x210;
  r.mic_bulk_gain_frac = 1.0f;
  r.ref_bulk_gain_frac = 1.0f;
  r.expected_jitter_ms = 80;
  return r;
}

struct Lane {
  explicit Lane(uint32_t device_type = 0, cdsp_input_device_info record = Record(), uint32_t device_rate = kRate)
      : result(cdsp_input_lane_create(&lane, device_rate, kBlock, &record, 1, kRate, device_type)) {}
  ~Lane() { cdsp_input_lane_destroy(&lane); }
  const float* Run(std::vector<float>* samples = nullptr) {
    std::vector<float> silence(size_t{kBlock} * lane->channels, 0.0f);
    return cdsp_input_lane_run(lane, samples ? samples->data() : silence.data(), kBlock, &out, 0);
  }
  void Set(uint32_t row, int32_t value) { ASSERT_EQ(cdsp_param_write(lane->params, row, 0, 1, &value), CDSP_OK); }
  int32_t Get(uint32_t row, uint32_t element = 0) {
    int32_t v = 0;
    EXPECT_EQ(cdsp_param_read(lane->params, row, element, 1, &v), CDSP_OK);
    return v;
  }
  cdsp_input_lane* lane = nullptr;
  int result;
  cdsp_input_lane_result out{};
};

TEST(InputLane, DeviceTypesAndRecordsDecideProfileAndChannels) {
  struct Case {
    uint32_t device_type, record_channels;
    int result;
    uint32_t channels, profile;
  } cases[] = {
      {0, 0, CDSP_OK, 1, 6},
      {3, 0, CDSP_OK, 2, 6},
      {3, 2, CDSP_OK, 2, 6},
      {3, 1, CDSP_ERR_CHANNELS, 0, 0},
      {99, 0, CDSP_ERR_DEVICE, 0, 0},
  };
  for (const Case& c : cases) {
    Lane l(c.device_type, Record(c.record_channels));
    EXPECT_EQ(l.result, c.result) << c.device_type << "/" << c.record_channels;
    if (c.result != CDSP_OK) {
      EXPECT_EQ(l.lane, nullptr);
      continue;
    }
    EXPECT_EQ(l.lane->channels, c.channels);
    EXPECT_EQ(l.lane->profile, c.profile);
    EXPECT_EQ(l.lane->ref_channels, 1u);
    EXPECT_EQ(l.lane->echo_timer->tracking, 1u) << "switched off by the first block's refresh";
    l.Run();
    EXPECT_EQ(l.lane->echo_timer->tracking, 0u);
    EXPECT_EQ(l.lane->echo_timer->margin, 2560u);
  }
}

// Array devices open their lanes on the array profiles; at 32000 Hz the array's echo canceller
// (8000 and 16000 Hz only) makes the chain fail.
TEST(InputLane, ArrayDevicesOpenOnTheArrayProfiles) {
  struct Case {
    uint32_t device_type;
    const char* name;
    uint32_t rate;
    int result;
    uint32_t profile;
  } cases[] = {
      {1, "test array", 16000, CDSP_OK, 2},
      {9, "larchvale_cobalt", 16000, CDSP_OK, 3},
      {1, "test array", 32000, CDSP_ERR_CREATE, 0},
  };
  for (const Case& c : cases) {
    cdsp_input_device_info record = Record();
    record.name = const_cast<char*>(c.name);
    record.switches = 0x1FBF;
    const uint32_t block = c.rate / 50;
    cdsp_input_lane* lane = nullptr;
    ASSERT_EQ(cdsp_input_lane_create(&lane, c.rate, block, &record, 1, c.rate, c.device_type), c.result) << c.name;
    if (c.result != CDSP_OK) {
      EXPECT_EQ(lane, nullptr);
      continue;
    }
    EXPECT_EQ(lane->profile, c.profile);
    std::vector<float> samples(size_t{block} * lane->channels, 0.0f);
    cdsp_input_lane_result out{};
    EXPECT_NE(cdsp_input_lane_run(lane, samples.data(), block, &out, 0), nullptr);
    // The processed levels are those of the channels feeding the main output (0) and the PBX
    // output (2); the array's inputs land on channels 2-9, so the main channel has none.
    lane->chain->channels[0].level = 0.5f;
    lane->chain->channels[2].level = 0.01f;
    cdsp_input_lane_publish_params(lane);
    int32_t proc = 0, pbx = 0;
    ASSERT_EQ(cdsp_param_read(lane->params, IN_PROC_LEVEL, 0, 1, &proc), CDSP_OK);
    ASSERT_EQ(cdsp_param_read(lane->params, IN_PROC_LEVEL_PBX, 0, 1, &pbx), CDSP_OK);
    EXPECT_EQ(proc, -800) << c.name;
    EXPECT_EQ(pbx, -160) << c.name;  // -20 dB in eighths
    cdsp_input_lane_destroy(&lane);
  }
}

TEST(InputLane, EchoMarginOfAHugeRecordDelayFailsTheLane) {
  // 2^32 - 1 ms at 32 kHz: in 32 bits the margin would wrap to a small ring.
  cdsp_input_device_info record = Record();
  record.expected_jitter_ms = 0xFFFFFFFFu;
  Lane huge(0, record);
  EXPECT_EQ(huge.result, CDSP_ERR_NO_MEMORY);
  EXPECT_EQ(huge.lane, nullptr);
  record.expected_jitter_ms = 400;
  Lane fine(0, record);
  ASSERT_EQ(fine.result, CDSP_OK);
  EXPECT_EQ(fine.lane->echo_timer->margin, 12800u);
}

TEST(InputLane, VolumeHintFollowsRisingSystemVolumes) {
  Lane l;
  ASSERT_EQ(l.result, CDSP_OK);
  l.Set(IN_OUTPUT_MASTER_VOL, 16384);
  l.Run();
  EXPECT_FLOAT_EQ(l.lane->volume_jump, 0.0f);
  l.Set(IN_OUTPUT_MASTER_VOL, 32768);  // application volume -1: the master alone counts
  l.Run();
  EXPECT_FLOAT_EQ(l.lane->volume_jump, 10.0f);
  l.Run();
  EXPECT_FLOAT_EQ(l.lane->volume_jump, 0.0f);

  // Under a hardware mute the hint is 0 and the volumes are not taken over: the rise shows
  // once the mute is lifted.
  l.Set(IN_MIC_VOL, 0);
  l.Run();
  l.Set(IN_HW_MIC_MUTE, 1);
  l.Set(IN_MIC_VOL, 32768);
  l.Run();
  EXPECT_FLOAT_EQ(l.lane->volume_jump, 0.0f);
  l.Set(IN_HW_MIC_MUTE, 0);
  l.Run();
  EXPECT_FLOAT_EQ(l.lane->volume_jump, 20.0f);
}

TEST(InputLane, SettingsReachTimerAndPublishedRowsHaveTheirRanges) {
  Lane l;
  ASSERT_EQ(l.result, CDSP_OK);
  l.Set(IN_ECHO_DELAY, 25);
  l.Run();
  EXPECT_EQ(l.lane->echo_timer->delay, 800u);
  // The played reference reaches the timer; with the delay held back, 800 frames stay.
  std::vector<float> played(kBlock * 3, 0.25f);
  cdsp_input_lane_push_echo(l.lane, played.data(), kBlock * 3, 1, 0);
  l.Run();
  EXPECT_EQ(l.lane->echo_timer->pull_timing[6], static_cast<int32_t>(kBlock * 3));
  EXPECT_GE(l.Get(IN_PROC_LEVEL), -800);
  EXPECT_LE(l.Get(IN_PROC_LEVEL), 0);
  EXPECT_EQ(l.Get(IN_NUM_BANDS), static_cast<int32_t>(l.lane->chain->bands));
  EXPECT_EQ(l.Get(IN_MIXER_GAIN), 0) << "a factor of 1.0 is no change";

  // Per-object rows beyond the tracked objects read as the row minimum.
  const vsv_channel* scene = vsv_chain_first_with(l.lane->chain, kBitAsa);
  ASSERT_NE(scene, nullptr);
  ASSERT_EQ(l.lane->scene_objects, 2u);
  scene->asa->num_objects = 1;
  scene->asa->objects[0].level_stats.mean[0] = -20.0f;
  cdsp_input_lane_publish_params(l.lane);
  EXPECT_EQ(l.Get(IN_OBJ_LEVEL, 0), -160);
  EXPECT_EQ(l.Get(IN_OBJ_LEVEL, 1), -800);
  EXPECT_EQ(l.Get(IN_NUM_OBJECTS), 1);
}

TEST(InputLane, StatisticsRecordIsWritten) {
  Lane l;
  ASSERT_EQ(l.result, CDSP_OK);
  for (int i = 0; i < 5; ++i) l.Run();
  cdsp_stream memory{};
  ASSERT_NE(cdsp_stream_open_memory(&memory, "w+b"), nullptr);
  EXPECT_EQ(cdsp_input_lane_write_stats(l.lane, &memory), CDSP_OK);
  EXPECT_GT(cdsp_stream_tell(&memory), 0u);
  cdsp_stream_close(&memory);
  // A stream that takes nothing.
  uint8_t small[4];
  cdsp_stream tiny{};
  ASSERT_NE(cdsp_stream_open_buffer(&tiny, sizeof small, small, "wb"), nullptr);
  EXPECT_EQ(cdsp_input_lane_write_stats(l.lane, &tiny), CDSP_ERR_STREAM_WRITE);
  cdsp_stream_close(&tiny);
}

}  // namespace
