/*
 * Follows two normalised terms of a channel pair with trackers that move by a fixed step up or
 * down per sample, then smooths them with the same step as factor. The state carries over between
 * blocks of 32 samples, so each signal needs its own tracker; steerer_render_step runs three of
 * them over one slice.
 */
#include "voice/engine/steerer.h"

#include <cstdlib>
#include <new>

#include "voice/engine/result.h"

int steerer_layout(void* memory, size_t* size_out, const float* step) {
  if (size_out) *size_out = sizeof(SteererState);
  if (memory) *new (memory) SteererState{} = {*step, 0, 0, 0, 0};
  return CDSP_OK;
}

int steerer_create(SteererState** out, const float* step) {
  *out = static_cast<SteererState*>(std::malloc(sizeof(SteererState)));
  if (!*out) return CDSP_ERR_CREATE;
  return steerer_layout(*out, nullptr, step);
}

void steerer_destroy(SteererState** holder) {
  std::free(*holder);
  *holder = nullptr;
}

void steerer_reset(SteererState* s) {
  s->cross = s->cross_smooth = s->diff = s->diff_smooth = 0.0f;
}

void steerer_process(SteererState* s, const float* a, const float* b, const float* c, float* cross_out,
                     float* diff_out) {
  const float d = s->step;
  float cross = s->cross, cs = s->cross_smooth, diff = s->diff, ds = s->diff_smooth;
  for (int n = 0; n < 32; ++n) {
    // The small constant keeps the denominator above zero in silence.
    const float den = c[n] * c[n] + 1e-7f + b[n] * b[n] + a[n] * a[n];
    // Multiplying the tracked value by the energy compares it with the ratio without dividing.
    cross += 2.0f * a[n] * b[n] > cross * den ? d : -d;
    diff += a[n] * a[n] - b[n] * b[n] > diff * den ? d : -d;
    cs += d * (cross - cs);
    ds += d * (diff - ds);
    if (cross_out) cross_out[n] = cs;
    if (diff_out) diff_out[n] = ds;
  }
  s->cross = cross;
  s->cross_smooth = cs;
  s->diff = diff;
  s->diff_smooth = ds;
}

void steerer_end(SteererState*) {}

void steerer_render_step(SteererState t[3], const float* w, const float* x, const float* y, float* txw,
                         float* tyw, float* s2, float* c2) {
  steerer_process(&t[0], w, x, y, txw, nullptr);
  steerer_process(&t[1], w, y, x, tyw, nullptr);
  steerer_process(&t[2], x, y, w, s2, c2);
  for (int n = 0; n < 32; ++n) {
    // Only the outputs are doubled; the tracker's own state stays unscaled for the next block.
    s2[n] *= 2.0f;
    c2[n] *= 2.0f;
  }
}
