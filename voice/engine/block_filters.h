// Stateful filters over one engine block of 32 samples: a long direct-form FIR, a first-order
// and a second-order recursive section, and the step-wise clearing of a block delay line.
// Coefficients and state belong to the calling module. Recursive state whose magnitude is not
// above 2^-117 is stored as 0 after each block, so decaying filters never run on denormals.
#pragma once

#include <cstdint>

// 2^-117: state at or below this magnitude is flushed to 0.
inline constexpr float kTinyState = 6.018531e-36f;
inline float flush_tiny(float v) { return v > kTinyState || v < -kTinyState ? v : 0.0f; }

// y[n] = sum c[k] x[n-k], k < taps (taps >= 3); history holds the taps - 1 latest inputs,
// oldest first. out and in must differ.
void fir_block_32(float* out, const float* in, uint32_t taps, const float* coefficients,
                  float* history);
void vec_zero_tail(float* history, uint32_t taps);

// y[n] = (c0 x[n] + c1 x[n-1]) + c2 y[n-1]; state {previous input, previous output}.
void iir3_block(float* out, const float* in, const float coefficients[3], float state[2]);
void pair_reset(float state[2]);

// The direct-form section: y[n] = 2 a1h y[n-1] + (b0 x[n] + b1 x[n-1] + b2 x[n-2]) + a2 y[n-2].
// A record of its own so that the equaliser's state-space coefficients cannot be passed here.
struct biquad_direct_coeffs {
  float b0, b1, b2;
  float a1h;  // half the first feedback coefficient
  float a2;
};
struct biquad_direct_state {
  float x1, x2, y1, y2;
};
void biquad_block_32(float* out, const float* in, const biquad_direct_coeffs* c,
                     biquad_direct_state* state);

// A delay line of blocks: data holds length + 32 floats.
struct delay_line {
  uint32_t position;
  uint32_t length;
  float* data;
};
// Clears the 32 floats below `position` (the end of the data when null) and returns their
// start; when fewer than 32 remain, clears them and returns null.
float* delay_clear_block(delay_line* line, float* position);
