// Sound classifier of a capture channel: per block 39 features (energy above the noise,
// harmonicity, spectral onset, band-group shares, loudness, echo share, and running means and
// spreads of the first 13), scored by three gated linear models into four flags: A a
// confident voice onset, B voice continuing, C steady voiced activity, D strong activity.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/feature_trackers.h"
#include "voice/engine/scratch.h"
#include "voice/engine/vsv_har.h"
#include "voice/engine/vsv_onset.h"

inline constexpr uint32_t kVsvMlFeatures = 39;
inline constexpr uint32_t kVsvMlTracked = 13;
inline constexpr uint32_t kVsvMlTerms = 50;

struct VsvMlModel {
  uint32_t feature[kVsvMlTerms];
  float centre[kVsvMlTerms];
  float scale[kVsvMlTerms];
  float weight[kVsvMlTerms];
  ScoreGate gate;
};

struct VsvMlModelSet {
  VsvMlModel model[3];
  float threshold0[2];  // flags A and B
  float threshold1;     // flag C
  float threshold2;     // flag D
};

// The designed tables (vsv_ml_models.cpp, written by tools/voicetables).
extern const VsvMlModelSet kVsvMlModelSets[3];
extern const float kVsvMlFeatureScales[6][kVsvMlFeatures];

struct VsvMlConfig {
  int32_t layout;
  int32_t block_ms;
  int32_t rate;
  int32_t block;
  int32_t bands;
  int32_t variant;
  const int32_t* band_peak;
  const float* band_freq;
};

struct VsvMlRow {
  int32_t layout, rate, block, bands, variant;
  float inv_bands;
  int32_t group_first;  // first band of the band groups
  int32_t loud_first, loud_last;
  const int32_t* group_sizes;  // six
  const float* scales;         // 39
  float stats_weight;
  float echo_factor;
  int32_t model_set;
};

struct VsvMl {
  const VsvMlRow* row;
  int32_t bands;
  int32_t flag_a, flag_b, flag_c, flag_d;
  float mean[kVsvMlTracked], var[kVsvMlTracked], weight[kVsvMlTracked];
  FeatureTrackerSet stats;
  VsvOnset* dozi;
  VsvHar* har;
  float features[kVsvMlFeatures];
};

// Two-pass: the size alone when state is null. 0, or -2 when no row matches.
int vsv_ml_create(void* state, size_t* size_out, const VsvMlConfig* config);
// spectrum: N (re, im) pairs; band_power, noise_power: linear per band; echo_estimate per
// band or null.
void vsv_ml_process(cdsp_scratch* scratch, VsvMl* state, const float* spectrum, const float* band_power,
                    const float* noise_power, const float* echo_estimate);
