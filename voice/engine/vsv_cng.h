// Comfort noise: fills the holes that echo suppression leaves in the background noise with
// Gaussian noise of a given amplitude per bin, drawn from the codec's noise table by four
// generators whose states carry over from block to block.
#pragma once

#include <cstdint>

struct vsv_cng_state {
  uint32_t bins;
  float gain;
  uint32_t seed[4];
};

// The per-channel gain and seeds of channel index c (0..9).
void vsv_cng_init(vsv_cng_state* state, uint32_t channel, uint32_t bins);
// spectrum: bins (re, im) pairs; amplitude: bins floats. Whole groups of four bins only.
void vsv_cng_add(vsv_cng_state* state, float* spectrum, const float* amplitude);
