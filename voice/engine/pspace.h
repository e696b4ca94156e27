// The pspace frame record (block record): one block of audio travelling between modules as
// up to five planes, whose representation the content kind gives, plus the frame's
// metadata tags; and the Q15 conversions that producers and consumers of the tags share.
#pragma once

#include <cstddef>
#include <cstdint>

// Content kinds.
enum : uint32_t {
  PSPACE_KIND_EMPTY = 1,
  PSPACE_KIND_TRANSFORM = 2,  // lapped-transform values, float, one per sample
  PSPACE_KIND_PCM = 4,        // time samples, float
  PSPACE_KIND_CODED = 8,      // own-codec coded bytes
  // 16 ... 1024: standard-codec payloads (cdsp_codec_block_kind)
};

// Formats (the `formats` bits) and the slot each uses.
enum : uint32_t {
  PSPACE_MONO = 1,
  PSPACE_FIELD_1 = 2,
  PSPACE_FIELD_2 = 4,
  PSPACE_FIELD_3 = 8,
  PSPACE_GROUP_1 = 16,  // or the main part of a coded own-codec frame
  PSPACE_GROUP_2 = 32,
  PSPACE_GROUP_3 = 64,
  PSPACE_GROUP_PARAMS = 128,
  PSPACE_CODED_FRAME = 256,  // shares slot 1 with 16; its secondary part counts in `extra`
};

// Metadata tag presence bits.
enum : uint32_t {
  PSPACE_TAG_ANGLE = 0x1,
  PSPACE_TAG_B = 0x2,
  PSPACE_TAG_C = 0x4,
  PSPACE_TAG_OBJECT = 0x8,
  PSPACE_TAG_LEVEL = 0x10,
  PSPACE_TAG_F = 0x20,
  PSPACE_TAG_G = 0x40,
  PSPACE_TAG_LOG_EVENT = 0x80,
  PSPACE_TAG_GAIN = 0x100,
  PSPACE_TAG_EXT = 0x200,
};

struct pspace_slot {
  void* data;
  uint32_t size;      // bytes
  uint32_t extra;     // bytes of a coded frame's secondary part
  uint32_t capacity;  // bytes of an embedded buffer
};

struct pspace {
  uint32_t tag_flags;
  uint32_t formats;
  uint32_t sample_rate;  // Hz
  uint32_t frame_ms;
  uint32_t kind;
  pspace_slot slots[5];
  int32_t angle_q15;
  int32_t tag_c_q15;
  int32_t tag_b_q15;
  int32_t object_id;
  int32_t level_q15;
  int32_t activity;  // 0, 1 or 2 (voice)
  int32_t tag_f_q15;
  uint32_t activity_count;
  uint32_t fade_request;
  uint32_t voice_bits;
  float gain;
  int32_t tag_g;  // a fraction of pi in Q15, wrapping as 16 bits
  uint32_t owns_memory;
  uint32_t info_valid;
  uint32_t info_a;
  uint32_t info_b;
  uint32_t info_c;
  uint32_t frame_flag;
  uint32_t ext_length;
  uint8_t ext_type;
  uint8_t ext_data[63];
  uint32_t mode_word;
};

enum : uint32_t {
  PSPACE_EMBED_MAIN = 1,   // slot 0 of the kind's size
  PSPACE_EMBED_FIELD = 2,  // slots 1-3 of the kind's size
  PSPACE_EMBED_GROUP = 4,  // kind 2: slots 1-4; kind 8: slot 1 of the secondary size
};

struct pspace_config {
  uint32_t kind;
  uint32_t sample_rate;
  uint32_t frame_ms;
  uint32_t layout_flags;
  uint32_t main_bitrate;
  uint32_t secondary_bitrate;
  uint32_t embed;  // 1: buffers behind the record (copy semantics)
};

// Two-pass layout; re-running it on an existing record clears it for a new block. 0, or -2
// for a kind that has no buffer size.
int pspace_layout(pspace* memory, size_t* size, const pspace_config* config);
int pspace_create(pspace** out, const pspace_config* config);  // -1 when memory ran out
void pspace_destroy(pspace** record);

// Bytes of one 20 ms coded frame at a bit rate (0 above 48000).
uint32_t pspace_coded_bytes(uint32_t bitrate);
int pspace_format_index(uint32_t format);  // -1 for a value with no slot

// Binds a buffer to a format: `size`, or the record's kind when it holds another kind, or
// 4 + 2 × slot when the size does not fit an owned slot (nothing changes on failure).
int pspace_attach_buffer(pspace* record, const void* data, uint32_t size, uint32_t format, uint32_t kind);
void pspace_remove_format(pspace* record, uint32_t format);
void pspace_remove_all(pspace* record);
enum : uint32_t { PSPACE_KEEP_MONO = 1, PSPACE_KEEP_FIELD = 2, PSPACE_KEEP_GROUP = 4 };
void pspace_copy(pspace* dst, const pspace* src, uint32_t keep);
// Binds a coded own-codec frame: 0, or the kind when the record holds another kind.
int pspace_port_refresh(pspace* record, const void* payload, uint32_t size, uint32_t extra);
void* pspace_get_buffer(const pspace* record, uint32_t format, uint32_t* size);
bool pspace_is_transform(const pspace* record);
bool pspace_has_soundfield(const pspace* record);
uint32_t pspace_groups(const pspace* record);
float pspace_port_gain(const pspace* record);

// Tags: a setter sets the field and its presence bit together.
bool pspace_has_tag(const pspace* record, uint32_t tag);
void pspace_set_angle(pspace* record, int32_t q15);
void pspace_set_tag_b(pspace* record, int32_t q15);
void pspace_set_tag_c(pspace* record, int32_t q15);
void pspace_set_object_id(pspace* record, int32_t id);  // above 15 is not stored
void pspace_set_level(pspace* record, int32_t q15);
void pspace_set_tag_f(pspace* record, int32_t q15);
void pspace_set_tag_g(pspace* record, int32_t q15);
void pspace_set_gain(pspace* record, float gain);
void pspace_mark_log_event(pspace* record);
void pspace_set_voice_bits(pspace* record, uint32_t bits);
void pspace_clear_voice_bits(pspace* record);
bool pspace_test_voice_bits(const pspace* record, uint32_t bits);  // all requested bits set
void pspace_clear_mode(pspace* record);
void pspace_set_mode(pspace* record, uint32_t mode);
void pspace_increment_mode(pspace* record);
// Extension: at most 63 data bytes are kept.
void pspace_set_ext(pspace* record, uint8_t type, const uint8_t* data, uint32_t length);
void pspace_set_ext_flag(pspace* record);  // bit 0 of the type byte
uint32_t pspace_get_ext(const pspace* record, uint8_t* type, uint8_t* data);  // length; zeros when absent
void pspace_remove_ext(pspace* record);

// Q15 conversions.
int32_t level_db_to_q15(double db);  // (dB + 100) × 0.009999695 × 32768, ties to even, ≤ 32767
double level_q15_to_db(int32_t q15);
int32_t level_power_to_q15(double power);  // the power clamped to [1e-10, 1] first
double level_q15_to_power(int32_t q15);
int32_t unit_to_q15(double value);  // [0, 1] → ≤ 32767
double unit_from_q15(int32_t q15);
int32_t angle_rad_to_q15(double radians);  // wrapped into [-1, 1) of pi
int32_t angle_deg_to_q15(double degrees);
double angle_q15_to_deg(int32_t q15);
uint32_t q15_saturate_count(uint32_t count);  // at most 0x7FFF
int32_t q15_wrap_add(int32_t a, int32_t b);   // 16-bit wrapping sum
