// Clipping watch of a capture channel: suggests lowering the input mixer when blocks clip
// repeatedly and raising it when the AGC has run out of gain.
#pragma once

#include <cstdint>

struct vsv_mixer_ctrl_state {
  uint32_t block_samples;
  int32_t hold;        // 1 after a suggestion, counting down
  int32_t suggestion;  // -1 lower, +1 raise, 0 nothing
  float clip_score;
};

void vsv_mixer_ctrl_init(vsv_mixer_ctrl_state* state, uint32_t block_samples);
// samples: one block at full scale +-1.0.
void vsv_mixer_ctrl_update(vsv_mixer_ctrl_state* state, const float* samples, float agc_gain,
                           float agc_max_gain);
