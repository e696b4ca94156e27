// SEQ stage: a gain per band of the channel's layout and the same gains expanded to bins; the
// chain multiplies the spectrum by the bin gains and the compressor weights its powers with
// the band gains.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/band_layout.h"

struct vsv_seq_config {
  uint32_t num_bins;
  uint32_t num_bands;
  const VsvFormatTable* layout;
};

struct vsv_seq_state {
  uint32_t num_bands;
  uint32_t num_bins;
  const VsvFormatTable* layout;
  float* band_gains;
  float* bin_gains;
};

// Two-pass: size only when state is null; band gains 1.0. Always 0.
int vsv_seq_create(void* state, size_t* size_out, const vsv_seq_config* config);
// Replaces the band gains (num_bands of them) and expands them to bins again.
void vsv_seq_set_gains(vsv_seq_state* state, const float* gains);
// spectrum: num_bins (re, im) pairs, scaled in place.
void vsv_seq_apply(const vsv_seq_state* state, float* spectrum);
