// The concealer module ("plc"): for each 20 ms frame it decodes the coded bytes of one frame
// into transform coefficients and hands them, or their absence, to a concealer kind that writes
// the frame's output and covers losses. A frame that fails to decode is concealed like a lost
// one. Kinds are found in a registry by id: 0 frame repetition, 1 transform noise and pitch
// repetition.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/plc_kind.h"
#include "voice/engine/scratch.h"

struct plc_config {
  uint32_t rate;          // 8000, 16000, 32000
  uint32_t pass_through;  // kind 0 passes coefficients on instead of synthesising
  uint32_t channel_mode;  // 0 mono
  uint32_t header_form;   // the encoder's layer format
  uint32_t kind;          // 0 or 1
  uint32_t seed_switch;   // non-zero: a noise seed word starting at 1
};

// The null-terminated kind registry.
extern const plc_kind_ops* const plc_kinds[];

struct plc_kind_create {
  uint32_t kind;
  const void* config;
};

struct plc {
  uint32_t frame;
  uint32_t rate;
  uint32_t channel_mode;
  uint32_t header_form;
  uint32_t has_seed;
  uint32_t seed;
  const plc_kind_ops* kind;
  void* kind_instance;
};

// Lays out a kind's instance; -3 for an id that is not registered, else the kind's result.
int plc_create(void* memory, size_t* size_out, const plc_kind_create* create);
// -8 pass-through with kind 1 or an unknown kind; -3 rate; -6 channel mode with header form 3;
// -2 the kind refused its configuration.
int plc_layout(void* memory, size_t* size_out, const plc_config* config);
// Decodes `sizes` {core, extension} bytes when given (null or a zero size conceals), then runs
// the kind. Always 0.
int plc_run(plc* concealer, cdsp_scratch* scratch, const uint8_t* coded, const uint32_t* sizes,
            float* const* outputs, float gain, const uint32_t* extra);
int cdsp_plc_create(plc** out, const plc_config* config);
int cdsp_plc_process(plc* concealer, cdsp_scratch* scratch, uint32_t coded_size, const uint8_t* coded,
                     float* const* outputs, float gain, const uint32_t* extra);
void cdsp_plc_destroy(plc** handle);
void plc_reset(plc* concealer);
// -2 unless both share frame length, seed presence and kind.
int plc_copy(plc* destination, const plc* source);
int plc_query(const plc* concealer);
