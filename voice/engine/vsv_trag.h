// Quality colour of a capture chain: a score from the talker's SNR, a nuisance figure, the
// noise suppressor's floor tilt, the nuisance detector's probability and the gain control's
// gain, turned into a two-bit colour code.
#pragma once

#include <cstddef>
#include <cstdint>

struct vsv_trag_config {
  float block_rate;
  float gain_high_limit;  // linear
  float gain_low_limit;
};

struct vsv_trag_state {
  float avg_rate, flag_rate, tilt_rate;
  uint32_t warmup;
  float flag_target, flag_scale;
  float gain_high, gain_low;
  float voice_sum;
  uint32_t voice_count;
  float other_sum;
  uint32_t other_count;
  float snr_mean, nuisance_mean;
  uint32_t flag_run;
  float flag_deficit;
  float tilt, probability, score;
  uint32_t blocks;
};

// Bands of the floor array the tilt reads: 3..14 against 31..35 (31 to the last band of a
// layout with fewer, such as the 33 bands of 8 kHz in 10 ms blocks).
constexpr uint32_t kTragFloorBands = 36;

int vsv_trag_create(void* state, size_t* size_out, const vsv_trag_config* config);
// Colour code: bit 0 the gain at or beyond a limit, bit 1 score > 0; 0 during the first 30 s.
// floor_db holds floor_bands values (at least 32).
int32_t vsv_trag_process(vsv_trag_state* state, int32_t voice, float snr_db, float nuisance_value,
                         int32_t flag, const float* floor_db, uint32_t floor_bands, float probability,
                         float agc_gain);
