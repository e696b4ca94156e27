// Device sample formats and the channel-buffer descriptor through which the per-block entry
// points receive and hand out device samples.
#pragma once

#include <cstdint>

enum cdsp_sample_format : uint32_t {
  CDSP_SAMPLE_FLOAT32 = 3,  // the engine's own
  CDSP_SAMPLE_INT16 = 4,
  CDSP_SAMPLE_INT32 = 5,
  CDSP_SAMPLE_INT32_B = 6,  // a second device code with the same conversion as 5
  CDSP_SAMPLE_FLOAT32_RAW = 7,
  CDSP_SAMPLE_FLOAT64 = 8,
};

struct cdsp_channel_buffers {
  uint32_t channels;
  uint32_t stride;  // samples between two frames of one channel: 1 planar, channels interleaved
  cdsp_sample_format format;
  void* const* channel_ptrs;  // the first sample of each channel
};

// Converts `frames` frames of every source channel (as far as the destination has channels)
// between format 3 and any format (3 to 3 included); any other pair converts nothing.
void cdsp_convert_samples(const cdsp_channel_buffers* source, const cdsp_channel_buffers* destination,
                          uint32_t source_offset, uint32_t destination_offset, uint32_t frames);
