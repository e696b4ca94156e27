/*
 * Runs an FIR and two recursive filters over one block at a time, carrying earlier samples in the
 * caller's state so that successive blocks join without a seam. The recursive filters work on
 * local copies of that state and write them back once after the loop, flushing tiny feedback
 * values there. The delay-line helper stands apart and clears a buffer from its end towards its
 * start, one block per call.
 */
#include "voice/engine/block_filters.h"

#include <cstring>

#include "voice/engine/vector_kernels.h"

void fir_block_32(float* out, const float* in, uint32_t taps, const float* c, float* history) {
  const uint32_t h = taps - 1;
  for (uint32_t n = 0; n < kEngineBlock; n += 2) {
    // Oldest history value first, weighted by c[taps-1]; the history shifts down by two.
    float y0 = 0.0f, y1 = 0.0f;
    for (uint32_t k = 0; k < h; ++k) {
      const float v = history[k];
      y0 += c[taps - 1 - k] * v;
      // The second output reaches back one sample less, so it skips history[0]. With 3 taps, y0 =
      // c2 h0 + c1 h1 + c0 x0 and y1 = c2 h1 + c1 x0 + c0 x1.
      if (k >= 1) y1 += c[taps - k] * v;
    }
    const float x0 = in[n], x1 = in[n + 1];
    y0 += c[0] * x0;
    y1 += c[1] * x0 + c[0] * x1;
    // Inputs move into the history: after shifting by two the newest sit at h-2 and h-1.
    std::memmove(history, history + 2, (h - 2) * sizeof(float));
    history[h - 2] = x0;
    history[h - 1] = x1;
    out[n] = y0;
    out[n + 1] = y1;
  }
}

void vec_zero_tail(float* history, uint32_t taps) {
  if (taps > 1) std::memset(history, 0, (taps - 1) * sizeof(float));
}

void iir3_block(float* out, const float* in, const float c[3], float state[2]) {
  float x1 = state[0], y1 = state[1];
  for (uint32_t n = 0; n < kEngineBlock; ++n) {
    const float x = in[n];
    const float y = (c[0] * x + c[1] * x1) + c[2] * y1;
    out[n] = y;
    x1 = x;
    y1 = y;
  }
  state[0] = x1;
  // Only the output feeds back and can decay towards 0 over many blocks, so the stored input needs
  // no flush.
  state[1] = flush_tiny(y1);
}

void pair_reset(float state[2]) { state[0] = state[1] = 0.0f; }

void biquad_block_32(float* out, const float* in, const biquad_direct_coeffs* c,
                     biquad_direct_state* s) {
  float x1 = s->x1, x2 = s->x2, y1 = s->y1, y2 = s->y2;
  for (uint32_t n = 0; n < kEngineBlock; ++n) {
    const float x = in[n];
    const float y = y1 * c->a1h * 2.0f + (c->b0 * x + c->b1 * x1 + c->b2 * x2) + c->a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    out[n] = y;
  }
  s->x1 = flush_tiny(x1);
  s->x2 = flush_tiny(x2);
  s->y1 = flush_tiny(y1);
  s->y2 = flush_tiny(y2);
}

float* delay_clear_block(delay_line* line, float* position) {
  float* const start = line->data;
  float* p = position ? position : start + line->length + kEngineBlock;
  // With a length of 64 the data holds 96 floats, and successive calls return offsets 64, 32 and
  // 0, then null. The caller must stop at null, as passing it back starts again from the end.
  if (p - start >= static_cast<long>(kEngineBlock)) {
    std::memset(p - kEngineBlock, 0, kEngineBlock * sizeof(float));
    return p - kEngineBlock;
  }
  std::memset(start, 0, (p - start) * sizeof(float));
  return nullptr;
}
