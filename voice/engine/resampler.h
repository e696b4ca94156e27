// Rational polyphase resampler of planar float blocks between a device rate and the engine
// rate. One resampler serves one continuous stream with a fixed block size and channel count;
// the filter history of every channel carries from block to block.
#pragma once

#include <cstddef>
#include <cstdint>

struct cdsp_scratch;

struct cdsp_resampler_config {
  uint32_t out_rate;   // Hz
  uint32_t in_rate;    // Hz
  uint32_t in_frames;  // samples per channel in every input block
  uint32_t channels;
};

struct cdsp_resampler {
  uint32_t up;          // L = out_rate / gcd
  uint32_t down;        // M = in_rate / gcd
  uint32_t in_frames;
  uint32_t out_frames;  // in_frames * L / M
  uint32_t channels;
  uint32_t taps;     // 24 * factor
  uint32_t history;  // taps per polyphase branch, ceil(taps / L)
  uint32_t factor;   // max(L, M)
  uint32_t phase;    // current branch, below L
  float* histories;  // 2 * (history - 1) floats per channel, behind the record
  const float* coefficients;
  // Taps of each branch, oldest first and zero where the branch is short: L rows of history
  // floats behind the histories, so each output is one contiguous dot product.
  float* branches;
};

// 0; -2 for an unsupported ratio, or (when the rates differ) an input block shorter than
// history - 1 or whose in_frames * L is not a multiple of M; -1 when memory runs out.
int cdsp_resampler_create(cdsp_resampler** out, const cdsp_resampler_config* config);
// Two-pass layout: with memory it builds the resampler there; size_out gets the bytes needed.
int cdsp_resampler_init(void* memory, size_t* size_out, const cdsp_resampler_config* config);
void cdsp_resampler_destroy(cdsp_resampler** handle);
void cdsp_resampler_reset(cdsp_resampler* resampler);
uint32_t cdsp_resampler_out_frames(const cdsp_resampler* resampler);
// Resamples one block. in and out may be one buffer of channels * max(in, out frames) floats;
// the temporary then comes from the scratch arena (or the stack when none is given).
int cdsp_resampler_run(cdsp_resampler* resampler, cdsp_scratch* scratch, const float* in, float* out);
int cdsp_resampler_process(cdsp_resampler* resampler, cdsp_scratch* scratch, const float* in,
                           float* out);
