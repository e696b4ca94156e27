// Echo suppressor of a capture channel: per band it predicts the power of the loudspeaker
// echo in the microphone from the echo reference's band powers (plain, or from a bulk delay
// and echo loss), refines the prediction with an adaptive per-band filter, and turns the
// ratio of microphone power to predicted echo into a suppression gain and a comfort-noise
// power that fills what the suppression removes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/scratch.h"

// One row of the parameter table, keyed by (mode, block ms, bands).
struct vsv_aes_row {
  int32_t mode, block_ms, bands;
  int32_t adapt;             // 3
  int32_t forced_blocks;     // 4
  float error_factor;        // 5
  int32_t history;           // 6
  float gain_floor;          // 7 (power)
  float gain_exponent;       // 8
  float estimate_scale;      // 9
  const float* smoothing;    // 10: per-band factors of the filter update
  int32_t dt_first;          // 11
  int32_t change_last;       // 12
  int32_t taps;              // 13
  int32_t ring;              // 14
  float estimate_decay;      // 15
  float output_decay;        // 16
  int32_t min_window;        // 17
  int32_t tail_hold;         // 18
  float dt_ratio;            // 19
  int32_t change_update;     // 20
  float initial_tap;         // 21
};

struct vsv_aes_config {
  int32_t mode;  // 0..5
  int32_t block_ms;
  int32_t bands;
  int32_t cap;  // taps held at 0.01 instead of 100
};

struct vsv_aes_state {
  const vsv_aes_row* row;
  vsv_aes_config config;
  int32_t adapt, taps, ring, bands;
  int32_t forced_reload;  // word 4 - word 13
  int32_t forced_on;      // word 4 != 0
  int32_t min_pos, spare, line_pos, line2_pos;
  float dt_ratio, error_threshold, comfort_factor, power_guard, tap_ceiling, estimate_scale;
  float* history;          // bands x history entries
  float* prev_ref;         // change-driven update
  float* min_tree;         // (2 min_window - 1) x bands; node k at (k - 1) x bands
  float* line;             // 2 ring per band
  float* line2;            // 2 ring per band (reference changes of the filter update)
  float* adaptive;         // ring per band
  float* predictor;        // ring per band
  float* prediction;
  float* estimate;
  float* prev_estimate;
  float* gains;
  float* comfort;
  int32_t* history_at;
  int32_t* forced;
  // Twelve working band arrays.
  float* ref_smooth;
  float* change_coef;
  float* prev_out;
  float* dm;
  float* dr;
  float* upd_prev_mic;
  float* upd_prev_ref;
  float* filter_out;
  float* error;
  float* error_smooth;
  int32_t* tail;
  float* spare_band;
  float* leak;
  int32_t forced_flag;  // any band's forced-adaptation counter non-zero (after the update step)
  int32_t counters[7];
};

const vsv_aes_row* vsv_aes_find_row(int32_t mode, int32_t block_ms, int32_t bands);

// Two-pass; also re-creates a live state with a new configuration. -2 without a row.
int vsv_aes_create(void* state, size_t* size_out, const vsv_aes_config* config);
void vsv_aes_process(vsv_aes_state* state, cdsp_scratch* scratch, const float* mic_power, const float* ref_power,
                     const float* band_width);
void vsv_aes_predict_delay(vsv_aes_state* state, cdsp_scratch* scratch, const float* mic_power,
                           const float* ref_power, int32_t delay, float echo_loss);
void vsv_aes_update_step(vsv_aes_state* state, cdsp_scratch* scratch, const float* mic_power,
                         const float* ref_power);
// The reference alone into the delay line (the write position moves back by one): what a
// muted block does so that the line stays aligned.
void vsv_aes_push_reference(vsv_aes_state* state, const float* ref_power);
// The filter update; the outputs are bands-long buffers of the caller.
void vsv_aes_update(vsv_aes_state* state, cdsp_scratch* scratch, const float* mic_power, const float* ref_power,
                    float* energy_out, float* error_out, int32_t* accept_out);
// ns_floor_db and nsn_power may be null.
void vsv_aes_suppress(vsv_aes_state* state, cdsp_scratch* scratch, const float* mic_power, const float* noise_power,
                      const float* ns_floor_db, const float* nsn_power);
// a^2 x the sum of the prediction filter's taps over bands 16 .. min(34, bands - 1).
float vsv_aes_echo_sum(const vsv_aes_state* state, float a);
void vsv_aes_follow_gain(vsv_aes_state* state, float g);
void gain_db_apply(vsv_aes_state* state, float db);
int vsv_aes_param_info(int32_t mode, int32_t block_ms, int32_t bands, int32_t cap, int32_t* taps_out,
                       int32_t* ring_out, float* min_out, float* max_out);
