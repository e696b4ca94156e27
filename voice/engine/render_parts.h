// The parts the render chain creates and calls: panner weights of a direction for the
// components of a mask, the binaural renderer (part b: two ears from the component bus by FIR
// filters), the panner (three components to three channels through filter networks and a
// spread angle), the filter bank that raises a group's first-order field to second or third
// order, the matrix mixers and the presence-noise generator (part a). All work on planes (one
// run of `block` samples per channel) in 32-sample slices; angles arrive quartered.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/biquad_cascade.h"
#include "voice/engine/block_filters.h"
#include "voice/engine/render_tables.h"
#include "voice/engine/steerer.h"

struct cdsp_scratch;

uint32_t popcount16(uint32_t mask);
// One weight per set bit of the 16-bit mask, from bit 0 up, for the direction (a, b).
void spatial_render_mask_sum(float* weights_out, uint32_t mask, float a, float b);

// Binaural renderer.
struct render_part_b_config {
  uint32_t rate;
  uint32_t variant;  // 0: nine components; 1: components 0, 1, 2, 4, 5
};
struct render_part_b {
  const binaural_row* row;
  uint32_t active_inputs;
  float* history[kBinauralMaxRoutes];  // one per routing entry
};
// -2 for a variant above 1 or a rate without a row.
int render_part_b_create(void* memory, size_t* size_out, const render_part_b_config* config);
void render_part_b_reset(render_part_b* state);
void render_set_tap_limit(render_part_b* state, uint32_t n);
// bus: max_inputs planes; out: two planes (left, right), overwritten.
void render_callback_a(render_part_b* state, cdsp_scratch* scratch, const float* bus, float* out,
                       uint32_t block);

// Panner.
struct render_panner_config {
  uint32_t rate;
  uint32_t variant;
};
struct render_panner {
  const panner_row* row;
  biquad_cascade* cascade[12];  // C1 .. C12
  biquad_cascade* object[3];
  float angle;
  float sin_angle, cos_angle;  // of angle x pi / 2
};
int render_panner_create(void* memory, size_t* size_out, const render_panner_config* config);
void render_panner_reset(render_panner* state);
void render_panner_set_angle(render_panner* state, float x);
float render_panner_angle(const render_panner* state);
// bus: W, X, Y planes; out: three planes.
void render_callback_b(render_panner* state, cdsp_scratch* scratch, const float* bus, float* out,
                       uint32_t block);

// Filter bank.
struct render_filterbank_config {
  uint32_t block;
  uint32_t width;  // 2: five components out (mask 0x37); 3: seven (mask 0x637)
  uint32_t rate;
};
struct filterbank_row {
  uint32_t rate;
  uint32_t delay;
  float step;
  biquad_direct_coeffs high_pass;
};
struct filterbank_ring {
  uint32_t position;
  uint32_t length;
  float* buffer;
};
struct render_filterbank {
  uint32_t block;
  uint32_t slices;
  uint32_t width;
  uint32_t ring_size;
  const filterbank_row* row;
  SteererState tracker[3];
  biquad_direct_state high_pass[3];
  filterbank_ring ring[3];
};
int render_filterbank_create(void* memory, size_t* size_out, const render_filterbank_config* config);
void render_filterbank_reset(render_filterbank* state);
// group: W, X, Y planes; out: 5 or 7 planes.
void render_filterbank_process(render_filterbank* state, const float* group, float* out);

// Matrix mixers: coefficients output by output.
struct render_matrix {
  const float* coefficients;
  uint32_t inputs;
  uint32_t outputs;
};
void render_channel_filter_a(const render_matrix* matrix, cdsp_scratch* scratch, const float* in, float* out,
                             uint32_t block);
void render_channel_filter_b(const render_matrix* matrix, const float* in, float* out, uint32_t block);

// Presence noise.
struct render_part_a_config {
  uint32_t rate;
  uint32_t block;
  uint32_t channels;
};
struct render_part_a {
  uint32_t rate;
  uint32_t channels;
  uint32_t channels_again;
  uint32_t block;
  uint32_t three_channels;
  float amplitude;
  uint32_t* generator;  // per channel
  biquad_direct_state* filter;
  const biquad_direct_coeffs* row;
};
// -2 for a rate without a filter row (8000, 16000, 32000, 48000 have one).
int render_part_a_create(void* memory, size_t* size_out, const render_part_a_config* config);
void render_part_a_reset(render_part_a* state);
void render_part_a_process(cdsp_scratch* scratch, render_part_a* state, float* planes);
