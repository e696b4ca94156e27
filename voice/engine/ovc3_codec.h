// The OVC3 codec converter: one frame record of one content kind into another per block:
// transform planes into coded frames (2 to 8) for the packer, coded frames back into planes
// (8 to 2) for the decoder, transform planes into time samples (2 to 4); a lost block repeats
// the last frame, fading, for two blocks. Also the rotation of a three-channel sound field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/pspace.h"
#include "voice/engine/scratch.h"
#include "voice/engine/tcse.h"
#include "voice/engine/translator.h"

struct ovc3_codec_config {
  uint32_t from_kind;
  uint32_t to_kind;
  uint32_t input_rate;
  uint32_t input_ms;
  uint32_t output_rate;
  uint32_t output_ms;
  uint32_t layout_flags;  // of the work record: 5 with transform elements, else 3
  uint32_t bitrate_a;
  uint32_t bitrate_b;
};

inline constexpr uint32_t kOvc3Planes = 5;

struct ovc3_codec {
  ovc3_codec_config config;
  uint32_t input_samples, output_samples;
  uint32_t repeat;
  uint32_t seed;  // of the decoder's noise fill
  pspace_config work_config;
  pspace* work;
  pspace_translator* translators[kOvc3Planes];  // only when exactly one kind is 4
  tcse* encoder;                                 // only for 2 to 8
  uint8_t* coded;                                // a coded frame's buffer per plane slot
  float* planes;                                 // kOvc3Planes × output samples
};

// Two passes: with null memory only the size. -3 when a translator or the encoder cannot be
// made, -2 for a kind or rate without buffers.
int ovc3_codec_setup(void* memory, size_t* size, const ovc3_codec_config* config);
int ovc3_codec_new(ovc3_codec** out, const ovc3_codec_config* config);
void ovc3_codec_free(ovc3_codec** codec);
void ovc3_codec_reset(ovc3_codec* codec);
// The end flag: 1 when the converter has nothing left to repeat (no frame yet, or the third
// loss in a row emptied its last frame).
int ovc3_codec_finished(const ovc3_codec* codec);
// One block; `input` null for a lost block. `flags`: bit 0 mono, bit 1 the sound-field
// planes, bit 2 the transform group.
int ovc3_codec_process(cdsp_scratch* scratch, ovc3_codec* codec, const pspace* input, pspace* output,
                       uint32_t flags, uint32_t bitrate_a, uint32_t bitrate_b);

// -2 for a kind other than 2 or 4, -8 when a sound-field plane is missing.
int cdsp_soundfield_rotate(pspace* record, int32_t angle_q15);
