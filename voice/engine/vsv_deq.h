// DEQ stage: a slow equaliser of the talker's spectrum against a fixed target, limited to
// 10 dB and weighted by how much voice has been observed. Published as linear gains and in dB.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/scratch.h"

extern const float kVsvDeqTarget[61];

struct vsv_deq_config {
  uint32_t num_bands;
};

struct vsv_deq_state {
  uint32_t num_bands;
  float inv_bands;
  float target_mean;
  float* gains;  // N + 4; the first N published
  float* eq_db;  // N, published
};

// Two-pass: size only when state is null. 0, or -2 above 61 bands (or with none).
int vsv_deq_create(void* state, size_t* size_out, const vsv_deq_config* config);
void vsv_deq_process(vsv_deq_state* state, cdsp_scratch* scratch, const float* noise_db, const float* voice_db,
                     const float* voice_weights, float weight_cap);
