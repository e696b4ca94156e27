// Voice activity of a standard-codec conference's decoded mono blocks: DC removal, block power
// against an adaptive threshold, a hold of some blocks, and a crossfade from the end of the
// previous burst when activity restarts.
#pragma once

#include <cstddef>
#include <cstdint>

struct activity_gate_row;  // per-rate constants and crossfade windows

struct activity_gate_config {
  uint32_t rate;         // 8000 or 16000 Hz
  uint32_t hold_blocks;  // the conference passes 50
};

struct activity_gate {
  const activity_gate_row* row;
  uint32_t disabled;  // 0: nothing switches the gate off yet
  uint32_t hold;      // blocks of activity left
  uint32_t hold_blocks;
  float peak;
  float floor;
  float last_in;
  float last_out;
  float* saved;  // the last active block, `block` floats
};

// 0, -2 for a rate without a row, -1 when memory runs out.
int activity_gate_create(activity_gate** out, const activity_gate_config* config);
int activity_gate_init(void* memory, size_t* size_out, const activity_gate_config* config);
void activity_gate_destroy(activity_gate** handle);
void activity_gate_reset(activity_gate* gate);
uint32_t activity_gate_block(const activity_gate* gate);
// Filters `block` samples of in into out (may be the same); 1 when the block is active.
int activity_gate_process(activity_gate* gate, const float* in, float* out);
