// Nuisance detector of a capture channel: turns the classifier's onset, continuation and
// activity flags into a hold, a nuisance level between 0 and 1 (raised by events that are not
// followed by steady activity) and a gain for the channel.
#pragma once

#include <cstddef>
#include <cstdint>

struct VsvNuConfig {
  uint32_t mode;      // 0 to 7
  uint32_t block_ms;  // 10 or 20
  uint32_t scale;     // of the scaled hold
};

struct VsvNuRow {
  uint32_t mode, block_ms;
  int32_t hold_length;    // H
  int32_t release_count;  // G
  int32_t decay_after;    // activity blocks before the level decays
  int32_t measure_above;  // hold above which activity is measured
  int32_t steady_count;   // activity blocks that count as steady
  float smooth_old, smooth_new;
  float steady_decay;
  float block_decay;
  float db_per_level;
  int32_t gain_on;
  const float* hold_curve;     // H + 1
  const float* release_curve;  // G + 1
};

struct VsvNu {
  const VsvNuRow* row;
  int32_t active;
  int32_t edge;
  float gain;
  int32_t activity_count;
  float activity_total;
  int32_t hold;
  int32_t release;
  uint32_t scaled_hold;
  uint32_t scale;
  float smoothed_activity;
  float level;
};

// Two-pass: the size alone when state is null. 0, or -2 for a mode above 7 or a block
// other than 10 or 20 ms.
int vsv_nu_create(void* state, size_t* size_out, const VsvNuConfig* config);
void vsv_nu_process(VsvNu* state, int32_t trigger, int32_t retrigger, int32_t activity, int32_t muted);
// 0 no hold; 1 holding at an edge; 3 a fresh hold with the release full; 2 otherwise.
int32_t vsv_nu_state_of(const VsvNu* state);
