// The jitter buffer's optimiser: an estimate, per lateness in whole frames, of the chance that
// a packet is no later than that, forgotten quickly above the target and slowly below it; the
// target depth is the smallest lateness that covers the configured quantile.
#pragma once

#include <cstddef>
#include <cstdint>

struct jopt_config {
  float quantile_complement;  // q: the target covers 1 - q of the packets
  uint32_t frame_ms;
  float release_memory;  // frames; forgetting factor below the target
  float attack_memory;   // at or above the target
  uint32_t range_ms;
  uint32_t initial_ms;
  uint32_t last_bin;  // bin count - 1
};

struct jopt {
  float* bins;
  float attack, release;  // current forgetting factors
  uint32_t target;        // frames
  float per_frame_ms;
  float ceiling;
  float attack_step, release_step;
  float quantile;
  uint32_t frame_ms;
  uint32_t range;  // frames
  uint32_t initial;
  uint32_t bin_count;
};

// Two-pass layout; -1 when the bins do not cover the range.
int jopt_create(void* memory, size_t* size, const jopt_config* config);
int jopt_new(jopt** out, const jopt_config* config);
void jopt_free(jopt** optimiser);
void jopt_reset(jopt* optimiser);
void jopt_update(jopt* optimiser, uint32_t lateness_us);
int jopt_set_tuning(jopt* optimiser, float attack_memory, float release_memory, float quantile_complement,
                    uint32_t range_ms);
uint32_t jopt_quantile_from(const jopt* optimiser, uint32_t index);
