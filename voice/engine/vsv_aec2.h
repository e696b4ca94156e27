// Second echo-cancellation stage of the capture chain: picks the parameter row by mode, rate
// and block, lays out the subband canceller's memories and runs its kernels every block.
// Mode 1: three microphones against three references; mode 2: one against one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/aec_subband.h"

struct VsvAec2Config {
  uint32_t mode;         // 1 or 2
  uint32_t bins;         // bins handled (the block length, or fewer for an embedded use)
  uint32_t sample_rate;  // 8000 or 16000
  uint32_t block;        // block length in samples: picks the row
};

// The 26-word parameter row; words not named here are kept as read.
struct VsvAecParams {
  uint32_t mode, sample_rate, block;
  uint32_t mics, refs;          // words 3, 4
  float word5;
  uint32_t taps;                // word 6
  uint32_t word7;
  uint32_t group_size;          // word 8 (mode 1: the block length; the groups are of 10 bands)
  float a;                      // word 9
  uint32_t guarded_adapt, guarded_reset, proportionate;  // words 10, 11, 12
  float word13;
  float t;                      // word 14
  float word15;
  float mu;                     // word 16
  float d, e, f;                // words 17, 18, 19
  float divergence;             // word 20
  uint32_t word21;
  float word22;
  float h;                      // word 23
  uint32_t word24;
  const uint32_t* tap_table;    // word 25: per bin (mode 1), null for mode 2
  float noise_scale;            // per block, for the band noise
};

struct VsvAec2 {
  const VsvAecParams* row;
  VsvAec2Config config;
  uint32_t mics, refs, taps, word8;
  uint32_t step;    // bands per group
  uint32_t groups;  // bins / step
  AecSubbandMemory memory;
  AecSubbandConsts consts;
  void (*process)(const AecSubbandMemory&, float* const*, const float* const*, const float* const*, float,
                  const AecSubbandConsts&);
  float (*measure)(const AecSubbandMemory&, uint32_t, uint32_t);
  void (*preset)(const AecSubbandMemory&, float);
};

// The chain derives the mode from a channel's tuning index (0 and 3 have no rows).
uint32_t vsv_aec_mode_for_tuning(uint32_t tuning);
const VsvAecParams* vsv_aec_params_find(uint32_t mode, uint32_t sample_rate, uint32_t block);

// Two-pass: the size alone when state is null. 0, or -2 for a rate other than 8000 and 16000
// or a configuration without a row.
int vsv_aec2_create(void* state, size_t* size_out, const VsvAec2Config* config);
// One block: mics are overwritten with the cancelled spectra; floors (per microphone, or null)
// set the band noise, scaled by level. quality, when given, receives the echo-path energy.
void vsv_aec2_process(VsvAec2* state, float* const* mics, const float* const* refs, const float* const* floors,
                      float level, float* quality);
