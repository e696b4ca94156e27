/*
 * Keeps a running mean and variance per feature in arrays the caller owns, with a cap on the
 * stored weight, and separately turns a feature vector into one gated score. Initialisation must
 * bind the arrays before updates merge observations into them. An update does nothing without mean
 * and weight arrays, while the variance array may be absent.
 */
#include "voice/engine/feature_trackers.h"

#include <algorithm>
#include <cstring>

namespace {

void Fill(float* array, uint32_t count, const float* source, int per_element) {
  if (!array || !source) return;
  for (uint32_t i = 0; i < count; ++i) array[i] = per_element ? source[i] : source[0];
}

}  // namespace

void feature_trackers_init(FeatureTrackerSet* set, uint32_t count, float* mean, float* var, float* weight,
                           const float* init_mean, const float* init_var, const float* init_weight, float cap,
                           int per_element) {
  set->count = count;
  set->mean = mean;
  set->var = var;
  set->weight = weight;
  Fill(mean, count, init_mean, per_element);
  Fill(var, count, init_var, per_element);
  Fill(weight, count, init_weight, per_element);
  // With a cap of 0 an update stores weight 0, so the next observation replaces the mean outright.
  set->weight_cap = cap > 0 ? cap : 0.0f;
}

void feature_trackers_update(FeatureTrackerSet* set, const float* x, const float* v, const float* a) {
  if (!set || !set->mean || !set->weight || !x) return;
  for (uint32_t i = 0; i < set->count; ++i) {
    const float ai = a ? a[i] : 1.0f;
    const float bi = v ? v[i] : 0.0f;
    const float c = set->weight[i];
    const float w = c + ai;
    // A zero-weight observation changes nothing; skipping it keeps the figures bit-exact.
    if (!(w > 0) || ai == 0) continue;
    const float inv = static_cast<float>(1.0 / static_cast<double>(w));
    const float old = set->mean[i];
    const float m = (x[i] * ai + old * c) * inv;
    if (set->var) {
      const float dm = old - m, dx = x[i] - m;
      // Both old and new data are measured from the new mean. Mean 10, variance 0 and weight 3
      // with an observation 14 of weight 1 give mean 11 and variance (1 x 3 + 9 x 1) / 4 = 3.
      set->var[i] = ((dm * dm + set->var[i]) * c + (dx * dx + bi) * ai) * inv;
    }
    set->mean[i] = m;
    set->weight[i] = std::min(w, set->weight_cap);
  }
}

void feature_trackers_copy(FeatureTrackerSet* to, const FeatureTrackerSet* from) {
  to->count = from->count;
  to->weight_cap = from->weight_cap;
  // The target keeps its own arrays, and each one present must have room for from->count floats.
  const size_t bytes = sizeof(float) * from->count;
  if (to->mean && from->mean) std::memcpy(to->mean, from->mean, bytes);
  if (to->var && from->var) std::memcpy(to->var, from->var, bytes);
  if (to->weight && from->weight) std::memcpy(to->weight, from->weight, bytes);
}

void gated_score(const GatedScorer* scorer, const float* features, float* score, int* pass) {
  for (uint32_t g = 0; g < scorer->n_gates; ++g) {
    const ScoreGate& gate = scorer->gates[g];
    const float f = features[gate.feature];
    // Both comparisons are false for NaN, so a NaN feature fails its gate.
    const bool ok = gate.direction == 0 ? f <= gate.threshold : f >= gate.threshold;
    if (!ok) {
      *score = 0;
      *pass = 0;
      return;
    }
  }
  float sum = 0;
  for (uint32_t t = 0; t < scorer->n_terms; ++t) {
    const float z = (features[scorer->term_feature[t]] - scorer->term_centre[t]) * scorer->term_scale[t];
    sum += scorer->term_weight[t] * std::clamp(z, -1.0f, 1.0f);
  }
  *score = sum;
  *pass = 1;
}
