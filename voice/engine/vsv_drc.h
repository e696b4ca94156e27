// DRC stage: one broadband gain that falls with the weighted power of the block,
// g0 * sqrt(1 / (1 + k * P)).
#pragma once

#include <cstddef>
#include <cstdint>

struct vsv_drc_params {
  int32_t variant;
  float k, g0;
};

struct vsv_drc_config {
  int32_t variant;
  uint32_t num_bands;
};

struct vsv_drc_state {
  uint32_t num_bands;
  float k;
  float g0;
  float gain;  // published
};

// Two-pass (size 16): 0, or -2 when no row has the variant (0..6).
int vsv_drc_create(void* state, size_t* size_out, const vsv_drc_config* config);
// extra_weights may be null.
void vsv_drc_process(vsv_drc_state* state, const float* power, const float* weights, const float* extra_weights);
