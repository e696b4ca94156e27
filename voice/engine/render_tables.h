// Fixed data of the render parts: binaural filter rows, panner rows, the key-1 mixing
// matrices of the render chain and the IRS receive filters of the output lane. The filter
// coefficients come from tools/voicetables/render_tables_gen.cpp (render_tables_data.cpp).
#pragma once

#include <cstdint>

#include "voice/engine/biquad_cascade.h"

inline constexpr uint32_t kBinauralMaxInputs = 9;
inline constexpr uint32_t kBinauralMaxRoutes = 18;

struct binaural_row {
  uint32_t rate;
  uint32_t length;            // FIR taps
  uint32_t max_inputs;        // 9 (variant 0) or 5 (variant 1)
  uint32_t history_bytes;     // (length - 1) x 4
  const float* coefficients;  // max_inputs filters of length taps
  uint32_t routes;
  uint32_t max_inputs_again;
  const uint8_t* route_input;
  const uint8_t* route_filter;
  const uint8_t* route_output;  // 0 left, 1 right
  const float* route_gain;
};

// By rate (16000, 32000, 48000) and variant (0, 1); null without a row.
const binaural_row* binaural_row_for(uint32_t rate, uint32_t variant);

inline constexpr uint32_t kPannerCascades = 5;  // D0 .. D4

struct panner_row {
  uint32_t rate;
  uint32_t variant;
  biquad_cascade_config d[kPannerCascades];
  uint32_t objects;  // 3
  float a[3][4];
  uint32_t object_input[3], object_output[3], object_cascade[3];
  float b[3][3];
};

// By rate (16000, 32000, 48000) and variant (0, 2); null without a row.
const panner_row* panner_row_for(uint32_t rate, uint32_t variant);

// Generated sections; each definition's records and its gain and shift.
struct panner_sections {
  uint32_t rate;
  biquad_section_coeffs d0[2], d1[2], d2[2], d3[1], d4[1];
  float gain[kPannerCascades];
  int32_t shift[kPannerCascades];
};
extern const panner_sections kPannerSections[3];

// Binaural FIR coefficients, [rate 16000/32000/48000][variant].
extern const float kBinaural16000V0[9 * 17];
extern const float kBinaural16000V1[5 * 27];
extern const float kBinaural32000V0[9 * 34];
extern const float kBinaural32000V1[5 * 54];
extern const float kBinaural48000V0[9 * 50];
extern const float kBinaural48000V1[5 * 80];

// Key 1: the group matrices take the filter bank's five components (0, 1, 2, 4, 5) into the
// nine-component bus; group 1 is group 0 turned by 120 degrees. The room matrix takes W, X, Y
// into components 0-2.
extern const float kKey1Group0[9 * 5];
extern const float kKey1Group1[9 * 5];
extern const float kKey1Room[9 * 3];

// IRS receive filters: 75 taps at 8000 Hz, 148 at 16000 Hz (symmetric), 128 at 32000 Hz.
extern const float kIrs8000[75];
extern const float kIrs16000[148];
extern const float kIrs32000[128];
