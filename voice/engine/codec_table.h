// Codec numbers, the codec table and each codec's properties, plus the sample rates and
// device types the engine knows. All of these are pure functions and take no lock.
#pragma once

#include <cstdint>

enum cdsp_codec_id : int {
  CDSP_CODEC_OVC3_ALPHA1 = 2,
  CDSP_CODEC_OVC2 = 4,
  CDSP_CODEC_G711A = 5,
  CDSP_CODEC_G711U = 6,
  CDSP_CODEC_G722 = 7,
  CDSP_CODEC_OVC3_ALPHA2 = 8,
  CDSP_CODEC_OVC3_ALPHA3 = 9,
  CDSP_CODEC_OVC3_ALPHA4 = 10,
  CDSP_CODEC_OVC3_ALPHA5 = 11,
  CDSP_CODEC_ILBC20 = 12,
  CDSP_CODEC_OVC3_OV2_0 = 13,
  CDSP_CODEC_ILBC30 = 14,
  CDSP_CODEC_OVC3_OV2_1 = 15,
  CDSP_CODEC_OVC3_P5 = 16,
  CDSP_CODEC_G729A = 17,
  CDSP_CODEC_G729AB = 18,
};

struct cdsp_codec_row {
  const char* name;
  int id;
};

// Codec table: 0 and the name, or 1 when no row has the id / the name (exact comparison).
int cdsp_codec_name(int codec, const char** name);
int cdsp_codec_from_name(const char* name, int* codec);
// The 16 rows in table order; returns the row count.
int cdsp_codec_table(const cdsp_codec_row** rows);

bool cdsp_codec_is_valid(int codec);     // 2 and 4 to 18
bool cdsp_codec_is_ovc3(int codec);      // 2, 8-11, 13, 15, 16
bool cdsp_codec_is_standard(int codec);  // 5-7, 12, 14, 17, 18
bool cdsp_codec_has_long_sequence(int codec);  // 15, 16: 10-bit sequence, 2-bit counter
bool cdsp_codec_needs_full_band(int codec);    // OVC3 codecs with transform elements

// Frame duration in ms; 0 for OVC2 (a conference uses its block duration) and non-codecs.
uint32_t cdsp_codec_frame_ms(int codec);
// The rate the codec runs at: the standard codecs' own, otherwise the engine rate.
uint32_t cdsp_codec_native_rate(int codec, uint32_t engine_rate);
// Largest forward-error-correction delay in blocks.
uint32_t cdsp_codec_max_fec_delay(int codec);
// Largest payload of one packet in bytes, or -2 for a non-codec. The own codecs' size
// depends on their frames: `frames` frames of at most `frame_bytes` bytes each, behind a
// 2-byte (OVC3) or 28-byte (OVC2) head; OVC2 refuses more than one frame with -4. The
// standard codecs ignore both.
int cdsp_codec_payload_size(int codec, uint32_t frames, uint32_t frame_bytes);
// The frame record kind a standard codec's payload travels as (16 ... 1024); 0 otherwise.
uint32_t cdsp_codec_block_kind(int codec);

// Payload-header counters. The sequence mask is 1023 for 15 and 16, 255 for every other
// codec and 0 for a non-codec; the counter mask is 3 (2-bit counter) or 1 (toggle).
uint32_t ovc_sequence_mask(int codec);
uint32_t ovc_toggle_mask(int codec);
uint32_t ovc_next_sequence(int codec, uint32_t sequence);
uint32_t ovc_sequence_add(int codec, uint32_t sequence, uint32_t n);
// b − a as a signed 10-bit (15, 16) or 8-bit number.
int32_t ovc_sequence_diff(int codec, uint32_t a, uint32_t b);
uint32_t ovc_next_toggle(int codec, uint32_t toggle);

// Engine rates 32000, 16000, 8000 by index 0..2; 0 above.
uint32_t cdsp_engine_rate(uint32_t index);
bool cdsp_is_engine_rate(uint32_t rate);
bool cdsp_is_supported_device_rate(uint32_t rate);
// Channels of a device type; 0 for an unknown type.
uint32_t cdsp_device_type_channels(uint32_t device_type);
