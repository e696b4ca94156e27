// The band rules that the transform encoder and decoder must apply identically: priorities
// from norms by the spreading rule, quantiser levels from priorities, and the fine steps.
#pragma once

#include <cstdint>

// priority[i] for the first n_coded bands.
void tcs_priorities(const int32_t* norms, uint32_t n_coded, int32_t* priority);
// max(−64, largest priority) − 20.
int32_t tcs_base(const int32_t* priority, uint32_t n_coded);
// min(max(priority + offset − base, 0), 14).
int32_t tcs_level_for(int32_t priority, int32_t base, int32_t offset);
// Whether a fine step in pass r (1, then 0) raises a band of this priority.
bool tcs_fine_step_applies(int32_t priority, int32_t base, int32_t offset, int32_t r);
