// The typed elements of an own-codec payload frame: each element type's fixed size (0 for a
// variable element, which travels behind a length byte), its largest size at a bitrate, its
// reader into a frame record and its writer from one; and the quantisers the elements share.
// Element bytes come from the network: readers never look past `length`.
#pragma once

#include <cstdint>

#include "voice/engine/pspace.h"

struct ovc_element_ops {
  uint32_t fixed_size;  // 0: variable
  uint32_t (*largest)(uint32_t bitrate);
  void (*read)(pspace* frame, const uint8_t* bytes, uint32_t length);
  // Bytes written, 0 when the capacity is too small or the data do not fit. `random` is the
  // packer's draw word.
  uint32_t (*write)(uint8_t* out, uint32_t capacity, const pspace* frame, uint32_t* random);
};

inline constexpr uint32_t kOvcElementTypes = 16;
// The operations of element type 0-15; null above.
const ovc_element_ops* ovc_element(uint32_t type);

// Bytes of one 20 ms frame at a bitrate: 0 above 48000, else (r / 50 + 7) / 8.
uint32_t ovc_frame_bytes(uint32_t bitrate);

// Quantisers.
uint32_t ovc_gain32_code(float gain);
float ovc_gain32(uint32_t code);
uint32_t ovc_gain16_code(float gain);
float ovc_gain16(uint32_t code);
uint32_t ovc_fine_gain_code(float gain);
float ovc_fine_gain(uint32_t code);
uint32_t ovc_tag_g_code7(int32_t tag_g);
int32_t ovc_tag_g_from_code7(uint32_t code);
uint32_t ovc_tag_g_code8(int32_t tag_g);
int32_t ovc_tag_g_from_code8(uint32_t code);
uint8_t ovc_byte_code(int32_t q15);  // angle byte and 1-byte tag g: value >> 8, 127 from 32768
int32_t ovc_from_byte_code(uint8_t code);
uint32_t ovc_level_code(const pspace* frame);  // 4-bit code of the frame's level
int32_t ovc_level_from_code(uint32_t code);
uint32_t ovc_info_code(const pspace* frame);
void ovc_info_from_code(pspace* frame, uint32_t code);
// The random flag: 1 when the frame's tag f reaches the next draw of `random`.
uint32_t ovc_random_flag(const pspace* frame, uint32_t* random);
