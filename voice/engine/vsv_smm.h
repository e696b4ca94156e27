// Spatial microphone mixer of the array profiles: mixes up to two satellite microphones band by
// band in place of the array's W signal, and in mode 1 learns in which of four zones around
// the array each satellite lies and places its signal into W, X and Y from there. A satellite
// is used only after its echo level has stayed no higher than the first channel's for 5 s.
// Also the conversion of the three capsule signals to W, X and Y.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/band_layout.h"
#include "voice/engine/scratch.h"

struct VsvSmmConfig {
  uint32_t mode;     // 0 or 1
  float block_rate;  // 100 or 50 blocks per second
  uint32_t bands;    // N
  uint32_t bins;     // M
};

// The 44 words of a parameter row, as numbers.
struct VsvSmmRow {
  float w[44];
  float band_weight[64];  // word 5
  uint32_t bands, bins;
};

struct VsvSmm {
  const VsvSmmRow* row;
  uint32_t mode;
  uint32_t usable_count[2];
  uint32_t classifier_hold;
  int32_t classifier_prev;
  uint32_t classifier_count;
  float presence_sum[2];
  float* tracked_power;       // 3 planes of N: W, satellite 1, satellite 2
  float* tracked_beam_power;  // 4 planes of N
  uint32_t w_speech_hold;
  int32_t satellite_zone[2];  // -1: none learned yet
};

struct VsvSmmInputs {
  float* out_spectrum;      // first channel, M complex bins, written
  float* const* wxy;        // W, X, Y spectra; rewritten in mode 1, W replaced in mode 0
  const float* const* sat;  // the two satellites' spectra
  const float* w_noise_db;  // N
  const float* const* sat_noise_db;
  const float* w_power;  // N, band powers
  const float* const* sat_power;
  float inverse_gain;  // 1 / the W channel's AGC gain
  float agc_gain;      // of the first channel
  const VsvFormatTable* layout;
  int32_t classifier_flag;
  const float* echo_db;  // per channel: 0 the first, 8 and 9 the satellites
  int32_t near_flag;
};

const VsvSmmRow* vsv_smm_params(uint32_t mode, float block_rate, uint32_t bands, uint32_t bins);
// Two-pass: the size alone when state is null. 0, or -2 for a key without a row.
int vsv_smm_create(void* state, size_t* size_out, const VsvSmmConfig* config);
void vsv_smm_process(VsvSmm* state, cdsp_scratch* arena, const VsvSmmInputs* in);
// Band weights of the mix from the weighted powers E and noise Z of W and the two satellites
// (N bands each): per satellite k, E_k or 2 Z_0 when present, over that plus max(w14 Z_k, E_0),
// with the low-weight clamp, the dominance test and the cap w20; W gets 1 - the larger.
void vsv_smm_find_weights(const VsvSmmRow* row, const float* const E[3], const float* const Z[3],
                          const bool present[2], float* const weight[3], bool dominant[2]);
// W = 2/3 (a + b + c), X = 2/3 (a + b) - 4/3 c, Y = 2/sqrt(3) (a - b); out may be in.
void vsv_mics_to_wxy(float* const* out, const float* const* in, uint32_t n);
