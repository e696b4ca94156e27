// NSN stage: a held copy of the band powers that decays every block and is renewed when a
// change detector on the upper bands fires; the echo suppressor adds it to its estimate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/scratch.h"

struct vsv_nsn_params {
  int32_t block_ms, bands;
  float decay;
};

struct vsv_nsn_config {
  uint32_t block_ms;
  uint32_t num_bands;
};

struct vsv_nsn_state {
  const vsv_nsn_params* params;
  uint32_t num_bands;
  float prev_high;
  float inv_high_count;  // 1 / (N - 39)
  float* log_spectrum;   // written each block, not read
  float* held;           // published
};

// Two-pass: size only when state is null. 0, or -2 when no row has both block length and N.
int vsv_nsn_create(void* state, size_t* size_out, const vsv_nsn_config* config);
// held follows held_source; power feeds the change detector, spread weights it.
void vsv_nsn_process(vsv_nsn_state* state, cdsp_scratch* scratch, const float* held_source, const float* power,
                     float spread);
