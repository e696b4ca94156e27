// The output side's cascades of second-order sections (device equaliser, render parts and
// output-side modules) and the one-section block kernel they run on 32-sample steps.
#pragma once

#include <cstddef>
#include <cstdint>

// The equaliser's section in state-space form: per sample y = c0 x + s0;
// s0 <- c3 s0 + c1 x + s1; s1 <- c3 s1 + c2 x + c4 s0. A record of its own so that it cannot
// be handed to the direct-form kernel by mistake.
struct biquad_section_coeffs {
  float c0, c1, c2, c3, c4;
};

// One section over 32 samples; in and out may be one buffer. state = {s0, s1}.
void biquad_block32(float* out, const float* in, const biquad_section_coeffs* c, float state[2]);

// Shared by the cascades of several channels; each cascade has its own state.
struct biquad_cascade_config {
  int32_t sections;
  const biquad_section_coeffs* section;
  float gain;
  int32_t shift;
};

struct biquad_cascade {
  const biquad_cascade_config* config;
  float* state;  // two floats per section
};

// Two-pass layout: with memory it places and clears the cascade; size gets the bytes needed.
int biquad_cascade_create(void* memory, size_t* size, const biquad_cascade_config* config);
// One cascade in its own allocation; -1 when memory runs out.
int output_eq_create(biquad_cascade** out, const biquad_cascade_config* config);
void output_eq_destroy(biquad_cascade** cascade);
// Filters n samples (a multiple of 32) per 32-sample step, then scales by gain * 2^shift.
// Nothing happens for 0 sections or n <= 0.
void biquad_cascade_process(biquad_cascade* cascade, const float* in, float* out, int32_t n);
