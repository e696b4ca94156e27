// The two modules of the output stage, run on steps of planar channel runs in place.
// Module 1 keeps two resonance bands (860 Hz and 560 Hz at 32000 Hz) under control: it splits
// the signal into the two bands and the rest, limits each with its own limiter, band
// thresholds following the bands' levels, and adds them back.
// Module 2 is a level- and volume-dependent spectral compensation: an adaptive second-order
// section plus a falling tilt and a low shelf mixed in by amounts that follow the volume and
// the spectral balance, followed by a limiter with the volume's makeup gain. It delays the
// signal by one step (and its limiter by another 32 samples).
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/biquad_cascade.h"

struct cdsp_scratch;
struct VmodLimiter;

// lo for NaN as well: on silence a level difference is -inf - (-inf), and it must land on the
// floor rather than carry a NaN into a section or a limiter threshold.
inline float clamp_or_floor(float v, float lo, float hi) {
  return v > hi ? hi : (v > lo ? v : lo);
}

inline constexpr uint32_t kModule1Filters = 9;
inline constexpr uint32_t kModule1Limiters = 4;

struct output_stage_module1_config {
  uint32_t rate;
  uint32_t channels;
  uint32_t step;           // samples per call, a multiple of 32
  float base_attenuation;  // dB
};

struct output_stage_module1 {
  float level_ceiling;  // dB
  float level_floor;    // dB
  uint32_t channels;
  uint32_t step;
  uint32_t rate;
  uint32_t limiter_pairs;
  float base_attenuation;
  float max_band_gain[2];
  float min_band_gain[2];
  float smoothing;
  float level_offset;
  float divisor_floor;
  float divisor_base;
  float slope;  // of the band threshold over the band level, from ceiling and floor
  float intercept;
  uint32_t mode;
  // Rest, band A, band B; the fourth is laid out with the pairs but no step runs it.
  VmodLimiter* limiter[kModule1Limiters];
  float smoothed_gain[2];  // dB
  // The last step's figures: levels (dB) of the measurement filters, divisor and band gains.
  float level[4];
  float divisor;
  float band_gain[2];
  // kModule1Filters x channels cascades, filter-major, in the order of output_stage_module1_filter.
  biquad_cascade** filter;
  float* work;  // temporaries when no arena has room
};

enum output_stage_module1_filter : uint32_t {
  kRestNotch860,
  kRestNotch560,
  kBandBNotch860,
  kBandABandPass860,
  kBandBBandPass560,
  kLevelBandPass860,
  kLevelBandPass560,
  kLevelNotch860,
  kLevelNotch560,
};

// -2 for a step that is not a positive multiple of 32, no channels or a rate the limiter has
// no row for.
int output_stage_module1_create(void* memory, size_t* size_out, const output_stage_module1_config* config);
// One step of channels x step samples in place.
void output_stage_module1_process(output_stage_module1* module, cdsp_scratch* scratch, float* samples);

inline constexpr uint32_t kModule2Lags = 6;
inline constexpr uint32_t kModule2MaxBands = 5;
inline constexpr uint32_t kModule2History = 31;
inline constexpr uint32_t kModelRows = 20;

struct output_stage_module2_config {
  uint32_t step;  // a multiple of 32
  uint32_t channels;
  uint32_t rate;           // 8000, 16000, 32000 or 48000
  uint32_t analysis_flag;  // 1: analyse the first channel alone
};

// The fixed data of one rate.
struct output_stage_rate_row {
  uint32_t rate;
  uint32_t bands;  // K
  float w_max;     // W1
  float r[6];      // mixing-gain coefficients
  float basis[kModule2Lags][kModule2MaxBands];
  float model[kModelRows][5];  // M
  float poly[5][5];            // P
};

// The adaptive section and the two mixing gains.
struct output_stage_section {
  float b[3];
  float feedback[2];  // y = b0 x + b1 x1 + b2 x2 - feedback0 y1 - feedback1 y2
  float mix[2];       // q1 (falling tilt), q2 (low shelf)
};

struct output_stage_section_state {
  float x1, x2, y1, y2;
};

struct output_stage_module2 {
  uint32_t channels;
  uint32_t step;
  uint32_t rate;
  uint32_t analysis_flag;
  uint32_t bands;
  uint32_t lags;
  float volume_db;
  float reference_db;
  const output_stage_rate_row* row;
  int32_t shift;
  float h;
  float t_range[2];
  float w_range[2];
  float o_range[2];
  uint32_t degrees[2];  // of 4t and of w in the model's basis
  output_stage_section section;
  output_stage_section_state* section_state;  // per channel
  biquad_cascade* prefilter;
  biquad_cascade** fixed;  // per channel the tilt, then the shelf
  VmodLimiter* limiter;
  float makeup;
  float* previous;  // the last step's input, channels x step
  float* spare;
  float history[kModule2History];
  float band_gain[kModule2MaxBands];
  float band_value[kModule2MaxBands];
  float* work;  // temporaries when no arena has room
};

// -2 for a rate without a row, a step that is not a positive multiple of 32 or no channels;
// ends with output_volume_apply at 20 dB.
int output_stage_module2_create(void* memory, size_t* size_out, const output_stage_module2_config* config);
void output_stage_module2_process(cdsp_scratch* scratch, output_stage_module2* module, float* samples);
// Limiter makeup 10^(v/20) and threshold 10^(-0.15 - max(v, 0)/20) for the module's volume v.
void output_volume_apply(output_stage_module2* module);
const output_stage_rate_row* output_stage_rate_row_for(uint32_t rate);

struct output_stage_model_input {
  const float* band_gains;
  uint32_t bands;
  float h;
  float t_range[2];
  float w_range[2];
  uint32_t degrees[2];
  const float (*model)[5];
  const float* r;
};
void output_stage_model(const output_stage_model_input* in, output_stage_section* out);
