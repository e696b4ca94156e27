// "tcsd", the transform voice decoder: reads exactly the bit stream that tcse writes (header,
// norms, offset and fine-step count, codewords and signs) and rebuilds one frame of kind-3
// transform coefficients, filling uncoded bands with noise and extending the bands above the
// coded ones from lower coefficients. Coded frames come from the network: every field is
// checked before it is used. A sound-field frame (channel flag set, header form 2) also gives
// channels 1 and 2 and its band matrix.
#pragma once

#include <cstdint>

#include "voice/engine/scratch.h"
#include "voice/engine/tcs_tables.h"

struct tcsd_core_config {
  uint32_t sample_rate;
  uint32_t one;
  uint32_t channel_flag;  // 0 mono; else three channels
  uint32_t header_form;   // 0, 1 or 2
};

// What a decoded frame carried; for tests and diagnostics.
struct tcsd_frame_info {
  uint32_t n_norm;
  uint32_t n_coded;
  int32_t norm[kTcsBands];
  int32_t level[kTcsBands];
  int32_t offset;
  uint32_t steps;
  uint32_t bits_read;
};

// Decodes one frame into outputs[0] (rate / 50 floats); a sound-field frame also into
// outputs[1] and outputs[2], its band matrix (nine floats, row-major) into outputs[3] when
// that is given. 0; -3 rate (or 32000 Hz with header form 0); -4 header form above 2; -5
// malformed or short stream; -2 fine steps left over; -8 the channel flag without header
// form 2.
int tcsd_decode_core(const tcsd_core_config* config, cdsp_scratch* scratch, float* const* outputs,
                     uint32_t* seed, const uint32_t* sizes, const uint8_t* bytes, float gain);
int tcsd_decode_frame(const tcsd_core_config* config, cdsp_scratch* scratch, float* const* outputs,
                      uint32_t* seed, const uint32_t* sizes, const uint8_t* bytes, float gain, tcsd_frame_info* info);
// The converter's entry: sizes must be below 121 bytes (-5), a channel flag needs header form
// 2 (-8); with `clock_seed` the noise seed is taken from the clock in microseconds.
int tcsd_timed_decode(const tcsd_core_config* config, cdsp_scratch* scratch, float* const* outputs,
                      uint32_t* seed, const uint32_t* sizes, const uint8_t* bytes, float gain, int clock_seed);
