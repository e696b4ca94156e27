// The decoder pool: one stream's frame record of a block (or its absence) becomes up to five
// float planes at the pool's rate: own-codec frames through concealers, transform frames
// through band translators, standard-codec payloads through their decoders and a resampler.
// It follows the stream's activity to fade concealment out. The mix functions add decoded
// frame records into one output, keeping the loudest source's metadata and one extension.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/plc.h"
#include "voice/engine/pspace.h"
#include "voice/engine/resampler.h"
#include "voice/engine/scratch.h"
#include "voice/engine/translator.h"

struct decpool_config {
  uint32_t group_flags;  // bit 0 mono, bit 1 sound field, bit 2 transform group
  uint32_t rate;
  uint32_t frame_ms;
  uint32_t kind;  // of the frames given
};

inline constexpr uint32_t kDecpoolPlanes = 5;

struct decpool {
  decpool_config config;
  uint32_t frame;  // samples per plane
  plc* concealers[kDecpoolPlanes];
  pspace_translator* translators[kDecpoolPlanes];
  cdsp_resampler* resampler;  // standard codecs whose rate differs
  void* codec_state;          // G.722 or G.729 decoder of the codec library, made on first use
  uint32_t had_data[kDecpoolPlanes];
  // The frame-information words handed to the concealers: the activity count first.
  uint32_t activity_count;
  int32_t angle_q15;
  float gain;
  uint32_t groups;
  uint32_t idle;
};

// Two-pass layout. -3 for an unsupported kind, a decoder or translator that cannot be made,
// or an iLBC frame duration that does not match.
int decpool_create(decpool* pool, size_t* size, const decpool_config* config);
int decpool_new(decpool** out, const decpool_config* config);
// Releases the concealers and the codec library's state; the block stays the caller's.
void decpool_free(decpool* pool);
void decpool_delete(decpool** pool);
// Decodes one block into `planes` (frame floats each); -2 for an unsupported kind.
int decpool_decode(cdsp_scratch* scratch, decpool* pool, pspace* frame, float* const* planes, float* angle,
                   float* gain);
// Follows the frame's activity, angle and gain; the fade gain for its concealment.
float decpool_frame_info(decpool* pool, pspace* frame);
int decpool_plane_idle(const plc* concealer);
float decpool_gain(const decpool* pool);
// 1 when nothing more is to be played: every concealer idle, or (other kinds) nothing ran.
int decpool_finished(const decpool* pool);

struct decpool_mix {
  pspace* output;
  float transform_level_db;
  uint8_t ext_type;
  const uint8_t* ext_data;
  uint32_t ext_length;
  float loudest_power;
  uint32_t holder_info[3];
  float holder_power;
  uint32_t has_holder_info;
  uint32_t loudest_info[3];
  uint32_t has_loudest_info;
  uint32_t sources;
  uint32_t sources_with_ext;
};

void decpool_mix_begin(decpool_mix* mix, pspace* output, uint32_t group_flags);
void decpool_mix_add(decpool_mix* mix, const pspace* source);
pspace* decpool_mix_finish(decpool_mix* mix);
