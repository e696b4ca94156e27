// Noise suppressor of a capture channel: a downward expander in dB per band that pulls bands
// near the noise level down towards a target noise level, never deeper than the row's floor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/scratch.h"

constexpr uint32_t kVsvTargetBands = 61;

struct vsv_ns_params {
  int32_t variant;
  float fixed_depth;  // dB; 0 in every row, so the floor follows the noise
  float max_atten;    // dB, negative
  float slope;        // dB of gain per dB of level
  float knee;         // transition width as a fraction of the floor's depth
  const float* target;  // kVsvTargetBands dB values
};

struct vsv_ns_config {
  int32_t variant;
  uint32_t num_bands;
};

struct vsv_ns_state {
  const vsv_ns_params* params;
  uint32_t num_bands;
  float fixed_floor;
  float* gains;  // linear, per band
  float* floor;  // dB, per band, in [max_atten, 0]
};

// The target noise curve of the plain rows (dB, band 0 first).
extern const float kVsvNsTarget[kVsvTargetBands];

// Two-pass: size only when state is null. 0, or -2 for a variant without a row (0..7).
int vsv_ns_create(void* state, size_t* size_out, const vsv_ns_config* config);
// All arrays hold num_bands floats; offset_db may be null.
void vsv_ns_process(vsv_ns_state* state, cdsp_scratch* scratch, const float* level_db, const float* noise_mean_db,
                    const float* noise_var, const float* offset_db);
