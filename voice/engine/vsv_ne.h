// Per-band noise estimate of a capture channel: decides band by band whether the block holds
// only noise (a one-second minimum window, the distance from the noise mean and from an echo
// reference, a hold-off while voice is active) and folds noise-only band levels into a
// running mean and variance in dB.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/feature_trackers.h"
#include "voice/engine/scratch.h"

struct vsv_ne_params {
  int32_t noise_class;
  float block_rate;  // blocks per second
  float max_weight;
  int32_t hold_reload;
};

struct vsv_ne_config {
  int32_t noise_class;
  float block_rate;
  uint32_t num_bands;
};

struct vsv_ne_state {
  const vsv_ne_params* params;
  uint32_t num_bands;
  int32_t window_countdown;
  int32_t hold_reload;
  int32_t hold;
  FeatureTrackerSet stats;  // mean (dB), var (dB^2), weight
  float* smooth_power;
  float* win_min;
  float* run_min;
  int32_t* above_ref;
};

// Two-pass: size only when state is null. 0, or -2 when no row has this class and rate.
int vsv_ne_create(void* state, size_t* size_out, const vsv_ne_config* config);
// power: linear band powers (each at least 1e-10); level_db: the same in dB; ref_power: an
// echo estimate per band or null; activity > 0 while voice is held.
void vsv_ne_process(vsv_ne_state* state, cdsp_scratch* scratch, const float* power, const float* level_db,
                    const float* ref_power, float activity);
