// Echo-loss statistics of a capture chain: speech and noise power before the gain control
// during voice, and a talker echo loudness rating integrated from a per-band echo-loss
// estimate over log-frequency between 300 Hz and the top of the band.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/scratch.h"

struct vsv_aestats_config {
  uint32_t sample_rate;
  uint32_t num_bands;        // N
  const float* normalisers;  // N
  uint32_t num_freqs;        // K
  const uint32_t* freqs;     // K band centre frequencies, Hz, ascending
  uint32_t rate_check;
};

struct vsv_aestats_state {
  uint32_t sample_rate;
  float inv_rate;
  uint32_t num_bands, num_freqs;
  float* inv_norm;    // N
  float* freqs;       // K, Hz
  float* log_freqs;   // K
  float* last_input;  // K
  uint32_t voice_blocks;
  int32_t last_voice;
  float speech_power, noise_power;  // -1 while not valid
  float echo_rating;                // -1 until first rated
};

int vsv_aestats_create(void* state, size_t* size_out, const vsv_aestats_config* config);
void vsv_aestats_process(vsv_aestats_state* state, int32_t voice, float agc_gain, const float* power,
                         const float* noise_db, const float* weights);
// loss: K per-band echo-loss values. Needs (K + 3) x 2 floats of scratch.
void vsv_aestats_process_telr(vsv_aestats_state* state, cdsp_scratch* scratch, const float* loss);
void vsv_aestats_figures(const vsv_aestats_state* state, float* speech_power, float* noise_power,
                         float* echo_rating);
