// Spectral floor of a capture channel for the echo canceller: the power spectrum smoothed with a
// 20 ms time constant, and per bin its minimum over the last complete 150-block sub-window and
// the part of the current one that has passed (so it falls at once but rises only at the end of
// a sub-window).
#pragma once

#include <cstddef>
#include <cstdint>

struct VsvAecFloorConfig {
  uint32_t bins;         // equal to the block length in samples
  uint32_t sample_rate;  // Hz
};

struct VsvAecFloor {
  uint32_t bins;
  uint32_t window;     // blocks per sub-window
  uint32_t countdown;  // blocks left in the current sub-window
  float w_new, w_old;
  float* power;    // smoothed power, bins
  float* floor;    // published floor, bins
  float* running;  // minimum within the current sub-window, bins
};

// Two-pass: the size alone when state is null. 0, or -2 for a rate and bin count with no row.
int vsv_aec_floor_create(void* state, size_t* size_out, const VsvAecFloorConfig* config);
// One block: spectrum holds bins (re, im) pairs.
void vsv_aec_floor_process(VsvAecFloor* state, const float* spectrum);
