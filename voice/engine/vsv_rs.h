// RS stage: a gain per band from the temporal modulation of the band's level. A band-pass
// filter over the level in dB tells a rising from a falling level; the gain follows with a
// floor of about -9 dB.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/scratch.h"

struct vsv_rs_params {
  int32_t rate, block, bands;
  float a_level, b_level, a_gain, b_gain;
  const float* b;  // 3 per band: b0, 0, -b0
  const float* a;  // 2 per band: a1, a2
};

struct vsv_rs_config {
  uint32_t num_bands;
};

struct vsv_rs_state {
  const vsv_rs_params* params;
  uint32_t num_bands;
  float mod_scale;   // 32
  float gain_floor;  // 0.3548
  float* power;
  float* mod;
  float* level;
  float* y_hist;  // 2 per band
  float* x_hist;  // 2 per band
  float* gains;   // published
};

// Two-pass: size only when state is null. 0, or -2 when no row has the band count.
int vsv_rs_create(void* state, size_t* size_out, const vsv_rs_config* config);
// power: the channel's linear band powers.
void vsv_rs_process(vsv_rs_state* state, cdsp_scratch* scratch, const float* power);
