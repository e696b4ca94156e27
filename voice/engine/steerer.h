// The steering estimator: per sample, where the energy of a three-channel sound field points,
// as a normalised cross term 2ab / E and difference term (a^2 - b^2) / E of a channel pair
// (E = a^2 + b^2 + c^2), each tracked by fixed sign steps and smoothed.
#pragma once

#include <cstddef>
#include <cstdint>

struct SteererState {
  float step;  // step and smoothing factor
  float cross;
  float cross_smooth;
  float diff;
  float diff_smooth;
};

// Places the state (all zero but step) and reports 20 bytes.
int steerer_layout(void* memory, size_t* size_out, const float* step);
// 0, -1 when memory runs out.
int steerer_create(SteererState** out, const float* step);
void steerer_destroy(SteererState** holder);
void steerer_reset(SteererState* state);
// 32 samples of channels a, b, c; the smoothed terms per sample into the outputs given.
void steerer_process(SteererState* state, const float* a, const float* b, const float* c, float* cross_out,
                     float* diff_out);
void steerer_end(SteererState* state);

// The filter bank's name for the same step.
inline void direction_tracker_32(SteererState* tracker, const float* p, const float* q, const float* r,
                                 float* out1, float* out2) {
  steerer_process(tracker, p, q, r, out1, out2);
}

// The render step of the output side on a three-plane slice (W, X, Y): trackers on (0, 1, 2),
// (0, 2, 1) and (1, 2, 0); txw and tyw are the first two smoothed cross terms, s2 and c2 the
// third tracker's smoothed terms doubled (32 floats each).
void steerer_render_step(SteererState trackers[3], const float* w, const float* x, const float* y, float* txw,
                         float* tyw, float* s2, float* c2);
