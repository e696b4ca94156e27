// The packer modules: the OVC3-family packer codes a frame record (through its converter when
// fed planes) and appends it to a payload; the OVC2 packer fills one record of the in-memory
// frame list. Both are laid out in two passes in one 8-byte-aligned block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/ovc3_codec.h"
#include "voice/engine/payload.h"

struct ovc3_packer_config {
  uint32_t sample_rate;
  uint32_t frame_ms;
  uint32_t kind;  // of the frames fed
  uint32_t bitrate_a;
  uint32_t bitrate_b;
  uint32_t transform_elements;
  uint32_t seed;  // of the random flag; 0 means 1
};

struct ovc3_packer {
  ovc3_packer_config config;
  uint32_t random;
  ovc3_codec* converter;  // null when fed kind 1 or 8
  pspace* coded;          // the converter's output
};

int ovc3_packer_create(void* memory, size_t* size, const ovc3_packer_config* config);
int ovc3_packer_new(ovc3_packer** out, const ovc3_packer_config* config);
void ovc3_packer_free(ovc3_packer** packer);
int ovc3_packer_reset(ovc3_packer* packer);
// The converter's group flags for a frame's formats.
uint32_t ovc3_packer_group_flags(const pspace* frame, uint32_t transform_elements);
// Appends one frame to the payload; 0.
int ovc3_packer_process(ovc3_packer* packer, cdsp_scratch* scratch, ovc_payload_writer* writer, const pspace* frame,
                        uint32_t bitrate_a, uint32_t bitrate_b, uint32_t chooser_flag, uint32_t transform_elements);

struct ovc2_packer_config {
  uint32_t sample_rate;
  uint32_t kind;
  uint32_t single;
};

struct ovc2_packer {
  ovc2_packer_config config;
  tcse* encoder;  // kinds 2 and 4
};

int ovc2_packer_create(void* memory, size_t* size, const ovc2_packer_config* config);  // -2 other kinds
int ovc2_packer_new(ovc2_packer** out, const ovc2_packer_config* config);
void ovc2_packer_free(ovc2_packer** packer);
int ovc2_packer_reset(ovc2_packer* packer);
// Fills `record` (a list record, or with `single` the single record), whose data pointer the
// caller has set to a buffer of at least tcse_max_bytes(bitrate) bytes.
int ovc2_packer_process(ovc2_packer* packer, cdsp_scratch* scratch, const pspace* frame, uint32_t bitrate,
                        ovc2_frame* record, ovc2_single* single);
