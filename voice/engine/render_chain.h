// The render chain: the streams an output lane plays (decoded conference streams, local
// streams) are panned into a bus of spatial components (mono streams by angle, sound-field
// streams by turning their three channels) with a send into a room bus; per block the chain
// runs its group filters, the room stage and the presence noise, and a renderer turns the bus
// into one to seven output channels. Every source keeps its last gains and panning weights and
// a change is ramped over the block with the fade window; a mute fades all sources out
// linearly over 200 ms. Also here: the output stage pair of the output lane.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/render_parts.h"

struct cdsp_scratch;
struct limiter;
struct room_stage;
struct output_stage_module1;
struct output_stage_module2;

struct render_chain_config {
  uint32_t key = 1;
  uint32_t rate = 32000;
  uint32_t block = 640;
  uint32_t recorder_seconds = 0;  // no recorder is built; the lane never enables one
  uint32_t sources = 32;
  uint32_t flags = 7;  // bit 0 presence noise, bit 1 room stage, bit 2 limiter
};

enum render_kind : uint32_t { RENDER_MATRIX, RENDER_PART_B, RENDER_PANNER };
enum render_mixing : uint32_t { RENDER_ADD, RENDER_MIX_MATRIX };

struct render_group_row {
  uint32_t width;  // 1: no filter bank
  uint32_t mask;
  render_mixing mixing;
  const float* matrix;  // bus width x group mask width, with RENDER_MIX_MATRIX
};

struct render_config_row {
  uint32_t key;
  uint32_t device_type;
  render_kind renderer;
  const float* matrix;  // out_channels x bus width, for matrix renderers
  uint32_t mask;
  uint32_t out_channels;
  uint32_t option;
  uint32_t groups;
  render_group_row group[2];
  render_mixing room_mixing;
  const float* room_matrix;  // bus width x 3
};

// The row of a key, or null.
const render_config_row* render_config_for(uint32_t key);
// W[k] = sin^2(pi (k + 0.5) / (2 L)) for L = 64, 320, 640, 960; null for other lengths.
const float* render_fade_window(uint32_t length);

struct render_source {
  uint32_t key;  // 0: free
  uint32_t touched;
  uint32_t render_kind;  // which render step last used the record: its weights mean different things
  float direct_gain;
  float room_gain;
  float angle;
  float second_angle;
  float width;
  float weights[12];  // bus components, then the three room weights
};

struct render_chain {
  float* groups_buf;  // groups x block x 3
  float* bus;         // bus width x block
  float* room_buf;    // 3 x block
  uint32_t key;
  uint32_t block;
  uint32_t rate;
  uint32_t recorder_on;
  uint32_t recorder_seconds;
  uint32_t flags;
  uint32_t room;
  int32_t out_shift;
  uint32_t fade_count;
  uint32_t fade_len;
  uint32_t room_delay;
  float fade_step;
  float out_mantissa;
  float presence;
  render_filterbank* group_filter[2];
  uint32_t group_active[2];
  render_part_a* presence_gen;
  struct limiter* limiter;
  struct room_stage* room_stage;
  void* renderer_state;
  uint32_t out_channels;
  const render_config_row* row;
  uint32_t bus_width;
  render_matrix matrix;  // the matrix renderer's description
  uint32_t source_count;
  render_source* sources;
  uint32_t fade_pos;
  uint32_t fade_win_len;
  const float* fade_windows;
};

// Two-pass layout: -4 for a block that is not one of 64, 320, 640, 960, -2 for an unknown key,
// -3 when a part cannot be created.
int render_chain_create(void* memory, size_t* size_out, const render_chain_config* config);
int render_chain_alloc(render_chain** out, const render_chain_config* config);
void render_chain_free(render_chain** chain);
void render_chain_reset(render_chain* chain);
void render_chain_set_output_gain(render_chain* chain, int32_t shift, float mantissa);
void render_chain_set_presence(render_chain* chain, float level);
// 0; -5 (and room 0) when the room stage cannot be configured.
int render_chain_set_room(render_chain* chain, uint32_t room);
void render_chain_set_mute(render_chain* chain, uint32_t mute);
bool render_chain_fade_done(const render_chain* chain);
float render_chain_fade_gain(const render_chain* chain);
// The source groups of the chain's row.
uint32_t render_chain_groups(const render_chain* chain);

void spatial_render_mono(render_chain* chain, const float* samples, float angle, float second_angle,
                         float direct, float room, float width, uint32_t key);
// channels: three planes of block floats.
void spatial_render_field(render_chain* chain, const float* channels, float angle, float direct, float room,
                          float width, uint32_t key, uint32_t group);
// out: out_channels planes of block floats; nothing when out is null.
void render_chain_process(render_chain* chain, cdsp_scratch* scratch, float* out);

// The output stage pair: module 2, then module 1, on 64-sample steps.
struct output_stage_config {
  uint32_t rate;
  uint32_t channels;
  uint32_t block;  // a multiple of 64
  uint32_t spare;
  float base_attenuation;
};
struct output_stage {
  uint32_t bypass_1;
  uint32_t bypass_2;
  uint32_t channels;
  uint32_t block;
  uint32_t spare;
  float settings[6];  // module 1's ceiling, floor, base attenuation, smoothing, offset, divisor base
  float gain_db;
  output_stage_module2* module2;
  output_stage_module1* module1;
};
// 0; -2 for a rate or block the modules cannot take; -1 when memory runs out.
int output_stage_create(output_stage** out, const output_stage_config* config);
void output_stage_destroy(output_stage** stage);
void output_stage_set_gain(output_stage* stage, float db);
void output_stage_process(output_stage* stage, cdsp_scratch* scratch, float* samples);
