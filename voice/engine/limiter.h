// The limiter of the uplink, the output lane and the render chain: keeps a block of one or
// more channels below full scale with a level detector on an emphasised copy of the signal, a
// smoothed power and a peak envelope, a gain of 1 / sqrt(1 + envelope / threshold) refined by
// one Newton step per sample, a per-channel recovery gain and a soft clipper above half scale.
#pragma once

#include <cstddef>
#include <cstdint>

struct limiter_config {
  uint32_t block;  // samples per channel, a multiple of 32
  uint32_t channels;
  uint32_t rate;  // 8000, 16000, 32000 or 48000 Hz
};

struct limiter {
  uint32_t enabled;  // process does nothing while 0
  uint32_t block, channels, rate;
  // Smoothing terms of the pole c: 1-c, c, c(1-c), c^2, c^2(1-c), c^3, c^3(1-c), c^4.
  float one_minus_c, c, c1_c, c2, c2_1c, c3, c3_1c, c4;
  float attack, decay, fall_slope, rise_slope, one_minus_attack;
  float smooth, envelope, gain_state;
  float in_gain;
  int32_t in_shift;
  float threshold;  // linear power
  float inv_threshold_mantissa;
  int32_t inv_threshold_shift;
  float emphasis[3];
  float* channel_gain;  // one per channel
  float* history;       // emphasis filter {previous input, previous output} per channel
};

// 0, -2 for a rate without a row, -1 when memory runs out.
int limiter_create(limiter** out, const limiter_config* config);
// Two-pass layout; with memory it ends with limiter_reset(-6.0).
int limiter_init(void* memory, size_t* size_out, const limiter_config* config);
void limiter_destroy(limiter** handle);
void limiter_reset(limiter* lim, float threshold_db);
void limiter_set_input_gain(limiter* lim, float mantissa, int32_t shift);
float limiter_threshold_db(const limiter* lim);
// channels planar runs of block floats, in place.
void limiter_process(limiter* lim, float* samples);
