// The standard codecs' packers: each 20 ms (iLBC 30 ms) frame of time samples is brought to
// the codec's own rate and coded into the codec's RTP payload, written straight into the
// packet: G.711 A-law and u-law, G.722 (64 kbit/s), G.729 Annex A, with silence descriptors
// for G.729AB. iLBC has no coder here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/pspace.h"
#include "voice/engine/resampler.h"
#include "voice/engine/scratch.h"

struct std_packer_config {
  int codec;
  uint32_t sample_rate;  // of the frames fed
  uint32_t frame_ms;
};

struct std_packer {
  std_packer_config config;
  uint32_t codec_rate;
  uint32_t in_samples;     // per frame at the frames' rate
  uint32_t codec_samples;  // per frame at the codec's rate
  cdsp_resampler* resampler;  // null when the rates agree
  void* encoder;              // the codec library's state (G.722, G.729), released by std_packer_release
};

// Two-pass layout. -2 for a codec without a coder here, -9 for a frame duration the codec does
// not take, -2 for a rate the resampler cannot bridge.
int std_packer_create(void* memory, size_t* size, const std_packer_config* config);
// Frees the codec library's state; the block itself belongs to the caller.
void std_packer_release(std_packer* packer);
// Codes format 1 of `frame` (silence when the frame has none) into `packet`; the payload's
// size, or -4 when it does not fit `capacity`, -1 when the coder's state could not be made.
int std_packer_process(std_packer* packer, cdsp_scratch* scratch, const pspace* frame, uint8_t* packet,
                       uint32_t capacity);
