// Principal-direction analyser of a three-channel capture (omnidirectional plus two
// figure-of-eight channels): the principal eigenvector of the trace-normalised band
// covariances summed over a band range gives the direction of the dominant source, accepted
// only when a first-order beam steered there collects more power than at the current angle.
// It also reports a confidence, the ratio of the two largest eigenvalues and its running median.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/eig3.h"

struct VsvPcRow {
  uint32_t key;  // band count of the capture chain's layout
  uint32_t first_band, last_band;
  uint32_t median_length;
};

struct VsvPc {
  const VsvPcRow* row;
  float angle;         // radians, the accepted direction
  float confidence;    // 1 - |l2| / (|l1| + 1e-10) at the last accepted angle
  float ratio;         // l1 / (l2 + 1e-10) of the last block
  float ratio_median;  // running median of ratio
  eig3* eig;           // real tracker, three steps a block
  float* window;       // the last ratios, descending
  int32_t* age;        // of each window entry
};

const VsvPcRow* vsv_pc_row(uint32_t key);
// Two-pass: the size alone when memory is null. 0, or -2 for an unknown key.
int vsv_pc_layout(void* memory, size_t* size_out, const uint32_t* key);
int vsv_pc_create(VsvPc** out, const uint32_t* key);
void vsv_pc_destroy(VsvPc** holder);
// covariances: per band 9 complex values, row-major. Returns the ratio median.
float vsv_pc_process(VsvPc* state, const float* covariances);
// 0 when v[0] is 0; atan2(v2, v1) when v[0] > 0; atan2(-v2, -v1) when v[0] < 0.
float vsv_pc_angle_of(const float* v);
float vsv_pc_flatness(float a, float b);
void vsv_pc_ratio_median(const float* eigenvalues, float* window, int32_t* ages, uint32_t length, float* ratio_out,
                         float* median_out);
// Inserts value into the descending window in place of its oldest entry; returns the median.
float running_median(float* window, int32_t* ages, float value, uint32_t length);
