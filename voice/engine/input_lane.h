// The input lane: the engine's capture side of one open input device. Per block it aligns the
// echo reference to the microphone through its echo timer, routes microphone and reference
// into the capture chain, runs the chain and answers the processed block with the scene and
// level figures the capture entry stores on the block. It also turns jumps of the system's
// volumes into a hint for the chain, and publishes its read-only parameters after every block.
#pragma once

#include <cstdint>

#include "voice/engine/vsv_chain.h"

struct cdsp_block_adapter;
struct cdsp_input_device_info;
struct cdsp_param_set;
struct cdsp_resampler;
struct cdsp_scratch;
struct cdsp_stream;
struct cdsp_tap_table;
struct eggtimer;

// Input-lane parameter rows the lane itself applies.
enum : uint32_t {
  IN_RAW_LEVEL = 0,
  IN_PROC_LEVEL = 1,
  IN_PROC_LEVEL_PBX = 2,
  IN_POST_VAD_PROC_LEVEL = 3,
  IN_VOICE_LEVEL = 4,
  IN_NOISE_LEVEL = 5,
  IN_ECHO_LEVEL = 6,
  IN_AVG_SUP_GAIN = 7,
  IN_AGC_GAIN = 8,
  IN_MIXER_GAIN = 9,
  IN_VAD_COUNT = 10,
  IN_NUISANCE = 11,
  IN_SNR = 12,
  IN_SER = 13,
  IN_INPUT_CLIP = 14,
  IN_INST_ANGLE = 15,
  IN_NUM_OBJECTS = 16,
  IN_CURR_OBJECT = 17,
  IN_PROB_INST_OBJ = 18,
  IN_TEMP_OBJ_LEVEL = 19,
  IN_THETA_ANGLE = 20,
  IN_THETA_DIR = 21,
  IN_THETA_DIFF = 22,
  IN_THETA_GAIN = 23,
  IN_OBJ_LEVEL = 24,
  IN_OBJ_ANGLE = 25,
  IN_OBJ_ANGLE_VAR = 26,
  IN_OBJ_VOICE_COUNT = 27,
  IN_LOW_POWER = 28,
  IN_CLIPPING = 31,
  IN_MUTE = 32,
  IN_MUTED = 33,
  IN_ECHO_DELAY = 34,
  IN_ECHO_TIME_TRACK = 35,
  IN_SATELLITE_1_ZERO = 36,
  IN_SATELLITE_2_ZERO = 37,
  IN_NUM_BANDS = 38,
  IN_HW_MIC_MUTE = 39,
  IN_HW_SPEAKER_MUTE = 40,
  IN_MIC_VOL = 41,
  IN_OUTPUT_MASTER_VOL = 42,
  IN_OUTPUT_APP_VOL = 43,
  IN_OUTPUT_LANE_CHANGED = 44,
};

struct cdsp_input_lane {
  cdsp_param_set* params;  // the 45 rows; its lock is the lane's parameter lock
  uint32_t lane_id;
  uint32_t channels;      // microphone channels of the device
  uint32_t ref_channels;  // 3 for a spatial device, else 1
  uint32_t out_channels;  // 5 for a spatial device, else 1
  uint32_t streams;
  uint32_t block;  // engine-rate samples
  uint32_t spatial;
  uint32_t mute;
  uint32_t profile;  // capture profile: 1, 2, 3 or 6
  eggtimer* echo_timer;
  vsv_chain* chain;
  uint32_t rate;
  uint32_t device_type;
  float* in_buf;    // the echo reference taken from the timer: ref_channels blocks
  float* out_buf;   // the processed block: out_channels blocks
  float* zero_buf;  // a silent block for a missing satellite channel
  cdsp_tap_table* taps;
  uint32_t nu_state_0, nu_state_1;
  cdsp_scratch* scratch;
  cdsp_scratch* small_scratch;
  float latency_ms;  // the device's input latency: the default echo delay
  float* deq_gains;
  cdsp_block_adapter* adapter;  // device frames
  cdsp_resampler* resampler;    // device rate to engine rate
  vsv_chain_config chain_config;
  uint32_t sat1_zero, sat2_zero;
  uint32_t hw_mic_mute, hw_speaker_mute;
  float volumes_now[3];  // MIC_VOL, OUTPUT_MASTER_VOL, OUTPUT_APP_VOL as fractions
  float volumes_before[3];
  float volume_jump;
  uint32_t scene_objects;  // elements of the per-object rows
  // The block record the capture entry hands to the conferences, and the copy each one gets
  // when several are open: the lane's own, so a change of primary never shares one.
  struct pspace* block_record;
  struct pspace* block_copy;
};

// What one block answers beside the processed block.
struct cdsp_input_lane_result {
  int32_t nu_edge_0, nu_edge_1;  // a nuisance state that rose from 0
  int32_t muted;                 // the chain's MUTED figure: skip the block
  float angle, gain, diffuseness;
  float level_db;        // processed level
  float voice_level_db;  // -100 without scene analysis
  float nuisance_level;
  uint32_t scaled_hold;
  int32_t object;
};

// 0 and the lane; -19 a device type without channels, -11 a record whose channel count
// differs, -3 memory (the echo ring included), -8 or -1 a chain that cannot be made.
int cdsp_input_lane_create(cdsp_input_lane** out, uint32_t device_rate, uint32_t block,
                           const cdsp_input_device_info* device_profile, uint32_t lane_word, uint32_t rate,
                           uint32_t device_type);
void cdsp_input_lane_destroy(cdsp_input_lane** lane);
void cdsp_input_lane_refresh_params(cdsp_input_lane* lane);
void cdsp_input_lane_publish_params(cdsp_input_lane* lane);
// One engine block of `channels` planar runs of `block` floats (satellite channels the lane
// zeroes are cleared in place); answers the processed block.
const float* cdsp_input_lane_run(cdsp_input_lane* lane, float* samples, uint32_t block,
                                 cdsp_input_lane_result* result, uint32_t time);
// Played samples for the echo timer, and its output-timing tap.
void cdsp_input_lane_push_echo(cdsp_input_lane* lane, const float* samples, uint32_t frames, uint32_t channels,
                               uint32_t time);
void cdsp_input_lane_write_echo_tap(cdsp_input_lane* lane);
// Switches between capture profiles 1 and 6; others are kept.
void cdsp_input_lane_set_profile(cdsp_input_lane* lane, uint32_t profile);
// The chain's statistics record: 0, -1 without statistics, -15 when the stream fails.
int cdsp_input_lane_write_stats(cdsp_input_lane* lane, cdsp_stream* stream);
