/*
 * Copies device samples to or from engine float, one channel and one frame at a time. The
 * converter checks both formats, finds each sample from offset, stride and sample size, and then
 * either copies four bytes unchanged or goes through ToFloat and FromFloat. Nothing is kept
 * between calls.
 */
#include "voice/engine/sample_format.h"

#include <cmath>
#include <cstring>

namespace {

// One sample of a device format as engine float, and back.
float ToFloat(const void* sample, cdsp_sample_format format) {
  switch (format) {
    case CDSP_SAMPLE_FLOAT32:
    case CDSP_SAMPLE_FLOAT32_RAW: {
      float value;
      std::memcpy(&value, sample, sizeof(value));
      return value;
    }
    // Full scale is 32768, so -32768 becomes -1.0 and 32767 becomes about 0.99997. The memcpy lets
    // the device buffer have any alignment.
    case CDSP_SAMPLE_INT16: {
      int16_t value;
      std::memcpy(&value, sample, sizeof(value));
      return static_cast<float>(value) * (1.0f / 32768.0f);
    }
    case CDSP_SAMPLE_INT32:
    case CDSP_SAMPLE_INT32_B: {
      int32_t value;
      std::memcpy(&value, sample, sizeof(value));
      // A double holds all 32 bits, so the cast to float is the only rounding; 2147483647 comes
      // out as exactly 1.0.
      return static_cast<float>(static_cast<double>(value) * (1.0 / 2147483648.0));
    }
    case CDSP_SAMPLE_FLOAT64: {
      double value;
      std::memcpy(&value, sample, sizeof(value));
      return static_cast<float>(value);
    }
  }
  return 0.0f;
}

void FromFloat(float value, void* sample, cdsp_sample_format format) {
  switch (format) {
    case CDSP_SAMPLE_FLOAT32:
    case CDSP_SAMPLE_FLOAT32_RAW:
      std::memcpy(sample, &value, sizeof(value));
      return;
    case CDSP_SAMPLE_INT16: {
      // Rounds first and clamps before the cast, because converting an out-of-range double to an
      // integer is undefined. 0.5 gives 16384, and 1.0 gives 32768, which is cut to 32767.
      double scaled = std::nearbyint(static_cast<double>(value) * 32768.0);
      if (!(scaled >= -32768.0)) scaled = -32768.0;  // NaN takes the floor too
      if (scaled > 32767.0) scaled = 32767.0;
      const int16_t out = static_cast<int16_t>(scaled);
      std::memcpy(sample, &out, sizeof(out));
      return;
    }
    case CDSP_SAMPLE_INT32:
    case CDSP_SAMPLE_INT32_B: {
      int32_t out;
      // 1.0 would scale to 2147483648, one above the largest value. The next float below 1.0
      // scales to 2147483520 and fits, so the other branch needs only a floor, which NaN takes
      // too.
      if (value >= 1.0f) {
        out = 2147483647;
      } else {
        double scaled = static_cast<double>(value) * 2147483648.0;
        if (!(scaled >= -2147483648.0)) scaled = -2147483648.0;
        out = static_cast<int32_t>(std::nearbyint(scaled));
      }
      std::memcpy(sample, &out, sizeof(out));
      return;
    }
    case CDSP_SAMPLE_FLOAT64: {
      const double out = value;
      std::memcpy(sample, &out, sizeof(out));
      return;
    }
  }
}

// The 0 for an unknown format makes the converter return before it touches a buffer.
uint32_t SampleBytes(cdsp_sample_format format) {
  switch (format) {
    case CDSP_SAMPLE_INT16: return 2;
    case CDSP_SAMPLE_FLOAT64: return 8;
    case CDSP_SAMPLE_FLOAT32: case CDSP_SAMPLE_FLOAT32_RAW: case CDSP_SAMPLE_INT32: case CDSP_SAMPLE_INT32_B: return 4;
  }
  return 0;
}

}  // namespace

void cdsp_convert_samples(const cdsp_channel_buffers* source, const cdsp_channel_buffers* destination,
                          uint32_t source_offset, uint32_t destination_offset, uint32_t frames) {
  const uint32_t in_bytes = SampleBytes(source->format);
  const uint32_t out_bytes = SampleBytes(destination->format);
  if (!in_bytes || !out_bytes) return;
  if (source->format != CDSP_SAMPLE_FLOAT32 && destination->format != CDSP_SAMPLE_FLOAT32) return;
  // Channel by channel over the source's channels, never past the destination's.
  const uint32_t channels = source->channels < destination->channels ? source->channels : destination->channels;
  for (uint32_t channel = 0; channel < channels; ++channel) {
    const auto* in = static_cast<const uint8_t*>(source->channel_ptrs[channel]);
    auto* out = static_cast<uint8_t*>(destination->channel_ptrs[channel]);
    for (uint32_t frame = 0; frame < frames; ++frame) {
      // Stride counts samples, so it is multiplied by the sample size: frame 12 of interleaved
      // stereo INT16 starts 12 * 2 * 2 = 48 bytes in. Widening to size_t first keeps large offsets
      // from wrapping at 32 bits.
      const uint8_t* from = in + (size_t{source_offset} + frame) * source->stride * in_bytes;
      uint8_t* to = out + (size_t{destination_offset} + frame) * destination->stride * out_bytes;
      // One side is known to be FLOAT32 here, so a raw partner also has four bytes. Skipping the
      // conversion keeps NaN bit patterns intact.
      if (source->format == CDSP_SAMPLE_FLOAT32_RAW || destination->format == CDSP_SAMPLE_FLOAT32_RAW ||
          (source->format == CDSP_SAMPLE_FLOAT32 && destination->format == CDSP_SAMPLE_FLOAT32)) {
        std::memcpy(to, from, 4);  // bit for bit
      } else {
        FromFloat(ToFloat(from, source->format), to, destination->format);
      }
    }
  }
}
