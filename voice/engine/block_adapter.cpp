/*
 * Turns device chunks of varying length into blocks of the size the caller asks for. A feed only
 * records where the chunk lies; a pull takes frames from the held storage first, since they are
 * older, and then straight from the chunk, converting both into the destination. The caller pulls
 * until a pull returns less than it wanted. That short pull moves the rest of the chunk into the
 * held storage, and from then on the chunk is no longer read.
 */
#include "voice/engine/block_adapter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

cdsp_channel_buffers InputOf(const cdsp_block_adapter* adapter) {
  return {std::min(adapter->input_channels, adapter->held_channels), adapter->input_stride, adapter->input_format,
          adapter->input_ptrs};
}

// Describes the held storage in the same form as a device chunk, so that one conversion routine
// can use it as source and as destination.
cdsp_channel_buffers HeldOf(const cdsp_block_adapter* adapter) {
  return {adapter->held_channels, 1, CDSP_SAMPLE_FLOAT32, reinterpret_cast<void* const*>(adapter->held_ptrs)};
}

}  // namespace

int cdsp_block_adapter_create(cdsp_block_adapter** adapter, uint32_t capacity, uint32_t channels) {
  *adapter = nullptr;
  // Record, input pointer table, held pointer table and samples share one allocation, so a single
  // free releases them all. The offsets are rounded up for what follows them; 100 rounded to 16
  // becomes 112.
  const size_t input_ptrs_at = AlignUp(sizeof(cdsp_block_adapter), alignof(void*));
  const size_t held_ptrs_at = input_ptrs_at + size_t{channels} * sizeof(void*);
  const size_t storage_at = AlignUp(held_ptrs_at + size_t{channels} * sizeof(float*), 16);
  const size_t total = storage_at + size_t{channels} * capacity * sizeof(float);
  // Zeroed memory is also the empty state: no held frames, no input and no valid times, so a pull
  // before the first feed finds 0 frames.
  auto* bytes = static_cast<uint8_t*>(std::calloc(1, total));
  if (!bytes) return -1;
  auto* made = reinterpret_cast<cdsp_block_adapter*>(bytes);
  made->input_ptrs = reinterpret_cast<void**>(bytes + input_ptrs_at);
  made->held_ptrs = reinterpret_cast<float**>(bytes + held_ptrs_at);
  made->held_channels = channels;
  made->capacity = capacity;
  made->input_format = CDSP_SAMPLE_FLOAT32;
  auto* storage = reinterpret_cast<float*>(bytes + storage_at);
  for (uint32_t channel = 0; channel < channels; ++channel) made->held_ptrs[channel] = storage + size_t{channel} * capacity;
  *adapter = made;
  return 0;
}

void cdsp_block_adapter_destroy(cdsp_block_adapter** adapter) {
  if (!adapter) return;
  std::free(*adapter);
  *adapter = nullptr;
}

void cdsp_block_adapter_feed(cdsp_block_adapter* adapter, uint32_t frames, uint32_t channels, uint32_t stride,
                             cdsp_sample_format format, void* const* channel_ptrs, cdsp_time time) {
  adapter->input_channels = std::min(channels, adapter->held_channels);
  adapter->input_stride = stride;
  adapter->input_format = format;
  // The pointers are copied, so the caller's pointer array may go once this returns; the samples
  // behind them may not.
  for (uint32_t channel = 0; channel < adapter->input_channels; ++channel)
    adapter->input_ptrs[channel] = channel_ptrs[channel];
  adapter->input_frames = frames;
  // Whatever was still unread in the previous chunk is given up here, which is why a chunk has to
  // be pulled until a pull comes up short.
  adapter->input_used = 0;
  // For the first chunk both times are equal, so the span is 0 and its blocks carry the chunk's
  // own time.
  adapter->previous_time = adapter->times_valid ? adapter->current_time : time;
  adapter->times_valid = 1;
  adapter->current_time = time;
}

uint32_t cdsp_block_adapter_pull(cdsp_block_adapter* adapter, uint32_t wanted, uint32_t destination_offset,
                                 bool all_or_nothing, cdsp_time* time, const cdsp_channel_buffers* destination) {
  const uint32_t held = adapter->held_end - adapter->held_start;
  const uint32_t fresh = adapter->input_frames - adapter->input_used;
  const uint64_t available = uint64_t{held} + fresh;
  // With 100 frames held, 60 fresh and 320 wanted, this gives 160, or 0 with all_or_nothing.
  uint32_t result = all_or_nothing ? (available >= wanted ? wanted : 0) : static_cast<uint32_t>(std::min<uint64_t>(available, wanted));

  const uint32_t from_held = std::min(held, result);
  if (from_held) {
    const cdsp_channel_buffers held_buffers = HeldOf(adapter);
    cdsp_convert_samples(&held_buffers, destination, adapter->held_start, destination_offset, from_held);
    adapter->held_start += from_held;
  }
  const uint32_t from_input = result - from_held;
  if (from_input) {
    const cdsp_channel_buffers input = InputOf(adapter);
    cdsp_convert_samples(&input, destination, adapter->input_used, destination_offset + from_held, from_input);
    adapter->input_used += from_input;
  }

  if (time) {
    if (adapter->times_valid && adapter->input_frames) {
      // Between the previous and the current chunk, by how much of the chunk is taken.
      const int64_t span = cdsp_time_diff(adapter->current_time, adapter->previous_time);
      // The used count already includes this pull. With a span of 10000 us and 320 of 480 frames
      // used, the step is 10000 * 320 / 480 = 6666 us; a block served wholly from held frames
      // before the chunk is touched gets the previous time. Multiplying first in 64 bits keeps the
      // fraction from being cut to 0.
      const int64_t step = span * adapter->input_used / adapter->input_frames;
      *time = cdsp_time{static_cast<uint32_t>(adapter->previous_time.us + static_cast<uint32_t>(step))};
    } else {
      *time = cdsp_time{0};
    }
  }
  // A full pull leaves the rest of the chunk where it is, for the next pull to read directly.
  if (result == wanted) return result;

  // Short: keep what is left of the chunk, so that the device may reuse its buffer.
  const uint32_t keep = adapter->held_end - adapter->held_start;
  for (uint32_t channel = 0; channel < adapter->held_channels; ++channel) {
    float* storage = adapter->held_ptrs[channel];
    // Source and target can overlap, hence memmove. Moving the kept frames to the front joins all
    // free room behind them; held_start may be reset only after the last channel has been moved.
    std::memmove(storage, storage + adapter->held_start, size_t{keep} * sizeof(float));
  }
  adapter->held_start = 0;
  adapter->held_end = keep;
  const uint32_t room = adapter->capacity - keep;
  // With a capacity of 480, 100 frames kept and 400 left in the chunk, 380 are moved.
  const uint32_t moved = std::min(room, adapter->input_frames - adapter->input_used);
  if (moved) {
    const cdsp_channel_buffers input = InputOf(adapter);
    const cdsp_channel_buffers held_buffers = HeldOf(adapter);
    cdsp_convert_samples(&input, &held_buffers, adapter->input_used, keep, moved);
  }
  adapter->held_end += moved;
  // Frames that do not fit are dropped: the chunk counts as taken, so that no later pull
  // reads a device buffer that may already hold other samples.
  adapter->input_used = adapter->input_frames;
  return result;
}

uint32_t cdsp_block_adapter_held(const cdsp_block_adapter* adapter) { return adapter->held_end - adapter->held_start; }
