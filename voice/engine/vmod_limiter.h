// Look-ahead peak limiter of the output stage: per 32-sample chunk it measures the peak over
// all channels, computes the gain that brings the larger of this and the previous chunk's
// peak down to the ceiling and applies it to the previous chunk (one chunk of look-ahead),
// cross-fading from the old gain with a raised-sine window, then an output gain given as
// mantissa and power of two. A slow correction factor lowers the whole gain while limiting is
// deep. The output is the input delayed by 32 samples.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/vector_kernels.h"

// A delay line of 32-sample chunks: a ring of 64 samples and a mirror of its start.
struct VchunkLine {
  uint32_t pos;  // 0 or 32
  uint32_t len;  // 64
  float* buf;    // 96 floats
};
inline constexpr uint32_t kVchunkFloats = 96;

uint32_t vchunk_init(VchunkLine* line, float* buffer);  // the buffer size in bytes
void vchunk_push(VchunkLine* line, const float* chunk);
void vchunk_read(const VchunkLine* line, float* chunk);

struct VmodLimiterConfig {
  uint32_t block;  // samples per call, a multiple of 32
  uint32_t channels;
  uint32_t rate;  // Hz; one of the rate table's rows
};

struct VmodLimiterRate;

struct VmodLimiter {
  int32_t active;
  uint32_t block, channels;
  uint32_t laid_out_channels;  // lines in the block: channels never exceeds it
  const VmodLimiterRate* rate_row;
  float prev_peak;
  float gain_prev;  // gain at the start of the current chunk
  float ceiling;    // linear
  float out_gain;
  int32_t out_shift;
  int32_t hold;  // chunks since the last gain drop
  float correction;
  float gain_target;  // gain at the end of the current chunk
  float gain_smooth;
  overlap_window_state fade;
  VchunkLine* lines;  // one per channel
};

// 0, -2 for a rate without a row, -1 when memory runs out.
int vmod_limiter_create(VmodLimiter** out, const VmodLimiterConfig* config);
int vmod_limiter_layout(void* memory, size_t* size, const VmodLimiterConfig* config);
void vmod_limiter_destroy(VmodLimiter** holder);
void vmod_limiter_reset(VmodLimiter* lim);
// channels planes of block floats, in place.
void vmod_limiter_process(VmodLimiter* lim, float* samples);
void vmod_limiter_set_ceiling(VmodLimiter* lim, float ceiling);
void vmod_limiter_set_out_gain(VmodLimiter* lim, float mantissa);
void vmod_limiter_get_out_gain(const VmodLimiter* lim, float* mantissa, int32_t* shift);
void vmod_limiter_set_block(VmodLimiter* lim, uint32_t block);
// At most the channels the limiter was laid out for.
void vmod_limiter_set_channels(VmodLimiter* lim, uint32_t channels);
