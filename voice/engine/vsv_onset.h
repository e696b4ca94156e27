// Spectral-change onset figure of a block, 0 to 1: the square root of the summed band
// changes below 2 kHz, smoothed and compared in dB with a slowly rising floor of itself,
// mapped from 2..15 dB onto 0..1.
#pragma once

#include <cstddef>
#include <cstdint>

struct VsvOnsetConfig {
  int32_t block_ms;  // 10 or 20
  int32_t span_hz;   // frequency span of the bins
  int32_t bins;
  int32_t n_bands;
  const int32_t* band_start;  // first bin of each band, ascending
};

struct VsvOnsetRow {
  int32_t block_ms;
  float alpha, rise, fall;
};

struct VsvOnset {
  const VsvOnsetRow* row;
  int32_t bands;
  float change;
  float alpha, one_minus_alpha;
  float floor;
  float rise, one_minus_rise;
  float fall, one_minus_fall;
  float onset;
  float* prev;  // `bands` floats
};

const VsvOnsetRow* vsv_onset_row(int32_t block_ms);
// Bands whose start lies below the 2 kHz bin; 0 for no band starts.
int32_t vsv_onset_band_count(int32_t bins, int32_t span_hz, int32_t count, const int32_t* band_start);
// 0; -2 when block_ms has no row; -1 when memory runs out.
int vsv_onset_create(VsvOnset** out, const VsvOnsetConfig* config);
int vsv_onset_layout(void* block, size_t* size_out, const VsvOnsetConfig* config);
void vsv_onset_destroy(VsvOnset** holder);
// values: at least `bands` floats.
void vsv_onset_process(VsvOnset* state, const float* values);
