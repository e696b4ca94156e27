// Spatial analyser of the three-capsule array: per band a smoothed 3 x 3 complex covariance of
// the capsule spectra (faster after onsets), optionally balanced between the first capsule and
// the other two, handed to the principal-direction analyser; publishes the direction (the
// INST_ANGLE value), two spread figures, an elevation figure and the radius derived from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/band_layout.h"
#include "voice/engine/scratch.h"
#include "voice/engine/vsv_pc.h"

struct VsvSaConfig {
  uint32_t bands;
  uint32_t balance;  // the BAL switch
};

struct VsvSaRow {
  uint32_t bands;
  uint32_t hold;  // blocks
  float power_rate, fast_rate, middle_rate, slow_rate;
};

// What the analyser publishes from the direction analyser's figures:
//   angle          its accepted angle (radians);
//   spread         1 - its confidence: 0 for one plane wave, towards 1 for a diffuse field;
//   second_spread  l2 / l1 of the last block (the inverse of its ratio);
//   elevation      its ratio median, a figure whose useful range is the radius' [1.1, 7].
struct VsvSaOutputs {
  float angle, spread, second_spread, elevation;
};

struct VsvSa {
  const VsvSaRow* row;
  uint32_t bands;
  int32_t balance;
  float radius;
  VsvSaOutputs out;
  float* covariance;     // bands x 18: 3 x 3 complex, row-major
  float* balance_first;  // bands
  float* balance_rest;   // bands
  float* power_smooth;   // bands pairs
  float* capsule_power;  // bands: capsule 0's weighted band power of the block
  uint32_t* hold;        // bands
  VsvPc* pc;
};

const VsvSaRow* vsv_sa_row(uint32_t bands);
// Two-pass: the size alone when state is null. 0, or -2 for a band count without a row.
int vsv_sa_create(void* state, size_t* size_out, const VsvSaConfig* config);
// spectra: the three capsule spectra (complex bins); layout: the chain's band layout.
void vsv_sa_process(VsvSa* state, cdsp_scratch* arena, const float* const* spectra, const VsvFormatTable* layout);
// sqrt((1 + y) / max(1 - y, 1e-6)) with y = 1.1864407 - 0.16949153 x, x clamped to [1.1, 7].
float vsv_sa_radius(float elevation);
