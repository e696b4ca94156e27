// Echo delay estimator: runs its own one-microphone subband canceller on six fixed bins of the
// microphone and reference spectra, and reads the bulk delay (in blocks, at most 700 ms) and an
// echo loss figure from the peaks of its filters, leaving bins that disagree out of the vote.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/vsv_aec2.h"

struct VsvEdeConfig {
  uint32_t sample_rate;
  uint32_t block;  // samples
};

struct VsvEde {
  VsvAec2* canceller;  // embedded, behind the record
  float reference[12];   // six complex bins, gathered by the chain every block
  float microphone[12];  // six complex bins
  float output[6];
  float energies[6];     // per-bin echo energy of the last block
  float weight;          // 1/6
  uint32_t bins;         // 6
  uint32_t taps;         // of the canceller: 40 (20 ms blocks) or 80 (10 ms)
  uint32_t max_delay;    // blocks in 700 ms
  const uint32_t* bin_list;
  uint32_t spare;
};

// Two-pass: the size (with the embedded canceller) alone when state is null. 0, or -2 when the
// rate and block have no row.
int vsv_ede_create(void* state, size_t* size_out, const VsvEdeConfig* config);
// Gathers the six bins of the echo reference spectrum into the estimator's reference bins.
void vsv_ede_gather_reference(VsvEde* state, const float* reference_spectrum);
// One block on the microphone spectrum; gain is the channel's gain figure from the chain.
void vsv_ede_process(VsvEde* state, float gain, const float* spectrum, int32_t* delay_out, float* echo_loss_out);

// The embedded canceller's history takes in the reference bins without estimating (used while
// the chain's delay estimation is off).
void aec_ref_history_push(VsvAec2* canceller, const float* bins);
// Squared magnitudes of the canceller's filter taps for six bins (taps[b * T + k]) and their sums.
void aec_filter_tap_power(const VsvAec2* canceller, float* energies, float* taps);
