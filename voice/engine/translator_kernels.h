// The lapped transforms under the band translators, each computed with one complex FFT per
// frame between a fold with pre-twiddle and a reorder with post-twiddle.
//   kind 1: complex modulated lapped transform, sine window, FFT of N points;
//   kind 2: low-delay complex lapped transform, stored six-block analysis and synthesis
//           windows, FFT of N points;
//   kind 3: real MDCT, sine window, FFT of N/2 points (spectrum slot k holds (X[k], 0)).
#pragma once

#include <cstdint>

#include "voice/engine/fft.h"

struct pspace_format {
  uint32_t kind;
  uint32_t n;  // bins and hop
  uint32_t hop;
  uint32_t window_blocks;  // F
  uint32_t delay;          // always 0
  float gain_analysis;
  float gain_synthesis;
  const float* window;     // F·N floats, the analysis window
  const float* synthesis;  // F·N floats; the same table as `window` for kinds 1 and 3
  const float* pre;        // complex twiddles
  const float* post;       // complex twiddles; kind 2: the single real value 1.0
  uint32_t post_count;
};

// The row for (kind, n, hop) in table order, or null. Rows of kind 1 and 3 carry their
// tables, computed once on first use; kind-2 rows carry the stored windows.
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
// Forward kind 2: the six blocks `x[0..5]` (oldest first, x[5] the new one) into N complex
// values. `work` holds 2·N floats.
void tk_forward_kind2(const pspace_format* f, fft_transform_fn scaled, const float* const x[6],
                      float* spectrum, float* work);
// Inverse kind 2: N complex values into this frame's six windowed blocks. `overlap[m]` is the
// accumulator of the output m blocks ahead (m = 0..4): out = overlap[0] + block 0; then
// overlap[m] (m = 1..4) takes block m, and overlap[0], cleared, takes block 5 (the output five
// blocks ahead): the caller rotates the accumulators by one for the next frame.
// `work` holds 2·N floats.
void tk_inverse_kind2(const pspace_format* f, fft_transform_fn unscaled, const float* spectrum,
                      float* const overlap[5], float* out, float* work);
// Forward kind 3: writes N complex slots (X[k], 0). `work` holds N floats (N/2 complex).
void tk_forward_kind3(const pspace_format* f, fft_transform_fn scaled, const float* p, const float* c,
                      float* spectrum, float* work);
// Inverse kind 3 from the real parts of N complex slots, overlap-added against the N-float
// `overlap`, which is rewritten. `work` holds 2·N floats.
void tk_inverse_kind3(const pspace_format* f, fft_transform_fn unscaled, const float* spectrum,
                      float* overlap, float* out, float* work);
