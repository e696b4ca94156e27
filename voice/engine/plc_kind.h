// What every concealer kind offers the concealer module: its operations in registry order and
// the frames it works on. A frame is four pointers: three channel planes of N floats (only the
// first with one channel) and the sound-field parameter record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/scratch.h"
#include "voice/engine/translator.h"

struct plc_frame {
  float* planes[3];
  float* params;
};

struct plc_kind_ops {
  uint32_t id;
  int (*create)(void** out, const void* config);
  int (*layout)(void* memory, size_t* size_out, const void* config);
  void (*destroy)(void** instance);
  void (*release)(void* instance);
  // decoded: null when the frame was lost or broken; extra: the frame-information word or null.
  void (*process)(void* instance, cdsp_scratch* scratch, const plc_frame* decoded, const plc_frame* output,
                  const uint32_t* extra);
  int (*copy)(void* instance, const void* source);
  void (*reset)(void* instance);
  int (*query)(const void* instance);
};

// Kind configurations as the concealer module writes them.
struct plc_filum_config {
  uint32_t rate;
  uint32_t domain;  // 3: coefficients through a translator; 4: frames passed on as they are
  uint32_t format;  // 0 one channel
  uint32_t channel_mode;
};

struct plc_hybrid_config {
  uint32_t rate;
  uint32_t format;
  uint32_t channel_mode;
};

extern const plc_kind_ops plc_filum_ops;
extern const plc_kind_ops plc_hybrid_ops;

// Helpers the kinds share.
// N floats of coefficients through the translator's inverse step into `out` (S(X)); a null
// `values` synthesises an all-zero spectrum. `sign_seed`, when given, flips each value by a
// fresh noise sign (bit 19 of the advanced state set: +1, clear: -1).
void plc_synthesise(pspace_translator* translator, cdsp_scratch* scratch, const float* values, float factor,
                    uint32_t* sign_seed, float* out);
// What a kind configuration's format and channel mode give: 1 channel (format 0, mode 0) or
// 3 (format 4, modes 1-4); the band step for modes 1-3; a parameter record for modes 3 and 4.
// No channels for any other pair.
struct plc_field_shape {
  uint32_t channels;
  uint32_t band_step;
  uint32_t params;
};
plc_field_shape plc_field_shape_of(uint32_t format, uint32_t channel_mode);
inline constexpr uint32_t kPlcParams = 9;
// The decoder-side band step: the band group of the three decoded planes, within the first
// `block_rate` coefficients, turned back by the transpose of the frame's band matrix.
void plc_band_step(const plc_frame* decoded, uint32_t block_rate);
// A received frame's record is kept in `params`; `params` goes to the output's record, also
// for lost frames. Nothing without a record.
void plc_carry_params(float* params, const plc_frame* decoded, const plc_frame* output);
// The allocating new and the delete of a kind whose layout is `layout`.
int plc_kind_new(void** out, int (*layout)(void*, size_t*, const void*), const void* config);
void plc_kind_delete(void** instance);
// Bytes of a translator of kind 3 for the rate's frame, or 0 for a rate without one.
size_t plc_translator_size(uint32_t rate);

// Kind 1's concealment state of its channel, for diagnostics: state 0 resumed, 1 normal,
// 2 noise, 3 pitch repetition, 4 flushed, 5 silent.
struct plc_hybrid_status {
  int32_t state;
  int32_t budget;
  int32_t lag;
};
plc_hybrid_status plc_hybrid_inspect(const void* instance);
