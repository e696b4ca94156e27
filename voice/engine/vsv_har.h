// Harmonicity of a block's spectrum: the largest comb energy over local magnitude peaks in
// the voice pitch range (70 to 310 Hz above the first bin).
#pragma once

#include <cstddef>
#include <cstdint>

struct VsvHarConfig {
  const float* bin_freqs;  // centre frequencies, evenly spaced (at least two when bins > 1)
  int32_t bins;
};

struct VsvHar {
  int32_t bins;
  int32_t lo_bin;
  int32_t hi_bin;
  float range_inv;
  float salience;
  float* mag;
  int32_t* peak;
  int32_t* comb;
};

// 0, or -1 when memory runs out.
int vsv_har_create(VsvHar** out, const VsvHarConfig* config);
// Two-pass layout: the size alone when block is null.
int vsv_har_layout(void* block, size_t* size_out, const VsvHarConfig* config);
void vsv_har_destroy(VsvHar** holder);
// spectrum: `bins` (re, im) pairs; sets salience (0 for silence or no candidate).
void vsv_har_process(VsvHar* state, const float* spectrum);
