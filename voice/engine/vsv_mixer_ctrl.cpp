/*
 * Counts near-full-scale samples in each block, smooths the clipping verdicts into a score, and
 * turns a high score or an exhausted AGC gain into a one-block suggestion.
 */
#include "voice/engine/vsv_mixer_ctrl.h"

#include <cmath>

void vsv_mixer_ctrl_init(vsv_mixer_ctrl_state* state, uint32_t block_samples) {
  *state = {block_samples, 0, 0, 0.0f};
}

void vsv_mixer_ctrl_update(vsv_mixer_ctrl_state* state, const float* samples, float agc_gain,
                           float agc_max_gain) {
  uint32_t c96 = 0, c98 = 0;
  for (uint32_t i = 0; i < state->block_samples; ++i) {
    const float a = std::fabs(samples[i]);
    c96 += a > 0.96f;
    c98 += a > 0.98f;
  }
  // The third clipping block in a row crosses 0.8 (0.46, 0.71, 0.84); a single one does not.
  state->clip_score *= 0.54f;
  // A ratio of counts: one sample above 0.98 alone is clipping.
  if (c96 > 0 && static_cast<float>(c98) / static_cast<float>(c96) > 0.72f) state->clip_score += 0.46f;
  if (state->clip_score > 0.8f && state->hold <= 0) {
    state->suggestion = -1;
    state->hold = 1;
  } else if (agc_gain >= agc_max_gain && state->hold <= 0) {
    state->suggestion = 1;
    state->hold = 1;
  } else {
    state->suggestion = 0;
    // Skips one block, so suggestions come at most every second block.
    if (state->hold > 0) --state->hold;
  }
}
