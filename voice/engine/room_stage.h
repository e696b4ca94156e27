// The room stage of the output side: a feedback delay network that turns the render chain's
// three-channel room send (W, X, Y) into a diffuse tail that decays by 60 dB in the room's T60.
// Rows by rate (16000, 32000, 48000 Hz) and room (1: 0.28 s, 2: 0.18 s).
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/biquad_cascade.h"

struct cdsp_scratch;

inline constexpr uint32_t kRoomMaxLines = 5;
inline constexpr uint32_t kRoomInputs = 3;
// Shortest line: a line reads one 32-sample slice that must already be written.
inline constexpr uint32_t kRoomMinLine = 32;

// One line's loss filter: a one-section cascade, DC gain 10^(-3 length / (rate T60)).
struct room_line_filter {
  biquad_section_coeffs section;
  float gain;
  int32_t shift;
};

struct room_stage_key {
  uint32_t rate;
  uint32_t room;  // 1 or 2
};

struct room_stage_row {
  uint32_t rate;
  uint32_t room;
  uint32_t length;  // T60 in samples: the stage's latency for the render chain
  uint32_t lines;
  uint32_t inputs;
  uint32_t outputs;
  float input_matrix[kRoomMaxLines][kRoomInputs];
  biquad_cascade_config input_filter;
  float feedback[kRoomMaxLines][kRoomMaxLines];
  biquad_cascade_config line_filter[kRoomMaxLines];
  uint32_t line_length[kRoomMaxLines];
  float output_matrix[kRoomInputs][kRoomMaxLines];
  float dry_gain;
  float wet_gain;
};

// A delay line of 32-sample slices; buffer holds size + 32 floats, the last 32 a copy of the
// first so that a slice read never wraps.
struct room_ring {
  uint32_t position;
  uint32_t size;  // ((length - 1) / 32 + 2) * 32
  float* buffer;
};

struct room_stage {
  const room_stage_row* row;
  biquad_cascade* input_filter[kRoomInputs];
  biquad_cascade* line_filter[kRoomMaxLines];
  room_ring ring[kRoomMaxLines];
  uint32_t enabled;  // 0: the input passes unchanged
};

// 0 with the row in *row_out, -2 when the key has no row.
int render_table_for_rate(const room_stage_key* key, const room_stage_row** row_out);
// Two-pass layout over a given row: -2 when a line is shorter than 32 or the row's shape is
// outside the stage's; with memory it ends with room_stage_reset.
int room_stage_layout(void* memory, size_t* size_out, const room_stage_row* row);
// Two-pass layout for a key: -2 when the key has no row or its row is refused.
int output_rev_create(void* memory, size_t* size_out, const room_stage_key* key);
// Clears rings and filter states and sets the enable flag.
void room_stage_reset(room_stage* stage);
// One block (a multiple of 32 samples) of the three planar input runs of `block` floats into
// three output runs; in and out may be the same.
void render_part_c_process(cdsp_scratch* scratch, room_stage* stage, const float* in, float* out,
                           uint32_t block);
