// REG stage: merges the per-band suppression gains of the capture stages into the one gain per
// band the chain applies, regularised across bands (median while voice, five-tap smoothing
// always) and over time (a recursion towards the target while voice is absent).
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/scratch.h"

struct vsv_reg_config {
  uint32_t num_bands;
};

struct vsv_reg_state {
  uint32_t num_bands;
  float* gains;  // N, published
  float* work;   // N + 4
};

// Five-tap smoothing across bands in place; values holds n + 4 floats, the first n the input.
// The edges are repeated twice before smoothing.
void vsv_band_smooth5(float* values, uint32_t n);

// Two-pass: size only when state is null. Always 0.
int vsv_reg_create(void* state, size_t* size_out, const vsv_reg_config* config);
// Every gain array is optional; voice nonzero while voice is present.
void vsv_reg_process(vsv_reg_state* state, cdsp_scratch* scratch, const float* ns_gains, const float* limit_gains,
                     const float* eq_gains, const float* rs_gains, int32_t voice);
