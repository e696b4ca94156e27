// Automatic gain control of a capture channel: one broadband gain per channel, moved in small
// multiplicative steps so that the level of the followed talker stays inside a dead band
// around -26 dBFS. It computes the gain only; the chain applies it.
#pragma once

#include <cstddef>
#include <cstdint>

struct vsv_agc_params {
  int32_t variant, block_ms, idle_decay_enabled;
  float down_slow, up_slow;  // level gain factors outside the dead band
  float down_fast, up_fast;  // direction factor factors
  float initial_gain;
  float upper_db, lower_db;  // dead band relative to -26 dBFS
  float max_gain, min_gain;
  float idle_floor, idle_decay;
};

struct vsv_agc_config {
  uint32_t variant;
  uint32_t block_ms;
  uint32_t unused[3];  // chain configuration words this module ignores
};

struct vsv_agc_state {
  const vsv_agc_params* params;
  int32_t idle_decay_enabled;
  float gain;
  float max_gain;
  float level_gain;        // slow part
  float direction_factor;  // fast part
  float power_ratio;       // (new / old gain)^2 of the last block
  float gain_change_db;    // 20 log10(new / old gain) of the last block
  float idle_floor, idle_decay;
};

// The variant of a channel tuning index; 7 (no row) for t5 and unknown indices.
uint32_t vsv_agc_variant_for_tuning(uint32_t tuning);

// Two-pass: the size alone when state is null. 0, or -2 when no row has this variant and block.
int vsv_agc_create(void* state, size_t* size_out, const vsv_agc_config* config);
// level_db: the followed talker's level (dBFS); active: nonzero while that talker is active;
// direction: its level trend (> 0 rising, < 0 falling, 0 none).
void vsv_agc_process(vsv_agc_state* state, float level_db, int32_t active, float direction);

// The direction the chain gives the gain control: the followed talker's level trend in dB per
// renewal. `voice_level` is measured after `gain`, which is taken back out, so the gain's own
// steps are not a talker moving; 0 while the level is not renewed (`active` 0).
struct vsv_agc_trend {
  float talker_db;
  int32_t known;
};
float vsv_agc_talker_trend(vsv_agc_trend* trend, float voice_level, int32_t active, float gain);
