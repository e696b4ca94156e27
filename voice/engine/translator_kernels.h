// The lapped transforms under the band translators, each computed with one complex FFT per
// frame between a fold with pre-twiddle and a reorder with post-twiddle.
//   kind 1: complex modulated lapped transform, sine window, FFT of N points;
//   kind 3: real MDCT, sine window, FFT of N/2 points (spectrum slot k holds (X[k], 0)).
// Kind 2 (the low-delay transform with six-block windows) has a format row but no kernel yet.
#pragma once

#include <cstdint>

#include "voice/engine/fft.h"

struct pspace_format {
  uint32_t kind;
  uint32_t n;               // bins and hop
  uint32_t hop;
  uint32_t window_blocks;   // F
  uint32_t delay;           // always 0
  float gain_analysis;
  float gain_synthesis;
  const float* window;      // F·N floats, analysis and synthesis alike (kinds 1 and 3)
  const float* pre;         // complex twiddles
  const float* post;        // complex twiddles
  uint32_t post_count;
};

// The row for (kind, n, hop) in table order, or null. Rows of kind 1 and 3 carry their
// tables, computed once on first use; kind-2 rows carry none.
const pspace_format* pspace_format_find(uint32_t kind, uint32_t n, uint32_t hop);
// Index of a row in the table (for tests and state checks).
uint32_t pspace_format_row(const pspace_format* format);

// Forward kind 1: previous block `p` and current block `c` (N floats each) into N complex
// values. `work` holds 2·N floats.
void tk_forward_kind1(const pspace_format* f, fft_transform_fn scaled, const float* p, const float* c,
                      float* spectrum, float* work);
// Inverse kind 1: N complex values into this frame's two windowed blocks; out = overlap +
// first block, overlap = second block.
void tk_inverse_kind1(const pspace_format* f, fft_transform_fn unscaled, const float* spectrum,
                      float* overlap, float* out, float* work);
// Forward kind 3: writes N complex slots (X[k], 0). `work` holds N floats (N/2 complex).
void tk_forward_kind3(const pspace_format* f, fft_transform_fn scaled, const float* p, const float* c,
                      float* spectrum, float* work);
// Inverse kind 3 from the real parts of N complex slots, overlap-added against the N-float
// `overlap`, which is rewritten. `work` holds 2·N floats.
void tk_inverse_kind3(const pspace_format* f, fft_transform_fn unscaled, const float* spectrum,
                      float* overlap, float* out, float* work);
