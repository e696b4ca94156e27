/*
 * Runs a chain of second-order sections over a signal in steps of 32 samples, then applies a gain
 * and a power of two. Creation lays the cascade and its state out in one block of memory, two
 * floats per section. Processing carries that state from call to call, so a signal must be passed
 * in order.
 */
#include "voice/engine/biquad_cascade.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "voice/engine/block_filters.h"
#include "voice/engine/result.h"
#include "voice/engine/vector_kernels.h"
#include "voice/engine/two_pass.h"

void biquad_block32(float* out, const float* in, const biquad_section_coeffs* c, float state[2]) {
  float s0 = state[0], s1 = state[1];
  for (uint32_t n = 0; n < kEngineBlock; ++n) {
    const float x = in[n];
    out[n] = c->c0 * x + s0;
    // The new s0 waits in next0 because the s1 update still needs the old one.
    const float next0 = c->c3 * s0 + c->c1 * x + s1;
    s1 = c->c3 * s1 + c->c2 * x + c->c4 * s0;
    s0 = next0;
  }
  state[0] = flush_tiny(s0);
  state[1] = flush_tiny(s1);
}

int biquad_cascade_create(void* memory, size_t* size, const biquad_cascade_config* config) {
  const size_t sections = static_cast<size_t>(std::max(config->sections, 0));
  // Rounds the header up to a multiple of 8, where the state begins: 20 bytes would become 24.
  const size_t state_at = (sizeof(biquad_cascade) + 7) & ~size_t{7};
  const size_t total = state_at + sections * 2 * sizeof(float);
  if (size) *size = total;
  if (memory) {
    auto* cascade = static_cast<biquad_cascade*>(memory);
    // Only the pointer is kept, so the config must outlive the cascade, and its section count must
    // not grow beyond the state sized here.
    cascade->config = config;
    cascade->state = reinterpret_cast<float*>(static_cast<uint8_t*>(memory) + state_at);
    std::memset(cascade->state, 0, sections * 2 * sizeof(float));
  }
  return CDSP_OK;
}

int output_eq_create(biquad_cascade** out, const biquad_cascade_config* config) {
  return two_pass_create(out, &biquad_cascade_create, config);
}

void output_eq_destroy(biquad_cascade** cascade) { two_pass_destroy(cascade); }

void biquad_cascade_process(biquad_cascade* cascade, const float* in, float* out, int32_t n) {
  const biquad_cascade_config* config = cascade->config;
  if (config->sections <= 0 || n <= 0) return;
  // Rounds up: n = 33 gives two steps and touches 64 samples.
  const int32_t steps = (n - 1) / 32 + 1;
  for (int32_t step = 0; step < steps; ++step) {
    float* o = out + step * 32;
    int32_t first = 0;
    // The first section moves the signal from in to out, which saves a copy; the others work in
    // place.
    if (in != out) {
      biquad_block32(o, in + step * 32, &config->section[0], cascade->state);
      first = 1;
    }
    for (int32_t s = first; s < config->sections; ++s)
      biquad_block32(o, o, &config->section[s], cascade->state + 2 * s);
    vec_scale_32(o, config->gain);
    vec_scale_pow2(o, std::clamp(config->shift, -59, 60), 32);
  }
}
