// The echo reference timer: carries played audio from the playback side to the capture side.
// Playback pushes every block that goes to the speaker; the input lane pulls, once per capture
// block, the reference block that lines up with the microphone block. The held audio is kept
// between the target delay and that delay plus a margin: a pull takes a little more or less
// than a block when the fill drifts and maps it onto exactly one block by repeating or
// dropping single frames.
#pragma once

#include <cstdint>

#include "voice/engine/critical_section.h"
#include "voice/engine/level_tracker.h"

struct cdsp_scratch;
struct int_fifo;

struct eggtimer_settings {
  uint32_t max_delay;      // frames; also the ring's base size
  uint32_t mode;           // 0 sums the pushed channels, 1 one channel, 2 up to mode_channels
  uint32_t mode_channels;  // channels in mode 2
  uint32_t max_block;      // the largest pull in frames
  uint32_t extra;          // further tracking records; always 0 here
  uint64_t margin;         // frames above the target delay the fill may reach
};

struct eggtimer {
  uint32_t mode;
  uint32_t max_delay;
  uint32_t delay;  // target delay in frames
  uint64_t margin;
  uint32_t channels;
  uint32_t max_block;
  int_fifo* ring;
  level_cascade push_cascade;
  level_cascade pull_cascade;
  uint64_t pushed_total;
  uint64_t pulled_total;
  cdsp::CriticalSection lock;
  uint32_t rate_out;
  uint32_t rate_in;
  uint32_t tracking;
  // pushed total, time, predicted position, position after the update, rate (frames/s)
  int32_t push_timing[5];
  // pulled total, time, predicted position, position, rate, frames taken, frames held
  int32_t pull_timing[7];
  uint64_t lost;
  uint64_t filled;
};

// Rings above this many bytes are not attempted: a device record's delay can ask for more.
inline constexpr uint64_t kEggtimerMaxRingBytes = uint64_t{1} << 28;

// 0; -2 for a mode above 2; -1 when the ring cannot be allocated.
int eggtimer_create(eggtimer** out, const eggtimer_settings* settings);
void eggtimer_destroy(eggtimer** timer);
// samples: `channels` planar runs of `frames` floats.
void eggtimer_push_echo(eggtimer* timer, cdsp_scratch* arena, const float* samples, uint32_t frames,
                        uint32_t channels, uint32_t time);
// out: `channels` planar runs of `frames` floats.
void eggtimer_pull_echo(eggtimer* timer, cdsp_scratch* arena, float* out, uint32_t frames, uint32_t channels,
                        uint32_t time);
void eggtimer_set_delay(eggtimer* timer, uint32_t ms, uint32_t rate);
void eggtimer_set_tracking(eggtimer* timer, bool on, uint32_t rate);
