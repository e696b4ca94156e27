// The block adapter: a small per-lane FIFO that accepts device chunks of any length and
// hands out whole engine blocks, keeping the remainder as float for the next chunk and
// interpolating a time stamp for each block.
#pragma once

#include <cstdint>

#include "voice/engine/engine_clock.h"
#include "voice/engine/sample_format.h"

struct cdsp_block_adapter {
  // The chunk most recently fed; its samples belong to the caller.
  uint32_t input_channels;
  uint32_t input_stride;
  cdsp_sample_format input_format;
  void** input_ptrs;
  uint32_t input_frames;
  uint32_t input_used;
  // Frames held over from earlier chunks, planar float.
  uint32_t held_channels;
  float** held_ptrs;
  uint32_t capacity;  // frames per channel
  uint32_t held_start;
  uint32_t held_end;
  cdsp_time previous_time;
  cdsp_time current_time;
  int32_t times_valid;
};

// 0, or -1 when memory ran out.
int cdsp_block_adapter_create(cdsp_block_adapter** adapter, uint32_t capacity, uint32_t channels);
void cdsp_block_adapter_destroy(cdsp_block_adapter** adapter);
// Makes the chunk the current input. Its samples must stay valid until the last pull for it
// has returned; a pull that comes up short moves what is left into the held storage.
// The chunk's channels beyond the adapter's are ignored.
void cdsp_block_adapter_feed(cdsp_block_adapter* adapter, uint32_t frames, uint32_t channels, uint32_t stride,
                             cdsp_sample_format format, void* const* channel_ptrs, cdsp_time time);
// Writes up to `wanted` frames (with all_or_nothing: exactly `wanted` or none) into the
// destination from its frame offset; returns the frames written.
uint32_t cdsp_block_adapter_pull(cdsp_block_adapter* adapter, uint32_t wanted, uint32_t destination_offset,
                                 bool all_or_nothing, cdsp_time* time, const cdsp_channel_buffers* destination);
// Frames waiting in the held storage.
uint32_t cdsp_block_adapter_held(const cdsp_block_adapter* adapter);
