// The output lane: the playback side of one open output device. Once per block it renders the
// decoded streams of the conferences that play on it and its local streams (tones, files)
// into its one to seven channels through the render chain, then applies the device equaliser,
// the limiter or the output stage and the IRS receive filter, measures every channel's level
// and publishes its read-only parameters. It also holds the echo-reference state an
// echo-cancelling input lane reads, its "output.wav" tap and its scratch arena.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/biquad_cascade.h"
#include "voice/engine/critical_section.h"
#include "voice/engine/engine.h"
#include "voice/engine/params.h"

struct cdsp_block_adapter;
struct cdsp_pool;
struct cdsp_resampler;
struct cdsp_scratch;
struct cdsp_tap_table;
struct cdsp_output_device_info;
struct decoder_set;
struct level_meter;
struct limiter;
struct output_stage;
struct pspace;
struct render_chain;

inline constexpr uint32_t kOutputLaneMaxChannels = 7;

// Output-lane parameter rows.
enum : uint32_t {
  OUT_GAIN = 0,
  OUT_MUTE = 1,
  OUT_MUTED = 2,
  OUT_FULL_FRONTAL = 3,
  OUT_ROOM = 4,
  OUT_RMS_LEVEL = 5,
  OUT_NUM_OUT_CHANS = 6,
  OUT_PRESENCE_LEVEL = 7,
  OUT_RENDER_WIDTH = 8,
  OUT_ENABLE_IRS = 9,
};

// Switch word of the output device profile.
enum : uint32_t {
  OUT_SWITCH_COMFORT_NOISE = 0x1,
  OUT_SWITCH_REVERB = 0x2,
  OUT_SWITCH_LIMITER = 0x4,
  OUT_SWITCH_EQUALISER = 0x8,
  OUT_SWITCH_IRS = 0x10,
  OUT_SWITCH_OUTPUT_STAGE = 0x20,
};

// A local-stream slot: state 1 once the stream is closing.
struct cdsp_local_slot {
  uint32_t state;
  void* user;
};

struct cdsp_output_lane {
  cdsp_param_set* params;  // the ten output-lane rows; its lock is the lane's parameter lock
  uint32_t lane_id;
  uint32_t rate;
  uint32_t device_type;
  uint32_t render_rate;
  uint32_t block;
  uint32_t channels;
  biquad_cascade* eq[kOutputLaneMaxChannels];
  biquad_section_coeffs* eq_sections;
  biquad_cascade_config eq_config;
  float* irs_state[kOutputLaneMaxChannels];
  const float* irs_coeffs;
  uint32_t irs_taps;
  uint32_t irs_requested;
  uint32_t irs_active;
  cdsp_pool* local_streams;
  uint32_t max_local_streams;
  struct render_chain* render_chain;
  struct limiter* limiter;
  struct output_stage* output_stage;
  level_meter* meter;
  cdsp_local_stream_fn local_stream_fn;
  uint32_t full_frontal;
  uint32_t mute_requested;
  uint32_t muted;
  float* levels;
  decoder_set* decoders;
  float presence_gain;
  float device_gain;
  float device_latency_ms;
  float out_gain;
  float mono_direct, mono_room, mono_width;
  float field_direct, field_room, field_width;
  cdsp_tap_table* taps;
  cdsp_scratch* scratch;
  cdsp_block_adapter* out_fifo;
  cdsp_resampler* resampler;
  cdsp::CriticalSection echo_lock;
  uint32_t echo_channels;
  uint32_t echo_active;
  cdsp_resampler* echo_resampler;
  cdsp_block_adapter* echo_fifo;
  float* echo_buffer;
  // The `type` word of the device profile: its physical-type code (6 = headset or Bluetooth),
  // 0 without a profile. The lane does not use it; the input side compares it with 6.
  uint32_t device_word;
  // Frames of the current conference's block, numbered for their decoders.
  uint32_t frame_index;
};

// 0 and the lane; -3 memory, -19 a device type without channels, -2 an unsupported device type
// or a rate the chain's parts cannot take, -11 a profile whose channel count differs.
int cdsp_output_lane_create(cdsp_output_lane** out, uint32_t device_rate, uint32_t block,
                            uint32_t max_local_streams, cdsp_local_stream_fn local_stream_fn,
                            const cdsp_output_device_info* device_profile, uint32_t rate,
                            uint32_t device_type);
void cdsp_output_lane_destroy(cdsp_output_lane** lane);
// One block into out (channels planar runs of block floats).
void cdsp_output_lane_run(cdsp_output_lane* lane, float* out, int32_t conference_active, int32_t mix);
void cdsp_output_lane_refresh_params(cdsp_output_lane* lane);
// The pull entry's fade step: MUTE drives the render chain's fade; an ENABLE_IRS change holds
// the fade until the output has faded out, then the IRS state in force follows the request.
void cdsp_output_lane_step_fade(cdsp_output_lane* lane);
void cdsp_output_lane_publish_params(cdsp_output_lane* lane);
void cdsp_output_lane_render_decoded(cdsp_output_lane* lane, void* decoder, pspace* frame,
                                     uint32_t source_key, float gain, float* mix_out);
void cdsp_output_lane_render_pending(cdsp_output_lane* lane);
void cdsp_output_lane_render_conference(cdsp_output_lane* lane, uint32_t conference_key, float gain,
                                        float* mix_out);
// 0 and the slot index; -4 when the pool is full.
int cdsp_output_lane_insert_local_stream(cdsp_output_lane* lane, void* user, int32_t* id);
int cdsp_output_lane_end_local_stream(cdsp_output_lane* lane, int32_t id);
int cdsp_output_lane_open_echo(cdsp_output_lane* lane, uint32_t echo_rate, uint32_t channels,
                               uint32_t engine_rate, uint32_t block);
void cdsp_output_lane_close_echo(cdsp_output_lane* lane);
// The IRS table of a rate and its length; null (0 taps) for rates without one.
const float* cdsp_output_lane_irs_table(uint32_t rate, uint32_t* taps);

// The renderer the conferences are rendered through (cdsp_render_conferences): each frame is
// decoded and rendered with the conference's gain; add_block renders the conference's
// decoders that had no frame this block.
struct cdsp_conf_renderer cdsp_output_lane_renderer(cdsp_output_lane* lane);
