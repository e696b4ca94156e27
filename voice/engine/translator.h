// Band translator ("pspace_translator"): moves one stream between the time domain and a
// lapped-transform domain one block at a time. The forward step turns N new samples into N
// complex values; the inverse step turns N complex values back into N samples by overlap-add,
// one block late.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/fft_plan.h"
#include "voice/engine/translator_kernels.h"

struct pspace_translator_config {
  uint32_t kind;
  uint32_t n;
  uint32_t hop;
};

struct pspace_translator_ring {
  float* base;
  float* position;
  uint32_t length;
};

struct pspace_translator {
  const pspace_format* format;
  pspace_translator_ring input;   // the previous F − 1 blocks the forward step still needs
  pspace_translator_ring output;  // the overlap of the inverse step
  uint32_t ring_length;           // F·N − hop
  cdsp_fft_plan fft;              // M points: N for kinds 1 and 2, N/2 for kind 3
  float* block;                   // F·N floats: forward result, copy of an inverse input
  float* work;                    // 4·M floats, 32-byte aligned
};

const pspace_format* pspace_translator_format(const pspace_translator_config* config);
// Two-pass layout: -2 no row for (kind, n, hop), -3 n outside
// 32..4096, -5 the FFT of M points cannot be made.
int pspace_translator_create(void* memory, size_t* size_out, const pspace_translator_config* config);
int pspace_translator_new(pspace_translator** out, const pspace_translator_config* config);
void pspace_translator_free(pspace_translator** handle);

// Forward step on N samples; writes 2N floats.
void pspace_translator_analyse(pspace_translator* t, const float* samples, float* spectrum);
// Inverse step on 2N floats; writes N samples.
void pspace_translator_process(pspace_translator* t, const float* spectrum, float* samples);
void pspace_translator_clear(pspace_translator* t);
// Copies both rings from a translator of the same format; -4 when the formats differ.
int pspace_translator_copy_state(pspace_translator* t, const pspace_translator* source);
