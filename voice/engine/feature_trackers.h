// Weighted running means and variances of per-block features, and a linear score of
// normalised features guarded by threshold gates.
#pragma once

#include <cstdint>

struct FeatureTrackerSet {
  uint32_t count;
  float* mean;    // or null
  float* var;     // or null
  float* weight;  // or null
  float weight_cap;
};

// Binds the caller's arrays and fills each present one: from init_*[0] for every feature,
// or element by element when per_element is set. weight_cap = cap when cap > 0, else 0.
void feature_trackers_init(FeatureTrackerSet* set, uint32_t count, float* mean, float* var, float* weight,
                           const float* init_mean, const float* init_var, const float* init_weight, float cap,
                           int per_element);
// Merges observations x with variances v (none: 0) and weights a (none: 1).
void feature_trackers_update(FeatureTrackerSet* set, const float* x, const float* v, const float* a);
void feature_trackers_copy(FeatureTrackerSet* to, const FeatureTrackerSet* from);

struct ScoreGate {
  uint32_t feature;
  uint32_t direction;  // 0: feature <= threshold passes; 1: feature >= threshold passes
  float threshold;
};

struct GatedScorer {
  uint32_t n_terms;
  uint32_t n_gates;
  const uint32_t* term_feature;
  const float* term_centre;
  const float* term_scale;
  const float* term_weight;
  const ScoreGate* gates;
};

// score = sum of weight x clamp((f - centre) x scale, -1, 1) with pass 1; 0 and 0 when a gate fails.
void gated_score(const GatedScorer* scorer, const float* features, float* score, int* pass);
